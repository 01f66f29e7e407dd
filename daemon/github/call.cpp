// POST /v1/github: one GitHub API operation on one repository for a program inside an SSH session. The broker
// checks the repository and the operation against the session's access mode, takes a ticket for the
// operation's one action and hands the caller's call object, unchanged, to the cloud's GitHub call endpoint.
// GitHub itself is reached only by the cloud.
#include <algorithm>

#include "daemon/cloudclient.h"
#include "daemon/github/broker.h"
#include "daemon/github/front.h"
#include "daemon/github/records.h"
#include "lib/json/json.h"

namespace vel::daemon {

namespace {

constexpr std::string_view kSendCall = "send the repository and the call";
constexpr std::string_view kUnsupported = "unsupported repository or operation";

// The action each operation needs.
std::string actionOf(std::string_view operation) {
  if (operation == "pull_create") return "pull_request";
  if (operation == "pull_view" || operation == "pull_list" || operation == "checks") return "read";
  return "";
}

bool ownerChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// OWNER/NAME, optionally followed by ".git" and then by one "/"; the key is OWNER/NAME in lower case.
std::optional<std::string> repositoryKey(std::string_view s) {
  if (s.ends_with("/")) s.remove_suffix(1);
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = s.substr(0, slash), name = s.substr(slash + 1);
  if (owner.empty() || owner.size() > 39 || !ownerChar(owner[0])) return std::nullopt;
  if (!std::all_of(owner.begin(), owner.end(), [](char c) { return ownerChar(c) || c == '-'; })) {
    return std::nullopt;
  }
  if (name.size() > 4 && name.ends_with(".git")) name.remove_suffix(4);
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return std::nullopt;
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return ownerChar(c) || c == '.' || c == '_' || c == '-'; })) {
    return std::nullopt;
  }
  std::string key = std::string(owner) + "/" + std::string(name);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return key;
}

void replyLost(net::ResponseWriter& w, const std::string& effect) {
  answer(w, {502, "cloud_unavailable", std::string(kLostCallReply), {}, {}, 0, false, effect});
}

}  // namespace

void Broker::github(net::ResponseWriter& w, net::ServerRequest& r) {
  // 1. The session.
  auto s = session(r);
  if (!s) return unavailable(w, s.error());

  // 2. The body: an object with the repository and the call, which must be an object naming its operation.
  // The call goes to the cloud byte for byte, so a member named twice (the cloud might read the other one
  // than the broker checked) is refused like a missing one.
  auto body = r.ReadAll(opts_.limits.githubBody);
  if (!body) return answer(w, {400, "invalid_fields", std::string(kSendCall)});
  auto doc = json::Parse(*body, {.reject_duplicates = true});
  if (!doc || !doc->is_object()) return answer(w, {400, "invalid_fields", std::string(kSendCall)});
  json::Value call = (*doc)["call"];
  json::Value opName = call["operation"];
  if (!call.is_object() || !opName.is_string()) {
    return answer(w, {400, "invalid_fields", std::string(kSendCall)});
  }
  json::Value repoValue = (*doc)["repository"];

  // 3-4. The repository and the operation.
  std::string action = actionOf(opName.str());
  auto repo = repoValue.is_string() ? repositoryKey(repoValue.str()) : std::nullopt;
  if (!repo || action.empty()) return answer(w, {400, "invalid_fields", std::string(kUnsupported)});

  // 5. The session's mode.
  const std::string& mode = (*s)->s.Mode;
  if (mode != "full_access" && action != "read") {
    return answer(w,
                  {403, "code_github_not_permitted",
                   mode == "workspace"
                       ? "Workspace fetches and reads through Velmora but does not push or open pull "
                         "requests; that needs Full access"
                       : "Read Only access fetches through Velmora but does not push or open pull requests"});
  }

  // 6-7. A ticket for the one action, within 75 s and the session's life.
  auto [limited, cancel] = WithTimeout(r.context(), opts_.times.waitCall);
  struct C {
    Canceler c;
    ~C() { c(); }
  } cancelAtEnd{cancel};
  auto sctx = (*s)->context(limited);
  const Context& ctx = sctx->ctx();
  operation ticketOp;
  ticketOp.session = *s;
  ticketOp.repository = *repo;
  ticketOp.actions = {action};
  auto tk = ticket(ctx, ticketOp);
  if (!tk) return cloudFailure(w, tk.error());

  // 8-9. The cloud request, and what a lost reply may have done.
  const std::string effect = action == "pull_request" ? "effect_unknown" : "known_no_effect";
  std::string url = origin_ + "/api/devices/" + deviceID_ + "/code/github/call";
  if (!net::ParseURL(url)) return answer(w, {400, "invalid_fields", "unsupported call"});
  net::Request req{"POST",
                   url,
                   {{"Content-Type", "application/json"},
                    {"Authorization", "Bearer " + *tk},
                    {"X-VEL-Visit", (*s)->s.Visit}},
                   std::string(call.raw())};

  // 10-12. The answer goes back unchanged when it is consistent: no "error" exactly on status 200.
  auto reply = client_->Do(ctx, req, opts_.limits.githubReply);
  if (!reply) return replyLost(w, effect);
  auto parsed = json::Parse(reply->body);
  if (!parsed || !parsed->is_object()) return replyLost(w, effect);
  json::Value err = (*parsed)["error"];
  if (!err.absent() && !err.is_null() && !err.is_string()) return replyLost(w, effect);
  bool hasError = err.is_string() && !err.str().empty();
  if (hasError == (reply->status == 200)) return replyLost(w, effect);
  w.headers().push_back({"Content-Type", "application/json"});
  w.WriteHeader(reply->status);
  (void)w.Write(reply->body);
}

}  // namespace vel::daemon
