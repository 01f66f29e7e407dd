// Test helper: runs testkit/fakes/cloud.py (Debian's python3) and talks to its /_test/ API.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/base/fd.h"
#include "lib/base/process.h"
#include "lib/crypto/crypto.h"
#include "lib/net/http.h"

namespace vel::daemon::tj {
// The tests read and build the fake's JSON with a library of their own, apart from the product's lib/json.
using Json = nlohmann::ordered_json;
inline Json parse(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const std::exception&) {
    return Json();
  }
}
}  // namespace vel::daemon::tj

namespace vel::daemon::testing {

class FakeCloud {
 public:
  // `extra`: further arguments of cloud.py ("--git-root", DIR ...).
  explicit FakeCloud(std::vector<std::string> extra = {}) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    Fd out(p[0]), outW(p[1]);
    // Its standard input stays open as long as this process lives: it exits when we are gone.
    Fd inR;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) == 0) {
      inR.reset(in[0]);
      keep_.reset(in[1]);
    }
    std::string script = std::string(VEL_SOURCE_DIR) + "/testkit/fakes/cloud.py";
    std::vector<std::string> argv{"/usr/bin/python3", script, "--exit-with-stdin"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto proc =
        Spawn({.argv = argv, .stdin_fd = inR.get(), .stdout_fd = outW.get(), .stderr_fd = STDERR_FILENO});
    inR.reset();
    outW.reset();
    if (proc) proc_ = std::move(*proc);
    char c;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') origin_ += c;
    client_ = *net::Client::Make();
  }
  ~FakeCloud() {
    keep_.reset();
    if (proc_.pid() > 0) {
      (void)proc_.Signal(SIGTERM);
      (void)proc_.Wait(Context::Background());
    }
  }
  const std::string& origin() const { return origin_; }

  // A call to the test API; the reply's body (empty on a transport failure).
  std::string call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = client_->Do(Context::Background(),
                         net::Request{method, origin_ + path, {{"Content-Type", "application/json"}}, body},
                         64 << 20);
    if (!r) return "";
    last_status = r->status;
    return r->body;
  }
  tj::Json json(const std::string& method, const std::string& path, const tj::Json& body = nullptr) {
    return tj::parse(call(method, path, body.is_null() ? "" : body.dump()));
  }
  void addDevice(const std::string& id, const std::string& pub) {
    json("POST", "/_test/device", {{"device_id", id}, {"public_key", crypto::HexEncode(pub)}});
  }
  void control(const std::string& id, const tj::Json& settings) {
    json("POST", "/_test/control/" + id, settings);
  }
  // Waits (up to `timeout` seconds) until the device sent `n` frames of `type`; returns those frames.
  tj::Json waitFrames(const std::string& id, const std::string& type, int n, double timeout = 10) {
    auto r = json("GET", "/_test/wait/" + id + "?type=" + type + "&frames=" + std::to_string(n) +
                             "&timeout=" + std::to_string(timeout));
    return r.is_object() ? r["frames"] : tj::Json::array();
  }
  bool waitConnections(const std::string& id, int n, int closed = 0, double timeout = 10) {
    auto r = json("GET", "/_test/wait/" + id + "?connections=" + std::to_string(n) +
                             "&closed=" + std::to_string(closed) + "&timeout=" + std::to_string(timeout));
    return r.is_object() && r["ok"].get<bool>();
  }
  tj::Json connections(const std::string& id) { return json("GET", "/_test/connections/" + id); }
  tj::Json requests() { return json("GET", "/_test/requests"); }
  int push(const std::string& id, const tj::Json& frame) {
    json("POST", "/_test/push/" + id, {{"frame", frame}});
    return last_status;
  }
  int pushRaw(const std::string& id, const std::string& raw) {
    json("POST", "/_test/push/" + id, {{"raw", raw}});
    return last_status;
  }

  int last_status = 0;

 private:
  Process proc_;
  Fd keep_;
  std::string origin_;
  std::shared_ptr<net::Client> client_;
};

}  // namespace vel::daemon::testing
