// The desktop's code view: the daemon's watch line read into a `View` (strict about its structure, lenient
// about the GitHub part, aliases and machines' teams), the `View` written back as JSON for the interface, and
// the machine rows of the menu bar in their display order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/json.h"

namespace vel::velmora::code_agent {

enum class Mode { kReadOnly, kWorkspace, kFullAccess };
enum class State { kOnline, kOffline, kUnknown };

struct Policy {
  uint64_t revision = 0;
  Mode mode = Mode::kReadOnly;
  std::vector<std::string> folders;
};

struct Team {
  std::string slug;
  std::string name;
};

struct Device {
  std::string device_id;
  std::string name;
  std::optional<Mode> mode;
  State state = State::kUnknown;
  std::optional<std::string> alias;
  std::optional<Team> team;  // cleaned: a valid team's slug and name only
};

struct Action {
  bool push = false;   // "push" with a branch, else "read"
  std::string branch;  // push only
};

struct Request {
  std::string id;
  std::string machine;
  std::string repository;
  Action action;
  std::array<std::string, 3> choices;
  int64_t expires_at = 0;
};

enum class NoticeKind { kPushed, kPulled };

struct GithubNotice {
  std::string id;
  std::string machine;
  std::string repository;
  NoticeKind kind = NoticeKind::kPushed;
  std::string detail;
  int64_t at = 0;
};

struct Github {
  std::vector<Request> requests;
  std::vector<GithubNotice> notices;
};

struct View {
  bool live = false;
  std::string device_id;
  // The account profile as compact JSON with sorted keys, and its `principal_id`; none without an account.
  std::optional<std::string> account;
  std::string principal_id;
  std::optional<Policy> policy;
  std::vector<Device> devices;
  std::optional<Github> github;
};

// What the account code decides for the code view: the profile of an account's details (JSON text with its
// keys sorted, "null" for details that are not an object) and whether a team may be shown. The connector's
// `account_profile` and `Team::valid` plug in here; `DefaultRules` holds the team rule and a profile of only
// `principal_id` and `login`.
struct ViewRules {
  std::function<std::string(const json::Value& details)> account_profile;
  std::function<bool(std::string_view slug, std::string_view name)> team_valid;
};
const ViewRules& DefaultRules();
// The team rule: slug of 1 to 32 bytes of 0-9, a-z and "-", starting and ending with a digit or letter; name
// of 1 to 80 characters, none a control character.
bool TeamValid(std::string_view slug, std::string_view name);

// One watch line (its line feed included) read into a view; none when the line is rejected.
std::optional<View> view(std::string_view line, const ViewRules& rules = DefaultRules());
// The GitHub part of a view: none for anything but a well-formed object.
std::optional<Github> lenient(const json::Value& value);
// A machine alias: dot-separated labels of 1 to 63 bytes of 0-9, a-z and "-", starting and ending with a
// digit or letter; at most 253 bytes in all.
bool valid_alias(std::string_view alias);
// The JSON form of a view, or "null".
std::string write_view(const std::optional<View>& v);
void write_view(std::string& out, const View& v);

std::string_view ModeWord(Mode m);

// One row of the menu bar's machine list.
struct Machine {
  std::string device_id;
  std::string name;
  std::optional<std::string> alias;
  std::optional<std::pair<std::string, std::string>> team;  // slug, name
  std::optional<std::string> mode_label;                    // "Read only", "Workspace", "Full access"
  bool online = false;
};

// The view's machines as rows: grouped by team (none first, then by the team name's natural order and slug),
// this Mac first in its group, then by the name's natural order and the device id.
std::vector<Machine> machines(const View& v);
// The natural-order key of a text: code points, ASCII letters lower-cased, and each run of ASCII digits as
// '0', its count of significant digits (at least two digits) and those digits.
std::vector<uint32_t> name_key(std::string_view text);

}  // namespace vel::velmora::code_agent
