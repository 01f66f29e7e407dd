// discoverycheck: local service discovery from the command line, for the end-to-end tests. Run as the user
// whose programs it should see; its own process counts as the daemon's.
//
//   discoverycheck listeners
//     "range FIRST LAST", then one line per listener of the lister, in its order:
//     "<pid> <address> <port> <name>" TAB "<exe>". Exit 1 when listing fails.
//   discoverycheck passes N [--pause SECONDS]
//     N passes (list, filter, pass) sharing one discovery state, SECONDS apart (default 0); each prints one
//     line: the services as the "renew" frame writes them.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/discovery/discovery.h"

using namespace vel;
using namespace vel::daemon;

namespace {

int usage() {
  std::fputs("usage: discoverycheck listeners | passes N [--pause SECONDS]\n", stderr);
  return 2;
}

int listeners() {
  auto l = listening(Context::Background());
  if (!l) {
    std::fprintf(stderr, "discoverycheck: %s\n", l.error().message().c_str());
    return 1;
  }
  std::printf("range %u %u\n", l->first, l->last);
  for (const auto& x : l->listeners) {
    std::printf("%d %s %d %s\t%s\n", x.PID, x.IP.c_str(), x.Port, x.Name.c_str(), x.Exe.c_str());
  }
  return 0;
}

int passes(int n, double pause) {
  Discovery d;
  for (int i = 0; i < n; ++i) {
    if (i > 0 && pause > 0) ::usleep(static_cast<useconds_t>(pause * 1e6));
    auto l = listening(Context::Background());
    if (!l) {
      std::fprintf(stderr, "discoverycheck: %s\n", l.error().message().c_str());
      return 1;
    }
    auto services = Pass(Context::Background(), d, Listed(l->listeners, l->first, l->last, ::getpid()));
    std::printf("%s\n", ServicesJSON(services).c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "listeners") return listeners();
  if ((argc == 3 || argc == 5) && std::string_view(argv[1]) == "passes") {
    int n = 0;
    std::string_view s = argv[2];
    auto r = std::from_chars(s.data(), s.data() + s.size(), n);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || n < 0) return usage();
    double pause = 0;
    if (argc == 5) {
      if (std::string_view(argv[3]) != "--pause") return usage();
      char* end = nullptr;
      pause = std::strtod(argv[4], &end);
      if (!end || *end || pause < 0) return usage();
    }
    return passes(n, pause);
  }
  return usage();
}
