/*
 * Decodes the "notice" member of a target's raw record JSON, and writes discovered services as the
 * array a renewal carries, with a service's models written only when it has them.
 */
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
  // A decoding failure is returned as an error rather than as an empty notice.
  if (auto d = json::Decode(Record.text, r, {.strict = true}); !d) return fail(d.error());
  return r.notice;
}

void WriteServices(json::Writer& w, const std::vector<Service>& services) {
  w.begin_array();
  for (const auto& sv : services) {
    w.begin_object().member("port", sv.Port).member("name", sv.Name).member("web", sv.Web);
    if (sv.Models) {
      w.key("models").begin_array();
      for (const auto& m : *sv.Models)
        w.begin_object().member("id", m.ID).member("chat", m.Chat).end_object();
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
}

}  // namespace vel::daemon
