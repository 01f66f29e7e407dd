/*
 * Talks to the daemon over a Unix stream socket, one short connection per request. Each exchange
 * builds a Conn whose single deadline spans connect, write and read. `status`, `folders` and
 * `decide` send a command line (and, for folders, a JSON body), read the reply to the end of the
 * stream and parse it, mapping every transport or shape failure to a fixed code. `watch` instead
 * holds a Conn with no deadline, splits its stream into lines, turns each into a View through
 * `view` and reconnects after a pause when the stream ends.
 */
#include "desktop/code/code_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/base/fd.h"
#include "lib/base/file.h"
#include "lib/json/json.h"

namespace vel::velmora::code_agent {

namespace {

// One connection to the socket with one deadline for everything done on it.
class Conn {
 public:
  // `end` is an absolute deadline for every wait on this connection; none means waits last until
  // `ctx` ends. `ctx` is held by reference, so it must outlive the Conn.
  Conn(const Context& ctx, std::optional<TimePoint> end) : ctx_(ctx), end_(end) {}

  // Returns false on any failure rather than an error. The socket is non-blocking so that every
  // wait goes through `wait`, and so honours both the deadline and the context.
  bool connect(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address is zero-filled, so a path strictly shorter than sun_path keeps its terminating
    // NUL; a path that would fill the field is refused.
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.data(), path.size());
    fd_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd_) return false;
    for (;;) {
      if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      if (errno == EINTR) continue;
      // The connection completes in the background: once the socket is writable, SO_ERROR tells
      // whether it succeeded.
      if (errno == EINPROGRESS) {
        if (!wait(POLLOUT)) return false;
        int err = 0;
        socklen_t len = sizeof err;
        return ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      // A full backlog: try again shortly, within the deadline.
      if (errno != EAGAIN || !pause(std::chrono::milliseconds(10))) return false;
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a short send
      // just advances the view and sends the rest.
      ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!wait(POLLOUT)) return false;
        continue;
      }
      // A zero-byte send on a non-empty buffer counts as failure, so the loop cannot spin.
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool shut_write() { return ::shutdown(fd_.get(), SHUT_WR) == 0; }

  // Some bytes into buf: the count, 0 at the end of the stream, -1 on failure or at the deadline.
  ssize_t read_some(char* buf, size_t n) {
    for (;;) {
      ssize_t k = ::recv(fd_.get(), buf, n, 0);
      if (k >= 0) return k;
      if (errno == EINTR) continue;
      // EAGAIN waits for readability within the deadline; any other error, or a wait that times
      // out or is cancelled, reports -1.
      if (errno != EAGAIN || !wait(POLLIN)) return -1;
    }
  }

  // Everything to the end of the stream. More than `limit` bytes: cut there when `cut`, else none.
  std::optional<std::string> read_to_end(size_t limit, bool cut) {
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t k = read_some(buf, sizeof buf);
      if (k < 0) return std::nullopt;
      if (k == 0) return out;
      // Example: limit 512 with 500 bytes held and 100 more read. When cut, 12 of them are
      // appended and the text is returned without reading further; otherwise the whole read fails.
      if (out.size() + static_cast<size_t>(k) > limit) {
        if (!cut) return std::nullopt;
        out.append(buf, limit - out.size());
        return out;
      }
      out.append(buf, static_cast<size_t>(k));
    }
  }

 private:
  bool wait(short events) {
    std::optional<Duration> left;
    if (end_) {
      // The remaining time is recomputed before each poll, so repeated waits share the one
      // deadline rather than each getting the full span.
      left = *end_ - Clock::now();
      if (*left <= Duration::zero()) return false;
    }
    auto r = ctx_.poll(fd_.get(), events, left);
    // A poll result of 0 means nothing became ready in time; that and a failed poll both count as
    // false.
    return r && *r != 0;
  }
  bool pause(Duration d) {
    // A pause that would reach the deadline is refused up front, which ends the retry loop in
    // `connect`.
    if (end_ && Clock::now() + d >= *end_) return false;
    return bool(ctx_.sleep(d));
  }

  const Context& ctx_;
  std::optional<TimePoint> end_;
  Fd fd_;
};

constexpr const char* kCodeUnavailable = "code_unavailable";
constexpr const char* kFoldersUnavailable = "folders_unavailable";
constexpr const char* kDecideUnavailable = "github_decide_unavailable";

// Returns the value of the last member with this name, so a key repeated in the reply lets its
// final occurrence win. Returns null for a non-object or a missing name.
const json::Value* Member(const json::Value& obj, std::string_view name) {
  // Exact names: the daemon writes its keys in lower case.
  if (!obj.is_object()) return nullptr;
  const json::Value* found = nullptr;
  for (const json::Member& m : obj.members()) {
    if (m.name == name) found = &m.value;
  }
  return found;
}

}  // namespace

bool code_shape(std::string_view s) {
  if (s.empty() || s.size() > 80) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

Result<std::string> code_socket(const std::optional<std::string>& home) {
  // An absent home and an empty one are both refused before any path is built.
  if (!home || home->empty()) return fail("home_unavailable");
  return JoinPath(*home, kSocketFile);
}

Status status(const std::string& path, const ClientLimits& limits) {
  // Any transport or parse failure returns this fixed value, so callers never see an error from
  // `status`.
  Status unavailable{true, kCodeUnavailable};
  Context bg = Context::Background();
  Conn c(bg, Clock::now() + limits.status);
  if (!c.connect(path) || !c.write_all("status\n")) return unavailable;
  // The reply is cut at `status_reply` bytes rather than refused, and the cut text still goes to
  // the parser as is.
  auto reply = c.read_to_end(limits.status_reply, true);
  if (!reply) return unavailable;
  auto doc = json::Parse(*reply);
  if (!doc) return unavailable;
  Status s;
  const json::Value* in_use = Member(*doc, "in_use");
  // Only an explicit boolean false clears in_use; a missing or non-boolean member leaves it true.
  s.in_use = !(in_use && in_use->is_bool() && !in_use->boolean());
  const json::Value* connected = Member(*doc, "connected");
  // A connected daemon yields no reason at all. Otherwise the daemon's reason is kept only when it
  // has the shape of a code; anything else becomes code_unavailable.
  if (connected && connected->is_bool() && connected->boolean()) return s;
  const json::Value* reason = Member(*doc, "reason");
  if (reason && reason->is_string() && code_shape(reason->str())) {
    s.reason = reason->str();
  } else {
    s.reason = kCodeUnavailable;
  }
  return s;
}

// An accepted check writes only the folders; a refusal writes its code and index.
std::string FolderCheck::body() const {
  json::Writer w;
  w.begin_object();
  if (folders) {
    w.key("folders").begin_array();
    for (const auto& f : *folders) w.value(f);
    w.end_array();
  } else {
    w.key("code").value(code);
    w.key("index").value(index);
  }
  w.end_object();
  return w.text();
}

Result<FolderCheck> folders(const std::string& path, const std::vector<std::string>& list,
                            const ClientLimits& limits, const Context& ctx) {
  // The list is checked before connecting: 1 to 32 folders of at most 1024 bytes each, else
  // invalid_policy.
  if (list.empty() || list.size() > 32) return fail("invalid_policy");
  for (const auto& f : list) {
    if (f.size() > 1024) return fail("invalid_policy");
  }
  Conn c(ctx, Clock::now() + limits.folders);
  if (!c.connect(path)) return fail(kCodeUnavailable);
  json::Writer w;
  w.begin_object().key("folders").begin_array();
  for (const auto& f : list) w.value(f);
  w.end_array().end_object();
  auto body = w.finish();
  if (!body) return fail(kFoldersUnavailable);
  // The command line is followed by the JSON body, and the write side is shut so the daemon sees
  // where the body ends. The reply is then read to the end of the stream and refused entirely past
  // `reply` bytes.
  if (!c.write_all("folders\n") || !c.write_all(*body) || !c.shut_write()) return fail(kFoldersUnavailable);
  auto reply = c.read_to_end(limits.reply, false);
  if (!reply) return fail(kFoldersUnavailable);
  auto doc = json::Parse(*reply);
  if (!doc) return fail(kFoldersUnavailable);
  if (const json::Value* got = Member(*doc, "folders"); got && got->is_array()) {
    FolderCheck fc;
    fc.folders.emplace();
    for (const json::Value& f : got->items()) {
      if (!f.is_string()) return fail(kFoldersUnavailable);
      fc.folders->push_back(f.str());
    }
    // An accepted answer must hold exactly as many folders as were sent; any other count, or a
    // non-text entry, is folders_unavailable.
    if (fc.folders->size() != list.size()) return fail(kFoldersUnavailable);
    return fc;
  }
  const json::Value* err = Member(*doc, "error");
  const json::Value* code = err ? Member(*err, "code") : nullptr;
  if (!code || !code->is_string() || !code_shape(code->str())) return fail(kFoldersUnavailable);
  const json::Value* index = Member(*err, "index");
  // A refusal names a folder only when its index is a whole number inside the sent list. For
  // example, with three folders, index 2 gives a FolderCheck, while index 3 makes the call fail
  // with the daemon's code.
  if (index && index->is_number()) {
    if (auto n = index->uint64(); n && *n < list.size()) {
      FolderCheck fc;
      fc.code = code->str();
      fc.index = *n;
      return fc;
    }
  }
  return fail(code->str());
}

Result<std::string> decision(const std::optional<View>& view, const std::set<std::string>& shown,
                             const std::string& request, const std::string& word,
                             const std::optional<std::string>& choice) {
  const Request* found = nullptr;
  if (view && view->github) {
    for (const Request& r : view->github->requests) {
      if (r.id == request) {
        found = &r;
        break;
      }
    }
  }
  // deny needs the request in the view and no choice. choose needs the request and a choice among
  // its choices. off needs no choice and the request in `shown`, whether or not the view still
  // lists it. Any other word fails.
  bool ok = false;
  if (word == "deny") {
    ok = found && !choice;
  } else if (word == "choose") {
    ok = found && choice &&
         std::find(found->choices.begin(), found->choices.end(), *choice) != found->choices.end();
  } else if (word == "off") {
    ok = !choice && shown.contains(request);
  }
  if (!ok) return fail("github_request_unavailable");
  // Keys are written in the order choice, decision, request, with null for no choice, e.g. github
  // {"choice":null,"decision":"deny","request":"r1"} followed by a line feed.
  json::Writer w;
  w.begin_object();
  w.key("choice");
  if (choice) {
    w.value(*choice);
  } else {
    w.null();
  }
  w.key("decision").value(word);
  w.key("request").value(request);
  w.end_object();
  return "github " + w.text() + "\n";
}

Result<std::string> decide(const std::string& path, const std::string& line, const ClientLimits& limits,
                           const Context& ctx) {
  Conn c(ctx, Clock::now() + limits.decide);
  // The line is sent as given; the reply is read to the end of the stream and refused past `reply`
  // bytes.
  if (!c.connect(path) || !c.write_all(line)) return fail(kDecideUnavailable);
  auto reply = c.read_to_end(limits.reply, false);
  if (!reply) return fail(kDecideUnavailable);
  auto doc = json::Parse(*reply);
  if (!doc) return fail(kDecideUnavailable);
  if (const json::Value* result = Member(*doc, "result"); result && result->is_string()) {
    std::string word = result->str();
    // Only the five known result words are returned; anything else falls through to the error
    // member.
    for (const char* known : {"approved", "denied", "expired", "wrong", "off"}) {
      if (word == known) return word;
    }
  }
  const json::Value* err = Member(*doc, "error");
  const json::Value* code = err ? Member(*err, "code") : nullptr;
  // A daemon error code passes through only when it has code shape; every other reply is
  // github_decide_unavailable.
  if (code && code->is_string() && code_shape(code->str())) return fail(code->str());
  return fail(kDecideUnavailable);
}

void watch(const Context& ctx, const std::string& path,
           const std::function<void(std::optional<View>)>& on_view, const ViewRules& rules,
           const WatchLimits& limits) {
  std::string line;
  std::vector<char> buf(limits.buffer);
  // Each pass is one connection. A failed connect or write skips straight to the reconnect pause
  // without calling `on_view`.
  while (!ctx.done()) {
    // No deadline: the connection lives until the stream ends, a read fails or ctx ends, which
    // `wait` sees through its poll.
    Conn c(ctx, std::nullopt);
    if (c.connect(path) && c.write_all("watch\n")) {
      // A partial line from the previous connection is dropped, so it cannot join the new stream's
      // first line.
      line.clear();
      bool going = true;
      while (going) {
        ssize_t n = c.read_some(buf.data(), buf.size());
        if (n <= 0) break;
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        while (!chunk.empty()) {
          size_t nl = chunk.find('\n');
          // Takes up to and including the next line feed, or the whole rest of the chunk when
          // there is none. A line may thus span several reads and is held in `line` until its line
          // feed arrives.
          size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
          // The limit counts the line feed: with the default 1 MiB, a line of 1048575 bytes plus
          // its feed fits, while one byte more ends the connection.
          if (line.size() + take > limits.line) {
            going = false;
            break;
          }
          line.append(chunk.data(), take);
          chunk.remove_prefix(take);
          if (nl == std::string_view::npos) break;
          // A complete line, feed included, goes to `view`. One that does not parse ends the
          // connection, dropping any lines still in the buffer.
          auto v = view(line, rules);
          line.clear();
          if (!v) {
            going = false;
            break;
          }
          on_view(std::move(v));
        }
      }
      // When ctx has ended, the loop returns without the closing nullopt call; otherwise `on_view`
      // learns the view is gone before the reconnect.
      if (ctx.done()) return;
      on_view(std::nullopt);
    }
    // A sleep cut short by ctx ends the watch.
    if (!ctx.sleep(limits.reconnect)) return;
  }
}

}  // namespace vel::velmora::code_agent
