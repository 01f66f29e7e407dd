// User notifications: this Mac going offline and coming back online, a downloaded update being ready, and
// other machines using the person's GitHub access. The module decides when a notice is due, composes its
// identifier, title and body, applies the person's preferences, asks once per launch for permission and hands
// the notice to the notification centre. The centre replaces a notification still shown under the same
// identifier.
//
// Only a process running from an application bundle has a centre: without one every notice is dropped and
// the authorization reads "denied". With a centre but no notification server running on the desktop, notices
// are dropped too and the authorization reads "unavailable".
//
// Locks: "connection notices" and "github notices" guard the bookkeeping only, never a post; `delivery` (one
// permit) makes one `post` or `turn_on` at a time read the permission, ask for it and deliver.
#pragma once

#include <atomic>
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

#include "desktop/code/code_view.h"
#include "lib/base/context.h"
#include "lib/base/tasks.h"
#include "platform/desktop/sync.h"

namespace vel::velmora::notifications {

// One notification to post.
struct Notice {
  enum class Kind { kOffline, kBackOnline, kUpdateReady, kActivity };
  Kind kind = Kind::kOffline;
  std::string version;     // kUpdateReady
  std::string identifier;  // kActivity: as carried
  std::string title;
  std::string body;

  static Notice Offline() { return Notice{Kind::kOffline, {}, {}, {}, {}}; }
  static Notice BackOnline() { return Notice{Kind::kBackOnline, {}, {}, {}, {}}; }
  static Notice UpdateReady(std::string version) {
    return Notice{Kind::kUpdateReady, std::move(version), {}, {}, {}};
  }
  static Notice Activity(std::string identifier, std::string title, std::string body) {
    return Notice{Kind::kActivity, {}, std::move(identifier), std::move(title), std::move(body)};
  }
};

// What the centre shows.
struct Shown {
  std::string identifier;
  std::string title;
  std::string body;
  bool operator==(const Shown&) const = default;
};

Shown compose(const Notice& notice);

// The centre's authorization status; none when its answer never came. Unavailable: no notification server
// runs to show anything.
enum class Status { kNotDetermined, kDenied, kAuthorized, kUnavailable };

// The system's notification centre as this module uses it. Calls may block; each takes a Context.
class Centre {
 public:
  virtual ~Centre() = default;
  // The current authorization status; none when no answer arrived before the context ended.
  virtual std::optional<Status> settings(const Context& ctx) = 0;
  // Asks for permission to show alerts and play sounds; whether it was granted.
  virtual bool request(const Context& ctx) = 0;
  // Adds a notification request; fire and forget.
  virtual void add(const Shown& shown) = 0;
};

// The desktop's notification server through libnotify: authorized (and a request granted) when a server
// answers, unavailable when none does; a notice under an identifier already shown replaces that notification.
std::shared_ptr<Centre> libnotify_centre(std::string app_name);

// A centre that keeps what it is given: not determined until its first request, which it grants.
class RecordingCentre : public Centre {
 public:
  std::optional<Status> settings(const Context& ctx) override;
  bool request(const Context& ctx) override;
  void add(const Shown& shown) override;
  std::vector<Shown> delivered() const;
  int requests() const;

 private:
  mutable std::mutex mu_;
  bool granted_ = false;
  int requests_ = 0;
  std::vector<Shown> delivered_;
};

// The preferences a post is gated by.
struct Gates {
  bool notify_connection = true;
  bool notify_updates = true;
};

using GithubNotice = code_agent::GithubNotice;

class Notifications {
 public:
  // `centre` is null when the process does not run from an application bundle.
  Notifications(std::shared_ptr<Centre> centre, std::function<Gates()> preferences);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Gates by preference, takes `delivery`, checks the permission (asking once per launch) and delivers.
  void post(const Context& ctx, const Notice& notice);
  // "authorized", "denied", "not_determined" or "unavailable" (no notification server runs).
  std::string authorization(const Context& ctx);
  // Asks for permission; false without asking when there is no centre.
  bool request(const Context& ctx);
  // Under `delivery`: asks when the status is not determined and answers true; otherwise false.
  bool turn_on(const Context& ctx);

  // One tick of the connection: the principal counts only while `enabled`; `now_ms` is on a monotonic clock.
  // A notice that falls due is posted by a task of its own.
  void observe_connection(const std::optional<std::string>& principal, bool enabled, bool connected,
                          uint64_t now_ms);
  // The GitHub notices of one view; new ones are posted in order by one task.
  void observe_github(const std::vector<GithubNotice>& notices);
  // Posts `notice` from a task of its own (not awaited).
  void post_later(Notice notice);
  // Waits until no posting task runs; false when the context ended first.
  bool settle(const Context& ctx) { return posting_.wait_idle(ctx); }

 private:
  std::optional<Status> settings(const Context& ctx);
  void start(std::vector<Notice> notices);

  struct Connection {
    std::optional<std::string> principal;
    std::optional<uint64_t> disconnected_since;
    bool was_connected = false;
    bool offline_posted = false;
  };
  struct Entry {
    std::string repository;
    int64_t at = 0;
    std::string id;
  };
  struct Aggregate {
    std::string identifier;
    int64_t at = 0;
  };
  struct Github {
    std::set<std::string> seen;
    std::map<std::string, std::vector<Entry>> history;
    std::map<std::string, Aggregate> aggregates;
  };

  std::shared_ptr<Centre> centre_;
  std::function<Gates()> preferences_;
  desktop::NamedMutex connection_mu_{"connection notices"};
  Connection connection_;
  desktop::NamedMutex github_mu_{"github notices"};
  Github github_;
  desktop::Gate delivery_;
  std::atomic<bool> asked_{false};
  desktop::InFlight posting_;
  Context ctx_ = Context::Background();
  Canceler stop_;
  TaskGroup tasks_;
};

}  // namespace vel::velmora::notifications
