// The gateway's models API and chat page on the entry port: one OpenAI-style API over the model servers that
// discovery found on this computer and those that each peer offers through its models channel, and a small
// chat page that talks to it. Part of the gateway (vel_local); local.cpp routes requests here.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/lease.h"
#include "daemon/local/local.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/net/conn.h"
#include "lib/net/proxy.h"
#include "lib/net/server.h"

namespace vel::daemon {

// Shared with the rest of the gateway (local.cpp): its own security headers, the HTML escaping of names and
// texts taken from outside, and the product logo as an SVG data URI.
void own(net::Headers& h);
std::string Escape(std::string_view s);
extern const std::string_view kLogo;

// One model this computer can reach.
struct reached {
  Model model;
  std::string server;  // the local service's name, or the peer's `owned_by`
  std::string alias;   // this computer's own alias (maybe empty) for local services, else the peer's
  std::string addr;    // a local service's "ip:port"; empty for a peer's model
};

// The names a listing shows, in list order: the id, or the id, "@" and the alias for an id that already
// appeared earlier in the list.
std::vector<std::string> listedNames(const std::vector<reached>& list);

// The entry that answers `name`: a strict round, then a loose one (`answers`), each in list order; an entry
// answers by its id, or by its id followed by "@" and its alias. nullptr when none does.
const reached* find(const std::vector<reached>& list, std::string_view name);

// The models API's periods and limits.
struct ModelsTimes {
  Duration cache = std::chrono::seconds(15);   // a model list younger than this is used as it is
  Duration listing = std::chrono::seconds(3);  // the overall time for one peer's model list
  size_t list_limit = 1 << 20;                 // bytes of one peer's model list
  Duration dial = std::chrono::seconds(10);    // reaching a local model server
};

// The models API, the model list cache and the models transport.
class Models {
 public:
  // Opens a stream to a peer's models channel for the page-connection key "<alias>:models". `listing`: the
  // stream is for a model-list fetch, which takes none of the connection's permits.
  using PeerStream =
      std::function<Result<std::unique_ptr<net::Conn>>(const Context&, const std::string& key, bool listing)>;

  Models(Opener& o, std::string device, PeerStream stream, ModelsTimes t = {});
  ~Models();
  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;

  // The API under /v1/.
  void serveModels(net::ResponseWriter& w, net::ServerRequest& r);
  // The chat page (GET /).
  void try_(net::ResponseWriter& w, net::ServerRequest& r);

  // The cached model list, rebuilt when it is older than `cache`; with `refresh`, only a list whose building
  // began after this call did counts.
  std::vector<reached> reach(bool refresh);

  // The models transport's dial function: a host ending ".vel" is a peer's models channel; anything else
  // must be an IP address and port of a local model server.
  Result<std::unique_ptr<net::Conn>> dialer(const Context& ctx, const std::string& address);

 private:
  std::vector<reached> peerModels(const std::string& alias);

  Opener& o_;
  std::string device_;
  PeerStream stream_;
  ModelsTimes times_;
  std::unique_ptr<net::ProxyTransport> transport_;  // keeps no idle connections

  std::mutex listing_;  // one rebuild at a time; taken before mu_
  std::mutex mu_;       // guards list_ and listed_
  std::vector<reached> list_;
  std::optional<TimePoint> listed_;  // when the building of list_ began
};

// The chat page's script exactly as the page carries it, and the page's Content-Security-Policy, which
// admits that script alone by its SHA-256 digest.
std::string_view chatScript();
std::string chatPolicy();

}  // namespace vel::daemon
