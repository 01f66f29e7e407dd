// dial-relay SOCK NAME [APP]: an ssh ProxyCommand for the benchmarks. Asks the daemon on the control socket
// SOCK for "dial NAME", expects "ok", sends the optional "VEL-APP <APP>" preface and then relays standard
// input and output with large buffers, so that the relay never bounds the rate of what it measures. Exits 255
// when the dial is refused.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void copy(int from, int to) {
  std::vector<char> buf(1 << 18);
  for (;;) {
    ssize_t k = ::read(from, buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0 || !writeAll(to, buf.data(), static_cast<size_t>(k))) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: dial-relay SOCK NAME [APP]\n");
    return 2;
  }
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", argv[1]);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("dial-relay: connect");
    return 255;
  }
  std::string req = std::string("dial ") + argv[2] + "\n";
  std::string line;
  char c;
  if (!writeAll(s, req.data(), req.size())) return 255;
  while (line.size() < 1024 && ::read(s, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  if (line != "ok\n") {
    std::fprintf(stderr, "dial-relay: %s\n", line.c_str());
    return 255;
  }
  if (argc > 3) {
    std::string preface = std::string("VEL-APP ") + argv[3] + "\r\n";
    if (!writeAll(s, preface.data(), preface.size())) return 255;
  }
  std::thread up([s] {
    copy(0, s);
    ::shutdown(s, SHUT_WR);
  });
  copy(s, 1);
  up.join();
  return 0;
}
