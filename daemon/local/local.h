// The local web gateway, and what it needs of the daemon (`Opener`).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/lease.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"
#include "lib/net/conn.h"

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

// The shared "offline or unreachable" error of dialling a peer: `Opener::Dial` wraps it, the gateway tests
// for it.
inline const ErrorKind kOffline{"offline or unreachable"};

// A stream to a peer machine's SSH port, opened for the gateway. Its bytes go through the socket fd(), or
// through Read, Write and WriteNow, which a stream used directly (no socket between it and the network)
// overrides; the first use decides, as with the network's connections.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual int fd() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual void Close() = 0;
  // Up to n bytes; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n);
  // All of data, after whatever WriteNow kept.
  virtual Result<void> Write(std::string_view data);
  // What the stream takes of data without waiting (none when it cannot tell); Pending: some of it is kept
  // until the next Write.
  virtual Result<size_t> WriteNow(std::string_view data);
  virtual bool Pending() const { return false; }
  // Ends blocked and later reads and writes.
  virtual void Shutdown();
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

// The entry port text as a number: canonical decimal from 1 to kMaxEntryPort (so that the last page port,
// entry + 299, is still a port); nullopt for anything else, which opens no listener at all.
inline constexpr int kPagePorts = 299;
inline constexpr int kMaxEntryPort = 65535 - kPagePorts;
std::optional<int> EntryPort(std::string_view text);

// The local web gateway's periods, and for tests and benchmarks the page transport's dial function in place
// of the streams to peers (null: the streams to peers).
struct LocalTimes {
  Duration entry_retry = std::chrono::seconds(30);  // between attempts to listen on an entry address
  Duration model_cache = std::chrono::seconds(15);  // a model list younger than this is used as it is
  std::function<Result<std::unique_ptr<net::Conn>>(const Context&, const std::string& page)> dial;
};

// The local web gateway: the entry port on 127.0.0.1 and [::1], and a page port on 127.0.0.1 for each page (a
// peer machine's alias and port) in the page table, least recently used pages giving way.
class Local {
 public:
  Local(Opener& opener, std::string deviceID, std::string entry, LocalTimes times = {});
  ~Local();
  Local(const Local&) = delete;
  Local& operator=(const Local&) = delete;

  // Serves until ctx ends; reports no error (failures are logged).
  void Serve(const Context& ctx, const std::string& port);

  // Sets `port` to the page port of `page` ("alias:port", lower case), giving the page a row when it has
  // none. A failed save of the table is returned with the port set (0 when no port could be given).
  Result<void> portOf(const std::string& page, int& port);
  // The page shown on a page port; empty when there is none or the table cannot be read.
  std::string pageAt(int port);
  // The page table, most recently used first; nullopt until it has been loaded.
  std::optional<std::vector<Page>> table();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A gateway for `opener` on the entry port (page ports: entry + 1 .. entry + 299). Never fails.
std::unique_ptr<Local> NewLocal(Opener& opener, const std::string& deviceID, const std::string& port);

}  // namespace vel::daemon
