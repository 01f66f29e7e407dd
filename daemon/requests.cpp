/*
 * Reads the person's pending GitHub requests on a schedule and carries out their decisions on
 * them. `watching` counts watchers, and the first one triggers a read. `readRequests` keeps at
 * most one pending timer in `timer_`; that timer's task calls `readRequestsNow`. `readRequestsNow`
 * posts the last "now" cursor, turns each request's relative "expires_in" into an absolute
 * "expires_at", and publishes the view. `decide` posts one decision and then asks for an immediate
 * read. Every timer context derives from `life_`, so the destructor's cancel reaches all of them
 * before `timers_` is joined.
 */
#include "daemon/requests.h"

#include "daemon/cloudclient.h"
#include "daemon/daemonlog.h"
#include "lib/json/json.h"

namespace vel::daemon {

namespace {

// Returned without posting anything when the text does not decode into the three string fields; a
// non-string "request" fails this way, while unknown members such as "x" are ignored.
constexpr std::string_view kInvalidDecision =
    "{\"error\":{\"code\":\"invalid_fields\",\"message\":\"send the request, the decision and the "
    "choice\"}}\n";

struct decisionRequest {
  std::string request;
  std::string decision;
  std::string choice;
};
void JsonFields(auto& f, decisionRequest& d) {
  f("request", d.request);
  f("decision", d.decision);
  f("choice", d.choice);
}

struct decisionReply {
  std::string result;
};
void JsonFields(auto& f, decisionReply& d) {
  f("result", d.result);
}

// Builds {"error":{"code":…,"message":…}} plus a newline, falling back to "{}" if the writer
// fails.
std::string errorLine(const std::string& code, const std::string& message) {
  json::Writer w;
  w.begin_object().key("error").begin_object().member("code", code).member("message", message);
  w.end_object().end_object();
  return w.finish().value_or("{}") + "\n";
}

}  // namespace

GitHubRequests::GitHubRequests(Deps deps, RequestTimes times) : deps_(std::move(deps)), times_(times) {
  auto [c, cancel] = WithCancel(Context::Background());
  life_ = c;
  end_ = cancel;
}

// Cancelling first wakes any timer waiting on its delay, so the join waits only for a read that is
// already running.
GitHubRequests::~GitHubRequests() {
  end_();
  timers_.join();
}

std::function<void()> GitHubRequests::watching() {
  bool first;
  {
    std::lock_guard lk(mu_);
    // Only the step from zero to one watcher reads at once; later watchers share the existing
    // schedule.
    first = watchers_++ == 0;
  }
  if (first) readRequests(true);
  // The shared once_flag makes repeated calls of the returned function uncount the watcher only
  // once.
  auto once = std::make_shared<std::once_flag>();
  return [this, once] {
    std::call_once(*once, [this] {
      std::lock_guard lk(mu_);
      --watchers_;
    });
  };
}

void GitHubRequests::readRequests(bool atOnce) {
  std::lock_guard lk(mu_);
  if (watchers_ == 0 || !deps_.person()) return;
  // Example with every = 10 s: a read that started 3 s ago gives a delay of 7 s; one that started
  // 12 s ago gives −2 s, clamped to zero.
  Duration delay = atOnce ? Duration::zero() : last_ + times_.every - Clock::now();
  if (delay < Duration::zero()) delay = Duration::zero();
  if (timer_) {
    if (delay > Duration::zero()) return;  // the pending read stays
    if (timer_->fired) return;             // it has fired: its read will run
    // Set under `mu_`, which the task also holds when it checks `stopped`, so a replaced timer can
    // never mark itself fired.
    timer_->stopped = true;
    timer_->stop();
  }
  auto t = std::make_shared<timer>();
  auto [ctx, cancel] = WithCancel(life_);
  t->stop = cancel;
  timer_ = t;
  timers_.start([this, t, ctx = ctx, delay] {
    if (ctx.wait_for(delay)) return;
    {
      std::lock_guard lk(mu_);
      if (t->stopped) return;
      t->fired = true;
    }
    readRequestsNow();
  });
}

void GitHubRequests::readRequestsNow() {
  std::lock_guard reading(reading_);
  int64_t after;
  {
    std::lock_guard lk(mu_);
    // Clearing `timer_` lets the next readRequests schedule afresh; `last_` is taken at the start
    // of the read, so the period counts from here.
    timer_.reset();
    if (watchers_ == 0 || !deps_.person()) return;
    last_ = Clock::now();
    after = after_;
  }
  json::Writer body;
  body.begin_object().member("v", int64_t(1)).member("after", after).end_object();
  auto reply = deps_.post("github/requests", body.finish().value_or("{}"));
  // The arrival time of the reply is the base for every "expires_at" below.
  int64_t arrived = deps_.unixNow();
  auto fault = [](const Error& e) {
    logLine("native: reading the person's GitHub requests: " + e.message());
  };
  if (!reply) return fault(reply.error());
  auto doc = json::Parse(*reply);
  if (!doc) return fault(doc.error());
  if (!doc->is_object()) return fault(Error("Cloud's requests are not a JSON object"));
  auto now = (*doc)["now"].int64();
  // "now" may be absent, but a present "now" that is not an integer fails the whole read.
  if (!(*doc)["now"].absent() && !now) return fault(now.error());

  json::Writer view;
  view.begin_object().key("notices");
  json::Value notices = (*doc)["notices"];
  // After a cursor of 0 (the first read, or one following a reply without "now"), notices are
  // published as an empty array, so old notices are not shown.
  if (after == 0 || notices.absent() || !notices.is_array()) {
    view.begin_array().end_array();
  } else {
    view.value(notices);
  }
  view.key("requests").begin_array();
  for (const auto& r : (*doc)["requests"].items()) {
    if (!r.is_object()) {
      view.value(r);
      continue;
    }
    int64_t in = 0;
    view.begin_object();
    for (const auto& m : r.entries()) {
      if (m.name() == "expires_in") {
        // Truncated toward zero: 300.9 with arrival 1000 gives 1300; a request without
        // "expires_in" gets 1000.
        if (auto d = m.value().float64(); d && m.value().is_number()) in = int64_t(*d);
        continue;
      }
      view.key(m.name()).value(m.value());
    }
    view.member("expires_at", arrived + in).end_object();
  }
  view.end_array().end_object();
  auto text = view.finish();
  if (!text) return fault(text.error());
  {
    std::lock_guard lk(mu_);
    // The cursor only moves once the view is built; a reply without "now" resets it to 0.
    after_ = now ? *now : 0;
  }
  deps_.publish(*text);
}

std::string GitHubRequests::decide(std::string_view text) {
  decisionRequest d;
  if (auto ok = json::Decode(text, d); !ok) return std::string(kInvalidDecision);
  json::Writer body;
  body.begin_object().member("v", int64_t(1)).member("request", d.request).member("decision", d.decision);
  // An empty choice is left out of the body instead of being sent as "".
  if (!d.choice.empty()) body.member("choice", d.choice);
  body.end_object();
  auto reply = deps_.post("github/decide", body.finish().value_or("{}"));
  // Called before the reply is examined, so even a failed decision refreshes the view.
  readRequests(true);  // whatever the outcome, the view shows the request's new state
  if (!reply) {
    // A cloud refusal keeps its own code and message; any other failure becomes cloud_unavailable.
    if (const cloudError* ce = AsCloudError(reply.error())) return errorLine(ce->Code, ce->Message);
    return errorLine("cloud_unavailable", reply.error().message());
  }
  decisionReply out;
  // A reply without "result" decodes to an empty result, giving {"result":""}.
  if (auto ok = json::Decode(*reply, out); !ok) return errorLine("cloud_unavailable", ok.error().message());
  json::Writer w;
  w.begin_object().member("result", out.result).end_object();
  return w.finish().value_or("{}") + "\n";
}

}  // namespace vel::daemon
