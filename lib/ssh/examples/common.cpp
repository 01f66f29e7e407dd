/*
 * Helpers for the example programs. They map short signal names to numbers and back, and split an
 * address into host and port. They open a TCP connection by trying each resolved address in turn,
 * read a file of about a megabyte at most, and copy bytes between a file descriptor and an SSH
 * channel. The two copy loops block on every read and write. Each runs until end of input, so a
 * caller runs one per direction, each on its own thread.
 */
#include "lib/ssh/examples/common.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace example {

namespace {
const std::map<std::string, int>& Signals() {
  // Built once, on the first call; the language makes that first initialization thread-safe, so
  // threads calling at the same time share one table.
  static const std::map<std::string, int> m = {
      {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
      {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV},
      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
  return m;
}
}  // namespace

int SignalNumber(const std::string& name) {
  auto it = Signals().find(name);
  // Lookup is exact and has no "SIG" prefix: "TERM" gives SIGTERM, while "SIGTERM" or "term" give
  // 0.
  return it == Signals().end() ? 0 : it->second;
}

std::string SignalName(int sig) {
  for (const auto& [name, n] : Signals())
    if (n == sig) return name;
  return "SIG" + std::to_string(sig);
}

bool SplitHostPort(const std::string& s, std::string& host, std::string& port) {
  // Splitting at the last colon keeps IPv6 literals whole: "[::1]:22" gives "[::1]" and "22" here,
  // and then the brackets are stripped.
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An empty host passes (":22" gives host "" and port "22"), but an empty port makes the call
  // fail.
  return !port.empty();
}

vel::Fd Dial(const std::string& host, const std::string& port, std::string& err) {
  addrinfo hints{};
  // No address family is set, so both IPv4 and IPv6 results are tried, in resolver order.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    err = gai_strerror(rc);
    return vel::Fd();
  }
  vel::Fd out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    vel::Fd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) continue;
    if (connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) {
      out = std::move(fd);
      break;
    }
    // err keeps only the text of the latest failed connect, and it is left in place even when a
    // later address connects, so callers test the returned Fd.
    err = strerror(errno);
  }
  freeaddrinfo(res);
  return out;
}

vel::Result<std::string> ReadFile(const std::string& path) {
  vel::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return vel::fail(vel::Error::Sys("open " + path, errno));
  std::string out;
  char buf[4096];
  // The size test runs before each read, so the result can reach 1 MiB plus up to 4095 bytes; any
  // data past that point is not read.
  while (out.size() < (1 << 20)) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vel::fail(vel::Error::Sys("read " + path, errno));
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write also counts as failure, so the loop cannot spin without making progress.
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

void FdToChannel(int fd, vel::ssh::Channel& ch, bool ext, bool send_eof) {
  auto ctx = vel::Context::Background();
  std::string buf(64 * 1024, '\0');
  while (true) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // EOF and a read error both leave the loop and still send EOF when asked. A failed channel
    // write returns without sending EOF.
    if (n <= 0) break;
    auto r = ext ? ch.write_stderr(ctx, std::string_view(buf.data(), size_t(n)))
                 : ch.write(ctx, std::string_view(buf.data(), size_t(n)));
    if (!r) return;
  }
  if (send_eof) (void)ch.close_write();
}

void ChannelToFd(vel::ssh::Channel& ch, int fd, bool ext) {
  auto ctx = vel::Context::Background();
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = ext ? ch.read_stderr(ctx, buf.data(), buf.size()) : ch.read(ctx, buf.data(), buf.size());
    // A failed read or a zero count is the channel's end. fd is left open for the caller to close.
    if (!n || *n == 0) return;
    if (!WriteAll(fd, buf.data(), *n)) return;
  }
}

}  // namespace example
