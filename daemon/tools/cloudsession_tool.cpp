// cloudsession: runs the cloud control session (or one signed POST) against a cloud origin, for end-to-end
// tests. Timers are given in milliseconds so tests run scaled.
//
//   cloudsession --origin URL --device ID --seed HEX [--renew-ms N] [--redial-ms N] [--ttl-cap-ms N]
//       Runs the session until stdin closes. Prints one line per event on stdout: "apply <key>",
//       "changed", "move <key>", "update", "status <reason>" (when it changes) and "view <json>".
//   cloudsession --origin URL --device ID --seed HEX --post PATH BODY
//       One signed POST; prints "ok <reply>" or "error <text>" and exits 0 or 1.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/authority.h"
#include "daemon/cloudclient.h"
#include "lib/crypto/crypto.h"

using namespace vel;
using namespace vel::daemon;

namespace {

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::cout << line << "\n" << std::flush;
}

class PrintingDevice : public Device {
 public:
  Result<void> Admission() override { return {}; }
  void Apply(const std::shared_ptr<const Lease>& lease) override { say("apply " + lease->key()); }
  void Changed() override { say("changed"); }
  std::optional<Refusal> Folders(const Lease&) override { return std::nullopt; }
  bool Move(const std::string& key) override {
    say("move " + key);
    return true;
  }
  bool Update() override {
    say("update");
    return true;
  }
};

class NoLog : public ActivityLog {
 public:
  Next Frame() override {
    return {std::nullopt, [](const Context& ctx, Duration d) { ctx.wait_for(d); }};
  }
  void Logged(const std::string& queue, int64_t through) override {
    say("logged " + queue + " " + std::to_string(through));
  }
  void Start() override {}
};

}  // namespace

int main(int argc, char** argv) {
  std::string origin, device, seed, postPath, postBody;
  SessionTimes times;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "cloudsession: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--origin") {
      origin = next();
    } else if (a == "--device") {
      device = next();
    } else if (a == "--seed") {
      seed = next();
    } else if (a == "--renew-ms") {
      times.renew = std::chrono::milliseconds(std::stoll(next()));
    } else if (a == "--redial-ms") {
      times.redial = std::chrono::milliseconds(std::stoll(next()));
    } else if (a == "--ttl-cap-ms") {
      times.maxTTL = std::chrono::milliseconds(std::stoll(next()));
    } else if (a == "--post") {
      postPath = next();
      postBody = next();
    } else {
      std::cerr << "cloudsession: unknown argument " << a << "\n";
      return 2;
    }
  }
  auto seedBytes = crypto::HexDecode(seed);
  if (!seedBytes) {
    std::cerr << "cloudsession: --seed: " << seedBytes.error().message() << "\n";
    return 2;
  }
  auto key = crypto::Ed25519Key::FromSeed(*seedBytes);
  if (!key) {
    std::cerr << "cloudsession: --seed: " << key.error().message() << "\n";
    return 2;
  }
  auto client = CloudTransport();
  if (!client) {
    std::cerr << "cloudsession: " << client.error().message() << "\n";
    return 1;
  }
  DeviceKey dev{origin, device, *key};
  if (!postPath.empty()) {
    auto r = signedPost(Context::Background(), **client, dev, postPath, postBody);
    if (!r) {
      say("error " + r.error().message());
      return 1;
    }
    say("ok " + *r);
    return 0;
  }

  PrintingDevice printing;
  NoLog log;
  Authority::Options opts;
  opts.times = times;
  Authority auth(dev, printing, log, *client, opts);
  auth.Listening();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread session([&, c = ctx] { auth.Run(c); });
  std::thread watcher([&, c = ctx] {
    std::string last = "-";
    std::string lastView;
    while (!c.done()) {
      std::string st = auth.Status();
      if (st != last) {
        say("status " + st);
        last = st;
      }
      auto [view, gen] = auth.View();
      if (view != lastView) {
        say("view " + view.substr(0, view.size() - 1));
        lastView = view;
      }
      auth.WaitView(c, gen, std::chrono::milliseconds(50));
    }
  });
  // Runs until standard input ends (the test closes it).
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  cancel();
  session.join();
  watcher.join();
  return 0;
}
