// mesh-node: one private-network node driven by line commands on stdin, for the multi-node tests.
//
//   mesh-node --state DIR --control URL [--authkey KEY] [--hostname NAME] [--timeout SECONDS]
//
// Prints one JSON object per line: {"reply":...} answers the command just read, {"event":...} reports what
// happens meanwhile (started, accepted, data, closed, log). Commands:
//   allow all | allow none | allow KEY[,KEY...]   the peer predicate's allowed node keys
//   revalidate                                     Revalidate of the node
//   listen PORT [direct]                           accept connections; each one echoes lines as "echo:<line>"
//   dial ADDR:PORT [direct]                        Dial; lines read from it arrive as "data" events
//                                                  (with "direct", connections are used through Read and
//                                                  Write instead of their socket)
//   fd ID                                          the socket of connection ID as fd() answers it
//   rawdial ADDR:PORT                              Dial of the network server itself, closed at once
//   send ID TEXT                                   writes TEXT and a newline to connection ID
//   whois ADDR                                     WhoIs of the node's network server
//   status                                         Status of the node's network server
//   close ID                                       Close of connection ID
//   quit                                           Close of the node, then exit
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connector/connector.h"

using json = nlohmann::json;
using namespace vel;

namespace {

std::mutex out_mu;
void Emit(const json& j) {
  std::lock_guard lk(out_mu);
  std::cout << j.dump() << std::endl;
}

json PeerJSON(const tailnet::Peer& p) {
  return {{"id", p.ID}, {"node_key", p.NodeKey}, {"name", p.Name}, {"addrs", p.Addrs}};
}

struct Allowed {
  std::mutex mu;
  bool all = true;
  std::set<std::string> keys;
  bool allows(const tailnet::Peer& p) {
    std::lock_guard lk(mu);
    return all || keys.contains(p.NodeKey);
  }
};

std::mutex conns_mu;
std::map<int, std::shared_ptr<connector::Conn>> conns;
std::atomic<int> next_id{1};
std::vector<std::thread> threads;

std::set<int> direct_ids;  // guarded by conns_mu

// Writes text to a connection, directly or through its socket.
bool Send(const std::shared_ptr<connector::Conn>& c, bool direct, const std::string& text) {
  if (direct) return bool(c->Write(text));
  return ::write(c->fd(), text.data(), text.size()) == ssize_t(text.size());
}

void Serve(int id, std::shared_ptr<connector::Conn> c, bool echo, bool direct) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    ssize_t n;
    if (direct) {
      auto r = c->Read(tmp, sizeof tmp);
      n = r ? ssize_t(*r) : -1;
    } else {
      n = ::read(c->fd(), tmp, sizeof tmp);
    }
    if (n <= 0) break;
    buf.append(tmp, size_t(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (echo) {
        if (!Send(c, direct, "echo:" + line + "\n")) break;
      } else {
        Emit({{"event", "data"}, {"id", id}, {"line", line}});
      }
    }
  }
  Emit({{"event", "closed"}, {"id", id}});
}

int Register(std::shared_ptr<connector::Conn> c, bool echo, bool direct) {
  int id = next_id++;
  std::lock_guard lk(conns_mu);
  conns[id] = c;
  if (direct) direct_ids.insert(id);
  threads.emplace_back([id, c, echo, direct] { Serve(id, c, echo, direct); });
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state, control, authkey, hostname = "vel";
  double timeout = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--state")
      state = argv[i + 1];
    else if (a == "--control")
      control = argv[i + 1];
    else if (a == "--authkey")
      authkey = argv[i + 1];
    else if (a == "--hostname")
      hostname = argv[i + 1];
    else if (a == "--timeout")
      timeout = std::stod(argv[i + 1]);
  }
  auto allowed = std::make_shared<Allowed>();
  auto [sctx, scancel] = WithTimeout(
      Context::Background(), std::chrono::duration_cast<Duration>(std::chrono::duration<double>(timeout)));
  auto node = connector::Node::Start(
      sctx, state, control, hostname, authkey,
      [](std::string_view format, std::string_view line) {
        Emit({{"event", "log"}, {"format", std::string(format)}, {"line", std::string(line)}});
      },
      [allowed](const tailnet::Peer& p) { return allowed->allows(p); });
  if (!node) {
    Emit({{"event", "start_failed"},
          {"error", node.error().message()},
          {"identity_unreadable", is(node.error(), tailnet::kIdentityUnreadable)}});
    return 1;
  }
  auto st = (*node)->net().GetStatus(Context::Background());
  Emit({{"event", "started"}, {"self", PeerJSON(st->Self)}, {"state", st->BackendState}});

  auto [actx, acancel] = WithCancel(Context::Background());
  std::vector<std::unique_ptr<connector::Listener>> listeners;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "allow") {
      std::string arg;
      in >> arg;
      std::lock_guard lk(allowed->mu);
      allowed->keys.clear();
      allowed->all = arg == "all";
      if (arg != "all" && arg != "none") {
        std::stringstream ks(arg);
        std::string k;
        while (std::getline(ks, k, ',')) allowed->keys.insert(k);
      }
      Emit({{"reply", {{"ok", true}}}});
    } else if (cmd == "revalidate") {
      (*node)->Revalidate();
      Emit({{"reply", {{"ok", true}}}});
    } else if (cmd == "listen") {
      int port = 0;
      std::string how;
      in >> port >> how;
      bool direct = how == "direct";
      auto l = (*node)->Listen(uint16_t(port));
      if (!l) {
        Emit({{"reply", {{"ok", false}, {"error", l.error().message()}}}});
        continue;
      }
      connector::Listener* raw = l->get();
      Emit({{"reply", {{"ok", true}, {"addr", raw->Addr()}}}});
      listeners.push_back(std::move(*l));
      std::lock_guard lk(conns_mu);
      threads.emplace_back([raw, actx = actx, direct] {
        for (;;) {
          auto c = raw->Accept(actx);
          if (!c) break;
          int id = Register(*c, true, direct);
          Emit({{"event", "accepted"},
                {"id", id},
                {"peer", PeerJSON((*c)->peer())},
                {"remote", (*c)->RemoteAddr()}});
        }
      });
    } else if (cmd == "dial") {
      std::string addr, how;
      in >> addr >> how;
      auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      auto c = (*node)->Dial(dctx, addr);
      if (!c) {
        Emit({{"reply", {{"ok", false}, {"error", c.error().message()}}}});
        continue;
      }
      int id = Register(*c, false, how == "direct");
      Emit({{"reply",
             {{"ok", true}, {"id", id}, {"peer", PeerJSON((*c)->peer())}, {"remote", (*c)->RemoteAddr()}}}});
    } else if (cmd == "rawdial") {
      std::string addr;
      in >> addr;
      auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      auto c = (*node)->net().Dial(dctx, addr);
      if (!c) {
        Emit({{"reply", {{"ok", false}, {"error", c.error().message()}}}});
        continue;
      }
      (void)(*c)->Close();
      Emit({{"reply", {{"ok", true}}}});
    } else if (cmd == "send") {
      int id = 0;
      in >> id;
      std::string text;
      std::getline(in, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      std::shared_ptr<connector::Conn> c;
      bool direct;
      {
        std::lock_guard lk(conns_mu);
        if (conns.contains(id)) c = conns[id];
        direct = direct_ids.contains(id);
      }
      bool ok = c && Send(c, direct, text + "\n");
      Emit({{"reply", {{"ok", ok}}}});
    } else if (cmd == "fd") {
      int id = 0;
      in >> id;
      std::shared_ptr<connector::Conn> c;
      {
        std::lock_guard lk(conns_mu);
        if (conns.contains(id)) c = conns[id];
      }
      if (!c) {
        Emit({{"reply", {{"ok", false}}}});
        continue;
      }
      // fd() of a directly used connection is -1; a direct call on one used through its socket is refused.
      int fd = c->fd();
      char probe;
      auto r = c->Read(&probe, 0);
      Emit({{"reply", {{"ok", true}, {"fd", fd}, {"direct_refused", !r ? r.error().message() : ""}}}});
    } else if (cmd == "close") {
      int id = 0;
      in >> id;
      std::shared_ptr<connector::Conn> c;
      {
        std::lock_guard lk(conns_mu);
        if (conns.contains(id)) c = conns[id];
      }
      if (c) (void)c->Close();
      Emit({{"reply", {{"ok", bool(c)}}}});
    } else if (cmd == "whois") {
      std::string addr;
      in >> addr;
      auto p = (*node)->net().WhoIs(Context::Background(), addr);
      if (!p) {
        Emit({{"reply", {{"ok", false}, {"error", p.error().message()}}}});
      } else {
        Emit({{"reply", {{"ok", true}, {"peer", PeerJSON(*p)}}}});
      }
    } else if (cmd == "status") {
      auto s = (*node)->net().GetStatus(Context::Background());
      json peers = json::array();
      for (auto& p : s->Peers) {
        peers.push_back(
            {{"peer", PeerJSON(p.peer)}, {"online", p.Online}, {"direct", p.Direct}, {"relay", p.Relay}});
      }
      Emit({{"reply",
             {{"ok", true}, {"state", s->BackendState}, {"self", PeerJSON(s->Self)}, {"peers", peers}}}});
    } else if (cmd == "quit") {
      break;
    } else {
      Emit({{"reply", {{"ok", false}, {"error", "unknown command " + cmd}}}});
    }
  }
  acancel();
  for (auto& l : listeners) (void)l->Close();
  (void)(*node)->Close();
  {
    std::lock_guard lk(conns_mu);
    for (auto& [id, c] : conns) (void)c->Close();
  }
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(conns_mu);
    ts.swap(threads);
  }
  for (auto& t : ts) t.join();
  Emit({{"event", "quit"}});
  return 0;
}
