// modelsgw: the local web gateway's models API and chat page, served for end-to-end tests with the real
// gateway (`Local`) on this computer and, for each peer, the real models channel (`ServeModels`) behind a
// real SSH server of this program, reached over a socket pair in place of the private network. What discovery
// would find and what the cloud would tell the daemon come from a JSON file, read again on every use, so a
// test can add a model or change the team approval while the gateway runs.
//
//   modelsgw CONFIG      serves until standard input ends
//
// CONFIG: {"entry": "11400", "cache_ms": N (the model list's freshness; the product's when absent or 0),
//          "self": {"device_id", "alias", "name", "services": [SERVICE...]},
//          "peers": [{"device_id", "alias", "name", "services": [SERVICE...], "refuse": "text"}],
//          "approval": {"slug", "name", "state"} or absent}
// SERVICE: {"port", "name", "addr" ("127.0.0.1:port"), "models": [{"id", "chat"}]}
// A peer with "refuse" refuses its models channel with reason 1 (administratively prohibited) and that text.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/local/local.h"
#include "daemon/ssh/models.h"
#include "daemon/ssh/splice.h"
#include "lib/base/fd.h"
#include "lib/crypto/ed25519.h"
#include "lib/crypto/openssh.h"
#include "lib/json/json.h"
#include "lib/ssh/connection.h"
#include "lib/ssh/stream.h"

namespace vel::daemon {
namespace {

struct ModelConf {
  std::string id;
  bool chat = false;
};
void JsonFields(auto& f, ModelConf& m) {
  f("id", m.id);
  f("chat", m.chat);
}
struct ServiceConf {
  int64_t port = 0;
  std::string name;
  std::string addr;
  std::vector<ModelConf> models;
};
void JsonFields(auto& f, ServiceConf& s) {
  f("port", s.port);
  f("name", s.name);
  f("addr", s.addr);
  f("models", s.models);
}
struct MachineConf {
  std::string device_id;
  std::string alias;
  std::string name;
  std::vector<ServiceConf> services;
  std::string refuse;
};
void JsonFields(auto& f, MachineConf& m) {
  f("device_id", m.device_id);
  f("alias", m.alias);
  f("name", m.name);
  f("services", m.services);
  f("refuse", m.refuse);
}
struct ApprovalConf {
  std::string slug;
  std::string name;
  std::string state;
};
void JsonFields(auto& f, ApprovalConf& a) {
  f("slug", a.slug);
  f("name", a.name);
  f("state", a.state);
}
struct Conf {
  std::string entry;
  uint64_t cache_ms = 0;
  MachineConf self;
  std::vector<MachineConf> peers;
  std::optional<ApprovalConf> approval;
};
void JsonFields(auto& f, Conf& c) {
  f("entry", c.entry);
  f("cache_ms", c.cache_ms);
  f("self", c.self);
  f("peers", c.peers);
  f("approval", c.approval);
}

std::vector<Service> Services(const MachineConf& m) {
  std::vector<Service> out;
  for (const auto& s : m.services) {
    Service x;
    x.Port = int(s.port);
    x.Name = s.name;
    x.Addr = s.addr;
    std::vector<Model> models;
    for (const auto& mc : s.models) models.push_back({mc.id, mc.chat});
    x.Models = models;
    out.push_back(x);
  }
  return out;
}

// One end of a socket pair as the daemon's dialled stream.
class PairStream : public Stream {
 public:
  explicit PairStream(Fd fd) : fd_(std::move(fd)) {}
  int fd() const override { return fd_.get(); }
  std::string RemoteAddr() const override { return ""; }
  void Close() override { ::shutdown(fd_.get(), SHUT_RDWR); }

 private:
  Fd fd_;
};

class Gateway : public Opener {
 public:
  explicit Gateway(std::string path) : path_(std::move(path)) {}

  Conf conf() {
    std::lock_guard lk(mu_);
    std::ifstream in(path_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Conf c;
    if (in.is_open() && json::Decode(text, c)) last_ = c;
    return last_;
  }
  std::string keyOf(const std::string& alias) {
    std::lock_guard lk(mu_);
    auto& k = keys_[alias];
    if (!k) k = crypto::Ed25519Key::Generate();
    return crypto::SshPublicKeyLine(k->PublicKey());
  }

  std::optional<Approval> GetApproval() override {
    auto c = conf();
    if (!c.approval) return std::nullopt;
    return Approval{Team{c.approval->slug, c.approval->name}, c.approval->state};
  }
  std::vector<ViewDevice> Devices() override {
    auto c = conf();
    std::vector<ViewDevice> out;
    for (const auto* m : {&c.self}) {
      ViewDevice d;
      d.DeviceID = m->device_id;
      d.Name = m->name;
      if (!m->alias.empty()) d.Alias = m->alias;
      out.push_back(d);
    }
    for (const auto& m : c.peers) {
      ViewDevice d;
      d.DeviceID = m.device_id;
      d.Name = m.name;
      d.Alias = m.alias;
      out.push_back(d);
    }
    return out;
  }
  Result<std::shared_ptr<Stream>> Dial(const std::string& alias, const std::string& app) override {
    auto c = conf();
    const MachineConf* peer = nullptr;
    for (const auto& m : c.peers) {
      if (m.alias == alias) peer = &m;
    }
    if (!peer) return fail(Error::WrapAs(alias + " is offline or unreachable", Error::Of(kOffline)));
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return fail(Error::Sys("socketpair", errno));
    Fd mine(sv[0]), theirs(sv[1]);
    std::string line = "VEL-APP " + app + "\r\n";
    if (::write(mine.get(), line.data(), line.size()) != ssize_t(line.size())) {
      return fail(Error::Sys("write", errno));
    }
    std::lock_guard lk(mu_);
    threads_.emplace_back([this, alias, fd = std::make_shared<Fd>(std::move(theirs))]() mutable {
      servePeer(alias, std::move(*fd));
    });
    return std::shared_ptr<Stream>(std::make_shared<PairStream>(std::move(mine)));
  }
  Result<std::string> Key() override { return std::string(32, 'k'); }
  Result<Lease> GetLease() override {
    auto c = conf();
    Lease l;
    l.Epoch = 1;
    l.Revision = "1";
    for (const auto& m : c.peers) {
      l.Hosts.push_back(
          Host{m.device_id, "nodekey:" + std::string(64, '0'), keyOf(m.alias), "vel", {m.alias}});
    }
    return l;
  }
  Result<std::vector<Page>> Pages() override { return std::vector<Page>{}; }
  Result<void> SavePages(const std::vector<Page>&) override { return {}; }
  std::vector<Service> Services() override { return daemon::Services(conf().self); }

  void join() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.detach();  // the process ends with them
  }

 private:
  // The peer's SSH service: reads the preface line, admits "vel" without authentication, and answers each
  // models channel with the peer's services as the configuration lists them now.
  void servePeer(const std::string& alias, Fd fd) {
    std::string line;
    char ch;
    while (::read(fd.get(), &ch, 1) == 1 && ch != '\n') line += ch;
    ssh::ServerConfig cfg;
    {
      std::lock_guard lk(mu_);
      auto& k = keys_[alias];
      if (!k) k = crypto::Ed25519Key::Generate();
      cfg.host_key = *k;
    }
    cfg.authenticate = [](const ssh::AuthRequest& r) {
      return ssh::AuthDecision{r.user == "vel" && r.method == "none", ""};
    };
    auto conn = ssh::ServerHandshake(Context::Background(), ssh::FdStream(std::move(fd)), std::move(cfg));
    if (!conn) return;
    while (auto nc = (*conn)->accept(Context::Background())) {
      if (nc->type() != kModelsChannel) {
        (void)nc->reject(1, "vel: only models here");
        continue;
      }
      MachineConf peer;
      for (const auto& m : conf().peers) {
        if (m.alias == alias) peer = m;
      }
      if (!peer.refuse.empty()) {
        (void)nc->reject(1, peer.refuse);
        continue;
      }
      auto accepted = nc->accept();
      if (!accepted) continue;
      std::thread([ch = *accepted, services = daemon::Services(peer)] {
        auto s = channelStream(ch);
        ServeModels(*s, services, [](int) {});
      }).detach();
    }
  }

  std::string path_;
  std::mutex mu_;
  Conf last_;
  std::map<std::string, std::optional<crypto::Ed25519Key>> keys_;
  std::vector<std::thread> threads_;
};

}  // namespace
}  // namespace vel::daemon

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: modelsgw CONFIG\n", stderr);
    return 2;
  }
  vel::daemon::Gateway g(argv[1]);
  auto c = g.conf();
  vel::daemon::LocalTimes times;
  if (c.cache_ms) times.model_cache = std::chrono::milliseconds(c.cache_ms);
  vel::daemon::Local local(g, c.self.device_id, c.entry, times);
  auto [ctx, cancel] = vel::WithCancel(vel::Context::Background());
  std::thread serve([&local, ctx = ctx, entry = c.entry] { local.Serve(ctx, entry); });
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  cancel();
  serve.join();
  g.join();
  std::fflush(stdout);
  std::_Exit(0);
}
