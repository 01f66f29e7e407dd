// Test helper: the aiohttp peer in testdata (run with Debian's python3), for the client and proxy tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/fd.h"
#include "lib/base/process.h"
#include "lib/base/scratch_testutil.h"

namespace vel::net::testing {

// The aiohttp peer in testdata, run with Debian's python3.
class Peer {
 public:
  explicit Peer(bool tls) {
    int out[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    Fd out_r(out[0]), out_w(out[1]), in_r(in[0]);
    // Its standard input stays open as long as this process lives: it exits when we are gone.
    keep_ = Fd(in[1]);
    std::string script = std::string(VEL_NET_TESTDATA) + "/peer.py";
    Command cmd{.argv = {"/usr/bin/python3", script, dir_.path},
                .stdin_fd = in_r.get(),
                .stdout_fd = out_w.get(),
                .stderr_fd = STDERR_FILENO};
    if (tls) cmd.argv.push_back("tls");
    auto p = Spawn(cmd);
    EXPECT_TRUE(p) << p.error().message();
    if (p) proc_ = std::move(*p);
    in_r.reset();
    out_w.reset();
    std::string line;
    char c;
    while (::read(out_r.get(), &c, 1) == 1 && c != '\n') line += c;
    std::istringstream words(line);
    std::string port;
    while (words >> port) ports_.push_back(port);
    EXPECT_FALSE(ports_.empty()) << "peer did not start";
  }
  ~Peer() {
    keep_.reset();
    (void)proc_.Signal(SIGTERM);
    (void)proc_.Wait(Context::Background());
  }
  std::string port(size_t i = 0) const { return ports_.at(i); }
  std::string file(const std::string& name) const { return dir_ / name; }

 private:
  vel::testing::ScratchDir dir_{"/tmp/velnet-XXXXXX"};  // removed after the peer has ended
  Process proc_;
  Fd keep_;
  std::vector<std::string> ports_;
};

}  // namespace vel::net::testing
