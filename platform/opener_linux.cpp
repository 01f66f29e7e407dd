/*
 * Starts a program and waits only a bounded time for it. Launch spawns argv in a session of its
 * own, searching PATH, and waits under a timeout context; a child still running at the deadline
 * counts as launched. FindInPath walks PATH itself, and BrowserOpener::open hands its program and
 * the link to Launch.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/process.h"
#include "platform/opener.h"

namespace vel::platform {

Result<void> Launch(const std::vector<std::string>& argv, std::chrono::milliseconds wait) {
  if (argv.empty()) return fail(Error("nothing to launch"));
  Command cmd{.argv = argv, .search_path = true, .new_session = true};
  auto p = Spawn(cmd);
  if (!p) return fail(p.error());
  auto [ctx, cancel] = WithTimeout(Context::Background(), wait);
  auto st = p->Wait(ctx, OnCancel::kLeave);
  // A Wait failure with the context done means the child outlived the wait: it goes to Abandon and
  // the call succeeds. Any other Wait failure is returned.
  if (!st) {
    if (ctx.done()) {
      Abandon(std::move(*p));
      return {};
    }
    return fail(st.error());
  }
  if (!st->success()) return fail(Error(argv[0] + ": " + st->String()));
  return {};
}

std::optional<std::string> FindInPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // With no colon left, this entry is the last one, so the walk stops after it; an empty entry,
    // as in "a::b", is skipped by the next check.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;  // only absolute folders
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

Result<void> BrowserOpener::open(const std::string& link) const {
  // The link is the only argument: no "--" (xdg-open would take it for the link).
  return Launch({s_.program, link}, s_.wait);
}

}  // namespace vel::platform
