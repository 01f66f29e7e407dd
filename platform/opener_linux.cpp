#include "lib/base/context.h"
#include "lib/base/process.h"
#include "platform/opener.h"

namespace vel::platform {

Result<void> BrowserOpener::open(const std::string& link) const {
  // The link is the only argument: no "--" (xdg-open would take it for the link).
  Command cmd{.argv = {s_.program, link}, .search_path = true, .new_session = true};
  auto p = Spawn(cmd);
  if (!p) return fail(p.error());
  auto [ctx, cancel] = WithTimeout(Context::Background(), s_.wait);
  auto st = p->Wait(ctx, OnCancel::kLeave);
  if (!st) {
    if (ctx.done()) {
      Abandon(std::move(*p));
      return {};
    }
    return fail(st.error());
  }
  if (!st->success()) return fail(Error(s_.program + ": " + st->String()));
  return {};
}

}  // namespace vel::platform
