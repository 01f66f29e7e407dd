// What the daemon needs of the local web gateway and of local service discovery, and what the gateway needs of
// the daemon (`Opener`). The gateway and discovery themselves are not part of this build: `NewLocal` gives a
// gateway that says so in the log and serves nothing, and `Discover` leaves the service list empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/lease.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"

namespace vel::daemon {

inline constexpr std::string_view kDefaultLocalPort = "11400";

// One gateway page: its "host:port" and the local port bound for it.
struct Page {
  std::string page;
  int64_t port = 0;
  bool operator==(const Page&) const = default;
};
void JsonFields(auto& f, Page& p) {
  f("page", p.page);
  f("port", p.port);
}

// A stream to a peer machine's SSH port, opened for the gateway.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int fd() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual void Close() = 0;
};

// The gateway's view of the daemon.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::optional<Approval> GetApproval() = 0;
  virtual std::vector<ViewDevice> Devices() = 0;
  virtual Result<std::shared_ptr<Stream>> Dial(const std::string& alias, const std::string& app) = 0;
  virtual Result<std::string> Key() = 0;
  virtual Result<Lease> GetLease() = 0;
  virtual Result<std::vector<Page>> Pages() = 0;
  virtual Result<void> SavePages(const std::vector<Page>& pages) = 0;
  virtual std::vector<Service> Services() = 0;
};

// The local web gateway.
class Local {
 public:
  virtual ~Local() = default;
  // Serves until ctx ends; reports no error.
  virtual void Serve(const Context& ctx, const std::string& port) = 0;
};

// A gateway for `opener` on the entry port (page ports: entry + 1 .. entry + 299). Never fails.
std::unique_ptr<Local> NewLocal(Opener& opener, const std::string& deviceID, const std::string& port);

// Local service discovery: every pass stores the list through `store`. Returns when ctx ends.
void Discover(const Context& ctx, const std::function<void(std::vector<Service>)>& store);

}  // namespace vel::daemon
