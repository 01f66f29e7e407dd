// The page proxy of bench/gateway.sh: the daemon's real gateway (`Local`: entry route, page ports,
// confirmation cookie, request and reply rewrites, the page transport with its pool) over an in-memory
// stand-in for the daemon, with the page transport's peer dial swapped for a loopback TCP dial to --upstream.
// Every page's program is the upstream; the machine alias is "bench".
//   gateway_bench_server --entry PORT --upstream 127.0.0.1:PORT
// Prints "listening ENTRY" once the entry port answers, then serves until killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "daemon/local/local.h"
#include "lib/net/conn.h"

namespace {

using namespace vel;

class BenchOpener : public daemon::Opener {
 public:
  std::optional<daemon::Approval> GetApproval() override { return std::nullopt; }
  std::vector<daemon::ViewDevice> Devices() override { return {}; }
  Result<std::shared_ptr<daemon::Stream>> Dial(const std::string&, const std::string&) override {
    return fail(Error("the benchmark dials no peer"));
  }
  Result<std::string> Key() override { return std::string(32, 'k'); }
  Result<daemon::Lease> GetLease() override {
    daemon::Lease l;
    l.Epoch = 1;
    l.Revision = "bench";
    l.Hosts.push_back({"dev_bench", "nodekey:bench", "ssh-ed25519 AAAA", "bench", {"bench"}});
    return l;
  }
  Result<std::vector<daemon::Page>> Pages() override {
    std::lock_guard lk(mu_);
    return pages_;
  }
  Result<void> SavePages(const std::vector<daemon::Page>& pages) override {
    std::lock_guard lk(mu_);
    pages_ = pages;
    return {};
  }
  std::vector<daemon::Service> Services() override { return {}; }

 private:
  std::mutex mu_;
  std::vector<daemon::Page> pages_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string entry, upstream;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--entry") == 0) entry = argv[i + 1];
    if (std::strcmp(argv[i], "--upstream") == 0) upstream = argv[i + 1];
  }
  auto colon = upstream.rfind(':');
  if (entry.empty() || colon == std::string::npos) {
    std::fprintf(stderr, "usage: gateway_bench_server --entry PORT --upstream HOST:PORT\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string host = upstream.substr(0, colon), port = upstream.substr(colon + 1);
  BenchOpener opener;
  daemon::LocalTimes times;
  times.dial = [host, port](const Context& ctx, const std::string&) -> Result<std::unique_ptr<net::Conn>> {
    return net::Dial(ctx, host, port, nullptr);
  };
  daemon::Local local(opener, "dev_self", entry, times);
  std::thread serve([&] { local.Serve(Context::Background(), entry); });
  for (int i = 0; i < 100; ++i) {
    auto c = net::Dial(Context::Background(), "127.0.0.1", entry, nullptr);
    if (c) {
      (*c)->Close();
      std::printf("listening %s\n", entry.c_str());
      std::fflush(stdout);
      serve.join();  // until killed
      return 0;
    }
    ::usleep(100 * 1000);
  }
  std::fprintf(stderr, "gateway_bench_server: the entry port %s never answered\n", entry.c_str());
  std::fflush(stderr);
  _exit(1);
}
