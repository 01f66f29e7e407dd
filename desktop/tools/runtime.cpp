// velmora-runtime: drives the runtime bridge and setup as the application would with this HOME (its data and
// log folders, the setup record, the runtime observer, the connection log), taking BUNDLE's executable as its
// own. One JSON request per line on standard input, one answer line each: {"ok":VALUE} or {"error":"code"}.
// The requests of this file; other groups live in runtime_<topic>.cpp beside it.
//
//   velmora-runtime [--app=BUNDLE] [--settle-limit=DURATION] [--NAME=VALUE ...]
//
//   {"op":"run","argv":[...],"input_b64":S|null,"timeout_ms":N,"piped":B}
//       -> {"ok":{"code","stdout_b64","stderr_b64"}} | {"error":C,"started":B}
//   {"op":"bounded_file","path":P,"limit":N} -> {"length","sha256"}
//   {"op":"save_private","path":P,"record":{...}}   (members written in the order given)
//   {"op":"executable_hash","path":P}   {"op":"safe_code","value":V}   {"op":"trusted_app"}
//   {"op":"observer_snapshot"} -> {status, product_version, reason, attachment}
//   {"op":"observer_refresh","min_interval_ms":N}
//   {"op":"prepare_at_launch"}   (answers when the task ends)
//   {"op":"setup_view"} -> {operation, status, error, awaiting_continuation, installing, require_idle,
//                           connection_pending}
//   {"op":"refresh","interval_ms":N} -> bool   {"op":"restore","interval_ms":N}
//   {"op":"settle","limit_ms":N} -> code or null   {"op":"set_login","enable":B} -> status
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app/app_context.h"
#include "desktop/runtime/diagnostics.h"
#include "desktop/runtime/placement.h"
#include "desktop/runtime/runtime_bridge.h"
#include "desktop/runtime/setup.h"
#include "desktop/tools/runtime_tool.h"
#include "lib/base/file.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "platform/desktop/paths.h"

namespace vel::velmora::tool {

namespace rb = runtime_bridge;
using json::Value;

// The table that `main` looks up each request's "op" in. As a function-local static, it is built
// on first use, whichever static initialiser in any translation unit reaches it first.
std::map<std::string, Op>& ops() {
  static std::map<std::string, Op> table;
  return table;
}

// Hooks that `Tool::start` runs, in order, once all of its own fields are set.
std::vector<std::function<void(Tool&)>>& starters() {
  static std::vector<std::function<void(Tool&)>> list;
  return list;
}

// `json::Quote` escapes the code, so any error message yields a valid JSON line.
std::string Error(const std::string& code) {
  return "{\"error\":" + json::Quote(code) + "}";
}

std::string Ok(const std::string& value_json) {
  return "{\"ok\":" + value_json + "}";
}

// A missing optional value is encoded as JSON null; a present one becomes a quoted string.
std::string OptString(const std::optional<std::string>& s) {
  return s ? json::Quote(*s) : "null";
}

// Anything other than a number that `uint64()` accepts gives none, which the handlers turn into
// bad_request.
std::optional<uint64_t> Uint(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  auto n = v.uint64();
  if (!n) return std::nullopt;
  return *n;
}

// Resolves the per-user folders from HOME and the XDG variables, then builds setup and the
// observer on files in the companion folder. It installs diagnostics and fills `handle`. It must
// run after argument parsing, because it copies `settle_limit` into the setup limits.
void Tool::start() {
  const char* h = std::getenv("HOME");
  // An empty HOME is treated like an unset one, and `home` keeps its previous value.
  if (h && *h) home = h;
  identifier = GenerateContext().identifier;
  // The pool is created before the observer, which receives its pointer, and before
  // `handle.blocking` takes it too.
  blocking = std::make_unique<desktop::WorkerPool>("blocking", 2);
  desktop::PathResolver paths(identifier, home, desktop::XdgVariables::FromEnvironment());
  if (auto d = paths.data_home()) data_home = *d;
  if (auto u = paths.user_unit_dir()) unit_dir = *u;
  // This path is used when no app data folder resolves, so the paths of setup.json and
  // attachment.json can still be formed.
  companion = "/nonexistent/companion";
  if (auto d = paths.app_data_dir()) {
    data_dir = *d;
    companion = JoinPath(*d, "companion");
  }
  setup::Limits limits;
  limits.settle_limit = settle_limit;
  setup = std::make_unique<setup::Setup>(JoinPath(companion, "setup.json"), limits);
  observer = std::make_unique<rb::Observer>(JoinPath(companion, "attachment.json"), blocking.get());
  if (auto logs = paths.app_log_dir()) {
    log_dir = *logs;
    diagnostics::install(*logs);
  }
  handle.home = home;
  handle.data_home = data_home;
  if (auto c = paths.config_home()) handle.config_home = *c;
  handle.blocking = blocking.get();
  // The lambda captures `this` and reads `app` when it is called, not when it is created, so the
  // Tool must outlive every use of `handle`.
  handle.trusted_app = [this]() -> Result<std::string> {
    placement::Places p{.applications = {}, .home = home.value_or(""), .public_key = {}};
    // With --app, the executable inside the given bundle is checked. Otherwise
    // `placement::trusted_app` looks it up from the places.
    if (app) return placement::trusted_app_at(p, JoinPath(*app, "Contents/MacOS/Velmora"));
    return placement::trusted_app(p);
  };
  for (auto& s : starters()) s(*this);
}

// A run of 1 to 12 digits followed by an optional unit. For example, "250ms" gives 250 ms, "5"
// gives 5 ms, "2m" gives 2 minutes, and "1h" or "ms" gives none. The 12-digit cap keeps the value
// within int64 for `stoll`, even after conversion to milliseconds.
std::optional<Duration> ParseDuration(const std::string& s) {
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0 || digits > 12) return std::nullopt;
  int64_t n = std::stoll(s.substr(0, digits));
  std::string unit = s.substr(digits);
  if (unit == "ms" || unit.empty()) return std::chrono::milliseconds(n);
  if (unit == "s") return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::minutes(n);
  return std::nullopt;
}

namespace {

// Runs a command through the bridge. The first argv entry becomes the program and the rest become
// its arguments. `started` is reported with errors so the caller can tell a failure to launch from
// a failure afterwards.
std::string Run(Tool&, const Value& req) {
  Value argv = req["argv"];
  if (!argv.is_array() || argv.size() == 0) return Error("bad_request");
  rb::Command cmd;
  bool first = true;
  for (const auto& a : argv.items()) {
    if (!a.is_string()) return Error("bad_request");
    if (first)
      cmd.program = a.str();
    else
      cmd.args.push_back(a.str());
    first = false;
  }
  std::optional<std::string> input;
  Value in = req["input_b64"];
  // Input must be valid base64 when it is a string. Any other type except null is refused.
  if (in.is_string()) {
    auto bytes = crypto::Base64Decode(in.str());
    if (!bytes) return Error("bad_request");
    input = *bytes;
  } else if (!in.is_null()) {
    return Error("bad_request");
  }
  auto ms = Uint(req["timeout_ms"]);
  // Both the timeout and the piped flag are required; there are no defaults.
  if (!ms || !req["piped"].is_bool()) return Error("bad_request");
  bool started = false;
  auto out = rb::run_command_data(Context::Background(), std::move(cmd), input,
                                  std::chrono::milliseconds(*ms), started, req["piped"].boolean());
  if (!out) {
    return "{\"error\":" + json::Quote(out.error().message()) +
           ",\"started\":" + (started ? "true" : "false") + "}";
  }
  return Ok("{\"code\":" + std::to_string(out->code) +
            ",\"stdout_b64\":" + json::Quote(crypto::Base64Encode(out->std_out)) +
            ",\"stderr_b64\":" + json::Quote(crypto::Base64Encode(out->std_err)) + "}");
}

// The bridge's and setup's requests.
const RuntimeOps kBridgeOps({
    {"run", Run},
    {"bounded_file",
     [](Tool&, const Value& req) -> std::string {
       // Answers the content's length and the hex SHA-256 of what `bounded_file` read under
       // `limit`, rather than the bytes themselves.
       auto limit = Uint(req["limit"]);
       if (!req["path"].is_string() || !limit) return Error("bad_request");
       auto r = rb::bounded_file(req["path"].str(), *limit);
       if (!r) return Error(r.error().message());
       return Ok("{\"length\":" + std::to_string(r->size()) + ",\"sha256\":\"" +
                 crypto::HexEncode(crypto::Sha256(*r)) + "\"}");
     }},
    {"save_private",
     [](Tool&, const Value& req) -> std::string {
       if (!req["path"].is_string() || !req["record"].is_object()) return Error("bad_request");
       auto text = json::Compact(req["record"].raw());
       if (!text) return Error("bad_request");
       auto r = rb::save_private(req["path"].str(), *text);
       return r ? Ok("null") : Error(r.error().message());
     }},
    {"executable_hash",
     [](Tool&, const Value& req) -> std::string {
       if (!req["path"].is_string()) return Error("bad_request");
       auto r = rb::executable_hash(req["path"].str());
       return r ? Ok(json::Quote(*r)) : Error(r.error().message());
     }},
    {"safe_code",
     [](Tool&, const Value& req) -> std::string { return Ok(OptString(rb::safe_code(req["value"]))); }},
    {"trusted_app",
     [](Tool& t, const Value&) -> std::string {
       auto r = t.handle.trusted_app();
       return r ? Ok(json::Quote(*r)) : Error(r.error().message());
     }},
    {"observer_snapshot",
     [](Tool& t, const Value&) -> std::string {
       // The snapshot is taken once, so all four fields come from the same moment.
       auto s = t.observer->snapshot();
       std::string att = "null";
       if (s.attachment) att = *json::Encode(*s.attachment);
       return Ok("{\"status\":" + json::Quote(s.status) +
                 ",\"product_version\":" + OptString(s.product_version) +
                 ",\"reason\":" + OptString(s.reason) + ",\"attachment\":" + att + "}");
     }},
    {"observer_refresh",
     [](Tool& t, const Value& req) -> std::string {
       auto ctx = Context::Background();
       auto ms = Uint(req["min_interval_ms"]);
       if (!ms) return Error("bad_request");
       t.observer->refresh(ctx, std::chrono::milliseconds(*ms));
       return Ok("null");
     }},
    {"prepare_at_launch",
     [](Tool& t, const Value&) -> std::string {
       auto ctx = Context::Background();
       t.setup->prepare_at_launch(ctx, t.handle, *t.observer);
       return Ok("null");
     }},
    {"setup_view",
     [](Tool& t, const Value&) -> std::string {
       auto v = t.setup->view();
       bool installing = t.setup->installing();
       // In the answer, a successful `require_idle` is shown as null and a failure as its error
       // code.
       auto idle = t.setup->require_idle();
       bool pending = t.setup->connection_pending();
       return Ok("{\"operation\":" + OptString(v.operation) + ",\"status\":" + OptString(v.status) +
                 ",\"error\":" + OptString(v.error) +
                 ",\"awaiting_continuation\":" + (v.awaiting_continuation ? "true" : "false") +
                 ",\"installing\":" + (installing ? "true" : "false") +
                 ",\"require_idle\":" + (idle ? "null" : json::Quote(idle.error().message())) +
                 ",\"connection_pending\":" + (pending ? "true" : "false") + "}");
     }},
    {"refresh",
     [](Tool& t, const Value& req) -> std::string {
       auto ctx = Context::Background();
       auto ms = Uint(req["interval_ms"]);
       if (!ms) return Error("bad_request");
       // The answer is the boolean `refresh` returns, not an object.
       return Ok(t.setup->refresh(ctx, *t.observer, std::chrono::milliseconds(*ms)) ? "true" : "false");
     }},
    {"restore",
     [](Tool& t, const Value& req) -> std::string {
       auto ctx = Context::Background();
       auto ms = Uint(req["interval_ms"]);
       if (!ms) return Error("bad_request");
       t.setup->restore(ctx, t.handle, std::chrono::milliseconds(*ms));
       return Ok("null");
     }},
    {"settle",
     [](Tool& t, const Value& req) -> std::string {
       auto ctx = Context::Background();
       auto ms = Uint(req["limit_ms"]);
       if (!ms) return Error("bad_request");
       // The code `settle` returns, or null when it returns none.
       return Ok(OptString(t.setup->settle(ctx, *t.observer, std::chrono::milliseconds(*ms))));
     }},
    {"set_login",
     [](Tool& t, const Value& req) -> std::string {
       if (!req["enable"].is_bool()) return Error("bad_request");
       auto r = setup::set_login(t.handle, t.identifier, req["enable"].boolean());
       return r ? Ok(json::Quote(*r)) : Error(r.error().message());
     }},
});

}  // namespace
}  // namespace vel::velmora::tool

// Parses the options, starts the tool, then answers requests from standard input one line at a
// time until end of input.
int main(int argc, char** argv) {
  using namespace vel::velmora::tool;
  Tool tool;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--app=", 0) == 0) {
      tool.app = a.substr(6);
    } else if (a.rfind("--settle-limit=", 0) == 0) {
      // The text after "--settle-limit=" goes through `ParseDuration`. A bad value ends the
      // program with status 2 before `start` runs.
      auto d = ParseDuration(a.substr(15));
      if (!d) {
        std::fprintf(stderr, "velmora-runtime: bad --settle-limit\n");
        return 2;
      }
      tool.settle_limit = *d;
    } else if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      // The name is split at the first '=', so "--a=b=c" stores "b=c" under "a".
      tool.options[a.substr(2, a.find('=') - 2)] = a.substr(a.find('=') + 1);
    } else {
      std::fprintf(stderr,
                   "usage: velmora-runtime [--app=BUNDLE] [--settle-limit=DURATION] [--NAME=VALUE ...]\n");
      return 2;
    }
  }
  // `start` runs only after every option is read, so it sees `settle_limit` and `app`.
  tool.start();
  std::string line;
  while (std::getline(std::cin, line)) {
    // Blank lines get no answer line at all.
    if (line.empty()) continue;
    auto req = vel::json::Parse(line);
    std::string answer;
    // Unparseable JSON, a non-object, or a missing or non-string "op" all give bad_request. An
    // unregistered op gives unknown_op.
    if (!req || !req->is_object() || !(*req)["op"].is_string()) {
      answer = Error("bad_request");
    } else {
      auto it = ops().find((*req)["op"].str());
      answer = it == ops().end() ? Error("unknown_op") : it->second(tool, *req);
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
    // Flushing after each answer lets a driver that writes one request and waits read the reply at
    // once.
    std::fflush(stdout);
  }
  // The worker pool is stopped only at end of input, after the last answer has been written.
  tool.blocking->stop();
  return 0;
}
