// The git smart-HTTP proxy: git's requests for the code host, checked against their credential and forwarded
// to the cloud's git paths under the operation's ticket. Whenever a push's outcome cannot be known, git is
// told so in words and nothing is sent again.
#include "daemon/github/proxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "daemon/cloudclient.h"
#include "daemon/github/broker.h"
#include "daemon/github/front.h"
#include "daemon/github/pkt.h"
#include "daemon/github/records.h"
#include "lib/base/fd.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace vel::daemon {
namespace {

struct effectOnly {
  std::string effect;
};
void JsonFields(auto& f, effectOnly& e) {
  f("effect", e.effect);
}

// The first value of the query parameter `name` in a raw query ("" when absent).
std::string queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return "";
}

const net::Header* findHeader(const net::Headers& h, std::string_view name) {
  for (const auto& x : h) {
    if (json::EqualFold(x.name, name)) return &x;
  }
  return nullptr;
}

// The message of a failed ticket request for git: the cloud's own, or that it could not be reached.
std::string ticketMessage(const Error& err) {
  if (const cloudError* ce = AsCloudError(err); ce && !ce->Message.empty()) return ce->Message;
  return std::string(kCouldNotReach);
}

std::string limitText(int64_t limit, std::string_view tail) {
  return "the request exceeds Velmora's " + std::to_string(limit >> 20) + " MiB limit; " + std::string(tail);
}

// The context a git request's body is read under: it ends with the request, or when the grace given to a
// refused request's client has passed (`arm`), which cuts a read in progress on any thread.
class bodyContext {
 public:
  explicit bodyContext(const Context& request) : ctx_(Context::Background()) {
    auto [c, cancel] = WithCancel(request);
    ctx_ = c;
    cancel_ = cancel;
  }
  ~bodyContext() {
    watch_.reset();
    if (timer_) (*timer_)();
    cancel_();
  }
  const Context& ctx() const { return ctx_; }
  void arm(const Context& request, Duration grace) {
    if (timer_) return;
    auto [t, stop] = WithTimeout(request, grace);
    timer_ = stop;
    watch_ = t.on_done([c = cancel_] { c(); });
  }

 private:
  Context ctx_;
  Canceler cancel_;
  std::optional<Canceler> timer_;
  OnDone watch_;
};

}  // namespace

void refusePush(net::ResponseWriter& w, const pushCapabilities& caps, int status, std::string_view message) {
  if (caps.has("side-band-64k")) {
    if (!w.wrote_header()) {
      w.headers().push_back({"Content-Type", "application/x-git-receive-pack-result"});
      w.headers().push_back({"Cache-Control", "no-store"});
    }
    (void)w.Write(errorPkt(message) + "0000");
    return;
  }
  refuse(w, status, message);
}

void copyFlushing(net::ResponseWriter& w, net::StreamedResponse& from,
                  const std::function<void()>& beforeWrite) {
  // As large as one read from the cloud may give (every record that has arrived), so the data moves in
  // pieces of up to 64 KiB.
  std::vector<char> buf(64 * 1024);
  bool first = true;
  for (;;) {
    auto n = from.Read(std::span<char>(buf.data(), buf.size()));
    if (first && beforeWrite) beforeWrite();
    first = false;
    if (!n || *n == 0) return;
    // Each write goes out at once: git sees progress as it arrives.
    if (!w.Write(std::string_view(buf.data(), *n))) return;
  }
}

void Broker::git(net::ResponseWriter& w, net::ServerRequest& r) {
  const std::string host(kCodeHost);
  // 1. The path.
  auto gp = parseGitPath(r.path);
  if (!gp) return refuse(w, 404, "Velmora routes only " + host + "/OWNER/REPOSITORY remotes");
  // 2. Method, service and query.
  bool refs = gp->step == "info/refs";
  std::string service = refs ? queryValue(r.query, "service") : gp->step;
  bool fits = (refs ? r.method == "GET" : r.method != "GET") &&
              (service == "git-upload-pack" || service == "git-receive-pack") &&
              (refs ? r.query == "service=" + service : r.query.empty());
  if (!fits) return refuse(w, 400, "unsupported Git request");
  // 3. The credential; its expiry moves forward again when the request ends.
  auto op = findOperation(r);
  if (!op) {
    w.headers().push_back({"WWW-Authenticate", "Basic realm=\"Velmora\""});
    return refuse(w, 401, "this Git command has no Velmora credential");
  }
  struct Touch {
    Broker* b;
    net::ServerRequest& r;
    ~Touch() { (void)b->findOperation(r); }
  } touch{this, r};

  // 4. The body. It is read under a context of its own, so that a refused request's client gets a bounded
  // time to finish sending it (`grace`), whichever thread is reading.
  const bool push = service == "git-receive-pack";
  const bool post = r.method == "POST";
  const int64_t limit = push ? opts_.limits.push : opts_.limits.fetch;
  bodyContext bodyCtx(r.context());
  auto grace = [&] { bodyCtx.arm(r.context(), opts_.times.bodyGrace); };
  bufferedBody body([&r, ctx = bodyCtx.ctx()](std::span<char> b) { return r.Read(ctx, b); },
                    opts_.limits.peek);
  pushCapabilities caps;
  std::optional<counter> cnt;
  if (post) {
    if (push) caps = capabilities(body, opts_.limits.peek);
    cnt.emplace(body, limit);
  }
  auto failWith = [&](int status, const std::string& message) {
    if (post) {
      grace();
      cnt->drain(opts_.limits.drain);
    }
    refusePush(w, caps, status, message);
  };
  if (post && r.content_length && *r.content_length > uint64_t(limit)) {
    return failWith(413, limitText(limit, "nothing was sent"));
  }

  // 5-7. The repository, the session's right, the action.
  std::string repo = gp->repo.owner + "/" + gp->repo.name;
  std::transform(repo.begin(), repo.end(), repo.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  if (repo != op->repository) return failWith(403, "this Git command's credential is for another repository");
  if (auto live = op->session->live(); !live) return failWith(403, live.error().message());
  if (!op->allows(push ? "push" : "read")) return failWith(403, op->refused);

  // 8. Everything that follows runs under the session's context: it ends when the SSH connection does.
  auto sctx = op->session->context(r.context());
  const Context& ctx = sctx->ctx();
  auto tk = ticket(ctx, *op);
  if (!tk) return failWith(502, ticketMessage(tk.error()));
  bool team;
  {
    std::lock_guard lk(op->mu);
    team = op->team;
  }

  // 9. A push under a team's ticket is held on disk, whole, before it is sent.
  const bool held = push && post && team;
  Fd heldFd;
  std::string heldPath;
  struct RemoveHeld {
    std::string* path;
    ~RemoveHeld() {
      if (!path->empty()) ::unlink(path->c_str());
    }
  } removeHeld{&heldPath};
  uint64_t heldSize = 0;
  if (held) {
    std::string path = proofs_ + "/push-" + crypto::HexEncode(crypto::RandomBytes(8));
    heldFd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!heldFd) return failWith(500, "Velmora could not hold this push; nothing was sent");
    heldPath = path;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = cnt->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        if (cnt->state().over) return failWith(413, limitText(opts_.limits.push, "nothing was sent"));
        return failWith(500, "Velmora could not hold this push; nothing was sent");
      }
      if (*n == 0) break;
      std::string_view chunk(buf.data(), *n);
      while (!chunk.empty()) {
        ssize_t k = ::write(heldFd.get(), chunk.data(), chunk.size());
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return failWith(500, "Velmora could not hold this push; nothing was sent");
        chunk.remove_prefix(size_t(k));
      }
      heldSize += *n;
    }
  }

  std::atomic<int64_t> taken{0};  // bytes of the held push the cloud request has read
  bool headersSent = false;       // an approval's progress has started the reply
  for (;;) {
    // 10. The cloud request.
    std::string url = origin_ + "/api/devices/" + deviceID_ + "/code/github/git/" + gp->repo.owner + "/" +
                      gp->repo.name + "/" + gp->step + (refs ? "?service=" + service : "");
    if (!net::ParseURL(url)) return refuse(w, 400, "unsupported Git request");
    net::StreamRequest req{.method = r.method, .url = url};
    for (std::string_view name :
         {"Content-Type", "Accept", "Content-Encoding", "Git-Protocol", "User-Agent"}) {
      if (const net::Header* h = findHeader(r.headers, name))
        req.headers.push_back({std::string(name), h->value});
    }
    req.headers.push_back({"Authorization", "Bearer " + *tk});
    req.headers.push_back({"X-VEL-Visit", op->session->s.Visit});
    if (held) {
      // From the held push's first byte, also when it is sent again after an approval.
      ::lseek(heldFd.get(), 0, SEEK_SET);
      taken = 0;
      int fd = heldFd.get();
      req.body = [fd, &taken](std::span<char> b) -> Result<size_t> {
        for (;;) {
          ssize_t n = ::read(fd, b.data(), b.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return fail(Error::Sys("read held push", errno));
          taken += n;
          return size_t(n);
        }
      };
      req.length = heldSize;
    } else if (post) {
      counter* c = &*cnt;
      req.body = [c](std::span<char> b) { return c->Read(b); };
      req.length = r.content_length;
    }
    auto resp = client_->Stream(ctx, std::move(req));

    // 11. No answer.
    if (!resp) {
      counter::State st = cnt ? cnt->state() : counter::State{};
      if (!(held && taken == 0)) {
        if (push && st.over) {
          return failWith(502, "this push exceeded Velmora's " + std::to_string(limit >> 20) +
                                   " MiB limit and was cut, so " + std::string(kUnknownOutcome));
        }
        if (push && st.n > 0) return failWith(502, std::string(kLostReply));
        if (st.over) return failWith(413, limitText(limit, "nothing was changed"));
      }
      return failWith(502, std::string(kCouldNotReach));
    }
    net::StreamedResponse& from = **resp;

    // 12. The cloud answered 200.
    if (from.status == 200) {
      if (gp->step == "git-receive-pack") {
        // A push's reply is small: it is held and checked whole before git sees it.
        std::string reply;
        bool readOK = true;
        std::vector<char> buf(32 * 1024);
        while (reply.size() <= opts_.limits.pushReply) {
          auto n = from.Read(std::span<char>(buf.data(), buf.size()));
          if (!n) {
            readOK = false;
            break;
          }
          if (*n == 0) break;
          reply.append(buf.data(), *n);
        }
        bool whole =
            readOK && reply.size() <= opts_.limits.pushReply && (completePkts(reply) || caps.noCommands);
        if (!whole) return failWith(502, std::string(kLostReply));
        if (post && !cnt->state().done) {
          grace();
          cnt->drain(opts_.limits.drain);
        }
        w.headers().push_back({"Content-Type", "application/x-git-receive-pack-result"});
        w.headers().push_back({"Cache-Control", "no-store"});
        (void)w.Write(reply);
        return;
      }
      if (const net::Header* ct = findHeader(from.headers, "Content-Type")) {
        w.headers().push_back({"Content-Type", ct->value});
      }
      w.headers().push_back({"Cache-Control", "no-store"});
      // The body goes on to the cloud until the reply's first bytes come; from then on it is no longer read,
      // since a request's body is not read while its reply is being written.
      copyFlushing(w, from, [&cnt] {
        if (cnt) cnt->stop();
      });
      return;
    }

    // 13. Another status: the cloud's refusal.
    std::string text;
    {
      std::vector<char> buf(16 * 1024);
      while (text.size() < opts_.limits.cloudError) {
        auto n = from.Read(
            std::span<char>(buf.data(), std::min(buf.size(), opts_.limits.cloudError - text.size())));
        if (!n || *n == 0) break;
        text.append(buf.data(), *n);
      }
    }
    int status = from.status;
    cloudError ce = decodeCloudError(text, status);
    effectOnly eff;
    if (!json::Decode(text, eff)) eff = {};
    std::string message = ce.Message.empty() ? "Cloud answered " + std::to_string(status) : ce.Message;
    // A held push that the cloud refuses until a person approves it waits for the approval in the push's
    // reply, when git can show progress (side band), then goes again under a fresh ticket from its first
    // byte; nothing of it reached the code host.
    if (held && ce.Code == "github_approval_required" && caps.has("side-band-64k")) {
      asks(ce);
      std::string refusal = approval(ctx, w, *op, ce, headersSent);
      if (!refusal.empty()) return failWith(403, refusal);
      {
        std::lock_guard lk(op->mu);
        op->ticket.clear();
        op->until = TimePoint{};
      }
      auto fresh = ticket(ctx, *op);
      if (!fresh) return failWith(502, ticketMessage(fresh.error()));
      tk = std::move(fresh);
      continue;
    }

    // 14. Any other error answer.
    counter::State st = cnt ? cnt->state() : counter::State{};
    if (push && st.n > 0 && (!held || taken > 0) && eff.effect != "known_no_effect" &&
        ce.Code != "github_outcome_unknown") {
      message = std::string(kLostReply);
    }
    failWith(status == 401 ? 502 : status, message);
    return;
  }
}

}  // namespace vel::daemon
