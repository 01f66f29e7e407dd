/*
 * Serves a test control socket where each line a client sends is one JSON request and each gets
 * one JSON reply line. Start binds an owner-only unix socket and starts a listener thread. That
 * thread accepts only peers running under this process's effective user and gives each connection
 * its own thread running serve_conn. serve_conn splits the input on newlines and passes each line
 * to handle, which picks the work by "op". Work that touches windows or dialogs is posted to the
 * application's loop through OnLoop, and the connection thread blocks until that work answers or
 * the server's context ends. stop cancels that one shared context and joins every thread.
 */
#include "platform/desktop/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "lib/json/json.h"
#include "platform/desktop/app.h"
#include "platform/peercred.h"

namespace vel::desktop {

namespace {

// The longest an eval waits for the page's result before the caller is told "eval timed out".
constexpr Duration kEvalTimeout = std::chrono::seconds(30);

// The text is inserted as it stands, so it must already be JSON: OkLine("null") gives {"ok":null}.
std::string OkLine(std::string_view json) {
  return "{\"ok\":" + std::string(json) + "}";
}
std::string ErrorLine(std::string_view text) {
  return "{\"error\":" + json::Quote(text, false) + "}";
}

// Runs `job` on the application's loop and waits for the reply it gives to `done` (which it may call later,
// from any thread).
std::optional<std::string> OnLoop(App& app, const Context& ctx,
                                  std::function<void(std::function<void(std::string)> done)> job) {
  // Held by shared pointer so that a job answering after the waiter has given up still writes into
  // live storage.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> reply;
  };
  auto slot = std::make_shared<Slot>();
  app.post([slot, job = std::move(job)] {
    job([slot](std::string r) {
      {
        std::lock_guard lk(slot->mu);
        // Only the first reply is kept; any later call to done is ignored.
        if (!slot->reply) slot->reply = std::move(r);
      }
      slot->cv.notify_all();
    });
  });
  // Makes the context's end notify the condition variable, so the wait below also ends on stop or
  // an eval timeout when no reply ever comes; an empty result tells the caller so.
  OnDone wake = ctx.wake_on_done(slot->mu, slot->cv);
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->reply.has_value() || ctx.done(); });
  return slot->reply;
}

std::string WindowsJson(const std::vector<WindowState>& ws) {
  json::Writer w(json::WriteOptions{.escape_html = false});
  w.begin_array();
  for (const WindowState& s : ws) {
    w.begin_object();
    w.key("label").value(s.label);
    w.key("visible").value(s.visible);
    w.key("focused").value(s.focused);
    w.key("minimized").value(s.minimized);
    w.key("width").value(int64_t{s.width});
    w.key("height").value(int64_t{s.height});
    w.key("x").value(int64_t{s.x});
    w.key("y").value(int64_t{s.y});
    w.key("title").value(s.title);
    w.end_object();
  }
  w.end_array();
  return w.text();
}

}  // namespace

ControlServer::ControlServer(App& app, Fd fd, std::string path)
    : app_(app), fd_(std::move(fd)), path_(std::move(path)) {}

Result<std::unique_ptr<ControlServer>> ControlServer::Start(App& app, const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, which the zero-initialised address supplies
  // after the copy.
  if (path.size() >= sizeof(a.sun_path)) return fail(Error("socket path too long: " + path));
  std::memcpy(a.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::Sys("socket", errno));
  // With umask 0177, bind creates the socket file as 0600, so no other user can connect in the gap
  // before chmod; errno is read before the umask is restored.
  mode_t old = ::umask(0177);
  int b = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  int e = errno;
  ::umask(old);
  if (b != 0) return fail(Error::Sys("bind " + path, e));
  if (::chmod(path.c_str(), 0600) != 0) return fail(Error::Sys("chmod " + path, errno));
  if (::listen(fd.get(), 16) != 0) return fail(Error::Sys("listen", errno));
  std::unique_ptr<ControlServer> s(new ControlServer(app, std::move(fd), path));
  ControlServer* self = s.get();
  // The thread keeps a raw pointer; the destructor calls stop, which joins it before the object
  // goes.
  s->thread_ = std::thread([self] {
    const Context& ctx = self->ctx_.first;
    while (!ctx.done()) {
      if (!ctx.poll(self->fd_.get(), POLLIN)) return;
      int c = ::accept4(self->fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A connection whose peer credentials cannot be read, or whose uid differs from this
      // process's effective uid, is closed unanswered.
      auto cred = platform::PeerCredentials(c);
      if (!cred || cred->uid != ::geteuid()) {
        ::close(c);
        continue;
      }
      // Finished connection threads are joined before a new one is added, so the list only grows
      // with live connections.
      self->reap();
      // Set only after the socket is closed, so reap joins a thread that is at its end and the
      // join returns at once.
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lk(self->conns_mu_);
      self->conns_.push_back(Conn{std::thread([self, c, done] {
                                    self->serve_conn(c);
                                    ::close(c);
                                    *done = true;
                                  }),
                                  done});
    }
  });
  return s;
}

ControlServer::~ControlServer() {
  stop();
}

void ControlServer::reap() {
  std::lock_guard lk(conns_mu_);
  std::erase_if(conns_, [](Conn& c) {
    if (!*c.done) return false;
    c.thread.join();
    return true;
  });
}

// Order matters: cancelling first ends the listener's poll, every connection's poll and any OnLoop
// wait; joining the listener next means no Conn is added after the swap; the connection threads
// are then joined outside the lock. A second call finds nothing left to join.
void ControlServer::stop() {
  ctx_.second();
  if (thread_.joinable()) thread_.join();
  std::vector<Conn> conns;
  {
    std::lock_guard lk(conns_mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void ControlServer::serve_conn(int fd) {
  const Context& ctx = ctx_.first;
  std::string buf;
  char chunk[4096];
  for (;;) {
    size_t nl;
    // Every complete line in the buffer is answered before more is read; a partial line stays in
    // the buffer until its newline arrives.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      bool exit_after = false;
      std::optional<int> code;
      std::string reply = handle(line, exit_after, code) + "\n";
      std::string_view out = reply;
      while (!out.empty()) {
        // MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE; a failed
        // send ends the connection, and partial sends continue from where they stopped.
        ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        out.remove_prefix(static_cast<size_t>(n));
      }
      // The exit is requested only after the reply is sent, so the caller gets its ok before the
      // application starts ending.
      if (exit_after) app_.request_exit(code);
    }
    // A partial line longer than kMaxLine (1 MiB) with no newline yet ends the connection.
    if (buf.size() > kMaxLine) return;
    if (!ctx.poll(fd, POLLIN)) return;
    // Poll reported data, so the read does not block; EAGAIN or EINTR just goes back to poll. Zero
    // means the peer closed, and any unfinished line is dropped.
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::string ControlServer::handle(const std::string& line, bool& exit_after, std::optional<int>& exit_code) {
  auto req = json::Parse(line);
  if (!req || !req->is_object()) return ErrorLine("a request is one JSON object");
  const json::Value& r = *req;
  std::string op = r["op"].str();
  const Context& ctx = ctx_.first;
  // The OnLoop wait comes back empty only when the server's context ended, which is reported as
  // the application ending.
  auto reply = [&](std::function<void(std::function<void(std::string)>)> job) {
    auto out = OnLoop(app_, ctx, std::move(job));
    return out ? *out : ErrorLine("the application is ending");
  };
  if (op == "windows") {
    return reply([this](auto done) { done(OkLine(WindowsJson(app_.windows()))); });
  }
  if (op == "user") {
    std::string label = r["label"].str(), action = r["action"].str();
    // A missing width or height reads as 0.
    int w = static_cast<int>(r["width"].int64().value_or(0));
    int h = static_cast<int>(r["height"].int64().value_or(0));
    return reply([this, label, action, w, h](auto done) {
      // Checked on the loop thread, where the set of windows changes.
      if (!app_.window(label)) return done(ErrorLine("no window " + label));
      if (action == "close") {
        app_.request_close(label);
        return done(OkLine("null"));
      }
      PersonAct act;
      // The default event is a focus change: minimize and blur report focus lost, focus reports it
      // gained, and resize replaces it with a resized event carrying the given width and height.
      WindowEvent ev{.kind = WindowEventKind::kFocused, .label = label};
      bool event = true;
      if (action == "minimize") {
        act = PersonAct::kMinimize;
        ev.focused = false;
      } else if (action == "focus") {
        act = PersonAct::kFocus;
        ev.focused = true;
      } else if (action == "blur") {
        act = PersonAct::kBlur;
        ev.focused = false;
      } else if (action == "resize") {
        act = PersonAct::kResize;
        ev = WindowEvent{.kind = WindowEventKind::kResized, .label = label, .width = w, .height = h};
      } else {
        return done(ErrorLine("unknown action " + action));
      }
      // Read before acting, because minimizing changes the window's state.
      auto before = app_.window(label);
      if (auto res = app_.backend().person(label, act, w, h); !res)
        return done(ErrorLine(res.error().message()));
      // Minimizing a window that was not focused sends no focus-lost event, since it had no focus
      // to lose.
      if (act == PersonAct::kMinimize && before && !before->focused) event = false;
      if (event) app_.window_event(ev);
      done(OkLine("null"));
    });
  }
  if (op == "reopen") {
    // Called from the connection thread, not posted to the loop.
    app_.reopen();
    return OkLine("null");
  }
  if (op == "exit") {
    const json::Value& c = r["code"];
    // An absent or non-number code leaves the exit code empty; a number that int64 does not give
    // is refused, and others are narrowed to int.
    if (c.is_number()) {
      auto n = c.int64();
      if (!n) return ErrorLine("bad exit code");
      exit_code = static_cast<int>(*n);
    }
    exit_after = true;
    return OkLine("null");
  }
  if (op == "open") {
    std::string label = r["label"].str(), url = r["url"].str();
    if (label.empty()) return ErrorLine("open needs a label");
    return reply([this, label, url](auto done) {
      // An empty url opens index.html, and the label doubles as the title.
      WindowSpec spec{.label = label, .url = url.empty() ? "index.html" : url, .title = label};
      auto res = app_.create_window(spec);
      done(res ? OkLine("null") : ErrorLine(res.error().message()));
    });
  }
  if (op == "emit") {
    std::string label = r["label"].str(), event = r["event"].str();
    const json::Value& p = r["payload"];
    // The payload goes on as raw JSON text; an absent one becomes null.
    std::string payload = p.absent() ? "null" : std::string(p.raw());
    app_.emit(label, event, payload);
    // Posted after the emit: answering once the loop reached it tells the caller the event went out.
    return reply([](auto done) { done(OkLine("null")); });
  }
  if (op == "emitted") {
    json::Writer w(json::WriteOptions{.escape_html = false});
    w.begin_array();
    for (const auto& [event, payload] : app_.emitted(r["label"].str())) {
      w.begin_object().key("event").value(event).key("payload").verbatim(payload).end_object();
    }
    w.end_array();
    return OkLine(w.text());
  }
  if (op == "clipboard") {
    // Availability changes only when "available" is a boolean; the current text is then read, and
    // no text answers null.
    if (r["available"].is_bool()) app_.set_clipboard_available(r["available"].boolean());
    auto text = app_.clipboard();
    return OkLine(text ? json::Quote(*text, false) : "null");
  }
  if (op == "eval") {
    std::string label = r["label"].str(), script = r["script"].str();
    // A context of its own, ending after kEvalTimeout or at stop; either way the reply is "eval
    // timed out".
    auto [ectx, cancel] = WithTimeout(ctx, kEvalTimeout);
    auto out = OnLoop(app_, ectx, [this, label, script](auto done) {
      // The backend's callback may come later; done forwards the page's result or its error text.
      app_.backend().eval(label, script, [done](Expected<std::string, std::string> res) {
        done(res ? OkLine(*res) : ErrorLine(res.error()));
      });
    });
    return out ? *out : ErrorLine("eval timed out");
  }
  if (op == "dialogs") {
    return reply([this](auto done) { done(OkLine(app_.dialogs().shown())); });
  }
  if (op == "dialog_choose") {
    if (!r["folder"].is_string()) return ErrorLine("dialog_choose needs a folder");
    return reply([this, path = r["folder"].str()](auto done) {
      auto why = app_.dialogs().choose(path);
      done(why ? ErrorLine(*why) : OkLine("null"));
    });
  }
  if (op == "dialog_press") {
    auto button = r["button"].int64();
    // A missing, non-integer or negative index is refused before the cast to size_t.
    if (!button || *button < 0) return ErrorLine("dialog_press needs a button index");
    return reply([this, index = static_cast<size_t>(*button)](auto done) {
      auto why = app_.dialogs().press(index);
      done(why ? ErrorLine(*why) : OkLine("null"));
    });
  }
  // The hook sees every op not matched above, "menu" included, so a hook answering "menu" wins
  // over the recording below.
  if (auto answer = app_.control_hook(r)) return *answer;
  // The recorded menus as given, for an application that draws none of its own.
  if (op == "menu") {
    // Any other menu backend makes the cast null, and the reply is {"ok":null}.
    auto* rec = dynamic_cast<RecordingMenuBackend*>(&app_.menus());
    return OkLine(rec ? rec->snapshot_json() : "null");
  }
  return ErrorLine("unknown op " + op);
}

}  // namespace vel::desktop
