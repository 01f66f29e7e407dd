// ssh-example-client --connect HOST:PORT --known-host-key PUBFILE [--user U] [--identity KEYFILE]
//                    (--exec CMD | --channel TYPE)
//
// Connects to an SSH server whose host key must equal the one in PUBFILE. With --exec it runs the command
// with standard input and output connected and exits with its status (128 + n for a signal). With --channel
// it opens a channel of that type and relays standard input and output through it. A refused open prints its
// reason code and message and exits 255.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "lib/crypto/openssh.h"
#include "lib/ssh/examples/common.h"

namespace {

using vel::Context;
using namespace vel::ssh;

int Usage() {
  fprintf(stderr,
          "usage: ssh-example-client --connect HOST:PORT --known-host-key PUBFILE [--user U] [--identity "
          "KEYFILE] "
          "(--exec CMD | --channel TYPE)\n");
  return 2;
}

int Fail(const std::string& what) {
  fprintf(stderr, "ssh-example-client: %s\n", what.c_str());
  return 255;
}

}  // namespace

int main(int argc, char** argv) {
  std::string connect_to, known, user, identity, exec_cmd, channel_type;
  bool have_exec = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--connect")
      connect_to = v;
    else if (a == "--known-host-key")
      known = v;
    else if (a == "--user")
      user = v;
    else if (a == "--identity")
      identity = v;
    else if (a == "--exec")
      exec_cmd = v, have_exec = true;
    else if (a == "--channel")
      channel_type = v;
    else
      return Usage();
  }
  if (connect_to.empty() || known.empty() || have_exec == !channel_type.empty()) return Usage();
  signal(SIGPIPE, SIG_IGN);
  if (user.empty()) {
    passwd* pw = getpwuid(getuid());
    user = pw ? pw->pw_name : "root";
  }
  auto known_text = example::ReadFile(known);
  if (!known_text) return Fail(known_text.error().message());
  auto known_key = vel::crypto::ParseSshPublicKeyLine(*known_text);
  if (!known_key) return Fail(known + ": " + known_key.error().message());

  ClientConfig cfg;
  cfg.user = user;
  if (!identity.empty()) {
    auto text = example::ReadFile(identity);
    if (!text) return Fail(text.error().message());
    auto key = vel::crypto::ParseOpensshPrivateKey(*text);
    if (!key) return Fail(identity + ": " + key.error().message());
    cfg.identity = key->key;
  }
  std::string expected = vel::crypto::SshPublicKeyBlob(known_key->pub);
  cfg.verify_host_key = [expected](std::string_view blob) -> vel::Result<void> {
    if (blob != expected) return vel::fail("the server's host key does not match the known key");
    return {};
  };
  cfg.on_banner = [](std::string_view text) { fwrite(text.data(), 1, text.size(), stderr); };

  std::string host, port, err;
  if (!example::SplitHostPort(connect_to, host, port)) return Usage();
  vel::Fd fd = example::Dial(host, port, err);
  if (!fd) return Fail("connect " + connect_to + ": " + err);
  auto [hctx, cancel] = vel::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto conn = ClientHandshake(hctx, FdStream(std::move(fd)), std::move(cfg));
  cancel();
  if (!conn) return Fail(conn.error().message());

  auto ctx = Context::Background();
  OpenRefusal refusal;
  auto ch = (*conn)->open(ctx, have_exec ? "session" : channel_type, {}, &refusal);
  if (!ch) {
    if (vel::is(ch.error(), kOpenRefused)) {
      fprintf(stderr, "open failed: %u %s\n", refusal.reason, refusal.message.c_str());
      return 255;
    }
    return Fail(ch.error().message());
  }
  if (have_exec) {
    auto ok = (*ch)->request(ctx, "exec", true, EncodeStringRequest(exec_cmd));
    if (!ok || !*ok) return Fail("the server refused to run the command");
  }
  std::thread in([c = *ch] { example::FdToChannel(0, *c, false, true); });
  in.detach();  // standard input may never end; the process exits without waiting for it
  std::thread err_pump([c = *ch] { example::ChannelToFd(*c, 2, true); });
  int code = have_exec ? 255 : 0;
  std::thread requests([c = *ch, &code] {
    auto ctx = Context::Background();
    while (true) {
      auto r = c->next_request(ctx);
      if (!r) return;
      if (r->type == "exit-status") {
        auto s = ExitStatus::Parse(r->data);
        if (s) code = int(s->status & 0xff);
      } else if (r->type == "exit-signal") {
        auto s = ExitSignal::Parse(r->data);
        if (s) code = 128 + example::SignalNumber(s->signal);
      }
      if (r->want_reply) (void)c->reply(false);
    }
  });
  example::ChannelToFd(**ch, 1, false);
  err_pump.join();
  // The peer's CLOSE follows its exit status; wait for it so that the status is known.
  auto [wctx, wcancel] = vel::WithTimeout(ctx, std::chrono::seconds(10));
  (void)(*ch)->wait_closed(wctx);
  wcancel();
  (*ch)->close();
  requests.join();
  (*conn)->close();
  fflush(stdout);
  _exit(code);
}
