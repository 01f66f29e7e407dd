/*
 * Posts user notifications through a `Centre` backend: libnotify on one worker thread, or a
 * recording one. `Notifications` turns connection ticks and GitHub notices into `Notice`s under
 * the connection and github locks. It releases those locks before posting from background tasks
 * started by `start`, each holding an `InFlight` token so `settle` can wait for them. Each post
 * takes the one `delivery` permit, reads the authorization, asks at most once per launch and hands
 * the composed `Shown` to the centre. From the third GitHub event a machine makes within ten
 * minutes, that machine's activity collapses into one summary notification.
 */
#include "desktop/menu_bar/notifications.h"

#include <libnotify/notify.h>

#include <algorithm>
#include <condition_variable>
#include <utility>

namespace vel::velmora::notifications {

namespace {

// Measured between ticks. Example: disconnected first seen at 1000 ms, then a tick at 61000 ms
// gives 60000, which is enough to post.
constexpr uint64_t kOfflineAfterMs = 60000;  // a disconnection this long (ms) on consecutive ticks
// Entries at least this many seconds older than a new event are dropped; the summary body's "10
// minutes" matches it.
constexpr int64_t kGithubWindow = 600;       // s: the window of one machine's recent events

// One answer handed from the centre's thread to the task waiting for it; only the first answer counts.
template <class T>
class OneShot {
 public:
  // Only the first value is kept; waiters are notified after the lock is released.
  void set(T v) {
    {
      std::lock_guard lk(mu_);
      if (value_) return;
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  // The answer; none when the context ended first.
  std::optional<T> wait(const Context& ctx) {
    // Ties the context's end to this condition variable so the predicate is re-checked; `value_`
    // may still be none then.
    OnDone wake = ctx.wake_on_done(mu_, cv_);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return value_.has_value() || ctx.done(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// libnotify on one thread of its own: the library is not safe to call from several threads, and its calls
// are blocking D-Bus round trips that a waiting task must be able to leave.
class Libnotify : public Centre {
 public:
  explicit Libnotify(std::string app_name) : app_name_(std::move(app_name)) {}
  ~Libnotify() override {
    // The pool stops first so that no task touches `shown_` or libnotify while the notifications
    // are released and the library is uninitialised.
    pool_.stop();
    for (auto& [id, n] : shown_) g_object_unref(n);
    if (initialised_) notify_uninit();
  }

  std::optional<Status> settings(const Context& ctx) override {
    // Shared so the pool task can still set the answer after the waiter has left on the context's
    // end.
    auto answer = std::make_shared<OneShot<Status>>();
    // A refused submit means no answer, as if none arrived.
    if (!pool_.submit(
            [this, answer] { answer->set(ServerAnswers() ? Status::kAuthorized : Status::kUnavailable); }))
      return std::nullopt;
    return answer->wait(ctx);
  }

  // There is no permission to ask for: a request is granted when a server answers.
  bool request(const Context& ctx) override {
    auto answer = std::make_shared<OneShot<bool>>();
    if (!pool_.submit([this, answer] { answer->set(ServerAnswers()); })) return false;
    return answer->wait(ctx).value_or(false);
  }

  void add(const Shown& shown) override {
    // Not awaited; a refused submit drops the notice.
    pool_.submit([this, shown] { Show(shown); });
  }

 private:
  bool Init() {
    // Retried on every call until an init succeeds.
    if (!initialised_) initialised_ = notify_init(app_name_.c_str());
    return initialised_;
  }

  bool ServerAnswers() {
    if (!Init()) return false;
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    // Only success matters; the returned strings are freed unused.
    bool ok = notify_get_server_info(&name, &vendor, &version, &spec);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return ok;
  }

  // A notification already made under the identifier is updated and shown again: the server replaces the
  // one it shows (the request carries the id the server gave it).
  void Show(const Shown& shown) {
    if (!Init()) return;
    NotifyNotification* n;
    // Keyed by identifier, so a later notice with the same identifier updates this object instead
    // of making a new one.
    auto it = shown_.find(shown.identifier);
    if (it != shown_.end()) {
      n = it->second;
      notify_notification_update(n, shown.title.c_str(), shown.body.c_str(), nullptr);
    } else {
      n = notify_notification_new(shown.title.c_str(), shown.body.c_str(), nullptr);
      if (!n) return;
      shown_.emplace(shown.identifier, n);
    }
    GError* err = nullptr;
    // A failed show is ignored apart from freeing its error.
    if (!notify_notification_show(n, &err) && err) g_error_free(err);
  }

  std::string app_name_;
  bool initialised_ = false;                          // on the pool's thread only
  std::map<std::string, NotifyNotification*> shown_;  // on the pool's thread only
  // A single thread, so every libnotify call is serialized.
  desktop::WorkerPool pool_{"notifications", 1};
};

// Counts the parts separated by ", ". Example: "main, dev" gives "2 branches", and an empty detail
// gives "1 branch".
std::string Branches(const std::string& detail) {
  size_t parts = 1, at = 0;
  while ((at = detail.find(", ", at)) != std::string::npos) {
    ++parts;
    at += 2;
  }
  return parts == 1 ? "1 branch" : std::to_string(parts) + " branches";
}

}  // namespace

Shown compose(const Notice& notice) {
  switch (notice.kind) {
    case Notice::Kind::kOffline:
      // Both connection kinds share the identifier "connection", so back online replaces a shown
      // offline notice.
      return {"connection", "This computer is offline",
              "Your other machines can\u2019t reach it until it reconnects."};
    case Notice::Kind::kBackOnline:
      return {"connection", "This computer is back online", "Your other machines can reach it again."};
    case Notice::Kind::kUpdateReady:
      return {"update", "Velmora " + notice.version + " is ready", "Restart Velmora to update."};
    case Notice::Kind::kActivity:
      break;
  }
  return {notice.identifier, notice.title, notice.body};
}

std::shared_ptr<Centre> libnotify_centre(std::string app_name) {
  return std::make_shared<Libnotify>(std::move(app_name));
}

std::optional<Status> RecordingCentre::settings(const Context&) {
  std::lock_guard lk(mu_);
  if (requests_ == 0) return Status::kNotDetermined;
  return granted_ ? Status::kAuthorized : Status::kDenied;
}

bool RecordingCentre::request(const Context&) {
  std::lock_guard lk(mu_);
  // Only the first request grants; each request is counted.
  if (++requests_ == 1) granted_ = true;
  return granted_;
}

void RecordingCentre::add(const Shown& shown) {
  std::lock_guard lk(mu_);
  delivered_.push_back(shown);
}

std::vector<Shown> RecordingCentre::delivered() const {
  std::lock_guard lk(mu_);
  return delivered_;
}

int RecordingCentre::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

Notifications::Notifications(std::shared_ptr<Centre> centre, std::function<Gates()> preferences)
    : centre_(std::move(centre)), preferences_(std::move(preferences)) {
  // The cancel function is called from the destructor.
  auto [ctx, stop] = WithCancel(Context::Background());
  ctx_ = ctx;
  stop_ = std::move(stop);
}

Notifications::~Notifications() {
  // Cancel before join, so running tasks skip their remaining notices.
  stop_();
  tasks_.join();
}

std::optional<Status> Notifications::settings(const Context& ctx) {
  // With no centre the status is always denied.
  if (!centre_) return Status::kDenied;
  return centre_->settings(ctx);
}

std::string Notifications::authorization(const Context& ctx) {
  // No answer before the context ended reads as denied.
  switch (settings(ctx).value_or(Status::kDenied)) {
    case Status::kNotDetermined:
      return "not_determined";
    case Status::kAuthorized:
      return "authorized";
    case Status::kUnavailable:
      return "unavailable";
    case Status::kDenied:
      break;
  }
  return "denied";
}

bool Notifications::request(const Context& ctx) {
  if (!centre_) return false;
  return centre_->request(ctx);
}

void Notifications::post(const Context& ctx, const Notice& notice) {
  // Without preferences, both gates default to true; activity is never gated.
  Gates gates = preferences_ ? preferences_() : Gates{};
  switch (notice.kind) {
    case Notice::Kind::kOffline:
    case Notice::Kind::kBackOnline:
      if (!gates.notify_connection) return;
      break;
    case Notice::Kind::kUpdateReady:
      if (!gates.notify_updates) return;
      break;
    case Notice::Kind::kActivity:
      break;
  }
  Shown shown = compose(notice);
  // One post or `turn_on` at a time; if the context ends before the permit is granted, the notice
  // is dropped.
  auto delivery = delivery_.acquire(ctx);
  if (!delivery) return;
  std::string status = authorization(ctx);
  bool deliver = status == "authorized";
  // Only the first not-determined post of a launch asks; later ones while still not determined are
  // dropped.
  if (status == "not_determined" && !asked_.exchange(true)) deliver = request(ctx);
  if (deliver && centre_) centre_->add(shown);
}

bool Notifications::turn_on(const Context& ctx) {
  auto delivery = delivery_.acquire(ctx);
  if (!delivery) return false;
  // Returns true once it has asked, whether or not permission was granted.
  if (authorization(ctx) != "not_determined") return false;
  request(ctx);
  return true;
}

void Notifications::start(std::vector<Notice> notices) {
  if (notices.empty()) return;
  // The token lives in the task's lambda until the task ends, which is what `settle` waits on.
  auto token = std::make_shared<desktop::InFlight::Token>(posting_.enter());
  tasks_.start([this, token, notices = std::move(notices)] {
    for (const Notice& n : notices) {
      // Set once destruction begins, so the rest of the batch is skipped.
      if (ctx_.done()) break;
      post(ctx_, n);
    }
  });
}

void Notifications::post_later(Notice notice) {
  start({std::move(notice)});
}

void Notifications::observe_connection(const std::optional<std::string>& principal, bool enabled,
                                       bool connected, uint64_t now_ms) {
  std::optional<Notice> due;
  {
    auto g = connection_mu_.lock_or_die();
    Connection& c = connection_;
    // Losing the principal or being disabled resets the state silently; no notice is due.
    if (!principal || !enabled) {
      if (c.principal) c = Connection{};
      return;
    }
    // A different principal starts from a clean state.
    if (c.principal != principal) {
      c = Connection{};
      c.principal = principal;
    }
    if (connected) {
      // Back online is due only after an offline notice was posted.
      if (c.offline_posted) due = Notice::BackOnline();
      c.was_connected = true;
      c.offline_posted = false;
      c.disconnected_since.reset();
    } else if (!c.was_connected || c.offline_posted) {
      // nothing is due
    } else if (c.disconnected_since) {
      // No offline notice comes before the first connected tick or twice in a row. The first
      // disconnected tick records its time, and a clock that goes backwards counts as 0 elapsed.
      uint64_t since = *c.disconnected_since;
      if ((now_ms > since ? now_ms - since : 0) >= kOfflineAfterMs) {
        c.offline_posted = true;
        due = Notice::Offline();
      }
    } else {
      c.disconnected_since = now_ms;
    }
  }
  // Posted only after the lock is released.
  if (due) post_later(std::move(*due));
}

void Notifications::observe_github(const std::vector<GithubNotice>& notices) {
  struct Item {
    Notice notice;
    std::string key;
    bool summary = false;
  };
  std::vector<Item> batch;
  {
    auto g = github_mu_.lock_or_die();
    Github& gh = github_;
    std::vector<const GithubNotice*> kept;
    // Walked in reverse, so of ids repeated within one call the last copy is kept; `seen` stops
    // reposts across calls.
    for (auto it = notices.rbegin(); it != notices.rend(); ++it) {
      if (gh.seen.insert(it->id).second) kept.push_back(&*it);
    }
    // Stable sort by time, so equal times keep the reversed order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const GithubNotice* a, const GithubNotice* b) { return a->at < b->at; });
    for (const GithubNotice* n : kept) {
      auto& list = gh.history[n->machine];
      // Trims this machine's entries to the window that ends at this event.
      std::erase_if(list, [&](const Entry& e) { return n->at - e.at >= kGithubWindow; });
      size_t earlier = list.size();
      list.push_back(Entry{n->repository, n->at, n->id});
      auto listed = [&](const std::string& key) {
        return std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.id == key; });
      };
      // The first two events in a window get notices of their own.
      if (earlier <= 1) {
        std::string title, body;
        if (n->kind == code_agent::NoticeKind::kPulled) {
          title = n->machine + " opened pull request " + n->detail;
          body = n->repository;
        } else {
          title = n->machine + " pushed to " + n->repository;
          body = Branches(n->detail);
        }
        batch.push_back(Item{Notice::Activity(n->id, std::move(title), std::move(body)), n->id, false});
        continue;
      }
      // An individual notice in this batch still in the window, which the summary can take over.
      auto found = std::find_if(batch.begin(), batch.end(),
                                [&](const Item& i) { return !i.summary && listed(i.key); });
      std::string identifier;
      auto agg = gh.aggregates.find(n->machine);
      // Reuses the recent summary's identifier so the centre replaces it. Otherwise the summary
      // takes the identifier of an individual notice in this batch, or else its own id. Example:
      // events at 0, 100 and 200 s give one summary under the first event's id.
      if (agg != gh.aggregates.end() && n->at - agg->second.at < kGithubWindow) {
        identifier = agg->second.identifier;
      } else if (found != batch.end()) {
        identifier = found->key;
      } else {
        identifier = n->id;
      }
      gh.aggregates[n->machine] = Aggregate{identifier, n->at};
      // The count includes the current event.
      std::string title = n->machine + " used your GitHub " + std::to_string(list.size()) + " times";
      std::set<std::string> repositories;
      for (const Entry& e : list) repositories.insert(e.repository);
      std::string body = repositories.size() == 1 ? "In " + *repositories.begin() + " in the last 10 minutes"
                                                  : "In " + std::to_string(repositories.size()) +
                                                        " repositories in the last 10 minutes";
      Item summary{Notice::Activity(identifier, std::move(title), std::move(body)), identifier, true};
      auto same = std::find_if(batch.begin(), batch.end(),
                               [&](const Item& i) { return i.summary && i.key == identifier; });
      if (same != batch.end()) {
        *same = std::move(summary);
      } else if (found != batch.end()) {
        *found = std::move(summary);
      } else {
        batch.push_back(std::move(summary));
      }
      // Individual notices now covered by the summary are dropped from the batch.
      std::erase_if(batch, [&](const Item& i) { return !i.summary && listed(i.key); });
    }
  }
  std::vector<Notice> out;
  out.reserve(batch.size());
  for (Item& i : batch) out.push_back(std::move(i.notice));
  // One task posts the whole batch in order.
  start(std::move(out));
}

}  // namespace vel::velmora::notifications
