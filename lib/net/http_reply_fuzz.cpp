// Feeds arbitrary bytes as a server's reply to the HTTP client: the status line, the header fields and every
// body framing (length, chunked, close-delimited), read whole (Do, with a body limit) and as a stream. Every
// outcome must be a reply or an error, never a crash, a hang or a body beyond its limit.
//
// The reply comes from a loopback server of this process that reads the request's head, sends the input and
// closes the connection.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "lib/net/http.h"

namespace {

class ReplyServer {
 public:
  ReplyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      abort();
    port_ = ntohs(a.sin_port);
    std::thread([this] { serve(); }).detach();
  }
  uint16_t port() const { return port_; }
  void set(std::string reply) {
    std::lock_guard g(mu_);
    reply_ = std::move(reply);
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, size_t(n));
      }
      std::string reply;
      {
        std::lock_guard g(mu_);
        reply = reply_;
      }
      std::string_view rest = reply;
      while (!rest.empty()) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(size_t(n));
      }
      ::shutdown(c, SHUT_WR);  // the request was read whole: the close that follows is a clean one
      ::close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string reply_;
};

constexpr size_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ReplyServer* server = new ReplyServer();
  static std::shared_ptr<vel::net::Client> client = [] {
    vel::net::TransportOptions o;
    o.max_idle = 0;
    o.timeout = std::chrono::seconds(5);
    return *vel::net::Client::Make(o);
  }();
  server->set(std::string(reinterpret_cast<const char*>(data), size));
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
  auto ctx = vel::Context::Background();

  vel::net::Request req;
  req.url = url;
  if (auto r = client->Do(ctx, req, kLimit)) {
    if (r->body.size() > kLimit) __builtin_trap();
    (void)r->status_text();
  }

  vel::net::StreamRequest sreq;
  sreq.url = url;
  if (auto r = client->Stream(ctx, std::move(sreq))) {
    char buf[512];
    for (int i = 0; i < 1024; ++i) {
      auto n = (*r)->Read(buf);
      if (!n || *n == 0) break;
    }
  }
  return 0;
}
