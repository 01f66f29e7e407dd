#include "lib/base/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vel {
namespace detail {

// What a `wake_on_done` wake-up reaches: the waiter's mutex and condition, until the registration is dropped.
struct WakeTarget {
  std::mutex guard;  // held while the wake-up touches `mu`; `gone` is set under it
  std::condition_variable left;
  bool gone = false;
  std::mutex* mu;
  std::condition_variable* cv;
};

namespace {
std::atomic<bool> wake_hook_set{false};
std::mutex wake_hook_mu;
std::function<void()> wake_hook;

void RunWakeHook() {
  if (!wake_hook_set.load(std::memory_order_acquire)) return;
  std::function<void()> h;
  {
    std::lock_guard lk(wake_hook_mu);
    h = wake_hook;
  }
  if (h) h();
}
}  // namespace

void SetWakeHookForTesting(std::function<void()> hook) {
  std::lock_guard lk(wake_hook_mu);
  wake_hook_set.store(bool(hook), std::memory_order_release);
  wake_hook = std::move(hook);
}

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<TimePoint> deadline;
  int efd = -1;
  bool forever = false;      // the background context's, which nothing ends
  std::vector<int> pollers;  // the wakers of the threads in `poll` on this context now
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::thread::id running_on;  // thread running callbacks, while they run
  bool running = false;
  std::condition_variable callbacks_done;
  OnDone parent_link;  // deregistered when this context ends

  ~ContextState() {
    if (efd >= 0) ::close(efd);
  }

  void cancel(const Error& e, const std::optional<Error>& c) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (done.load()) return;
      err = e;
      cause = c ? c : std::optional<Error>(e);
      done.store(true);
      cbs.swap(callbacks);
      running = true;
      running_on = std::this_thread::get_id();
      // Waits wake before any callback runs (one of them may block on what a waiting thread holds).
      uint64_t one = 1;
      if (efd >= 0) {
        [[maybe_unused]] auto n = ::write(efd, &one, sizeof one);
      }
      for (int w : pollers) {
        [[maybe_unused]] auto n = ::write(w, &one, sizeof one);
      }
    }
    cv.notify_all();
    for (auto& [id, f] : cbs) f();
    {
      std::lock_guard lk(mu);
      running = false;
    }
    callbacks_done.notify_all();
    parent_link.reset();
  }
};

namespace {

// One thread fires every deadline.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: the thread outlives statics
    return *t;
  }
  void add(TimePoint when, std::weak_ptr<ContextState> s) {
    bool first;
    {
      std::lock_guard lk(mu_);
      first = q_.empty() || when < q_.begin()->first;
      q_.emplace(when, std::move(s));
    }
    // The thread sleeps until the earliest deadline: only a new earliest one needs to wake it.
    if (first) cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      q_.erase(it);
      if (!s) continue;
      lk.unlock();
      s->cancel(Error::Of(kDeadlineExceeded), std::nullopt);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::weak_ptr<ContextState>> q_;
};

// What wakes a thread's `poll` when the context it waits on ends: one eventfd per thread, which the context
// signals (as its own descriptor, before any callback runs) while the thread is listed among its pollers. A
// descriptor per context would cost three system calls per short-lived context: to make, signal and close it.
class PollWaker {
 public:
  ~PollWaker() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() {
    if (fd_ < 0) fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_;
  }
  void drain() {
    uint64_t v;
    [[maybe_unused]] auto n = ::read(fd_, &v, sizeof v);
  }

 private:
  int fd_ = -1;
};

thread_local PollWaker t_waker;
thread_local FiberHost* t_fiber_host = nullptr;

}  // namespace
}  // namespace detail

// Not inlined: a fiber may move between threads, so the thread's variable is looked up on every call.
__attribute__((noinline)) detail::FiberHost* detail::CurrentFiberHost() {
  return t_fiber_host;
}

void detail::SetFiberHost(FiberHost* host) {
  t_fiber_host = host;
}

void MayBlock() {
  if (auto* h = detail::CurrentFiberHost()) h->Leave();
}

using detail::ContextState;

OnDone& OnDone::operator=(OnDone&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    wake_ = std::move(o.wake_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void OnDone::reset() {
  if (!state_) return;
  if (wake_) {
    // A wake-up that has not reached the waiter's mutex yet never will: the waiter is leaving. Nothing to
    // wait for, so this may run with that mutex held.
    {
      std::lock_guard lk(state_->mu);
      state_->callbacks.erase(id_);
    }
    {
      std::lock_guard g(wake_->guard);
      wake_->gone = true;
    }
    wake_->left.notify_all();
    wake_.reset();
    state_.reset();
    id_ = 0;
    return;
  }
  {
    std::unique_lock lk(state_->mu);
    state_->callbacks.erase(id_);
    // A callback may be running right now on another thread: wait so that its captures stay valid.
    if (state_->running && state_->running_on != std::this_thread::get_id()) {
      state_->callbacks_done.wait(lk, [&] { return !state_->running; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static auto* s = new std::shared_ptr<ContextState>([] {
    auto b = std::make_shared<ContextState>();
    b->forever = true;
    return b;
  }());
  return Context(*s);
}

bool Context::done() const {
  return s_->done.load();
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Error> Context::cause() const {
  std::lock_guard lk(s_->mu);
  return s_->cause;
}

std::optional<TimePoint> Context::deadline() const {
  return s_->deadline;
}

bool Context::wait_for(Duration d) const {
  MayBlock();
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->done.load(); });
}

void Context::wait() const {
  MayBlock();
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done.load(); });
}

Result<void> Context::sleep(Duration d) const {
  if (wait_for(d)) return fail(ContextError(*this));
  return {};
}

int Context::event_fd() const {
  std::lock_guard lk(s_->mu);
  if (s_->efd < 0) {
    s_->efd = ::eventfd(s_->done.load() ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return s_->efd;
}

Result<short> Context::poll(int fd, short events, std::optional<Duration> timeout) const {
  if (done()) return fail(ContextError(*this));
  // The wait also watches this thread's waker, which the context's end signals. A signal left over from an
  // earlier wait on this thread (its context ended just as the wait returned) only wakes this one early: it
  // is drained and the wait goes on. A context that never ends needs no waker.
  int wfd = -1;
  if (!s_->forever) {
    wfd = detail::t_waker.get();
    if (wfd < 0) return fail(Error::Sys("eventfd", errno));
    std::lock_guard lk(s_->mu);
    s_->pollers.push_back(wfd);
  }
  struct Leave {
    detail::ContextState* s;
    int wfd;
    ~Leave() {
      if (wfd < 0) return;
      std::lock_guard lk(s->mu);
      auto it = std::find(s->pollers.begin(), s->pollers.end(), wfd);
      if (it != s->pollers.end()) s->pollers.erase(it);
    }
  } leave{s_.get(), wfd};
  auto until = timeout ? std::optional<TimePoint>(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    if (done()) return fail(ContextError(*this));
    int ms = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return short(0);
      ms = left > 1 << 30 ? 1 << 30 : int(left);
    }
    struct pollfd p[2] = {{fd, events, 0}, {wfd, POLLIN, 0}};
    auto* host = detail::CurrentFiberHost();
    int n = host ? host->Poll(p, 2, ms, wfd) : ::poll(p, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Sys("poll", errno));
    }
    if (p[0].revents) return p[0].revents;
    if (p[1].revents) detail::t_waker.drain();  // the loop's test tells an end from a leftover signal
  }
}

OnDone Context::on_done(std::function<void()> f) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done.load()) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(f));
      return OnDone(s_, id);
    }
  }
  f();
  return OnDone();
}

OnDone Context::wake_on_done(std::mutex& mu, std::condition_variable& cv) const {
  // Callers usually hold `mu` here. A context that has already ended needs no wake-up (the waiter's
  // predicate sees `done()`), and notifying now would lock `mu` a second time on this thread.
  std::lock_guard lk(s_->mu);
  if (s_->done.load()) return OnDone();
  auto t = std::make_shared<detail::WakeTarget>();
  t->mu = &mu;
  t->cv = &cv;
  uint64_t id = s_->next_id++;
  s_->callbacks.emplace(id, [t] {
    detail::RunWakeHook();
    // Taking `mu` orders the notification after the waiter's test of `done()` or its entry into the wait. The
    // waiter may hold `mu` for a while, or for good when it has seen `done()` and is dropping the
    // registration under it; so the mutex is only tried, and the registration's drop ends the attempt.
    std::unique_lock g(t->guard);
    auto pause = std::chrono::microseconds(20);
    while (!t->gone) {
      if (t->mu->try_lock()) {
        t->cv->notify_all();
        t->mu->unlock();
        return;
      }
      t->left.wait_for(g, pause);
      pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
  });
  return OnDone(s_, id, std::move(t));
}

void Canceler::operator()() const {
  if (s_) s_->cancel(Error::Of(kCanceled), std::nullopt);
}

void Canceler::operator()(const Error& cause) const {
  if (s_) s_->cancel(Error::Of(kCanceled), cause);
}

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  auto ps = parent.s_;
  s->deadline = ps->deadline;
  std::weak_ptr<ContextState> weak = s;
  auto link = parent.on_done([weak, ps] {
    if (auto c = weak.lock()) {
      std::optional<Error> e, cause;
      {
        std::lock_guard lk(ps->mu);
        e = ps->err;
        cause = ps->cause;
      }
      c->cancel(e ? *e : Error::Of(kCanceled), cause);
    }
  });
  {
    std::lock_guard lk(s->mu);
    if (!s->done.load()) s->parent_link = std::move(link);
  }
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, TimePoint deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.s_;
  if (s->deadline && *s->deadline <= deadline) return {ctx, cancel};
  s->deadline = deadline;
  if (deadline <= Clock::now()) {
    s->cancel(Error::Of(kDeadlineExceeded), std::nullopt);
  } else {
    detail::DeadlineTimer::get().add(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Error ContextError(const Context& ctx) {
  if (auto c = ctx.cause()) return *c;
  return Error::Of(kCanceled);
}

}  // namespace vel
