// daemon.sock: the daemon's local control channel, served by `Control`.
//
// One connection carries one request line of at most 512 bytes (its newline included) from a process of the
// daemon's own user. "folders", "status", "github", "watch" and "dial" are answered; anything else closes the
// connection without a word. `Control` holds no state of its own beyond the daemon it serves and the places
// of the connections it serves: it reaches the daemon only through the daemon's public operations, so the
// socket's line protocol lives here and the daemon object only wires components together.
//
// Places: a connection holds one of `controlConns` places from its accept while it reads its request line
// and, for "status", "folders" and "github", until its reply (each bounded by its deadline), so a crowd of
// connections waits in the listen backlog instead of growing without bound. "watch" and "dial" last as long
// as their clients: once the line is read such a connection gives its place back and holds one of
// `controlWatches` or `controlDials` instead, so long-lived connections never starve short requests, and
// watchers and SSH sessions never starve each other. One beyond its kind's limit gets a line saying so.
#pragma once

#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/base/tasks.h"

namespace vel::daemon {

class Daemon;

class Control {
 public:
  explicit Control(std::shared_ptr<Daemon> d);

  // Listens on the unix socket at `path` (a socket left there is replaced; anything else makes it fail) and
  // sets the file's mode to 0600.
  static Result<Fd> Listen(const std::string& path);
  // Accepts and serves connections (within the places above) until ctx ends or the listener is shut down;
  // returns once every connection it accepted has ended.
  void Serve(const Context& ctx, int listener);

 private:
  void serveConn(const Context& ctx, Fd conn, Places::Place line);
  void status(int fd, TimePoint deadline);
  void folders(const Context& ctx, int fd, std::string rest);
  void github(const Context& ctx, int fd, const std::string& text);
  void watch(const Context& ctx, int fd);
  void dialRequest(const Context& ctx, int fd, const std::string& name);

  std::shared_ptr<Daemon> d_;
  Places lines_;    // connections until their request line is read, and short requests
  Places watches_;  // "watch" connections
  Places dials_;    // "dial" connections
};

}  // namespace vel::daemon
