// The broker's front: the host check, the endpoints, session authentication, the refusal forms, the
// credential endpoint and the cloud tickets behind it.
#include "daemon/github/front.h"

#include <algorithm>

#include "daemon/cloudclient.h"
#include "daemon/github/broker.h"
#include "daemon/github/records.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace vel::daemon {

void JsonFields(auto& f, accountPin& a) {
  f("id", a.id);
  f("github_id", a.GitHubID);
  f("revision", a.Revision);
}

namespace {

// Marks a session whose proof header was absent or wrong, so that unavailable answers 401 and the
// client can retry with its proof.
inline const ErrorKind kProofRequired{"a Full Access session's GitHub access needs its proof"};

// The body that git-credential sends: the remote's path and whether its stderr is a terminal.
struct credentialRequest {
  std::string path;
  bool interactive = false;
};
void JsonFields(auto& f, credentialRequest& r) {
  f("path", r.path);
  f("interactive", r.interactive);
}

// The cloud's ticket answer: the ticket, its lifetime in milliseconds, the GitHub account it is
// for, and team.
struct ticketReply {
  std::string ticket;
  int64_t ttl_ms = 0;
  accountPin account;
  bool team = false;
};
void JsonFields(auto& f, ticketReply& r) {
  f("ticket", r.ticket);
  f("ttl_ms", r.ttl_ms);
  f("account", r.account);
  f("team", r.team);
}

// Puts sep between items; for example, {read, push} with "," gives "read,push".
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

}  // namespace

// ---- refusal forms ----

void refuse(net::ResponseWriter& w, int status, std::string_view message) {
  // Headers are appended before WriteHeader, which sends them.
  w.headers().push_back({"Content-Type", "text/plain"});
  w.headers().push_back({"Cache-Control", "no-store"});
  w.WriteHeader(status);
  (void)w.Write("vel: " + std::string(message) + "\n");
}

std::string refusalJSON(const brokerRefusal& r) {
  json::Writer w;
  w.begin_object().member("error", r.Code).member("message", r.Message);
  w.member("request", r.Request, json::omitempty).member("number", r.Number, json::omitempty);
  w.member("expires_in", r.ExpiresIn, json::omitempty).member("again", r.Again, json::omitempty);
  w.member("effect", r.Effect).end_object();
  // A failed encoding still yields "{}", so a body is always written.
  return w.finish().value_or("{}") + "\n";
}

void answer(net::ResponseWriter& w, const brokerRefusal& r) {
  w.headers().push_back({"Content-Type", "application/json"});
  w.WriteHeader(r.Status);
  (void)w.Write(refusalJSON(r));
}

void unavailable(net::ResponseWriter& w, const Error& err) {
  // Only the proof-missing kind becomes 401; every other session failure, such as a bad
  // capability, a proof that could not be kept or a dead session, is 403.
  if (is(err, kProofRequired)) return answer(w, {401, "code_proof_required", err.message()});
  answer(w, {403, "code_session_unavailable", err.message()});
}

void cloudFailure(net::ResponseWriter& w, const Error& err) {
  // Only 4xx cloud refusals pass through with their approval fields, so the client can wait on the
  // named request; everything else becomes 502.
  if (const cloudError* ce = AsCloudError(err); ce && ce->Status >= 400 && ce->Status <= 499) {
    return answer(w, {ce->Status, ce->Code, ce->Message, ce->Request, ce->Number, ce->ExpiresIn, ce->Again});
  }
  answer(w, {502, "cloud_unavailable", std::string(kCouldNotReach)});
}

// ---- the front ----

void Broker::ServeHTTP(net::ResponseWriter& w, net::ServerRequest& r) {
  // The Host must name this listener exactly: a page that reaches loopback through a name of its own (DNS
  // rebinding) is turned away before anything else happens.
  if (r.host != std::string_view(URL).substr(std::string_view("https://").size())) {
    return refuse(w, 421, "use " + URL);
  }
  if (r.method == "POST" && r.path == "/v1/credential") return credential(w, r);
  if (r.method == "POST" && r.path == "/v1/wait") return wait(w, r);
  if (r.method == "POST" && r.path == "/v1/github") return github(w, r);
  // Any path under /<code host>/ goes to the git proxy, whatever its method.
  if (r.path.starts_with("/" + std::string(kCodeHost) + "/")) return git(w, r);
  refuse(w, 404, "Velmora routes only " + std::string(kCodeHost) + " repositories");
}

Result<std::shared_ptr<gitSession>> Broker::session(net::ServerRequest& r) {
  std::string auth = net::HeaderValue(r.headers, "Authorization");
  std::shared_ptr<gitSession> s;
  if (auth.starts_with("Bearer ")) {
    std::lock_guard lk(mu_);
    // substr(7) drops "Bearer "; the rest is the capability, which is the key of sessions_.
    auto it = sessions_.find(auth.substr(7));
    if (it != sessions_.end()) s = it->second;
  }
  if (!s) return fail(Error("this SSH session's GitHub capability is not valid here"));
  // A session that holds a proof demands it on every call; the length test runs first, so the
  // constant-time comparison only sees strings of equal size.
  if (!s->proof.empty()) {
    if (s->proofErr)
      return fail(Error("Velmora could not keep this session's GitHub proof: " + s->proofErr->message()));
    std::string shown = net::HeaderValue(r.headers, "X-VEL-Broker-Proof");
    if (shown.size() != s->proof.size() || !crypto::ConstantTimeEquals(shown, s->proof)) {
      return fail(Error::Of(kProofRequired));
    }
  }
  // The session must still be live, and its own error is passed on.
  if (auto live = s->live(); !live) return fail(live.error());
  return s;
}

void Broker::credential(net::ResponseWriter& w, net::ServerRequest& r) {
  auto s = session(r);
  if (!s) return unavailable(w, s.error());

  credentialRequest req;
  auto body = r.ReadAll(opts_.limits.credentialBody);
  // Duplicate keys are rejected, so one body cannot carry two paths.
  if (!body || !json::Decode(*body, req, {.reject_duplicates = true})) {
    return answer(w, {400, "invalid_fields", "send the remote's path"});
  }
  auto repo = parseCredentialPath(req.path);
  if (!repo) {
    return answer(w, {404, "github_repository_unsupported",
                      "Velmora routes only " + std::string(kCodeHost) + "/OWNER/REPOSITORY remotes"});
  }

  auto op = std::make_shared<operation>();
  op->session = *s;
  op->repository = repo->owner + "/" + repo->name;
  // The repository is lower-cased so that ticket requests and shared-ticket keys match however the
  // remote spells owner and name.
  std::transform(op->repository.begin(), op->repository.end(), op->repository.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  op->interactive = req.interactive;
  op->expires = now() + opts_.times.operation;
  // full_access gets push and pull_request; any other mode gets read alone plus a refused text.
  const std::string& mode = (*s)->s.Mode;
  if (mode == "full_access") {
    op->actions = {"read", "push", "pull_request"};
  } else if (mode == "workspace") {
    op->actions = {"read"};
    op->refused =
        "Workspace fetches and reads through Velmora but does not push or open pull requests; that needs "
        "Full "
        "access";
  } else {
    op->actions = {"read"};
    op->refused = "Read Only access fetches through Velmora but does not push or open pull requests";
  }

  {
    auto sctx = (*s)->context(r.context());
    // The ticket is fetched before a password is handed out, so a cloud refusal such as an
    // approval request reaches git-credential now; op keeps the ticket.
    if (auto t = ticket(sctx->ctx(), *op); !t) return cloudFailure(w, t.error());
  }

  // This secret becomes both the Basic password and the key of ops_, which is what findOperation
  // looks up.
  std::string key = secret();
  {
    std::lock_guard lk(mu_);
    TimePoint t = now();
    size_t mine = 0;
    // Expired operations are pruned and this session's live ones are counted before the limits are
    // checked.
    for (auto it = ops_.begin(); it != ops_.end();) {
      if (it->second->expires <= t) {
        it = ops_.erase(it);
        continue;
      }
      if (it->second->session == *s) ++mine;
      ++it;
    }
    // There is a global cap and a per-session cap; if sessionOperations were 8 and this session
    // had 8 live operations, the answer would be 429.
    if (ops_.size() >= opts_.limits.operations || mine >= opts_.limits.sessionOperations) {
      return answer(w, {429, "code_github_busy", "too many recent Git commands; try again in a few minutes"});
    }
    ops_[key] = op;
  }
  json::Writer jw;
  // git receives username "vel" with this key as its password.
  jw.begin_object().member("username", std::string("vel")).member("password", key).end_object();
  (void)w.Write(jw.finish().value_or("{}") + "\n");
}

Result<std::string> Broker::ticket(const Context& ctx, operation& op) {
  // op.mu serializes ticket work for one operation, while mu_ is held only briefly and never
  // across the cloud call.
  std::lock_guard oplk(op.mu);
  const TimePoint margin = now() + opts_.times.ticketMargin;
  // A cached ticket is reused only while it outlives the margin; with a 30 s margin, a ticket that
  // ends in 20 s is renewed.
  if (!op.ticket.empty() && op.until > margin) return op.ticket;

  const GitSession& g = op.session->s;
  // The binding folds every grant and policy revision into the share key, so a changed revision
  // never reuses a shared ticket.
  std::string binding = g.Source + "/" + std::to_string(g.SourceGrantRevision) + "/" + g.TargetGrant + "/" +
                        std::to_string(g.TargetGrantRevision) + "/" + std::to_string(g.PolicyRevision);
  std::string key = binding + '\n' + op.repository + '\n' + join(op.actions, ",");
  // Shared tickets are consulted only before op has an account; later renewals go to the cloud and
  // must name the same account.
  bool first = !op.account.has_value();
  if (first) {
    std::lock_guard lk(mu_);
    auto it = tickets_.find(key);
    // A shared ticket must be younger than shareFor and must also outlive the margin.
    if (it != tickets_.end() && now() - it->second.minted < opts_.times.shareFor &&
        it->second.until > margin) {
      op.ticket = it->second.ticket;
      op.until = it->second.until;
      op.account = it->second.account;
      op.team = it->second.team;
      return op.ticket;
    }
  }

  TimePoint asked = now();
  json::Writer w;
  // account is null on the first request and pins the known account on renewals.
  w.begin_object().member("v", int64_t(1)).member("repository", op.repository).member("actions", op.actions);
  w.key("account");
  if (op.account) {
    w.begin_object().member("id", op.account->id).member("github_id", op.account->GitHubID);
    w.member("revision", op.account->Revision).end_object();
  } else {
    w.null();
  }
  w.key("binding")
      .begin_object()
      .member("source", g.Source)
      .member("source_grant_revision", g.SourceGrantRevision);
  w.member("target_grant_id", g.TargetGrant).member("target_grant_revision", g.TargetGrantRevision);
  w.member("policy_revision", g.PolicyRevision).end_object().end_object();
  auto body = w.finish();
  if (!body) return fail(body.error());
  auto reply = signedPost(ctx, *client_, DeviceKey{origin_, deviceID_, key_}, "code/github/ticket", *body);
  if (!reply) {
    // An approval refusal is remembered, and marked when it names a request seen before.
    if (const cloudError* ce = AsCloudError(reply.error())) {
      cloudError noted = *ce;
      asks(noted);
      return fail(noted.AsError());
    }
    return fail(reply.error());
  }
  ticketReply t;
  if (auto d = json::Decode(*reply, t); !d) return fail(Error::Wrap("native: Cloud's ticket: ", d.error()));
  // An empty ticket, a ttl that is not positive or, on renewal, a different account makes the
  // answer a failure.
  if (t.ticket.empty() || t.ttl_ms <= 0 || (op.account && !(*op.account == t.account))) {
    return fail(Error("native: Cloud answered with another GitHub account"));
  }
  op.ticket = t.ticket;
  // The lifetime counts from before the request, so network delay shortens it rather than extends
  // it; ttl_ms 600000 asked at T ends at T+10 min.
  op.until = asked + std::chrono::milliseconds(t.ttl_ms);
  op.account = t.account;
  op.team = t.team;

  std::lock_guard lk(mu_);
  TimePoint n = now();
  // Shared entries are pruned by their age since minting, whatever their remaining lifetime.
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    if (n - it->second.minted >= opts_.times.shareFor) {
      it = tickets_.erase(it);
    } else {
      ++it;
    }
  }
  // Only a first ticket is shared, and only while the table is under sharedTickets.
  if (first && tickets_.size() < opts_.limits.sharedTickets) {
    tickets_[key] = sharedTicket{op.ticket, asked, op.until, t.account, t.team};
  }
  return op.ticket;
}

std::shared_ptr<operation> Broker::findOperation(net::ServerRequest& r) {
  std::string auth = net::HeaderValue(r.headers, "Authorization");
  // The scheme is matched case-insensitively; the username is ignored, and only the password after
  // the first colon counts.
  if (auth.size() < 6 || !json::EqualFold(auth.substr(0, 6), "basic ")) return nullptr;
  auto decoded = crypto::Base64Decode(auth.substr(6));
  if (!decoded) return nullptr;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return nullptr;
  std::string password = decoded->substr(colon + 1);
  std::lock_guard lk(mu_);
  auto it = ops_.find(password);
  TimePoint t = now();
  if (it == ops_.end() || it->second->expires <= t) return nullptr;
  // Each use pushes the expiry forward by one operation period.
  it->second->expires = t + opts_.times.operation;
  return it->second;
}

}  // namespace vel::daemon
