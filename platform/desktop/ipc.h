// IPC between a page and the native side, independent of how the page's message arrives.
//
// A call names a command and carries one JSON object of arguments. The framework decides it in a fixed
// order, each step with its own refusal text:
//   1. grants: the calling window must hold a grant for the command, from one of the application's own
//      pages ("Command <name> not allowed by ACL"; an unknown name has no grant either);
//   2. lookup: the framework's built-in commands, then the application's handler ("command <name> not
//      found");
//   3. arguments, converted by the command's own declaration ("invalid args `<key>` for command `<name>`:
//      <why>");
//   4. state objects the command needs ("state not managed for command `<name>`").
// A command answers with a JSON value or fails with a string.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/expected.h"
#include "lib/json/json.h"
#include "platform/desktop/config.h"

namespace vel::desktop {

// A command's answer: its JSON text, or its error string.
using Answer = Expected<std::string, std::string>;
using Reply = std::function<void(Answer)>;

inline Answer Ok(std::string json) {
  return Answer(std::move(json));
}
inline Answer Refuse(std::string error) {
  return Unexpected<std::string>(std::move(error));
}

std::string NotAllowedText(std::string_view command);
std::string NotFoundText(std::string_view command);
std::string InvalidArgsText(std::string_view command, std::string_view key, std::string_view why);
std::string StateNotManagedText(std::string_view command);

// True when `command` is granted to the window `label` for a page that is (local) or is not one of the
// application's own.
bool Allowed(const AppConfig& config, std::string_view command, std::string_view label, bool local);

// Converts a call's arguments, keeping the first failure as the framework's invalid-arguments text. Keys are
// matched exactly. A required argument that is absent, null or of another type fails; an optional one that
// is absent or null is not given.
class Args {
 public:
  Args(std::string command, const json::Value& object) : command_(std::move(command)), obj_(object) {}

  template <class T>
  Args& required(std::string_view key, T& out) {
    if (error_) return *this;
    const json::Value* v = find(key);
    if (!v || v->is_null()) {
      fail(key, "the key is missing");
      return *this;
    }
    if (auto why = Convert(*v, out)) fail(key, *why);
    return *this;
  }
  template <class T>
  Args& optional(std::string_view key, std::optional<T>& out) {
    if (error_) return *this;
    const json::Value* v = find(key);
    if (!v || v->is_null()) {
      out.reset();
      return *this;
    }
    T value{};
    if (auto why = Convert(*v, value)) {
      fail(key, *why);
    } else {
      out = std::move(value);
    }
    return *this;
  }
  // A string that must be one of `allowed`.
  Args& one_of(std::string_view key, std::string& out, const std::vector<std::string_view>& allowed);
  Args& optional_one_of(std::string_view key, std::optional<std::string>& out,
                        const std::vector<std::string_view>& allowed);

  const std::optional<std::string>& error() const { return error_; }
  const std::string& command() const { return command_; }

  static std::optional<std::string> Convert(const json::Value& v, bool& out);
  static std::optional<std::string> Convert(const json::Value& v, std::string& out);
  static std::optional<std::string> Convert(const json::Value& v, uint64_t& out);
  static std::optional<std::string> Convert(const json::Value& v, int64_t& out);
  static std::optional<std::string> Convert(const json::Value& v, double& out);
  static std::optional<std::string> Convert(const json::Value& v, std::vector<std::string>& out);

 private:
  const json::Value* find(std::string_view key) const;
  void fail(std::string_view key, std::string_view why) { error_ = InvalidArgsText(command_, key, why); }
  std::string command_;
  const json::Value& obj_;
  std::optional<std::string> error_;
};

// Which windows listen to which events. A window hears an event only after its page subscribed to it; a
// page that loads anew starts with no subscriptions where the backend sees the load (`page_started`).
class EventHub {
 public:
  uint64_t listen(const std::string& label, const std::string& event);
  bool unlisten(const std::string& label, const std::string& event, uint64_t id);
  bool listening(const std::string& label, const std::string& event) const;
  void clear(const std::string& label);

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<std::pair<std::string, std::string>, std::set<uint64_t>> subs_;
};

}  // namespace vel::desktop
