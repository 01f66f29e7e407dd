// The test control socket: a stand-in for the person in front of the screen and for native senders that
// later parts of an application drive. An owner-only unix socket; one JSON request per line, one reply line
// per request, {"ok":…} or {"error":"…"}:
//   {"op":"windows"}                          -> [{"label","visible","focused","minimized","width","height",
//                                                 "x","y","title"}]
//   {"op":"user","label":L,"action":"close|minimize|focus|blur|resize","width":W,"height":H}
//   {"op":"reopen"}   {"op":"exit","code":N|null}   {"op":"open","label":L,"url":U}
//   {"op":"emit","label":L,"event":E,"payload":P}   {"op":"menu"}
//   {"op":"clipboard","available":B}          -> the clipboard's text; with "available" false, the clipboard
//                                                refuses every later write (as a system one can), true undoes
//                                                it
//   {"op":"eval","label":L,"script":S}        (S is an async function body; its JSON result comes back)
//   {"op":"emitted","label":L}                -> the last events the native side emitted to L, in order:
//                                                [{"event","payload"}] (whether or not such a window exists)
//   {"op":"dialogs"}                          -> the dialogs on screen, oldest first (Dialogs::shown)
//   {"op":"dialog_choose","folder":P}         chooses the folder P in the folder picker shown last
//   {"op":"dialog_press","button":N}          presses the button N of the dialog shown last
// Other ops go to the application's control hook (App::set_control_hook).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/fd.h"

namespace vel::desktop {

class App;

class ControlServer {
 public:
  static constexpr size_t kMaxLine = 1 << 20;
  static Result<std::unique_ptr<ControlServer>> Start(App& app, const std::string& path);
  ~ControlServer();
  void stop();

 private:
  ControlServer(App& app, Fd fd, std::string path);
  void serve_conn(int fd);
  std::string handle(const std::string& line, bool& exit_after, std::optional<int>& exit_code);
  App& app_;
  Fd fd_;
  std::string path_;
  std::pair<Context, Canceler> ctx_ = WithCancel(Context::Background());
  std::thread thread_;
  struct Conn {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the threads of connections that have ended (so a long run does not keep them all).
  void reap();
  std::mutex conns_mu_;
  std::vector<Conn> conns_;
};

}  // namespace vel::desktop
