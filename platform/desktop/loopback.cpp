#include "platform/desktop/loopback.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/base/context.h"
#include "lib/base/fd.h"
#include "lib/base/process.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "platform/opener.h"
#include "platform/sockowner.h"

namespace vel::desktop {

namespace {

// How long a clipboard program may take to take the text (both hand it to a process that stays to serve it).
constexpr Duration kClipboardProgramWait = std::chrono::seconds(2);

// The program that puts its standard input on the desktop session's clipboard, as the environment names the
// session; none without one (or without the program).
std::optional<std::vector<std::string>> SessionClipboard() {
  // A variable counts only when it is set and non-empty, so `DISPLAY=` with no value selects no
  // program.
  auto named = [](const char* var) {
    const char* v = std::getenv(var);
    return v && v[0] != '\0';
  };
  // Wayland is checked first, so a session naming both uses wl-copy.
  if (named("WAYLAND_DISPLAY")) {
    if (auto p = platform::FindInPath("wl-copy")) return std::vector<std::string>{*p};
  }
  if (named("DISPLAY")) {
    if (auto p = platform::FindInPath("xclip"))
      return std::vector<std::string>{*p, "-selection", "clipboard"};
  }
  // With no program, set_clipboard reports success without spawning anything.
  return std::nullopt;
}

// Headers are pushed before WriteHeader sends them. Content-Length always matches the body, and
// `close` adds `Connection: close`. A failed Write is ignored, because the connection is then
// already lost.
void Send(net::ResponseWriter& w, int status, std::string_view content_type, std::string_view body,
          bool close = false) {
  w.headers().push_back({"Content-Type", std::string(content_type)});
  w.headers().push_back({"Content-Length", std::to_string(body.size())});
  w.headers().push_back({"Cache-Control", "no-store"});
  w.headers().push_back({"X-Content-Type-Options", "nosniff"});
  if (close) w.headers().push_back({"Connection", "close"});
  w.WriteHeader(status);
  (void)w.Write(body);
}

// A refused request is answered at once and its body is never read: the connection ends after the answer
// when the body has not been read to its end, so a client that sends a head and holds its body back holds
// nothing here.
void Refuse(net::ResponseWriter& w, net::ServerRequest& r, int status, std::string_view text) {
  Send(w, status, "text/plain; charset=utf-8", text, !r.body_done());
}

// Returns the raw value of the first `&`-separated part that is the name followed by `=`, with no
// percent-decoding. For example, "a=1&token=xyz" with name "token" gives "xyz", while "tokenx=1"
// does not match. An absent name gives an empty string.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // The size test keeps the `part[name.size()]` index in range.
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// SSE framing: one `data:` line ending in a blank line. A payload that does not parse as JSON is
// sent as null.
std::string EventMessage(const std::string& event, const std::string& payload_json) {
  // One line of JSON: payloads written by the native side are compact, but a raw payload may hold line
  // breaks between tokens, which SSE would split into fields.
  auto compact = json::Compact(payload_json, false);
  return "data: {\"event\":" + json::Quote(event, false) + ",\"payload\":" + (compact ? *compact : "null") +
         "}\n\n";
}

}  // namespace

// Without a given loop the backend makes its own OwnRunLoop, so loop() always has one to return.
LoopbackBackend::LoopbackBackend(FILE* announce, std::optional<Monitor> monitor,
                                 std::unique_ptr<RunLoop> loop)
    : loop_(loop ? std::move(loop) : std::unique_ptr<RunLoop>(std::make_unique<OwnRunLoop>())),
      announce_(announce),
      monitor_(monitor) {}

std::optional<std::optional<Monitor>> LoopbackBackend::ParseMonitor(std::string_view text) {
  if (text == "none") return std::optional<Monitor>();
  int w = 0, h = 0, x = 0, y = 0;
  double scale = 0;
  char tail = 0;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%dx%d%d%d@%lf%c", &w, &h, &x, &y, &scale, &tail) != 5 || w <= 0 || h <= 0 ||
      !(scale > 0) || s.find('x') == std::string::npos) {
    return std::nullopt;
  }
  return std::optional<Monitor>(Monitor{x, y, w, h, scale});
}

// Stopping here joins the serve thread before the members it uses are destroyed.
LoopbackBackend::~LoopbackBackend() {
  stop();
}

// host_ is set before serving begins, because handle calls into it. Port 0 lets the kernel choose
// the port, which port() then reads from the listener.
Result<void> LoopbackBackend::start(BackendHost& host) {
  host_ = &host;
  auto l = net::Listen("127.0.0.1:0");
  if (!l) return fail(l.error());
  listener_ = std::move(*l);
  net::ServerOptions opts;
  // Every local account can connect to this port: each account holds at most its share of the places, so
  // one that opens connections and sends nothing crowds out only itself, never the window's own browser. The
  // owners of the connections waiting together are looked up together, and those beyond their share are
  // closed before a thread is started for them, so a burst from one account keeps no one else waiting.
  opts.peers = [](std::span<const int> fds) {
    std::vector<std::optional<uint64_t>> parties;
    for (auto& owner : platform::PeerSocketOwners(fds)) {
      parties.push_back(owner ? std::optional<uint64_t>(*owner) : std::nullopt);
    }
    return parties;
  };
  opts.max_per_peer = kPlacesPerAccount;
  server_ = std::make_unique<net::Server>(
      [this](net::ResponseWriter& w, net::ServerRequest& r) { handle(w, r); }, opts);
  // Serve runs under a background context, so only Close in stop ends it.
  serve_thread_ = std::thread([this] { (void)server_->Serve(Context::Background(), *listener_); });
  return {};
}

// Close comes first so that Serve returns and the join does not wait forever. A second call finds
// nothing to close or join.
void LoopbackBackend::stop() {
  if (server_) server_->Close();
  if (serve_thread_.joinable()) serve_thread_.join();
  server_.reset();
  listener_.reset();
}

uint16_t LoopbackBackend::port() const {
  // Before start or after stop this is 0, and origin() then names port 0.
  return listener_ ? listener_->port() : 0;
}
std::string LoopbackBackend::origin() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

// The text is written to an in-memory file, which becomes the program's standard input. The
// program then has kClipboardProgramWait to exit, and the result is its exit status.
bool LoopbackBackend::set_clipboard(const std::string& text) {
  auto argv = SessionClipboard();
  if (!argv) return true;
  Fd input(::memfd_create("velmora-clipboard", MFD_CLOEXEC));
  if (!input.valid()) return false;
  // The loop covers partial writes; a zero or failed write gives up.
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(input.get(), text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // The write left the offset at the end, so without this rewind the program would read nothing.
  if (::lseek(input.get(), 0, SEEK_SET) != 0) return false;
  auto child =
      Spawn(Command{.argv = *argv, .stdin_fd = input.get(), .new_session = true, .close_other_fds = true});
  if (!child) return false;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kClipboardProgramWait);
  // If Wait fails, for instance because the 2-second timeout passes, the child is handed to
  // Abandon instead of being waited on here.
  auto st = child->Wait(ctx, OnCancel::kLeave);
  if (!st) {
    Abandon(std::move(*child));
    return false;
  }
  return st->success();
}

std::string LoopbackBackend::url_of(const std::string& label) const {
  std::lock_guard lk(mu_);
  auto it = wins_.find(label);
  if (it == wins_.end()) return {};
  std::string url = it->second.spec.url;
  if (!url.starts_with("/")) url = "/" + url;
  return origin() + url + "#label=" + label + "&token=" + it->second.token;
}

// The caller must hold mu_. The pointer stays valid while the lock is held and the entry is not
// erased, because std::map does not move its other elements on insert.
LoopbackBackend::Win* LoopbackBackend::find(const std::string& label) {
  auto it = wins_.find(label);
  return it == wins_.end() ? nullptr : &it->second;
}

// A duplicate label fails. The token is 32 random bytes in base64url. The window starts focused
// only when it is both visible and asked to take focus, and it then takes focus from every other
// window.
Result<void> LoopbackBackend::create_window(const WindowSpec& spec) {
  {
    std::lock_guard lk(mu_);
    if (wins_.contains(spec.label)) return fail(Error("window exists: " + spec.label));
    Win w;
    w.spec = spec;
    w.token = crypto::Base64UrlEncode(crypto::RandomBytes(32));
    w.state = WindowState{.label = spec.label,
                          .visible = spec.visible,
                          .focused = spec.visible && spec.focus,
                          .width = spec.width,
                          .height = spec.height,
                          .x = spec.x.value_or(0),
                          .y = spec.y.value_or(0),
                          .title = spec.title};
    if (w.state.focused) {
      for (auto& [_, other] : wins_) other.state.focused = false;
    }
    wins_.emplace(spec.label, std::move(w));
    order_.push_back(spec.label);
  }
  // This runs after the lock is released because url_of locks mu_ itself, and a std::mutex cannot
  // be locked twice by one thread.
  std::fprintf(announce_, "window %s %s\n", spec.label.c_str(), url_of(spec.label).c_str());
  std::fflush(announce_);
  return {};
}

// wins_ and order_ change together under one lock, which windows() relies on.
Result<void> LoopbackBackend::destroy_window(const std::string& label) {
  {
    std::lock_guard lk(mu_);
    if (!wins_.erase(label)) return fail(Error("no window " + label));
    std::erase(order_, label);
  }
  cv_.notify_all();  // its event stream ends
  return {};
}

// Runs `body` under mu_ with `w` pointing at the window, or returns "no window". `label` is
// evaluated twice.
#define WITH_WINDOW(label, body)                        \
  do {                                                  \
    std::lock_guard lk(mu_);                            \
    Win* w = find(label);                               \
    if (!w) return fail(Error("no window " + (label))); \
    body;                                               \
  } while (0)

Result<void> LoopbackBackend::show(const std::string& label) {
  WITH_WINDOW(label, w->state.visible = true);
  return {};
}
Result<void> LoopbackBackend::hide(const std::string& label) {
  // A hidden window also loses focus.
  WITH_WINDOW(label, w->state.visible = false; w->state.focused = false);
  return {};
}
// Focus is exclusive but does not change visibility or minimisation, unlike the kFocus act in
// person.
Result<void> LoopbackBackend::focus(const std::string& label) {
  std::lock_guard lk(mu_);
  Win* w = find(label);
  if (!w) return fail(Error("no window " + label));
  for (auto& [_, other] : wins_) other.state.focused = false;
  w->state.focused = true;
  return {};
}
Result<void> LoopbackBackend::unminimize(const std::string& label) {
  WITH_WINDOW(label, w->state.minimized = false);
  return {};
}
// Sizes are clamped up to the spec's minimum: a width of 100 with min_width 300 becomes 300.
Result<void> LoopbackBackend::set_size(const std::string& label, int width, int height) {
  WITH_WINDOW(label, w->state.width = std::max(width, w->spec.min_width);
              w->state.height = std::max(height, w->spec.min_height));
  return {};
}
Result<void> LoopbackBackend::start_dragging(const std::string& label) {
  // Only checks that the window exists; nothing is dragged.
  WITH_WINDOW(label, (void)w);
  return {};
}
Result<void> LoopbackBackend::toggle_maximize(const std::string& label) {
  WITH_WINDOW(label, w->state.maximized = !w->state.maximized);
  return {};
}

// Applies an act of the person at the simulated window. kFocus also shows and unminimises the
// window, and kResize clamps to the minimums just as set_size does.
Result<void> LoopbackBackend::person(const std::string& label, PersonAct act, int width, int height) {
  std::lock_guard lk(mu_);
  Win* w = find(label);
  if (!w) return fail(Error("no window " + label));
  switch (act) {
    case PersonAct::kMinimize:
      w->state.minimized = true;
      w->state.focused = false;
      break;
    case PersonAct::kFocus:
      for (auto& [_, other] : wins_) other.state.focused = false;
      w->state.focused = true;
      w->state.visible = true;
      w->state.minimized = false;
      break;
    case PersonAct::kBlur:
      w->state.focused = false;
      break;
    case PersonAct::kResize:
      w->state.width = std::max(width, w->spec.min_width);
      w->state.height = std::max(height, w->spec.min_height);
      break;
  }
  return {};
}

// Listed in creation order. at() cannot miss because order_ and wins_ are only changed together.
std::vector<WindowState> LoopbackBackend::windows() {
  std::lock_guard lk(mu_);
  std::vector<WindowState> out;
  for (const auto& label : order_) out.push_back(wins_.at(label).state);
  return out;
}

// Events for an unknown label are dropped. When the queue is full the oldest is dropped: with 1024
// already queued, the next one pops the front first.
void LoopbackBackend::deliver(const std::string& label, const std::string& event,
                              const std::string& payload_json) {
  {
    std::lock_guard lk(mu_);
    Win* w = find(label);
    if (!w) return;
    if (w->queue.size() >= kMaxQueuedEvents) w->queue.pop_front();
    w->queue.push_back(EventMessage(event, payload_json));
  }
  // The notify comes after the unlock, so woken streams do not block at once on mu_.
  cv_.notify_all();
}

std::optional<std::string> LoopbackBackend::label_for(std::string_view token) const {
  std::lock_guard lk(mu_);
  std::optional<std::string> found;
  for (const auto& [label, w] : wins_) {
    // The loop never breaks, so the number of comparisons does not depend on where a match is.
    if (crypto::ConstantTimeEquals(w.token, token) && w.token.size() == token.size()) found = label;
  }
  return found;
}

void LoopbackBackend::handle(net::ResponseWriter& w, net::ServerRequest& r) {
  const std::string own_host = "127.0.0.1:" + std::to_string(port());
  if (r.host != own_host) return Refuse(w, r, 403, "Forbidden.");
  std::string origin = net::HeaderValue(r.headers, "Origin");
  if (!origin.empty() && origin != this->origin()) return Refuse(w, r, 403, "Forbidden.");

  if (r.path.starts_with("/ipc/")) {
    if (r.method != "POST") {
      // The Allow header is pushed before Refuse, because Send writes the headers out.
      w.headers().push_back({"Allow", "POST"});
      return Refuse(w, r, 405, "Method not allowed.");
    }
    std::string auth = net::HeaderValue(r.headers, "Authorization");
    std::optional<std::string> label;
    // substr(7) skips the 7 characters of "Bearer ".
    if (auth.starts_with("Bearer ")) label = label_for(std::string_view(auth).substr(7));
    if (!label) {
      w.headers().push_back({"WWW-Authenticate", "Bearer"});
      return Refuse(w, r, 401, "Unauthorized.");
    }
    return serve_ipc(w, r, *label);
  }
  if (r.path == "/events") {
    if (r.method != "GET") return Refuse(w, r, 405, "Method not allowed.");
    auto label = label_for(QueryValue(r.query, "token"));
    if (!label) return Refuse(w, r, 401, "Unauthorized.");
    return serve_events(w, r, *label);
  }
  // Any other path is looked up among the host's assets, given this origin. An asset with a CSP
  // gets that header.
  if (r.method != "GET" && r.method != "HEAD") return Refuse(w, r, 405, "Method not allowed.");
  auto a = host_->asset(r.path, {this->origin()});
  if (!a) return Refuse(w, r, 404, "Not found.");
  if (a->csp) w.headers().push_back({"Content-Security-Policy", *a->csp});
  Send(w, 200, a->content_type, a->body);
}

// The command is the percent-decoded path after the 5 characters of "/ipc/".
void LoopbackBackend::serve_ipc(net::ResponseWriter& w, net::ServerRequest& r, const std::string& label) {
  std::string command = PercentDecodePath(std::string_view(r.path).substr(5));
  Result<std::string> body = [&] {
    // The timeout covers the whole body. cancel releases the timer as soon as the read ends.
    auto [ctx, cancel] = WithTimeout(r.context(), kBodyTime);
    auto b = r.ReadAll(ctx, kMaxBody);
    cancel();
    return b;
  }();
  if (!body) {
    if (!is(body.error(), net::kBodyTooLarge)) return w.Abort();  // cut short or too slow: no answer
    return Send(w, 413, "text/plain; charset=utf-8", "Request body too large.", true);
  }
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<desktop::Answer> answer;
  };
  // The slot is shared with the callback so that an answer arriving after this request has gone
  // still has somewhere to land. Only the first answer is kept.
  auto slot = std::make_shared<Slot>();
  host_->ipc(label, true, std::move(command), std::move(*body), [slot](desktop::Answer a) {
    {
      std::lock_guard lk(slot->mu);
      if (!slot->answer) slot->answer = std::move(a);
    }
    slot->cv.notify_all();
  });
  const Context& ctx = r.context();
  // wake_on_done wakes the wait below when the request's context ends, so a client that leaves
  // does not keep this thread waiting for an answer.
  OnDone wake = ctx.wake_on_done(slot->mu, slot->cv);
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->answer.has_value() || ctx.done(); });
  // The context ended before an answer came, so nothing is written.
  if (!slot->answer) return;
  // A success value is inserted as is into `{"ok":…}`, while an error is quoted into
  // `{"error":"…"}`.
  std::string out = *slot->answer ? "{\"ok\":" + **slot->answer + "}"
                                  : "{\"error\":" + json::Quote(slot->answer->error(), false) + "}";
  // The slot is unlocked before the write, so a slow client does not hold the slot's mutex.
  lk.unlock();
  Send(w, 200, "application/json", out);
}

void LoopbackBackend::serve_events(net::ResponseWriter& w, net::ServerRequest& r, const std::string& label) {
  // The window's subscriptions and queued events carry on to this stream: a browser opens a new stream by
  // itself after any error, and nothing it sends tells that apart from a page loaded anew.
  uint64_t me;
  {
    std::lock_guard lk(mu_);
    Win* win = find(label);
    // The window may have been destroyed since its token was checked.
    if (!win) return Refuse(w, r, 401, "Unauthorized.");
    // Raising the generation makes any older stream of this window see a mismatch and return.
    me = ++win->stream;
  }
  cv_.notify_all();  // an older stream of this window ends
  w.headers().push_back({"Content-Type", "text/event-stream"});
  w.headers().push_back({"Cache-Control", "no-store"});
  // The initial comment sends the headers at once. A failed write means the client has gone.
  if (!w.Write(": open\n\n")) return;
  const Context& ctx = r.context();
  OnDone wake = ctx.wake_on_done(mu_, cv_);
  std::unique_lock lk(mu_);
  for (;;) {
    Win* win = find(label);
    // The stream ends when the window is destroyed, a newer stream takes over, or the client
    // disconnects.
    if (!win || win->stream != me || ctx.done()) return;
    if (!win->queue.empty()) {
      std::string msg;
      // The whole queue is drained into one write. Events are popped before writing, so a failed
      // write loses them.
      while (!win->queue.empty()) {
        msg += win->queue.front();
        win->queue.pop_front();
      }
      // The lock is released while writing so deliver and other streams are not blocked by a slow
      // client.
      lk.unlock();
      if (!w.Write(msg)) return;
      lk.lock();
      continue;
    }
    // Any notify, including one for another window, just loops back to recheck. Only a quiet
    // kKeepAlive period sends the keep-alive comment.
    if (cv_.wait_for(lk, kKeepAlive) == std::cv_status::timeout) {
      lk.unlock();
      if (!w.Write(": keep-alive\n\n")) return;
      lk.lock();
    }
  }
}

}  // namespace vel::desktop
