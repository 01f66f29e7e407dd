// statecheck: drives the state directory's file primitives from the command line, for end-to-end tests that
// run as an unprivileged user.
//   statecheck read DIR NAME LIMIT            prints the file's bytes, or "error: <text>" and exits 1
//   statecheck replace DIR NAME MODE          replaces the file with standard input (MODE in octal)
//   statecheck replace-killed DIR NAME MODE   the same, but the process kills itself between write and rename
//   statecheck private DIR                    makes or checks an owner-only directory
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "daemon/state.h"
#include "lib/base/file_testutil.h"

namespace {

int usage() {
  std::fputs("usage: statecheck read DIR NAME LIMIT | replace[-killed] DIR NAME MODE | private DIR\n",
             stderr);
  return 2;
}

int report(const vel::Error& e) {
  std::printf("error: %s\n", e.what());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string cmd = argv[1];
  std::string dir = argv[2];
  if (cmd == "private" && argc == 3) {
    auto r = vel::daemon::private_(dir);
    return r ? 0 : report(r.error());
  }
  if (argc != 5) return usage();
  std::string name = argv[3];
  if (cmd == "read") {
    auto r = vel::daemon::readPrivate(dir, name, std::strtoull(argv[4], nullptr, 10));
    if (!r) return report(r.error());
    std::fwrite(r->data(), 1, r->size(), stdout);
    return 0;
  }
  if (cmd == "replace" || cmd == "replace-killed") {
    std::string data(std::istreambuf_iterator<char>(std::cin), {});
    vel::testing::FaultEnv env;
    if (cmd == "replace-killed") {
      env.before = [](vel::testing::FaultEnv::Op op) {
        if (op == vel::testing::FaultEnv::kRename) ::raise(SIGKILL);
      };
    }
    auto r =
        vel::daemon::replace(dir, name, data, static_cast<mode_t>(std::strtoul(argv[4], nullptr, 8)), env);
    return r ? 0 : report(r.error());
  }
  return usage();
}
