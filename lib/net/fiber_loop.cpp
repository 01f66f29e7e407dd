// The loop waits with epoll for every socket its fibers wait on. A wait registers the socket once per wait
// (one-shot, so an event is never reported for a wait that has ended), and its fiber is resumed when the
// socket is ready, its time-out passes, or the Context it waits on ends (which signals the thread's waker, a
// descriptor of the same wait).
#include "lib/net/fiber_loop.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/fd.h"

namespace vel::net::internal {
namespace bctx = boost::context;

namespace {

// A fiber's stack: room for the request handlers' buffers; only the pages touched take memory.
constexpr size_t kStackSize = 512 * 1024;

struct Fiber {
  std::function<void()> fn;
  FiberLoop::Adopt adopt;
  bctx::fiber self;  // the fiber, as its loop resumes it
  bctx::fiber back;  // what resumed it, to give way to
  bool leaving = false;
  bool queued = false;  // in the ready queue
  // The wait under way.
  pollfd* fds = nullptr;
  int nfds = 0;
  bool timed = false;
  std::multimap<TimePoint, Fiber*>::iterator timer;
};

}  // namespace

struct FiberLoop::Impl : detail::FiberHost {
  Fd ep, wake;
  std::mutex mu;  // guards inbox and stopping
  std::vector<std::pair<std::function<void()>, Adopt>> inbox;
  bool stopping = false;

  // The loop thread's alone.
  size_t live = 0;
  std::deque<Fiber*> ready;
  std::multimap<TimePoint, Fiber*> timers;
  std::unordered_map<int, std::vector<Fiber*>> watched;  // waiters by socket
  Fiber* current = nullptr;
  // The thread's waker: watched for good (edge-triggered), it wakes every fiber waiting with it.
  int waker = -1;
  std::unordered_set<Fiber*> on_waker;

  static short eventsFor(const Fiber* f, int fd) {
    short ev = 0;
    for (int i = 0; i < f->nfds; ++i) {
      if (f->fds[i].fd == fd) ev |= f->fds[i].events;
    }
    return ev;
  }

  // Arms the one-shot registration of `fd` for what its waiters not yet woken wait for.
  void arm(int fd, const std::vector<Fiber*>& waiters) {
    uint32_t want = 0;
    for (const Fiber* f : waiters) {
      if (!f->queued) want |= uint32_t(uint16_t(eventsFor(f, fd)));
    }
    if (!want) return;
    epoll_event ev{};
    ev.events = want | EPOLLONESHOT;
    ev.data.fd = fd;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev);
    }
  }

  void makeReady(Fiber* f) {
    if (f->queued) return;
    f->queued = true;
    ready.push_back(f);
  }

  int Poll(pollfd* fds, int n, int timeout_ms, int wfd) override {
    Fiber* f = current;
    if (!f || timeout_ms == 0) return ::poll(fds, nfds_t(n), timeout_ms);
    if (wfd >= 0 && waker != wfd) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.fd = wfd;
      if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wfd, &ev) == 0 || errno == EEXIST) waker = wfd;
    }
    f->fds = fds;
    f->nfds = n;
    for (int i = 0; i < n; ++i) {
      fds[i].revents = 0;
      if (fds[i].fd < 0) continue;
      if (fds[i].fd == waker) {
        on_waker.insert(f);
        continue;
      }
      auto& w = watched[fds[i].fd];
      if (std::find(w.begin(), w.end(), f) == w.end()) w.push_back(f);
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].fd >= 0 && fds[i].fd != waker) arm(fds[i].fd, watched[fds[i].fd]);
    }
    if (timeout_ms > 0) {
      f->timer = timers.emplace(Clock::now() + std::chrono::milliseconds(timeout_ms), f);
      f->timed = true;
    }
    f->back = std::move(f->back).resume();  // give way until woken
    if (f->timed) {
      timers.erase(f->timer);
      f->timed = false;
    }
    int got = 0;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents) ++got;
      if (fds[i].fd < 0) continue;
      if (fds[i].fd == waker) {
        on_waker.erase(f);
        continue;
      }
      auto it = watched.find(fds[i].fd);
      if (it == watched.end()) continue;
      std::erase(it->second, f);
      if (it->second.empty()) watched.erase(it);
    }
    f->fds = nullptr;
    f->nfds = 0;
    return got;
  }

  void Leave() override {
    Fiber* f = current;
    if (!f) return;
    f->leaving = true;
    f->back = std::move(f->back).resume();  // goes on on a thread of its own
  }

  void start(std::function<void()> fn, Adopt adopt) {
    auto* f = new Fiber;
    f->fn = std::move(fn);
    f->adopt = std::move(adopt);
    try {
      f->self = bctx::fiber(std::allocator_arg, bctx::protected_fixedsize_stack(kStackSize),
                            [f](bctx::fiber&& back) {
                              f->back = std::move(back);
                              f->fn();
                              f->fn = nullptr;
                              return std::move(f->back);
                            });
    } catch (...) {
      // No stack for it: it runs on a thread.
      auto run = std::move(f->fn);
      auto adopt = std::move(f->adopt);
      delete f;
      adopt(std::thread(std::move(run)));
      return;
    }
    ++live;
    makeReady(f);
  }

  void resume(Fiber* f) {
    current = f;
    f->self = std::move(f->self).resume();
    current = nullptr;
    if (!f->self) {
      --live;
      delete f;
      return;
    }
    if (!f->leaving) return;
    try {
      std::thread t([f] {
        f->self = std::move(f->self).resume();  // runs to its end: this thread has no loop
        delete f;
      });
      --live;
      f->adopt(std::move(t));
    } catch (const std::system_error&) {
      f->leaving = false;  // no thread to be had: it stays, and its wait holds up the loop
      makeReady(f);
    }
  }

  void run() {
    detail::SetFiberHost(this);
    epoll_event evs[256];
    bool stop = false;
    for (;;) {
      while (!ready.empty()) {
        Fiber* f = ready.front();
        ready.pop_front();
        f->queued = false;
        resume(f);
      }
      if (stop && live == 0) break;
      int ms = -1;
      if (!timers.empty()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(timers.begin()->first - Clock::now()).count();
        ms = left <= 0 ? 0 : left > 1 << 30 ? 1 << 30 : int(left);
      }
      int n = ::epoll_wait(ep.get(), evs, 256, ms);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == wake.get()) {
          uint64_t v;
          [[maybe_unused]] auto r = ::read(wake.get(), &v, sizeof v);
          std::vector<std::pair<std::function<void()>, Adopt>> in;
          {
            std::lock_guard lk(mu);
            in.swap(inbox);
            stop = stopping;
          }
          for (auto& [fn, adopt] : in) start(std::move(fn), std::move(adopt));
          continue;
        }
        if (fd == waker) {
          uint64_t v;
          [[maybe_unused]] auto r = ::read(waker, &v, sizeof v);
          for (Fiber* f : on_waker) {
            for (int k = 0; k < f->nfds; ++k) {
              if (f->fds[k].fd == waker) f->fds[k].revents = POLLIN;
            }
            makeReady(f);
          }
          continue;
        }
        auto it = watched.find(fd);
        if (it == watched.end()) continue;
        short got = short(evs[i].events);
        for (Fiber* f : it->second) {
          if (f->queued) continue;
          for (int k = 0; k < f->nfds; ++k) {
            if (f->fds[k].fd != fd) continue;
            short r = short(got & (f->fds[k].events | POLLERR | POLLHUP | POLLNVAL));
            if (r) {
              f->fds[k].revents = r;
              makeReady(f);
            }
          }
        }
        arm(fd, it->second);
      }
      auto now = Clock::now();
      while (!timers.empty() && timers.begin()->first <= now) {
        Fiber* f = timers.begin()->second;
        timers.erase(timers.begin());
        f->timed = false;
        makeReady(f);
      }
    }
    detail::SetFiberHost(nullptr);
  }
};

FiberLoop::FiberLoop() : impl_(std::make_unique<Impl>()) {
  auto& s = *impl_;
  s.ep = Fd(::epoll_create1(EPOLL_CLOEXEC));
  s.wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.ep || !s.wake) throw std::system_error(errno, std::generic_category(), "event loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s.wake.get();
  if (::epoll_ctl(s.ep.get(), EPOLL_CTL_ADD, s.wake.get(), &ev) != 0) {
    throw std::system_error(errno, std::generic_category(), "event loop");
  }
  thread_ = std::thread([this] { impl_->run(); });
}

FiberLoop::~FiberLoop() {
  Stop();
}

bool FiberLoop::Spawn(std::function<void()> fn, Adopt adopt) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->stopping) return false;
    impl_->inbox.emplace_back(std::move(fn), std::move(adopt));
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake.get(), &one, sizeof one);
  return true;
}

void FiberLoop::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

}  // namespace vel::net::internal
