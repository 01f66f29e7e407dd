// lib/ssh's server side with OpenSSH's ssh as the client, driven from the server: keep-alive requests whose
// replies come back, and a channel the server opens toward ssh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "lib/base/process.h"
#include "lib/base/scratch_testutil.h"
#include "lib/crypto/openssh.h"
#include "lib/ssh/connection.h"

namespace vel::ssh {
namespace {

using namespace std::chrono_literals;

// A scratch directory, made from the mkdtemp-style template, that holds keys, known_hosts,
// configuration and logs for one test.
struct TempDir : vel::testing::ScratchDir {
  TempDir() : ScratchDir("/tmp/vsshtXXXXXX") {}
};

// ASSERT_* inside a void helper returns only from the helper, so callers must use it where a
// silent stop is acceptable.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Binds fd to a free loopback port and returns it; 0 when that fails.
uint16_t BindLoopback(int fd) {
  // Port 0 lets the kernel pick a free port, which getsockname then reads back in network order.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

// Starts a program with its standard error written to `log` (standard input and output on /dev/null).
Result<Process> SpawnLogged(std::vector<std::string> argv, const std::string& log) {
  // The opened log descriptor closes when this function returns.
  Fd err(open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  return Spawn(Command{.argv = std::move(argv), .stderr_fd = err.get()});
}

// Keep-alive requests, which OpenSSH answers with failure as it knows no such request (the outcome is what
// matters), then a key exchange started by our side and a round trip under the new keys.
void KeepAlivesAndRekey(Connection& conn, const Context& ctx, int keepalives) {
  // Each reply must arrive, so a missing answer fails the test even though refusal is the expected
  // outcome.
  for (int i = 0; i < keepalives; ++i) {
    auto reply = conn.global_request(ctx, "keepalive@openssh.com", true);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_FALSE(reply->ok);
  }
  ASSERT_TRUE(conn.rekey());
  ASSERT_TRUE(conn.global_request(ctx, "keepalive@openssh.com", true));
  // Two exchanges: the handshake's and the rekey's.
  EXPECT_EQ(conn.key_exchanges(), 2u);
}

TEST(OpenSshPeer, KeepAliveRepliesRekeyAndServerOpenedChannelRefusal) {
  // Skips rather than fails on hosts without the client.
  if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "OpenSSH client not installed";
  TempDir dir;
  auto host = crypto::Ed25519Key::Generate();
  auto id = crypto::Ed25519Key::Generate();
  WriteFile(dir / "id", crypto::OpensshPrivateKey(id, "test"), 0600);

  // Listening starts before ssh is spawned, so its connect cannot race the bind.
  Fd ls(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  uint16_t listening = BindLoopback(ls.get());
  ASSERT_NE(listening, 0);
  ASSERT_EQ(listen(ls.get(), 1), 0);
  std::string port = std::to_string(listening);
  WriteFile(dir / "known_hosts",
            "[127.0.0.1]:" + port + " " + crypto::SshPublicKeyLine(host.PublicKey()) + "\n", 0600);

  // -F /dev/null ignores any user configuration; -N asks for no session, so the only channel is
  // the one the server opens; BatchMode with strict host checking makes ssh fail instead of
  // prompting.
  auto ssh = SpawnLogged(
      {"/usr/bin/ssh", "-F", "/dev/null", "-N", "-p", port, "-o", "UserKnownHostsFile=" + dir / "known_hosts",
       "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-i", dir / "id", "tester@127.0.0.1"},
      dir / "ssh.log");
  ASSERT_TRUE(ssh) << ssh.error().message();

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  // If ssh never connects within the 20 s, shutting the listener down makes the blocking accept
  // return an invalid descriptor.
  auto stop = ctx.on_done([&] { shutdown(ls.get(), SHUT_RDWR); });
  Fd c(accept4(ls.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(c.valid());
  ServerConfig cfg;
  cfg.host_key = host;
  std::string pub = id.PublicKey();
  cfg.authenticate = [pub](const AuthRequest& r) {
    // Only user tester with the generated identity key is accepted; any other method or key is
    // refused.
    return AuthDecision{r.method == "publickey" && r.public_key == pub && r.user == "tester", ""};
  };
  auto conn = ServerHandshake(ctx, FdStream(std::move(c)), std::move(cfg));
  ASSERT_TRUE(conn) << conn.error().message();

  ASSERT_NO_FATAL_FAILURE(KeepAlivesAndRekey(**conn, ctx, 3));
  OpenRefusal refusal;
  // ssh does not accept channel types it does not know, and the test expects administratively
  // prohibited with "open failed".
  auto ch = (*conn)->open(ctx, "custom@example.com", "", &refusal);
  ASSERT_FALSE(ch);
  EXPECT_TRUE(is(ch.error(), kOpenRefused)) << ch.error().message();
  EXPECT_EQ(refusal.reason, kOpenAdministrativelyProhibited);
  EXPECT_EQ(refusal.message, "open failed");

  (*conn)->close();
  // With -N, ssh exits only when the connection goes, so the close above is what lets Wait return.
  auto status = ssh->Wait(ctx);  // ssh ends when the server closes the connection
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->exited());
}

std::string Me() {
  passwd* pw = getpwuid(getuid());
  // Falls back to root when the uid has no passwd entry.
  return pw ? pw->pw_name : "root";
}

// Our client with OpenSSH's sshd (run as the current user on a loopback port with its own configuration).
TEST(OpenSshPeer, ClientOnSshdGlobalRequestsRekeyExecAndRefusedForward) {
  if (access("/usr/sbin/sshd", X_OK) != 0) GTEST_SKIP() << "OpenSSH server not installed";
  // Run as root, sshd needs its privilege-separation directory; a failure because it already
  // exists is ignored.
  if (getuid() == 0) mkdir("/run/sshd", 0755);
  TempDir dir;
  auto host = crypto::Ed25519Key::Generate();
  auto id = crypto::Ed25519Key::Generate();
  WriteFile(dir / "host", crypto::OpensshPrivateKey(host, "host"), 0600);
  WriteFile(dir / "authorized_keys", crypto::SshPublicKeyLine(id.PublicKey()) + "\n", 0600);
  // The probe socket closes at the end of this statement, so the port is free again for sshd to
  // bind.
  uint16_t port = BindLoopback(Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)).get());
  ASSERT_NE(port, 0);
  // StrictModes no lets sshd read files from the scratch directory regardless of their ownership
  // and mode; prohibit-password still lets root log in with the key when the test runs as root.
  WriteFile(dir / "sshd_config",
            "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " + dir / "host" +
                "\nPidFile " + dir / "pid" + "\nAuthorizedKeysFile " + dir / "authorized_keys" +
                "\nUsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "PermitRootLogin prohibit-password\n",
            0600);
  // Killed and reaped when the test ends.
  auto sshd = SpawnLogged({"/usr/sbin/sshd", "-D", "-e", "-f", dir / "sshd_config"}, dir / "sshd.log");
  ASSERT_TRUE(sshd) << sshd.error().message();

  Fd fd;
  // 200 tries of 50 ms each.
  for (int i = 0; i < 200 && !fd.valid(); ++i) {  // up to 10 s for sshd to listen
    Fd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(port);
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // On failure the socket closes at the end of the iteration and a fresh one is made, because
      // a socket whose connect failed is not reused.
      fd = std::move(s);
    } else {
      usleep(50000);
    }
  }
  ASSERT_TRUE(fd.valid()) << "sshd did not start";
  ClientConfig cfg;
  cfg.user = Me();
  cfg.identity = id;
  std::string blob = crypto::SshPublicKeyBlob(host.PublicKey());
  // Accepts only the exact blob of the generated host key, so a different server on the port fails
  // the handshake.
  cfg.verify_host_key = [blob](std::string_view b) -> Result<void> {
    if (b != blob) return fail("unexpected host key");
    return {};
  };
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto conn = ClientHandshake(ctx, FdStream(std::move(fd)), std::move(cfg));
  ASSERT_TRUE(conn) << conn.error().message();

  ASSERT_NO_FATAL_FAILURE(KeepAlivesAndRekey(**conn, ctx, 1));

  auto ch = (*conn)->open(ctx, "session");
  ASSERT_TRUE(ch) << ch.error().message();
  // ok must be both a delivered reply and sshd's yes.
  auto ok = (*ch)->request(ctx, "exec", true, EncodeStringRequest("echo hi; exit 3"));
  ASSERT_TRUE(ok && *ok);
  std::string out;
  char buf[256];
  // read returns 0 at the channel's EOF, after all of the command's output.
  while (true) {
    auto n = (*ch)->read(ctx, buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, "hi\n");
  std::optional<uint32_t> status;
  // The exit status comes as a channel request; the loop drains them until next_request reports
  // none.
  while (auto r = (*ch)->next_request(ctx)) {
    if (r->type == "exit-status") status = ExitStatus::Parse(r->data)->status;
  }
  EXPECT_EQ(status, 3u);

  OpenRefusal refusal;
  // Port 1 on loopback is expected to have no listener, so sshd's connect fails and it reports
  // that as the refusal.
  auto fwd = (*conn)->open(ctx, "direct-tcpip", TcpipOpen{"127.0.0.1", 1, "127.0.0.1", 0}.Encode(), &refusal);
  ASSERT_FALSE(fwd);
  EXPECT_EQ(refusal.reason, kOpenConnectFailed);
  EXPECT_EQ(refusal.message, "Connection refused");
  (*conn)->close();
}

}  // namespace
}  // namespace vel::ssh
