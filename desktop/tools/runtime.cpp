// velmora-runtime: drives the runtime bridge and setup as the application would with this HOME (its data and
// log folders, the setup record, the runtime observer, the connection log), taking BUNDLE's executable as its
// own. One JSON request per line on standard input, one answer line each: {"ok":VALUE} or {"error":"code"}.
//
//   velmora-runtime [--app=BUNDLE] [--settle-limit=DURATION]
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

#include "desktop/src/app_context.h"
#include "desktop/src/diagnostics.h"
#include "desktop/src/placement.h"
#include "desktop/src/runtime_bridge.h"
#include "desktop/src/setup.h"
#include "lib/base/file.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "platform/desktop/paths.h"

namespace rb = vel::velmora::runtime_bridge;
namespace setup = vel::velmora::setup;
using vel::json::Value;
using vel::json::Writer;

namespace {

std::optional<vel::Duration> ParseDuration(const std::string& s) {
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

std::string Error(const std::string& code) {
  return "{\"error\":" + vel::json::Quote(code) + "}";
}

std::string Ok(const std::string& value_json) {
  return "{\"ok\":" + value_json + "}";
}

std::string OptString(const std::optional<std::string>& s) {
  return s ? vel::json::Quote(*s) : "null";
}

std::optional<uint64_t> Uint(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  auto n = v.uint64();
  if (!n) return std::nullopt;
  return *n;
}

struct Tool {
  std::optional<std::string> app;
  vel::Duration settle_limit = std::chrono::seconds(120);
  std::optional<std::string> home;
  std::string identifier;
  std::unique_ptr<vel::desktop::WorkerPool> blocking;
  std::unique_ptr<setup::Setup> setup;
  std::unique_ptr<rb::Observer> observer;
  setup::AppHandle handle;

  void start() {
    const char* h = std::getenv("HOME");
    if (h && *h) home = h;
    identifier = vel::velmora::GenerateContext().identifier;
    blocking = std::make_unique<vel::desktop::WorkerPool>("blocking", 2);
    vel::desktop::PathResolver paths(identifier, home);
    std::string companion = "/nonexistent/companion";
    if (auto d = paths.app_data_dir()) companion = vel::JoinPath(*d, "companion");
    setup::Limits limits;
    limits.settle_limit = settle_limit;
    setup = std::make_unique<setup::Setup>(vel::JoinPath(companion, "setup.json"), limits);
    observer = std::make_unique<rb::Observer>(vel::JoinPath(companion, "attachment.json"), blocking.get());
    if (auto logs = paths.app_log_dir()) vel::velmora::diagnostics::install(*logs);
    handle.home = home;
    handle.blocking = blocking.get();
    handle.trusted_app = [this]() -> vel::Result<std::string> {
      vel::velmora::placement::Places p{.applications = {}, .home = home.value_or(""), .public_key = {}};
      if (app)
        return vel::velmora::placement::trusted_app_at(p, vel::JoinPath(*app, "Contents/MacOS/Velmora"));
      return vel::velmora::placement::trusted_app(p);
    };
  }

  std::string Run(const Value& req) {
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
    if (in.is_string()) {
      auto bytes = vel::crypto::Base64Decode(in.str());
      if (!bytes) return Error("bad_request");
      input = *bytes;
    } else if (!in.is_null()) {
      return Error("bad_request");
    }
    auto ms = Uint(req["timeout_ms"]);
    if (!ms || !req["piped"].is_bool()) return Error("bad_request");
    bool started = false;
    auto out = rb::run_command_data(vel::Context::Background(), std::move(cmd), input,
                                    std::chrono::milliseconds(*ms), started, req["piped"].boolean());
    if (!out) {
      return "{\"error\":" + vel::json::Quote(out.error().message()) +
             ",\"started\":" + (started ? "true" : "false") + "}";
    }
    return Ok("{\"code\":" + std::to_string(out->code) +
              ",\"stdout_b64\":" + vel::json::Quote(vel::crypto::Base64Encode(out->std_out)) +
              ",\"stderr_b64\":" + vel::json::Quote(vel::crypto::Base64Encode(out->std_err)) + "}");
  }

  std::string Handle(const Value& req) {
    if (!req.is_object() || !req["op"].is_string()) return Error("bad_request");
    const std::string op = req["op"].str();
    auto ctx = vel::Context::Background();
    if (op == "run") return Run(req);
    if (op == "bounded_file") {
      auto limit = Uint(req["limit"]);
      if (!req["path"].is_string() || !limit) return Error("bad_request");
      auto r = rb::bounded_file(req["path"].str(), *limit);
      if (!r) return Error(r.error().message());
      return Ok("{\"length\":" + std::to_string(r->size()) + ",\"sha256\":\"" +
                vel::crypto::HexEncode(vel::crypto::Sha256(*r)) + "\"}");
    }
    if (op == "save_private") {
      if (!req["path"].is_string() || !req["record"].is_object()) return Error("bad_request");
      auto text = vel::json::Compact(req["record"].raw());
      if (!text) return Error("bad_request");
      auto r = rb::save_private(req["path"].str(), *text);
      return r ? Ok("null") : Error(r.error().message());
    }
    if (op == "executable_hash") {
      if (!req["path"].is_string()) return Error("bad_request");
      auto r = rb::executable_hash(req["path"].str());
      return r ? Ok(vel::json::Quote(*r)) : Error(r.error().message());
    }
    if (op == "safe_code") return Ok(OptString(rb::safe_code(req["value"])));
    if (op == "trusted_app") {
      auto r = handle.trusted_app();
      return r ? Ok(vel::json::Quote(*r)) : Error(r.error().message());
    }
    if (op == "observer_snapshot") {
      auto s = observer->snapshot();
      std::string att = "null";
      if (s.attachment) att = *vel::json::Encode(*s.attachment);
      return Ok("{\"status\":" + vel::json::Quote(s.status) +
                ",\"product_version\":" + OptString(s.product_version) +
                ",\"reason\":" + OptString(s.reason) + ",\"attachment\":" + att + "}");
    }
    if (op == "observer_refresh") {
      auto ms = Uint(req["min_interval_ms"]);
      if (!ms) return Error("bad_request");
      observer->refresh(ctx, std::chrono::milliseconds(*ms));
      return Ok("null");
    }
    if (op == "prepare_at_launch") {
      setup->prepare_at_launch(ctx, handle, *observer);
      return Ok("null");
    }
    if (op == "setup_view") {
      auto v = setup->view();
      bool installing = setup->installing();
      auto idle = setup->require_idle();
      bool pending = setup->connection_pending();
      return Ok("{\"operation\":" + OptString(v.operation) + ",\"status\":" + OptString(v.status) +
                ",\"error\":" + OptString(v.error) +
                ",\"awaiting_continuation\":" + (v.awaiting_continuation ? "true" : "false") +
                ",\"installing\":" + (installing ? "true" : "false") +
                ",\"require_idle\":" + (idle ? "null" : vel::json::Quote(idle.error().message())) +
                ",\"connection_pending\":" + (pending ? "true" : "false") + "}");
    }
    if (op == "refresh") {
      auto ms = Uint(req["interval_ms"]);
      if (!ms) return Error("bad_request");
      return Ok(setup->refresh(ctx, *observer, std::chrono::milliseconds(*ms)) ? "true" : "false");
    }
    if (op == "restore") {
      auto ms = Uint(req["interval_ms"]);
      if (!ms) return Error("bad_request");
      setup->restore(ctx, handle, std::chrono::milliseconds(*ms));
      return Ok("null");
    }
    if (op == "settle") {
      auto ms = Uint(req["limit_ms"]);
      if (!ms) return Error("bad_request");
      return Ok(OptString(setup->settle(ctx, *observer, std::chrono::milliseconds(*ms))));
    }
    if (op == "set_login") {
      if (!req["enable"].is_bool()) return Error("bad_request");
      auto r = setup::set_login(handle, identifier, req["enable"].boolean());
      return r ? Ok(vel::json::Quote(*r)) : Error(r.error().message());
    }
    return Error("unknown_op");
  }
};

}  // namespace

int main(int argc, char** argv) {
  Tool tool;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--app=", 0) == 0) {
      tool.app = a.substr(6);
    } else if (a.rfind("--settle-limit=", 0) == 0) {
      auto d = ParseDuration(a.substr(15));
      if (!d) {
        std::fprintf(stderr, "velmora-runtime: bad --settle-limit\n");
        return 2;
      }
      tool.settle_limit = *d;
    } else {
      std::fprintf(stderr, "usage: velmora-runtime [--app=BUNDLE] [--settle-limit=DURATION]\n");
      return 2;
    }
  }
  tool.start();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto req = vel::json::Parse(line);
    std::string answer = req ? tool.Handle(*req) : Error("bad_request");
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  tool.blocking->stop();
  return 0;
}
