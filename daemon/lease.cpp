#include "daemon/lease.h"

namespace vel::daemon {

namespace {

struct recordNotice {
  std::string notice;
};
void JsonFields(auto& f, recordNotice& r) {
  f("notice", r.notice);
}

}  // namespace

Result<std::string> Target::notice() const {
  if (Record.empty()) return std::string();
  recordNotice r;
  if (auto d = json::Decode(Record.text, r, {.strict = true}); !d) return fail(d.error());
  return r.notice;
}

}  // namespace vel::daemon
