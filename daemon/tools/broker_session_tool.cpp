// broker-session: runs one GitHub broker as the daemon makes it and opens session routings on command, for
// end-to-end tests with real git.
//
//   broker-session --origin URL --device ID --seed HEX --state DIR --client PATH
//
// The broker uses the daemon's cloud transport (which trusts SSL_CERT_FILE when it is set) and the
// directories DIR/github-proofs and DIR/github-routing. It prints "broker URL PIN" once it serves (or "error
// TEXT" and exits 1), then answers each line of its input with one line:
//   open MODE SOURCE [VISIT]  -> "session N ENV": a routing for client PATH and the binding SOURCE, 1, "g1",
//   1, 1;
//                                ENV is a JSON object of the session's five variables; N counts from 1
//   github N on|off           -> "ok": the session's GitHub check answers so from now on, then Reroute runs
//   live N ok|TEXT            -> "ok": the session's liveness check answers no error, or TEXT
//   close N                   -> "ok": the session's SSH connection ends
//   end N                     -> "ok": the routing's end function runs
// Anything else is answered "error TEXT". The program exits 0 at the end of its input.
#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/cloudclient.h"
#include "daemon/github/broker.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/ed25519.h"
#include "lib/json/json.h"

using namespace vel;
using namespace vel::daemon;

namespace {

struct Session {
  std::atomic<bool> github{true};
  std::mutex mu;
  std::string live;  // empty: live
  Canceler done;
  std::function<void()> end;
};

int usage() {
  std::cerr << "usage: broker-session --origin URL --device ID --seed HEX --state DIR --client PATH\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> flags;
  for (int i = 1; i < argc; i += 2) {
    std::string f = argv[i];
    if (i + 1 >= argc || !f.starts_with("--")) return usage();
    flags[f.substr(2)] = argv[i + 1];
  }
  for (const char* need : {"origin", "device", "seed", "state", "client"}) {
    if (flags[need].empty()) return usage();
  }
  auto fatal = [](const std::string& text) {
    std::cout << "error " << text << "\n" << std::flush;
    return 1;
  };
  auto seed = crypto::HexDecode(flags["seed"]);
  if (!seed) return fatal(seed.error().message());
  auto key = crypto::Ed25519Key::FromSeed(*seed);
  if (!key) return fatal(key.error().message());
  auto client = CloudTransport();
  if (!client) return fatal(client.error().message());
  std::string state = flags["state"];
  auto broker = NewBroker(flags["origin"], flags["device"], std::move(*key), *client,
                          state + "/" + std::string(kProofsDir), state + "/" + std::string(kRoutingDir));
  if (!broker) return fatal(broker.error().message());
  std::cout << "broker " << (*broker)->URL << " " << (*broker)->Pin << "\n" << std::flush;

  std::vector<std::shared_ptr<Session>> sessions;
  auto find = [&](const std::string& n) -> std::shared_ptr<Session> {
    size_t i = 0;
    try {
      i = std::stoul(n);
    } catch (...) {
      return nullptr;
    }
    return i >= 1 && i <= sessions.size() ? sessions[i - 1] : nullptr;
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string cmd, a, b;
    words >> cmd >> a;
    std::string answer = "ok";
    if (cmd == "open") {
      words >> b;
      std::string visit;
      words >> visit;
      if (a.empty() || b.empty()) {
        answer = "error open needs MODE and SOURCE";
      } else {
        auto s = std::make_shared<Session>();
        auto [done, cancel] = WithCancel(Context::Background());
        s->done = cancel;
        std::weak_ptr<Session> weak = s;
        GitSession g{.Source = b,
                     .SourceGrantRevision = 1,
                     .TargetGrant = "g1",
                     .TargetGrantRevision = 1,
                     .PolicyRevision = 1,
                     .Mode = a,
                     .Visit = visit,
                     .Client = flags["client"],
                     .Live = [weak]() -> Result<void> {
                       auto s = weak.lock();
                       if (!s) return fail(Error("gone"));
                       std::lock_guard lk(s->mu);
                       if (s->live.empty()) return {};
                       return fail(Error(s->live));
                     },
                     .GitHub =
                         [weak] {
                           auto s = weak.lock();
                           return s && s->github.load();
                         },
                     .Done = done};
        auto [capability, end] = (*broker)->Open(std::move(g));
        s->end = end;
        sessions.push_back(s);
        json::Writer w;
        w.value((*broker)->Environment(capability));
        answer = "session " + std::to_string(sessions.size()) + " " + w.finish().value_or("{}");
      }
    } else if (cmd == "github" || cmd == "live" || cmd == "close" || cmd == "end") {
      auto s = find(a);
      if (!s) {
        answer = "error no session " + a;
      } else if (cmd == "github") {
        words >> b;
        if (b != "on" && b != "off") {
          answer = "error github takes on or off";
        } else {
          s->github = b == "on";
          (*broker)->Reroute();
        }
      } else if (cmd == "live") {
        std::string rest;
        std::getline(words >> std::ws, rest);
        std::lock_guard lk(s->mu);
        s->live = rest == "ok" ? "" : rest;
      } else if (cmd == "close") {
        s->done();
      } else {
        s->end();
      }
    } else {
      answer = "error unknown command " + cmd;
    }
    std::cout << answer << "\n" << std::flush;
  }
  return 0;
}
