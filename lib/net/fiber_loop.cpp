// The loop waits with epoll for every socket its fibers wait on. A socket is registered once, edge-triggered,
// for as long as its number stays the same descriptor (lib/base/fd.h counts closes): the loop keeps what the
// edges reported until a wait takes it, so a wait on a socket already known ready returns at once and no wait
// costs a system call of its own. A fiber is resumed when its socket is ready, its time-out passes, or the
// Context it waits on ends (which signals the thread's waker, a descriptor of the same wait).
//
// Under AddressSanitizer and ThreadSanitizer every switch between a fiber and the stack that runs it is told
// to the sanitizer (Switch below), so that each knows which stack and which fiber runs, on the loop's thread
// as on the thread a fiber leaves for.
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
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/fd.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEL_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VEL_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VEL_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VEL_FIBER_TSAN 1
#endif
#ifdef VEL_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef VEL_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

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
  // What the sanitizers are told of the fiber's switches: its own stack, the stack of whatever resumed it
  // last (the loop's thread, or the thread it left for), and the sanitizers' own records of the two.
  const void* stack_bottom = nullptr;
  size_t stack_size = 0;
  const void* back_bottom = nullptr;
  size_t back_size = 0;
  void* fake_stack = nullptr;  // AddressSanitizer: the fiber's while it is switched out
  void* tsan_self = nullptr;   // ThreadSanitizer: the fiber
  void* tsan_back = nullptr;   // ThreadSanitizer: what resumed it
};

// The sanitizers' view of each switch. A switch into a fiber is announced by whoever resumes it (Into before,
// Returned after); the fiber announces each switch out of itself (Out before, In after, Started first thing
// and Ending last). Without sanitizers all of them are empty.
struct Switch {
  // Runs `make`, which makes the fiber: Boost steps onto the new stack and back while making it, so
  // ThreadSanitizer sees that step as the fiber's own, not as a call that never returns on this thread.
  template <class Make>
  static void Create(Fiber* f, Make make) {
#ifdef VEL_FIBER_TSAN
    f->tsan_self = __tsan_create_fiber(0);
    void* was = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(f->tsan_self, 0);
    try {
      make();
    } catch (...) {
      __tsan_switch_to_fiber(was, 0);
      __tsan_destroy_fiber(f->tsan_self);
      throw;
    }
    __tsan_switch_to_fiber(was, 0);
#else
    (void)f;
    make();
#endif
  }
  static void Destroyed(Fiber* f) {
#ifdef VEL_FIBER_TSAN
    __tsan_destroy_fiber(f->tsan_self);
#else
    (void)f;
#endif
  }
  // On the resuming side: returns what the resumer's own stack needs back in Returned.
  static void* Into(Fiber* f) {
    void* save = nullptr;
#ifdef VEL_FIBER_ASAN
    __sanitizer_start_switch_fiber(&save, f->stack_bottom, f->stack_size);
#endif
#ifdef VEL_FIBER_TSAN
    f->tsan_back = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(f->tsan_self, 0);
#else
    (void)f;
#endif
    return save;
  }
  static void Returned(Fiber* f, void* save) {
#ifdef VEL_FIBER_ASAN
    __sanitizer_finish_switch_fiber(save, nullptr, nullptr);
#else
    (void)save;
#endif
#ifdef VEL_FIBER_TSAN
    // A fiber that ended is still the one ThreadSanitizer sees run (see Ending).
    if (__tsan_get_current_fiber() != f->tsan_back) __tsan_switch_to_fiber(f->tsan_back, 0);
#else
    (void)f;
#endif
  }
  // On the fiber's side.
  static void Started(Fiber* f) {
#ifdef VEL_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &f->back_bottom, &f->back_size);
#else
    (void)f;
#endif
  }
  static void Out(Fiber* f) {
#ifdef VEL_FIBER_ASAN
    __sanitizer_start_switch_fiber(&f->fake_stack, f->back_bottom, f->back_size);
#endif
#ifdef VEL_FIBER_TSAN
    __tsan_switch_to_fiber(f->tsan_back, 0);
#else
    (void)f;
#endif
  }
  static void In(Fiber* f) {
#ifdef VEL_FIBER_ASAN
    // Whatever resumed it now may be another thread's stack than before.
    __sanitizer_finish_switch_fiber(f->fake_stack, &f->back_bottom, &f->back_size);
#else
    (void)f;
#endif
  }
  // ThreadSanitizer is not told here: the fiber's last steps (its frames returning, its stack freed) are
  // still its own, and whatever resumed it switches back once they are over.
  static void Ending(Fiber* f) {
#ifdef VEL_FIBER_ASAN
    __sanitizer_start_switch_fiber(nullptr, f->back_bottom, f->back_size);  // its fake stack goes with it
#else
    (void)f;
#endif
  }
};

// The fibers' stacks, with guard pages; each one's place is noted in its fiber for the sanitizers.
struct Stack {
  Fiber* f;
  bctx::protected_fixedsize_stack inner{kStackSize};
  bctx::stack_context allocate() {
    bctx::stack_context sc = inner.allocate();
    f->stack_bottom = static_cast<char*>(sc.sp) - sc.size;
    f->stack_size = sc.size;
    return sc;
  }
  void deallocate(bctx::stack_context& sc) noexcept { inner.deallocate(sc); }
};

// Resumes `f` from the calling thread's stack until it gives way or ends.
void Resume(Fiber* f) {
  void* save = Switch::Into(f);
  f->self = std::move(f->self).resume();
  Switch::Returned(f, save);
}

// Gives way from within `f` to what resumed it, until resumed again.
void GiveWay(Fiber* f) {
  Switch::Out(f);
  f->back = std::move(f->back).resume();
  Switch::In(f);
}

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
  // What the loop knows of a socket, by its number.
  struct Watch {
    uint32_t generation = 0;  // of the descriptor registered
    bool registered = false;
    uint32_t ready = 0;  // edges seen that no wait has taken yet
    std::vector<Fiber*> waiters;
  };
  std::vector<Watch> watches;
  Fiber* current = nullptr;
  // The thread's waker: watched for good (edge-triggered), it wakes every fiber waiting with it.
  int waker = -1;
  std::unordered_set<Fiber*> on_waker;

  static constexpr uint32_t kAlways = EPOLLERR | EPOLLHUP;

  Watch& watch(int fd) {
    if (size_t(fd) >= watches.size()) watches.resize(std::max(size_t(fd) + 1, watches.size() * 2));
    return watches[size_t(fd)];
  }

  // Registers `fd` unless the registration in place is this descriptor's; false when it cannot be watched.
  bool enlist(int fd, Watch& w) {
    uint32_t g = vel::detail::FdGeneration(fd);
    if (w.registered && w.generation == g && g != vel::detail::kFdUntracked) return true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
    ev.data.fd = fd;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      if (errno != EEXIST || ::epoll_ctl(ep.get(), EPOLL_CTL_MOD, fd, &ev) != 0) return false;
    }
    // A registration reports what is ready at once, so nothing from before it is lost.
    w.registered = true;
    w.generation = g;
    w.ready = 0;
    return true;
  }

  // What of `ready` a wait for `events` takes, as poll(2) would report it. A taken edge is gone, but for the
  // peer's end of sending (EPOLLRDHUP), errors and hang-ups, which hold for good: a read that found data and
  // left the end of the stream unread gets no new edge for it, so every later wait to read must see it.
  static short take(uint32_t& ready, short events) {
    uint32_t want = uint32_t(uint16_t(events)) | kAlways;
    if (events & POLLIN) want |= EPOLLRDHUP;
    uint32_t got = ready & want;
    short r = short(got & ~uint32_t(EPOLLRDHUP));
    if ((got & EPOLLRDHUP) && (events & POLLIN)) r |= POLLIN;
    ready &= ~(uint32_t(uint16_t(r)) & ~(kAlways | EPOLLRDHUP));
    return r;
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
    // What is known ready already answers the wait.
    int got = 0;
    for (int i = 0; i < n; ++i) {
      fds[i].revents = 0;
      if (fds[i].fd < 0 || fds[i].fd == waker) continue;
      Watch& w = watch(fds[i].fd);
      if (!enlist(fds[i].fd, w)) {
        fds[i].revents = POLLNVAL;
        ++got;
        continue;
      }
      if (short r = take(w.ready, fds[i].events)) {
        fds[i].revents = r;
        ++got;
      }
    }
    if (got) return got;
    f->fds = fds;
    f->nfds = n;
    for (int i = 0; i < n; ++i) {
      if (fds[i].fd < 0) continue;
      if (fds[i].fd == waker) {
        on_waker.insert(f);
        continue;
      }
      watches[size_t(fds[i].fd)].waiters.push_back(f);
    }
    if (timeout_ms > 0) {
      f->timer = timers.emplace(Clock::now() + std::chrono::milliseconds(timeout_ms), f);
      f->timed = true;
    }
    GiveWay(f);  // until woken
    if (f->timed) {
      timers.erase(f->timer);
      f->timed = false;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents) ++got;
      if (fds[i].fd < 0) continue;
      if (fds[i].fd == waker) {
        on_waker.erase(f);
        continue;
      }
      std::erase(watches[size_t(fds[i].fd)].waiters, f);
    }
    f->fds = nullptr;
    f->nfds = 0;
    return got;
  }

  void Leave() override {
    Fiber* f = current;
    if (!f) return;
    f->leaving = true;
    GiveWay(f);  // goes on on a thread of its own
  }

  void start(std::function<void()> fn, Adopt adopt) {
    auto* f = new Fiber;
    f->fn = std::move(fn);
    f->adopt = std::move(adopt);
    try {
      Switch::Create(f, [f] {
        f->self = bctx::fiber(std::allocator_arg, Stack{f}, [f](bctx::fiber&& back) {
          Switch::Started(f);
          f->back = std::move(back);
          f->fn();
          f->fn = nullptr;
          Switch::Ending(f);
          return std::move(f->back);
        });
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
    Resume(f);
    current = nullptr;
    if (!f->self) {
      --live;
      Switch::Destroyed(f);
      delete f;
      return;
    }
    if (!f->leaving) return;
    // From the moment its thread starts, the fiber is that thread's: it may run to its end and delete `f`
    // before the next line here, so whatever the loop still needs of it is taken out first.
    auto adopt = std::move(f->adopt);
    try {
      std::thread t([f] {
        Resume(f);  // runs to its end: this thread has no loop
        Switch::Destroyed(f);
        delete f;
      });
      --live;
      adopt(std::move(t));
    } catch (const std::system_error&) {
      f->adopt = std::move(adopt);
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
        if (fd < 0 || size_t(fd) >= watches.size()) continue;
        Watch& w = watches[size_t(fd)];
        w.ready |= evs[i].events;
        for (Fiber* f : w.waiters) {
          if (f->queued) continue;
          for (int k = 0; k < f->nfds; ++k) {
            if (f->fds[k].fd != fd) continue;
            if (short r = take(w.ready, f->fds[k].events)) {
              f->fds[k].revents = r;
              makeReady(f);
            }
          }
        }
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
