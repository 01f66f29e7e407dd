// The driver of bench/window_burst.sh: another account opens a burst of connections to the loopback window's
// port and holds them; the window's owner sends one command while the burst goes on. Per round it prints the
// seconds the command took to be answered and how many of the burst's connections were still open 3 s after
// the burst began (the account's share of places is what may stay).
//   window-burst-bench CONNECTIONS ROUNDS [--no-sock-diag]
// As root: the burst's sockets belong to nobody (65534). --no-sock-diag looks owners up as on a system
// without sock_diag, in /proc/net's tables.
#include <arpa/inet.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/json/json.h"
#include "platform/desktop/loopback.h"

using namespace vel;
using namespace vel::desktop;
using Clock = std::chrono::steady_clock;

namespace {

class AnsweringHost : public BackendHost {
 public:
  void ipc(const std::string&, bool, std::string command, std::string, Reply reply) override {
    reply(Ok("{\"command\":" + json::Quote(command, false) + "}"));
  }
  void window_event(WindowEvent&) override {}
  void page_started(const std::string&) override {}
  std::optional<AssetResponse> asset(std::string_view, const std::vector<std::string>&) override {
    return std::nullopt;
  }
};

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections the server has not ended: no end of stream, reset or error seen on them yet.
size_t StillOpen(const std::vector<int>& fds) {
  std::vector<pollfd> ps;
  for (int fd : fds) ps.push_back({fd, POLLIN, 0});
  ::poll(ps.data(), ps.size(), 0);
  size_t open = 0;
  for (auto& p : ps) open += p.revents == 0;
  return open;
}

// Makes every netlink socket of this process fail as a sandbox without sock_diag does, so that the owner of
// each connection is looked up in /proc/net's tables.
bool WithoutSockDiag() {
  sock_filter prog[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog fprog{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool proc = argc == 4 && std::string(argv[3]) == "--no-sock-diag";
  if ((argc != 3 && !proc) || ::geteuid() != 0) {
    std::fprintf(stderr, "usage (as root): window-burst-bench CONNECTIONS ROUNDS [--no-sock-diag]\n");
    return 2;
  }
  if (proc && !WithoutSockDiag()) {
    std::fprintf(stderr, "window-burst-bench: cannot turn sock_diag off\n");
    return 1;
  }
  const int burst = std::atoi(argv[1]), rounds = std::atoi(argv[2]);
  for (int round = 0; round < rounds; ++round) {
    FILE* devnull = std::fopen("/dev/null", "w");
    LoopbackBackend backend(devnull);
    AnsweringHost host;
    if (!backend.start(host) || !backend.create_window(WindowSpec{.label = "main", .url = "index.html"})) {
      std::fprintf(stderr, "window-burst-bench: the window did not start\n");
      return 1;
    }
    const std::string url = backend.url_of("main");
    const std::string token = url.substr(url.find("&token=") + 7);
    const uint16_t port = backend.port();

    // The burst comes from several of the account's programs at once; the owner's command goes out once a
    // quarter of it has connected, while the rest still arrives.
    constexpr int kDialers = 8;
    std::vector<std::vector<int>> dialed(kDialers);
    std::atomic<int> connected{0};
    const auto began = Clock::now();
    std::vector<std::thread> strangers;
    for (int d = 0; d < kDialers; ++d) {
      strangers.emplace_back([&, d] {
        const int own = ::setfsuid(65534);  // sockets made on this thread belong to that account
        for (int i = d; i < burst; i += kDialers) {
          int fd = Dial(port);
          if (fd < 0) break;
          dialed[size_t(d)].push_back(fd);
          ++connected;
        }
        ::setfsuid(own);
      });
    }
    while (connected.load() < burst / 4) std::this_thread::sleep_for(std::chrono::microseconds(100));

    const std::string body = "{}";
    const std::string req =
        "POST /ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
        token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const auto asked = Clock::now();
    int fd = Dial(port);
    std::string got;
    if (fd >= 0 && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    }
    const double answered = std::chrono::duration<double>(Clock::now() - asked).count();
    if (fd >= 0) ::close(fd);
    for (auto& t : strangers) t.join();
    std::vector<int> held;
    for (auto& v : dialed) held.insert(held.end(), v.begin(), v.end());
    std::this_thread::sleep_until(began + std::chrono::seconds(3));
    const size_t open = StillOpen(held);
    std::printf("%.4f %zu %zu %s\n", answered, open, held.size(),
                got.starts_with("HTTP/1.1 200 OK\r\n") ? "answered" : "unanswered");
    std::fflush(stdout);
    for (int h : held) ::close(h);
    backend.stop();
    std::fclose(devnull);
  }
  return 0;
}
