// The loopback window backend: each window is a page served over HTTP on 127.0.0.1 to whatever browser opens
// its address, for machines without a display and for tests that drive a browser.
//
// A window gets a random 32-byte token, handed to its page in the address's fragment (never sent to the
// server by the browser). The page calls commands with `POST /ipc/<command>` and `Authorization: Bearer
// <token>`, and hears its events as Server-Sent Events on `GET /events?token=<token>`. The token names the
// window: grants are decided by the token's label, never by anything else the client sends; tokens are
// compared in constant time. Every request must name this server in Host ("127.0.0.1:<port>") and, when it
// carries an Origin, come from this origin; otherwise 403. A refused request's body is never read; a
// command's body is read up to kMaxBody within kBodyTime, or the connection ends unanswered.
//
// Events: subscriptions belong to the window, not to its current event stream. A browser opens a new stream
// by itself after any error (and a second stream for a window ends the first), so a new stream carries the
// window's subscriptions on; nothing the browser sends tells a reconnect from a page loaded anew, so on this
// backend subscriptions last as long as the window (a reloaded page's bridge dispatches only to the handlers
// it registered itself). Events emitted while the window has no open stream wait in its queue (the newest
// kMaxQueuedEvents; older ones are dropped) and go out on its next stream; an event already written to a
// stream that then broke is lost with it.
//
// Window state (visible, focused, minimised, size) is simulated. Each window created prints one line to
// standard output: `window <label> http://127.0.0.1:<port>/<url>#label=<label>&token=<token>`.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/net/server.h"
#include "platform/desktop/window.h"

namespace vel::desktop {

class LoopbackBackend : public Backend {
 public:
  static constexpr size_t kMaxBody = 1 << 20;
  static constexpr Duration kBodyTime = std::chrono::seconds(10);  // for a command's whole body to arrive
  static constexpr size_t kPlacesPerAccount = 128;                 // of the server's connections, see start
  static constexpr size_t kMaxQueuedEvents = 1024;
  static constexpr Duration kKeepAlive = std::chrono::seconds(15);

  // The simulated primary monitor: none, or 1920x1080 at 0,0 with scale 1 unless given.
  static constexpr Monitor kDefaultMonitor{0, 0, 1920, 1080, 1};
  // `loop`: the run loop to use (a toolkit's, when one runs beside the simulated windows); none: a loop of
  // its own.
  explicit LoopbackBackend(FILE* announce = stdout, std::optional<Monitor> monitor = kDefaultMonitor,
                           std::unique_ptr<RunLoop> loop = nullptr);
  // "WxH+X+Y@SCALE" (physical pixels) gives that monitor, "none" no monitor; none for a malformed text.
  static std::optional<std::optional<Monitor>> ParseMonitor(std::string_view text);
  ~LoopbackBackend() override;

  std::string name() const override { return "loopback"; }
  RunLoop& loop() override { return *loop_; }
  Result<void> start(BackendHost& host) override;
  void stop() override;

  Result<void> create_window(const WindowSpec& spec) override;
  Result<void> destroy_window(const std::string& label) override;
  Result<void> show(const std::string& label) override;
  Result<void> hide(const std::string& label) override;
  Result<void> focus(const std::string& label) override;
  Result<void> unminimize(const std::string& label) override;
  Result<void> set_size(const std::string& label, int width, int height) override;
  Result<void> start_dragging(const std::string& label) override;
  Result<void> toggle_maximize(const std::string& label) override;
  std::vector<WindowState> windows() override;
  void deliver(const std::string& label, const std::string& event, const std::string& payload_json) override;
  Result<void> person(const std::string& label, PersonAct act, int width, int height) override;
  std::optional<Monitor> primary_monitor() override { return monitor_; }
  // Where this process's environment names a desktop session, the text also goes to that session's clipboard:
  // Wayland's through `wl-copy`, X's through `xclip` (each when installed). Without one it stays the
  // application's own.
  bool set_clipboard(const std::string& text) override;

  uint16_t port() const;
  std::string origin() const;
  // The page address of a window (with its fragment), or empty.
  std::string url_of(const std::string& label) const;

 private:
  struct Win {
    WindowSpec spec;
    std::string token;
    WindowState state;
    std::deque<std::string> queue;  // SSE messages not yet written, kept across streams
    uint64_t stream = 0;            // generation of the current event stream
  };
  void handle(net::ResponseWriter& w, net::ServerRequest& r);
  void serve_ipc(net::ResponseWriter& w, net::ServerRequest& r, const std::string& label);
  void serve_events(net::ResponseWriter& w, net::ServerRequest& r, const std::string& label);
  // The label whose token this is; every window's token is compared so the time does not depend on which
  // one matches.
  std::optional<std::string> label_for(std::string_view token) const;
  Win* find(const std::string& label);

  std::unique_ptr<RunLoop> loop_;
  BackendHost* host_ = nullptr;
  FILE* announce_;
  std::optional<Monitor> monitor_;
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<net::Server> server_;
  std::thread serve_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Win> wins_;
  std::vector<std::string> order_;  // creation order
};

}  // namespace vel::desktop
