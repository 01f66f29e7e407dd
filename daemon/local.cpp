#include "daemon/local.h"

#include "daemon/daemonlog.h"

namespace vel::daemon {

namespace {

// The gateway is a later part of the system: this one only says that it is absent.
class AbsentLocal : public Local {
 public:
  void Serve(const Context& ctx, const std::string& port) override {
    logLine("native: the local web gateway is not part of this build; nothing listens on port " + port);
    (void)ctx;
  }
};

}  // namespace

std::unique_ptr<Local> NewLocal(Opener& opener, const std::string& deviceID, const std::string& port) {
  (void)opener;
  (void)deviceID;
  (void)port;
  return std::make_unique<AbsentLocal>();
}

void Discover(const Context& ctx, const std::function<void(std::vector<Service>)>& store) {
  (void)store;
  (void)ctx;
  logLine("native: local service discovery is not part of this build; no local services are reported");
}

}  // namespace vel::daemon
