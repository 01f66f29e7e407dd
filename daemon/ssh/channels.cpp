// Opening channels (slots and re-admission), refusing them, and port forwarding (direct-tcpip).
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "daemon/actlog/log.h"
#include "daemon/ssh/conn.h"
#include "daemon/ssh/models.h"
#include "daemon/ssh/splice.h"

namespace vel::daemon {

namespace {

// These two texts go to the peer as the whole rejection message, so each carries the "vel: "
// prefix that reject would otherwise add.
const char kModelsOnly[] = "vel: only AI models on this machine";
const char kPortsNeedFullAccess[] = "vel: ports need Full access on this machine";

// The addresses of a forward's host: an IP address as it is, a name as the resolver gives it.
Result<std::vector<std::string>> resolve(const std::string& host, uint32_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  // Every error starts like a dial error, with an IPv6 host in brackets: host "::1" and port 22
  // give "dial tcp [::1]:22".
  std::string where = "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                      std::to_string(port);
  if (rc != 0) return fail(where + ": lookup " + host + ": " + ::gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[NI_MAXHOST];
    // Each address is rendered numerically and kept once, in resolver order; entries that cannot
    // be rendered are skipped, so the list can come back empty.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

Result<std::shared_ptr<const Rules>> sshConn::rulesOf(const admission& adm) {
  // A lease with no target, or a target with empty rule text, yields a null pointer meaning no
  // rules, not an error.
  if (!adm.lease->Target || adm.lease->Target->Rules.empty()) return std::shared_ptr<const Rules>();
  auto r = DecodeRules(adm.lease->Target->Rules.text);
  // Rules that decode but fail readable() are refused just like undecodable ones, with reason
  // "unavailable".
  if (!r || !readable(r->get())) {
    return fail(Error("the target's command rules cannot be read").with_reason("unavailable"));
  }
  return *r;
}

std::optional<sshConn::opened> sshConn::open(ssh::NewChannel& nc) {
  // A slot is taken without waiting; when none is free the channel is refused at once as a
  // resource shortage, before any admission work.
  if (!free.take()) {
    reject(nc, ssh::kOpenResourceShortage, Error("too many channels on this connection").with_reason("busy"));
    return std::nullopt;
  }
  slotHold slot(&free);
  // slotHold gives the slot back on any early return; on success it moves into opened, so the slot
  // stays taken until the caller drops that value, when its handler returns.
  auto a = admitChannel();
  if (!a) {
    // Released before replying, so the slot is free again by the time the peer sees the refusal.
    slot.release();
    reject(nc, ssh::kOpenAdministrativelyProhibited, a.error());
    return std::nullopt;
  }
  return opened{std::move(*a), std::move(slot)};
}

Result<admission> sshConn::admitChannel() {
  // Each channel re-runs admission for the peer's node key rather than relying on the connection's
  // earlier admission.
  auto a = d->admit(net->peer().NodeKey);
  if (!a) return fail(a.error());
  // The binding fixed at authentication must still match; any change refuses the channel and asks
  // the peer to reconnect.
  if (!(a->b == b_)) return fail(Error("Code authority changed; reconnect").with_reason("changed"));
  const SSHDeps& deps = d->deps();
  {
    // The enforcer is consulted only while holding the daemon's mutex, which is dropped before
    // returning.
    std::lock_guard lk(*deps.mu);
    if (auto ok = deps.enforcer->admissible(shared_from_this()); !ok) return fail(ok.error());
  }
  return a;
}

void sshConn::reject(ssh::NewChannel& nc, uint32_t code, const Error& err) {
  // The refusal is logged to the visit with the error's reason and message, then sent with a "vel:
  // " prefix; a failed send is ignored.
  Refuse(visit, "channel", std::string(err.reason()), err.message());
  (void)nc.reject(code, "vel: " + err.message());
}

void sshConn::forward(ssh::NewChannel nc) {
  auto t = ssh::TcpipOpen::Parse(nc.extra());
  // The port is range-checked before a slot is taken, so a malformed request costs no admission.
  if (!t || t->port == 0 || t->port > 65535) {
    reject(nc, ssh::kOpenConnectFailed, Error("invalid forward"));
    return;
  }
  auto o = open(nc);
  if (!o) return;
  const SSHDeps& deps = d->deps();
  Record block;
  block.Type = "block";
  block.Kind = "forward";
  block.Host = t->host;
  block.Port = static_cast<int>(t->port);

  std::string access;
  // A models-only source is refused first, then any mode other than full_access; both log a block
  // record with rule "access" rather than a refusal entry.
  if (o->adm.source.Limit == "models") {
    access = kModelsOnly;
  } else if (o->adm.pol.Mode != "full_access") {
    access = kPortsNeedFullAccess;
  }
  if (!access.empty()) {
    block.Rule = "access";
    (void)Write(visit, block);
    (void)nc.reject(ssh::kOpenAdministrativelyProhibited, access);
    return;
  }
  auto rules = rulesOf(o->adm);
  if (!rules) {
    reject(nc, ssh::kOpenAdministrativelyProhibited, rules.error());
    return;
  }
  // Forwarding is checked as a "direct-tcpip" command with no arguments; a match logs a block with
  // rule "lock" and sends the matched rule as the message.
  if (auto stop = Check(rules->get(), "direct-tcpip", "", deps.core->Home)) {
    block.Rule = "lock";
    (void)Write(visit, block);
    (void)nc.reject(ssh::kOpenAdministrativelyProhibited, stop->Rule);
    return;
  }

  // A failed lookup carries its error into tcp, so both lookup and connect failures reach the peer
  // as a connect failure.
  auto addrs = resolve(t->host, t->port);
  Result<Fd> tcp =
      addrs ? dial(Context::Background(), *addrs, static_cast<int>(t->port), deps.times.forwardDial)
            : Result<Fd>(fail(addrs.error()));
  if (!tcp) {
    reject(nc, ssh::kOpenConnectFailed, tcp.error());
    return;
  }
  auto ch = nc.accept();
  if (!ch) return;  // the TCP connection closes with `tcp`
  Record fwd;
  fwd.Type = "forward";
  fwd.Host = t->host;
  fwd.Port = static_cast<int>(t->port);
  (void)Write(visit, fwd);
  (*ch)->refuse_requests();

  auto chs = channelStream(*ch);
  auto sock = socketStream(tcp->get());
  {
    // The connection's end cuts the forward.
    auto watcher = done.on_done([sock] { sock->close(); });
    splice(d->context(), *chs, *sock, Duration::zero());
  }
}

void sshConn::models(ssh::NewChannel nc) {
  auto o = open(nc);
  if (!o) return;
  const SSHDeps& deps = d->deps();
  auto rules = rulesOf(o->adm);
  if (!rules) {
    reject(nc, ssh::kOpenAdministrativelyProhibited, rules.error());
    return;
  }
  // The same "direct-tcpip" check as port forwarding, so rules that lock forwarding also lock
  // model requests.
  if (auto stop = Check(rules->get(), "direct-tcpip", "", deps.core->Home)) {
    Refuse(visit, "channel", "error", stop->Rule);
    (void)nc.reject(ssh::kOpenAdministrativelyProhibited, stop->Rule);
    return;
  }
  const auto& allow = o->adm.source.Allow;
  // Beyond the rules, the source's allow list must name "models".
  if (std::find(allow.begin(), allow.end(), "models") == allow.end()) {
    reject(nc, ssh::kOpenAdministrativelyProhibited, Error("AI models are off for you on this machine"));
    return;
  }
  auto ch = nc.accept();
  if (!ch) return;
  (*ch)->refuse_requests();
  auto stream = channelStream(*ch);
  // With no services callback the list is empty, so every model request gets a 404.
  std::vector<Service> services = deps.services ? deps.services() : std::vector<Service>{};
  // The visit pointer is copied so the reached callback holds its own reference.
  auto v = visit;
  ServeModels(
      *stream, services,
      [v](int port) {
        Record r;
        r.Type = "forward";
        r.Host = "localhost";
        r.Port = port;
        (void)Write(v, r);
      },
      deps.times.modelsDial);
  (*ch)->close();
}

}  // namespace vel::daemon
