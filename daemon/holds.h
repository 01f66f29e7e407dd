// Team session holds: while the person on this machine has connections open to a machine of a team, the cloud
// is told that a session to it is open (and told again every two minutes), and told when it has been closed
// for a while. One record per team machine; posts run on tasks of their own and a dial may wait briefly for
// the first answer. The answer (held or not) never stops a connection.
//
// Lock: `mu_` guards every record; it is never held across a cloud call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/tasks.h"

namespace vel::daemon {

struct HoldTimes {
  Duration tick = std::chrono::seconds(1);   // the period of Run
  Duration idle = std::chrono::seconds(60);  // a target without connections this long is closed or forgotten
  Duration refresh =
      std::chrono::seconds(120);  // from an opening post's answer to the next while connections stay
};

class Holds {
 public:
  // The cloud call: opens (true) or closes (false) the session hold for a target device id; the answer is
  // whether the cloud holds it. It is never cancelled: only its own time limit ends it.
  using PostFn = std::function<Result<bool>(const std::string& target, bool open)>;

  explicit Holds(PostFn post, HoldTimes times = {});
  ~Holds();  // waits for posts in flight
  Holds(const Holds&) = delete;
  Holds& operator=(const Holds&) = delete;

  // Counts one connection to `target`. The ready signal (a context that ends when ready) is the in-flight
  // post's when a post is in flight after the call, else one already ended. The release function counts the
  // connection out; it acts once however often it is called.
  std::pair<Context, std::function<void()>> Dial(const std::string& target);
  // Reconsiders refused holds (the cloud said the person's GitHub state changed).
  void Changed();
  // Every tick: refreshes open holds, retries failed ones, closes and forgets idle ones. Until ctx ends.
  void Run(const Context& ctx);
  // One tick of Run (for tests).
  void tick();

 private:
  struct signal {
    Context done = Context::Background();
    Canceler close;
  };
  struct hold {
    int dials = 0;
    TimePoint idle{};
    std::shared_ptr<signal> posting;  // set while a post (and any follow-up) is in flight
    bool held = false;
    bool open = false;
    bool refused = false;
    bool closing = false;
    bool again = false;
    TimePoint next{};  // the earliest next opening post
  };
  void send(const std::string& target, hold& h, bool open);  // under mu_
  void complete(const std::string& target, std::shared_ptr<signal> posted, bool open, Result<bool> answer);

  const PostFn post_;
  const HoldTimes times_;
  std::mutex mu_;
  std::map<std::string, hold> targets_;  // guarded by mu_
  TaskGroup posts_;                      // one task per post
};

}  // namespace vel::daemon
