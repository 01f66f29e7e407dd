/*
 * Implements the refusal texts, the grant check, argument conversion and event subscriptions for
 * page-to-native calls. Allowed reads the config's grant list for a command. Args finds each key
 * in the call's object, and the Convert overloads turn its value into a C++ type; the first
 * failure is kept as invalid-arguments text. EventHub keeps subscription ids per (window label,
 * event) pair, and each of its methods holds one mutex.
 */
#include "platform/desktop/ipc.h"

#include <cmath>

namespace vel::desktop {

std::string NotAllowedText(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}
std::string NotFoundText(std::string_view command) {
  return "command " + std::string(command) + " not found";
}
// For example, ("open", "path", "the key is missing") gives "invalid args `path` for command
// `open`: the key is missing".
std::string InvalidArgsText(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}
std::string StateNotManagedText(std::string_view command) {
  return "state not managed for command `" + std::string(command) + "`";
}

bool Allowed(const AppConfig& config, std::string_view command, std::string_view label, bool local) {
  auto it = config.grants.find(std::string(command));
  if (it == config.grants.end()) return false;
  for (const Grant& g : it->second) {
    // A grant without local_only serves any page, while a local_only grant needs a local page; a
    // command with no entry is refused.
    if (g.window == label && (local || !g.local_only)) return true;
  }
  return false;
}

const json::Value* Args::find(std::string_view key) const {
  const json::Value* found = nullptr;
  for (const json::Member& m : obj_.members()) {
    // The loop does not stop at the first match, so the last of any duplicate keys wins.
    if (m.name == key) found = &m.value;
  }
  return found;
}

namespace {
std::string Expected(std::string_view want, const json::Value& v) {
  return "expected " + std::string(want) + ", found " + std::string(v.kind());
}
}  // namespace

std::optional<std::string> Args::Convert(const json::Value& v, bool& out) {
  if (!v.is_bool()) return Expected("a boolean", v);
  out = v.boolean();
  return std::nullopt;
}
std::optional<std::string> Args::Convert(const json::Value& v, std::string& out) {
  if (!v.is_string()) return Expected("a string", v);
  out = v.str();
  return std::nullopt;
}
std::optional<std::string> Args::Convert(const json::Value& v, uint64_t& out) {
  if (!v.is_number()) return Expected("an unsigned 64-bit integer", v);
  auto n = v.uint64();
  if (!n) return "expected an unsigned 64-bit integer, found " + v.str();
  out = *n;
  return std::nullopt;
}
std::optional<std::string> Args::Convert(const json::Value& v, int64_t& out) {
  if (!v.is_number()) return Expected("an integer", v);
  auto n = v.int64();
  if (!n) return "expected an integer, found " + v.str();
  out = *n;
  return std::nullopt;
}
std::optional<std::string> Args::Convert(const json::Value& v, double& out) {
  if (!v.is_number()) return Expected("a number", v);
  auto n = v.float64();
  // Non-finite results are refused too, so out only ever receives a finite double.
  if (!n || !std::isfinite(*n)) return "expected a number, found " + v.str();
  out = *n;
  return std::nullopt;
}
std::optional<std::string> Args::Convert(const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return Expected("an array of strings", v);
  // Elements are collected locally so out stays unchanged when a later element is not a string.
  std::vector<std::string> r;
  r.reserve(v.items().size());
  for (const json::Value& item : v.items()) {
    if (!item.is_string())
      return "expected an array of strings, found an element of type " + std::string(item.kind());
    r.push_back(item.str());
  }
  out = std::move(r);
  return std::nullopt;
}

Args& Args::one_of(std::string_view key, std::string& out, const std::vector<std::string_view>& allowed) {
  std::string s;
  // required returns early if an earlier argument failed, and it records a missing or non-string
  // key itself; either way error_ is set and out is untouched.
  required(key, s);
  if (error_) return *this;
  for (auto a : allowed) {
    if (a == s) {
      out = s;
      return *this;
    }
  }
  fail(key, "unknown variant " + json::Quote(s, false));
  return *this;
}

Args& Args::optional_one_of(std::string_view key, std::optional<std::string>& out,
                            const std::vector<std::string_view>& allowed) {
  std::optional<std::string> s;
  optional(key, s);
  // out is cleared both for an absent or null key and when an error, earlier or new, is recorded.
  if (error_ || !s) {
    out.reset();
    return *this;
  }
  for (auto a : allowed) {
    if (a == *s) {
      out = s;
      return *this;
    }
  }
  fail(key, "unknown variant " + json::Quote(*s, false));
  return *this;
}

uint64_t EventHub::listen(const std::string& label, const std::string& event) {
  std::lock_guard lk(mu_);
  // One counter serves every pair, starting at 1, so ids differ across windows and events.
  uint64_t id = next_++;
  subs_[{label, event}].insert(id);
  return id;
}

bool EventHub::unlisten(const std::string& label, const std::string& event, uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = subs_.find({label, event});
  if (it == subs_.end()) return false;
  bool removed = it->second.erase(id) > 0;
  // Empty sets are dropped so a present key always means at least one subscriber, which listening
  // relies on.
  if (it->second.empty()) subs_.erase(it);
  return removed;
}

bool EventHub::listening(const std::string& label, const std::string& event) const {
  std::lock_guard lk(mu_);
  return subs_.contains({label, event});
}

void EventHub::clear(const std::string& label) {
  std::lock_guard lk(mu_);
  // Keys are (label, event) pairs, so every entry is visited; erase returns the next iterator.
  for (auto it = subs_.begin(); it != subs_.end();) {
    if (it->first.first == label) {
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vel::desktop
