// Errors: a message, an optional cause, a reason word and an identity.
//
// An Error's message is its full printed text. Wrapping (`wrap`) builds a new Error whose message embeds the
// cause's text and whose cause chain keeps the wrapped Error, so callers can still recognise it with `is`.
// Identities are `ErrorKind` objects with static storage; a sentinel error is an Error carrying a kind.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/expected.h"

namespace vel {

// An error identity. Compare by address: declare one `inline const ErrorKind kFoo{"foo"};` per identity.
struct ErrorKind {
  const char* name;
};

// Identities shared by every component.
inline const ErrorKind kCanceled{"context canceled"};
inline const ErrorKind kDeadlineExceeded{"context deadline exceeded"};
inline const ErrorKind kSystem{"system error"};  // carries errno
inline const ErrorKind kEOF{"EOF"};
inline const ErrorKind kClosed{"use of closed connection"};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, const ErrorKind& kind) : message_(std::move(message)), kind_(&kind) {}

  // A sentinel: the kind's name is the message.
  static Error Of(const ErrorKind& kind) { return Error(kind.name, &kind); }
  // An operating-system error: "<what>: <strerror(err)>", kind kSystem, errno kept.
  static Error Sys(std::string_view what, int err);
  // Wraps `cause`: the message is prefix followed by the cause's message (Go's "prefix%w").
  static Error Wrap(std::string_view prefix, const Error& cause);
  // Wraps `cause` under a different text (Go's fmt.Errorf("...%v...") with %w elsewhere): the message is
  // given whole, the chain keeps the cause.
  static Error WrapAs(std::string message, const Error& cause);

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  const ErrorKind* kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  int sys_errno() const { return errno_; }

  // The reason word ("unavailable", "changed", "busy", "user"); "error" when none was set in the chain.
  std::string_view reason() const;
  Error& with_reason(std::string_view reason) {
    reason_ = std::string(reason);
    return *this;
  }
  Error& with_kind(const ErrorKind& kind) {
    kind_ = &kind;
    return *this;
  }
  Error& with_errno(int e) {
    errno_ = e;
    return *this;
  }
  // A typed record that travels with the error (a refusal's fields, say); `payload<T>()` finds it anywhere in
  // the cause chain, as Go's errors.As finds a typed error.
  template <class T>
  Error& with_payload(T value) {
    payload_ = std::make_shared<const std::any>(std::move(value));
    return *this;
  }
  template <class T>
  const T* payload() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->payload_) {
        if (const T* p = std::any_cast<T>(e->payload_.get())) return p;
      }
    }
    return nullptr;
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::string reason_;
  int errno_ = 0;
  std::shared_ptr<const std::any> payload_;
};

// True when `err` or any error in its cause chain has the identity `kind`.
bool is(const Error& err, const ErrorKind& kind);
// True when `err` or any error in its cause chain carries errno `e`.
bool is_errno(const Error& err, int e);
// The first error in the chain with the identity `kind`, or nullptr.
const Error* find(const Error& err, const ErrorKind& kind);

template <class T = void>
using Result = Expected<T, Error>;

inline Unexpected<Error> fail(Error e) {
  return Unexpected<Error>(std::move(e));
}
inline Unexpected<Error> fail(std::string message) {
  return Unexpected<Error>(Error(std::move(message)));
}

}  // namespace vel
