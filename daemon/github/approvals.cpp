// Approvals: the cloud can make a ticket request, or a push held under a team's ticket, wait for a person's
// approval ("github_approval_required"). The broker remembers every request the cloud names, keeps at most
// one waiting call per request running against the cloud, paces those calls across all requests, answers the
// clients' POST /v1/wait, and tells the person inside a held push's git command what is happening.
#include <algorithm>
#include <thread>

#include "daemon/cloudclient.h"
#include "daemon/github/broker.h"
#include "daemon/github/front.h"
#include "daemon/github/pkt.h"
#include "daemon/github/records.h"
#include "lib/base/text.h"
#include "lib/json/json.h"

namespace vel::daemon {

namespace {

bool requestID(std::string_view s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct waitRequest {
  std::string request;
};
void JsonFields(auto& f, waitRequest& r) {
  f("request", r.request);
}

struct waitReply {
  std::string state;
};
void JsonFields(auto& f, waitReply& r) {
  f("state", r.state);
}

// A final answer of the cloud: a refusal with a 4xx status other than 429.
bool finalRefusal(const Error& err) {
  const cloudError* ce = AsCloudError(err);
  return ce && ce->Status >= 400 && ce->Status <= 499 && ce->Status != 429;
}

}  // namespace

// One cloud wait call; read by any number of waiters once `done` has ended.
struct Broker::waitCall {
  Context done = Context::Background();
  Canceler close;
  std::string state;
  std::optional<Error> err;
  waitCall() {
    auto [c, cancel] = WithCancel(Context::Background());
    done = c;
    close = cancel;
  }
};

// One request somebody waits on.
struct Broker::waiting {
  TimePoint since;
  std::optional<TimePoint> failed;  // start of the last wait call that failed
  TimePoint ended;                  // when the last wait call finished
  std::shared_ptr<waitCall> call;   // the call in flight
};

void Broker::asks(cloudError& ce) {
  if (ce.Code != "github_approval_required" || !requestID(ce.Request)) return;
  std::lock_guard lk(mu_);
  TimePoint t = now();
  std::erase_if(asked_, [&](const auto& e) { return e.second + opts_.times.forget < t; });
  auto it = asked_.find(ce.Request);
  ce.Again = it != asked_.end() && t < it->second;
  asked_[ce.Request] = t + std::chrono::seconds(ce.ExpiresIn);
}

std::pair<std::string, std::optional<Error>> Broker::await(const Context& parent, const std::string& id,
                                                           TimePoint deadline) {
  // The deadline is on the broker's clock; the context measures the same span on the steady clock.
  auto [ctx, cancel] = WithTimeout(parent, deadline - now());
  struct C {
    Canceler c;
    ~C() { c(); }
  } cancelAtEnd{cancel};
  std::shared_ptr<waitCall> call;
  {
    std::lock_guard lk(mu_);
    auto it = waits_.find(id);
    if (it == waits_.end()) {
      TimePoint t = now();
      std::erase_if(
          waits_, [&](const auto& e) { return !e.second->call && e.second->ended + opts_.times.forget < t; });
      it = waits_
               .emplace(id,
                        std::make_shared<waiting>(waiting{.since = t, .failed = {}, .ended = t, .call = {}}))
               .first;
    }
    auto w = it->second;
    if (!w->call) {
      w->call = std::make_shared<waitCall>();
      // The call runs on a task of its own so that a waiter who gives up does not cancel it; it ends with the
      // broker at the latest.
      std::thread([self = shared_from_this(), id, w, c = w->call] { self->callWait(id, w, c); }).detach();
    }
    call = w->call;
  }
  auto [either, wake] = WithCancel(ctx);
  auto onCall = call->done.on_done([wake] { wake(); });
  either.wait();
  if (call->done.done()) return {call->state, call->err};
  return {"", ContextError(ctx)};
}

void Broker::callWait(const std::string& id, std::shared_ptr<waiting> w, std::shared_ptr<waitCall> call) {
  std::optional<TimePoint> failed;
  {
    std::lock_guard lk(mu_);
    failed = w->failed;
  }
  if (failed) {
    Duration left = *failed + opts_.times.failPause - now();
    if (left > Duration::zero()) life_.wait_for(left);
  }
  slot(w);
  TimePoint start = now();
  std::string state;
  std::optional<Error> err;
  if (life_.done()) {
    err = ContextError(life_);
  } else {
    json::Writer body;
    body.begin_object().member("v", int64_t(1)).member("request", id).end_object();
    auto text = body.finish();
    Result<std::string> reply = fail(Error("no request"));
    if (text)
      reply = signedPost(life_, *client_, DeviceKey{origin_, deviceID_, key_}, "code/github/wait", *text);
    if (!reply) {
      err = reply.error();
    } else {
      waitReply wr;
      if (auto d = json::Decode(*reply, wr); !d) {
        err = Error::Wrap("native: Cloud's answer to a request's wait: ", d.error());
      } else if (wr.state != "waiting" && wr.state != "approved") {
        err = Error("native: Cloud answered a request's wait with " + Quote(wr.state));
      } else {
        state = wr.state;
      }
    }
  }
  {
    std::lock_guard lk(mu_);
    w->failed.reset();
    w->ended = now();
    if (w->call == call) w->call.reset();
    if (err && !finalRefusal(*err)) w->failed = start;
  }
  call->state = state;
  call->err = err;
  call->close();
}

void Broker::slot(const std::shared_ptr<waiting>& w) {
  std::unique_lock lk(mu_);
  queued_.push_back(w);
  for (;;) {
    TimePoint t = now();
    while (!calls_.empty() && t - calls_.front() >= opts_.times.paceWindow) calls_.pop_front();
    bool older =
        std::any_of(queued_.begin(), queued_.end(), [&](const auto& q) { return q->since < w->since; });
    if (!older && calls_.size() < opts_.limits.paceCalls) break;
    Duration pause = opts_.times.paceWindow;
    if (calls_.size() >= opts_.limits.paceCalls) pause = opts_.times.paceWindow - (t - calls_.front());
    if (life_.done()) break;
    freed_.wait_for(lk, pause);
  }
  calls_.push_back(now());
  std::erase(queued_, w);
  freed_.notify_all();
}

std::string Broker::approved(const Context& ctx, const cloudError& ce,
                             const std::function<void(std::string)>& say) {
  const TimePoint deadline = now() + std::chrono::seconds(ce.ExpiresIn);
  TimePoint reminded = now();
  std::optional<Error> last;
  for (;;) {
    TimePoint t = now();
    if (t >= deadline) return std::string(kNobodyApproved);
    if (t - reminded >= opts_.times.reminder) {
      say(stillLine(ce.Number, deadline - t));
      reminded = t;
    }
    auto [state, err] = await(ctx, ce.Request, std::min(deadline, reminded + opts_.times.reminder));
    if (state == "approved" && !err) return "";
    if (ctx.done()) return std::string(kSessionEnded);
    if (err && finalRefusal(*err)) {
      last = err;
      break;
    }
  }
  const cloudError* rec = AsCloudError(*last);
  if (!rec->Message.empty()) return rec->Message;
  return "Cloud answered " + std::to_string(rec->Status);
}

std::string Broker::approval(const Context& ctx, net::ResponseWriter& w, const operation& op,
                             const cloudError& ce, bool& headersSent) {
  if (!headersSent) {
    w.headers().push_back({"Content-Type", "application/x-git-receive-pack-result"});
    w.headers().push_back({"Cache-Control", "no-store"});
    headersSent = true;
  }
  auto say = [&w](std::string text) {
    std::string out;
    for (const auto& piece : progressPieces(text)) out += sidebandPkt(2, piece);
    (void)w.Write(out);
    (void)w.Flush();
  };
  if (op.interactive) {
    say("Velmora needs your approval.\nChoose " + ce.Number +
        " in Desktop or the Console.\nWaiting up to 5 minutes…\n");
    return approved(ctx, ce, say);
  }
  if (!ce.Again) {
    say(ce.Message + "\n");
    return "approval needed";
  }
  say("Waiting for the user to choose " + ce.Number + " in Desktop or the Console…\n");
  return approved(ctx, ce, say);
}

void Broker::wait(net::ResponseWriter& w, net::ServerRequest& r) {
  auto s = session(r);
  if (!s) return unavailable(w, s.error());
  waitRequest req;
  auto body = r.ReadAll(opts_.limits.waitBody);
  if (!body || !json::Decode(*body, req) || !requestID(req.request)) {
    return answer(w, {400, "invalid_fields", "send the request"});
  }
  {
    std::lock_guard lk(mu_);
    auto it = asked_.find(req.request);
    if (it == asked_.end()) {
      return answer(w, {404, "github_request_unavailable", "This request is not waiting for this device."});
    }
    if (it->second <= now()) return answer(w, {403, "github_request_expired", std::string(kNobodyApproved)});
  }
  auto sctx = (*s)->context(r.context());
  auto [state, err] = await(sctx->ctx(), req.request, now() + opts_.times.waitCall);
  if (!err) {
    json::Writer jw;
    jw.begin_object().member("state", state).end_object();
    w.headers().push_back({"Content-Type", "application/json"});
    (void)w.Write(jw.finish().value_or("{}") + "\n");
    return;
  }
  cloudFailure(w, *err);
}

}  // namespace vel::daemon
