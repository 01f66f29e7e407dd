/*
 * Builds system and wrapping errors and walks cause chains. Each walk starts at the error itself,
 * follows cause() outward and stops at the first match. Wrapping copies the cause into a shared
 * immutable Error, so copies of a wrapper share one chain.
 */
#include "lib/base/error.h"

#include <cstring>

namespace vel {

Error Error::Sys(std::string_view what, int err) {
  Error e(std::string(what) + ": " + std::strerror(err), &kSystem);
  // The constructor takes only a message and a kind, so the errno is set afterwards.
  e.errno_ = err;
  return e;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  return WrapAs(std::string(prefix) + cause.message(), cause);
}

Error Error::WrapAs(std::string message, const Error& cause) {
  Error e(std::move(message));
  // The cause is copied, so the caller's Error may be destroyed or changed later without affecting
  // this chain.
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::string_view Error::reason() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (!e->reason_.empty()) return e->reason_;
  }
  return "error";
}

const Error* find(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->kind() == &kind) return e;
  }
  return nullptr;
}

bool is(const Error& err, const ErrorKind& kind) {
  return find(err, kind) != nullptr;
}

bool is_errno(const Error& err, int no) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->sys_errno() == no) return true;
  }
  return false;
}

}  // namespace vel
