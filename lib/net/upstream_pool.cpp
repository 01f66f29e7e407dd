#include "lib/net/upstream_pool.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vel::net::internal {

struct UpstreamPool::Impl {
  // How far back an acquire looks for an idle connection its own event loop used.
  static constexpr size_t kLookBack = 16;
  // One request waiting for a connection. It lives on the waiter's stack; whoever hands it something takes it
  // out of the line first, under `mu`.
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Conn> conn;  // an idle connection handed over
    bool room = false;           // room to dial handed over (still counted in `open`)
    bool served() const { return conn || room; }
  };
  struct Idle {
    std::unique_ptr<Conn> conn;
    TimePoint since;
    const void* loop;  // the event loop (or null: a thread) whose request used it last
  };
  struct Host {
    size_t open = 0;          // connections counted against the limit: in use, being dialled, idle
    std::vector<Idle> idle;   // oldest first
    std::list<Waiter*> line;  // first come first
  };

  ProxyDial dial;
  ProxyOptions opts;
  mutable std::mutex mu;
  std::condition_variable reaper_cv;  // a first idle connection or the end
  // The reaper waits with no deadline (no connection is idle). A connection that goes idle while it has a
  // deadline cannot make it earlier (the oldest idle one sets it), so only this case needs a wake-up: one
  // thread switch per request would otherwise be the price of the pool.
  bool reaper_unscheduled = false;
  std::unordered_map<std::string, Host> hosts;
  bool closing = false;
  uint64_t handoffs = 0;
  std::thread reaper;

  // Hands `c` (or, without it, the room it took) to the first waiter. False when nobody waits.
  bool handOn(Host& h, std::unique_ptr<Conn>& c) {
    if (h.line.empty()) return false;
    Waiter* w = h.line.front();
    h.line.pop_front();
    if (c) {
      w->conn = std::move(c);
    } else {
      w->room = true;
    }
    ++handoffs;
    w->cv.notify_one();
    return true;
  }

  // The room of a connection that is gone: the first waiter's now, or no longer counted. Under mu.
  void freeRoom(const std::string& address, Host& h) {
    std::unique_ptr<Conn> none;
    if (handOn(h, none)) return;
    --h.open;
    if (h.open == 0 && h.idle.empty()) hosts.erase(address);
  }

  // Puts `c` back: to the first waiter, else idle when there is room, else it is handed back for closing.
  // Under mu.
  std::unique_ptr<Conn> putBack(const std::string& address, Host& h, std::unique_ptr<Conn> c, bool reusable) {
    if (c && reusable && !closing) {
      if (handOn(h, c)) return nullptr;
      if (h.idle.size() < opts.max_idle_per_host) {
        h.idle.push_back({std::move(c), Clock::now(), vel::detail::CurrentFiberHost()});
        if (reaper_unscheduled) reaper_cv.notify_one();
        return nullptr;
      }
    }
    freeRoom(address, h);
    return c;
  }

  Result<std::unique_ptr<Conn>> acquire(const Context& ctx, const std::string& address, bool& reused) {
    reused = false;
    Waiter me;
    OnDone wake;  // registered only when the request has to wait; deregistered after mu is let go
    std::unique_lock lk(mu);
    if (ctx.done()) return fail(ContextError(ctx));
    Host& h = hosts[address];
    if (!h.idle.empty()) {
      // The most recently used is the likeliest still open; among the last few, one this loop used (its
      // socket is registered with this loop already, and no other loop is woken by its replies).
      size_t pick = h.idle.size() - 1;
      const void* here = vel::detail::CurrentFiberHost();
      for (size_t i = h.idle.size(), seen = 0; here && i-- > 0 && seen < kLookBack; ++seen) {
        if (h.idle[i].loop == here) {
          pick = i;
          break;
        }
      }
      auto c = std::move(h.idle[pick].conn);
      h.idle.erase(h.idle.begin() + std::ptrdiff_t(pick));
      reused = true;
      return c;
    }
    if (h.open < opts.max_per_host) {
      ++h.open;
    } else {
      auto place = h.line.insert(h.line.end(), &me);
      lk.unlock();  // the callback takes mu (and runs at once when ctx has ended)
      MayBlock();   // the wait is on a condition variable: not on an event loop
      wake = ctx.wake_on_done(mu, me.cv);
      lk.lock();
      me.cv.wait(lk, [&] { return me.served() || ctx.done(); });
      if (!me.served()) {
        h.line.erase(place);
        lk.unlock();
        return fail(ContextError(ctx));
      }
      if (ctx.done()) {
        // Served just as it ended: what it was given goes to the next in line.
        auto drop = putBack(address, h, std::move(me.conn), true);
        lk.unlock();
        if (drop) drop->Close();
        return fail(ContextError(ctx));
      }
      if (me.conn) {
        reused = true;
        return std::move(me.conn);
      }
    }
    lk.unlock();
    auto c = dial(ctx, address);
    if (!c) {
      release(address, nullptr, false);
      return fail(c.error());
    }
    return std::move(*c);
  }

  void release(const std::string& address, std::unique_ptr<Conn> c, bool reusable) {
    std::unique_ptr<Conn> drop;
    {
      std::lock_guard lk(mu);
      auto it = hosts.find(address);
      if (it == hosts.end()) {
        drop = std::move(c);  // counted nowhere (cannot happen for a connection this pool gave out)
      } else {
        drop = putBack(address, it->second, std::move(c), reusable);
      }
    }
    if (drop) drop->Close();
  }

  // Takes every idle connection (or only those idle since before `before`) out of the pool. Under mu.
  std::vector<std::unique_ptr<Conn>> takeIdle(std::optional<TimePoint> before) {
    std::vector<std::unique_ptr<Conn>> out;
    for (auto it = hosts.begin(); it != hosts.end();) {
      Host& h = it->second;
      std::erase_if(h.idle, [&](Idle& i) {
        if (before && i.since >= *before) return false;
        out.push_back(std::move(i.conn));
        std::unique_ptr<Conn> none;
        if (!handOn(h, none)) --h.open;
        return true;
      });
      it = h.open == 0 && h.idle.empty() ? hosts.erase(it) : std::next(it);
    }
    return out;
  }

  void reap() {
    std::unique_lock lk(mu);
    while (!closing) {
      std::optional<TimePoint> next;
      for (const auto& [_, h] : hosts) {
        if (!h.idle.empty() && (!next || h.idle.front().since < *next)) next = h.idle.front().since;
      }
      if (!next) {
        reaper_unscheduled = true;
        reaper_cv.wait(lk);
        reaper_unscheduled = false;
        continue;
      }
      TimePoint due = *next + opts.idle_timeout;
      if (Clock::now() < due) {
        reaper_cv.wait_until(lk, due);
        continue;
      }
      auto old = takeIdle(Clock::now() - opts.idle_timeout + Duration(1));
      lk.unlock();
      for (auto& c : old) c->Close();
      lk.lock();
    }
  }
};

UpstreamPool::UpstreamPool(ProxyDial dial, ProxyOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->dial = std::move(dial);
  impl_->opts = opts;
  impl_->reaper = std::thread([i = impl_.get()] { i->reap(); });
}

UpstreamPool::~UpstreamPool() {
  std::vector<std::unique_ptr<Conn>> all;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closing = true;
    all = impl_->takeIdle(std::nullopt);
    impl_->reaper_cv.notify_all();
  }
  impl_->reaper.join();
  for (auto& c : all) c->Close();
}

Result<std::unique_ptr<Conn>> UpstreamPool::Acquire(const Context& ctx, const std::string& address,
                                                    bool& reused) {
  return impl_->acquire(ctx, address, reused);
}

void UpstreamPool::Release(const std::string& address, std::unique_ptr<Conn> c, bool reusable) {
  impl_->release(address, std::move(c), reusable);
}

void UpstreamPool::CloseIdle() {
  std::vector<std::unique_ptr<Conn>> all;
  {
    std::lock_guard lk(impl_->mu);
    all = impl_->takeIdle(std::nullopt);
  }
  for (auto& c : all) c->Close();
}

size_t UpstreamPool::idle(const std::string& address) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->hosts.find(address);
  return it == impl_->hosts.end() ? 0 : it->second.idle.size();
}

size_t UpstreamPool::open(const std::string& address) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->hosts.find(address);
  return it == impl_->hosts.end() ? 0 : it->second.open;
}

size_t UpstreamPool::waiting(const std::string& address) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->hosts.find(address);
  return it == impl_->hosts.end() ? 0 : it->second.line.size();
}

uint64_t UpstreamPool::handoffs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handoffs;
}

}  // namespace vel::net::internal
