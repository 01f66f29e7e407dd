/*
 * Keeps one hold record per target device under mu_ and turns dials, Changed calls and ticks into
 * open and close posts. send marks the record as posting and runs the cloud call on a posts_ task
 * with no lock held. complete then takes the lock again to record the answer, and it may chain a
 * follow-up opening post. A dial's ready context is the posting signal, which is cancelled only
 * once the post and any follow-up have ended.
 */
#include "daemon/holds.h"

namespace vel::daemon {

namespace {

Context ended() {
  auto [c, cancel] = WithCancel(Context::Background());
  cancel();
  return c;
}

}  // namespace

Holds::Holds(PostFn post, HoldTimes times) : post_(std::move(post)), times_(times) {}

Holds::~Holds() {
  posts_.join();
}

void Holds::send(const std::string& target, hold& h, bool open) {
  auto s = std::make_shared<signal>();
  auto [c, cancel] = WithCancel(Context::Background());
  s->done = c;
  s->close = cancel;
  h.posting = s;
  h.closing = !open;
  // An opening post marks the record open before any answer, so even a failed post leaves a
  // closing post due once connections end.
  if (open) h.open = true;
  posts_.start([this, target, s, open] { complete(target, s, open, post_(target, open)); });
}

void Holds::complete(const std::string& target, std::shared_ptr<signal> posted, bool open,
                     Result<bool> answer) {
  std::shared_ptr<signal> followUp;
  {
    std::lock_guard lk(mu_);
    auto it = targets_.find(target);
    if (it != targets_.end()) {
      hold& h = it->second;
      TimePoint now = Clock::now();
      if (!open) {
        h.held = false;
        h.open = false;
        h.next = TimePoint{};
      } else if (!answer || *answer) {
        h.held = answer ? *answer : false;
        h.next = now + times_.refresh;
      } else {
        h.held = false;
        h.open = false;
        h.refused = true;
      }
      h.posting.reset();
      h.closing = false;
      // A new opening post is due only when a dial or Changed came during this post, connections
      // remain, and the hold is now closed or refused.
      bool due = h.again && h.dials > 0 && (h.refused || !open);
      if (h.again) {
        h.again = false;
        h.refused = false;
      }
      if (due) {
        send(target, h, true);
        followUp = h.posting;
      }
    }
  }
  // The finished post's waiters are released once the follow-up (if any) has finished too.
  if (followUp) followUp->done.wait();
  posted->close();
}

std::pair<Context, std::function<void()>> Holds::Dial(const std::string& target) {
  std::lock_guard lk(mu_);
  hold& h = targets_[target];
  ++h.dials;
  // A dial during a closing post cannot reopen at once. complete sees again and posts anew, and
  // this dial's ready signal ends only after both posts.
  if (h.posting && h.closing) {
    h.again = true;
  } else if (!h.held && !h.refused && !h.posting && h.next <= Clock::now()) {
    send(target, h, true);
  }
  Context ready = h.posting ? h.posting->done : ended();
  auto once = std::make_shared<std::once_flag>();
  auto release = [this, target, once] {
    std::call_once(*once, [&] {
      std::lock_guard lk(mu_);
      auto it = targets_.find(target);
      if (it == targets_.end()) return;
      if (--it->second.dials == 0) it->second.idle = Clock::now();
    });
  };
  return {ready, release};
}

void Holds::Changed() {
  std::lock_guard lk(mu_);
  for (auto& [target, h] : targets_) {
    if (h.posting) {
      h.again = true;
    } else if (h.refused && h.dials > 0) {
      h.refused = false;
      send(target, h, true);
    } else {
      h.refused = false;
    }
  }
}

void Holds::tick() {
  std::lock_guard lk(mu_);
  TimePoint now = Clock::now();
  for (auto it = targets_.begin(); it != targets_.end();) {
    hold& h = it->second;
    if (h.posting) {
      ++it;
      continue;
    }
    if (h.dials > 0 && !h.refused && h.next <= now) {
      send(it->first, h, true);  // the refresh, and the retry after a failure
    } else if (h.dials == 0 && now - h.idle >= times_.idle) {
      if (h.open) {
        send(it->first, h, false);
      } else if (!h.refused) {
        // Closed and not refused, the record is forgotten. A refused record stays until Changed
        // clears it.
        it = targets_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

void Holds::Run(const Context& ctx) {
  while (!ctx.wait_for(times_.tick)) tick();
}

}  // namespace vel::daemon
