#include "daemon/sshconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>

#include "daemon/daemonlog.h"
#include "daemon/state.h"
#include "lib/base/file_testutil.h"
#include "lib/base/process.h"
#include "lib/base/scratch_testutil.h"
#include "lib/base/text.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/ed25519.h"
#include "lib/crypto/openssh.h"

namespace vel::daemon {
namespace {

using vel::testing::ScratchDir;
using vel::testing::slurp;

std::string keyLine(const std::string& pub, std::string_view comment = {}) {
  return crypto::SshPublicKeyLine(pub, comment);
}

std::string wireString(std::string_view s) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(s.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += s;
  return out;
}

Host host(std::string device, std::vector<std::string> aliases, std::string key, std::string user = "u") {
  return Host{std::move(device), "nodekey:" + std::string(64, '0'), std::move(key), std::move(user),
              std::move(aliases)};
}

// The lines every block ends with, after its ProxyCommand.
std::string tail(const std::string& stateDir) {
  return "  UserKnownHostsFile \"" + stateDir +
         "/known_hosts\"\n"
         "  GlobalKnownHostsFile none\n"
         "  StrictHostKeyChecking yes\n"
         "  CheckHostIP no\n"
         "  UpdateHostKeys no\n"
         "  ForwardAgent no\n"
         "  ForwardX11 no\n"
         "  IdentityAgent none\n"
         "  PubkeyAuthentication no\n"
         "  PasswordAuthentication no\n"
         "  KbdInteractiveAuthentication no\n"
         "  GSSAPIAuthentication no\n"
         "  HostbasedAuthentication no\n"
         "  ControlMaster no\n"
         "  ServerAliveInterval 15\n"
         "  ServerAliveCountMax 3\n";
}

TEST(SshFiles, EveryUsableHostInDeviceIdOrderWithItsUsableAliases) {
  auto k1 = crypto::Ed25519Key::Generate();
  auto k2 = crypto::Ed25519Key::Generate();
  auto other = crypto::Ed25519Key::Generate();
  std::string rsaBlob =
      wireString("ssh-rsa") + wireString("\x01\x00\x01") + wireString(std::string(129, '\x55'));
  std::vector<Host> hosts = {
      // Listed first, sorted last: "dev_b" > "dev_a".
      host("dev_b", {"mac-b", "studio.team", "x.y.z", "Upper", "build-1"}, keyLine(k2.PublicKey(), "b@cloud"),
           "ann_b"),
      host("dev_a", {"alpha"}, keyLine(k1.PublicKey()) + "\n", "Ann.A-1"),
      // Left out of both files:
      host("dev_c", {"c.d"}, keyLine(other.PublicKey())),                  // first alias has a dot
      host("dev_d", {"dee"}, keyLine(other.PublicKey()), "-x"),            // user starts with "-"
      host("dev_e", {"eee"}, "ssh-rsa " + crypto::Base64Encode(rsaBlob)),  // another key type
      host("dev_f", {}, keyLine(other.PublicKey())),                       // no alias
      host("dev_g", {"ggg"}, keyLine(other.PublicKey()) + "\n" + keyLine(other.PublicKey())),  // two keys
      host("dev_h", {"hhh"}, keyLine(other.PublicKey()), std::string(33, 'u')),  // user too long
      host("dev_i", {"-ii"}, keyLine(other.PublicKey())),                        // bad label
  };
  const std::string exe = "/opt/vel/bin/vel";
  const std::string state = "/home/ann/.local/state/velmora-vel";
  SshFiles f = buildSshFiles(hosts, exe, state);

  EXPECT_EQ(f.knownHosts,
            "alpha.vel " + keyLine(k1.PublicKey()) + "\nmac-b.vel " + keyLine(k2.PublicKey()) + "\n");

  auto aliasBlock = [&](const std::string& alias, const std::string& user, const std::string& main) {
    return "\nMatch host " + alias + ".vel," + alias + ".vel.\n  User " + user + "\n  HostKeyAlias " + main +
           "\n  HostKeyAlgorithms ssh-ed25519\n  ProxyCommand '" + exe + "' proxy -state '" + state + "' " +
           alias + ".vel\n" + tail(state);
  };
  std::string want = "# Velmora Code hosts, generated from Cloud; do not edit.\n" +
                     aliasBlock("alpha", "Ann.A-1", "alpha.vel") + aliasBlock("mac-b", "ann_b", "mac-b.vel") +
                     aliasBlock("studio.team", "ann_b", "mac-b.vel") +
                     aliasBlock("build-1", "ann_b", "mac-b.vel") +
                     "\nMatch host *.vel,*.vel.\n  ProxyCommand '" + exe + "' proxy -state '" + state +
                     "' .vel\n" + tail(state);
  EXPECT_EQ(f.sshConfig, want);
}

TEST(SshFiles, NoHostsGiveAnEmptyKnownHostsAndOnlyTheCatchAll) {
  SshFiles f = buildSshFiles({}, "/v", "/s");
  EXPECT_EQ(f.knownHosts, "");
  EXPECT_EQ(f.sshConfig,
            "# Velmora Code hosts, generated from Cloud; do not edit.\n\nMatch host *.vel,*.vel.\n"
            "  ProxyCommand '/v' proxy -state '/s' .vel\n" +
                tail("/s"));
}

TEST(SshFiles, HostKeysMustBeOneEd25519KeyWithNothingAfterItsLine) {
  auto k = crypto::Ed25519Key::Generate();
  std::string b64 = crypto::Base64Encode(crypto::SshPublicKeyBlob(k.PublicKey()));
  std::string rsaBlob =
      wireString("ssh-rsa") + wireString("\x01\x00\x01") + wireString(std::string(129, 'n'));
  struct Case {
    std::string key;
    bool usable;
  } cases[] = {
      {"ssh-ed25519 " + b64, true},
      {"ssh-ed25519 " + b64 + " a comment that is dropped", true},
      {"ssh-ed25519 " + b64 + "\n", true},
      {"ssh-ed25519 " + b64 + "\r\n", true},
      {"\n# the host key\n  ssh-ed25519\t" + b64 + "\n", true},
      {"ssh-ed25519 " + b64 + "\n\n", false},
      {"ssh-ed25519 " + b64 + "\nssh-ed25519 " + b64, false},
      {"ssh-rsa " + crypto::Base64Encode(rsaBlob), false},
      {"ssh-ed25519 " + crypto::Base64Encode(rsaBlob), false},
      {"ssh-ed25519 " + crypto::Base64Encode(wireString("ssh-ed25519") + wireString(std::string(31, 'k'))),
       false},
      {"ssh-ed25519 " + b64.substr(1), false},
      {"ssh-ed25519", false},
      {"", false},
      {"from=\"*\" ssh-ed25519 " + b64, false},
  };
  for (const auto& c : cases) {
    auto pub = hostKeyOf(c.key);
    EXPECT_EQ(pub.has_value(), c.usable) << c.key;
    if (pub) {
      EXPECT_EQ(*pub, k.PublicKey());
    }
  }
}

TEST(SshFiles, ProxyPathsAreSingleQuotedWithPercentDoubled) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/bin/vel", "'/usr/bin/vel'"},     {"/home/a b/x", "'/home/a b/x'"},
      {"/home/o'neil", "'/home/o'\\''neil'"}, {"/tmp/%h/x", "'/tmp/%%h/x'"},
      {"/t/'%'", "'/t/'\\''%%'\\'''"},        {"'", "''\\'''"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteProxyPath(c.path), c.want) << c.path;
}

// OpenSSH itself is the oracle for the generated file: `ssh -G` resolves the user, the alias of the host key
// and the known-hosts file as ssh will, and a real ssh runs the proxy command, here a stand-in program that
// records the arguments it got. Both the program and the state directory sit under a path that holds a
// quote, blanks and "%h", which must reach the program unchanged.
TEST(SshFiles, OpenSshReadsTheFileAsMeant) {
  if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "OpenSSH client not installed";
  ScratchDir dir("/tmp/vsc-XXXXXX");
  std::string odd = dir / "it's %h dir";
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  std::string state = odd + "/state";
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  std::string exe = odd + "/v'el";
  ASSERT_TRUE(replace(
      odd, "v'el", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/args\"\nexit 1\n", 0700));
  auto k = crypto::Ed25519Key::Generate();
  std::vector<Host> hosts = {host("dev_b", {"mac-b", "studio.team"}, keyLine(k.PublicKey()), "ann")};
  SshFiles f = buildSshFiles(hosts, exe, state);
  ASSERT_TRUE(replace(state, kSshConfigFile, f.sshConfig, 0600));
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "SHELL=/bin/sh", "HOME=" + dir.path};

  auto resolve = [&](const std::string& name) {
    Command cmd{.argv = {"/usr/bin/ssh", "-G", "-F", state + "/ssh_config", name}, .env = env};
    auto r = RunCapture(Context::Background(), cmd);
    EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
    std::map<std::string, std::string> opts;
    if (!r) return opts;
    std::istringstream in(r->out);
    for (std::string line; std::getline(in, line);) {
      auto sp = line.find(' ');
      if (sp != std::string::npos) opts[line.substr(0, sp)] = line.substr(sp + 1);
    }
    return opts;
  };
  auto proxied = [&](const std::string& name) {
    ::unlink((odd + "/args").c_str());
    Command cmd{.argv = {"/usr/bin/ssh", "-F", state + "/ssh_config", name, "true"}, .env = env};
    auto r = RunCapture(Context::Background(), cmd);
    EXPECT_TRUE(r && r->status.code() == 255) << (r ? r->err : r.error().message());
    return slurp(odd + "/args");
  };
  for (std::string name : {"mac-b.vel", "MAC-B.VEL", "mac-b.vel.", "studio.team.vel"}) {
    auto o = resolve(name);
    EXPECT_EQ(o["user"], "ann") << name;
    EXPECT_EQ(o["hostkeyalias"], "mac-b.vel") << name;
    EXPECT_EQ(o["stricthostkeychecking"], "true") << name;
    EXPECT_EQ(o["userknownhostsfile"], state + "/known_hosts") << name;
    std::string arg = name == "studio.team.vel" ? "studio.team.vel" : "mac-b.vel";
    EXPECT_EQ(proxied(name), exe + "\nproxy\n-state\n" + state + "\n" + arg + "\n") << name;
  }
  auto o = resolve("other.vel");
  EXPECT_EQ(o.count("hostkeyalias"), 0u);
  EXPECT_EQ(o["userknownhostsfile"], state + "/known_hosts");
  EXPECT_EQ(proxied("other.vel"), exe + "\nproxy\n-state\n" + state + "\n.vel\n");
}

// ---- writing the files ----

class SshConfigWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    home = dir.path;
    state = dir / "state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  }
  void TearDown() override { logger().setOutput(nullptr); }

  // Files replaced since the last `resetWrites` (each replacement ends in one rename).
  int writes() const { return env.calls(vel::testing::FaultEnv::kRename) - base; }
  void resetWrites() { base = env.calls(vel::testing::FaultEnv::kRename); }

  SshConfig make(std::function<Result<std::string>()> exe = [] { return std::string("/usr/bin/vel"); }) {
    return SshConfig(
        home, state, [this] { return applied; }, std::move(exe), env);
  }

  Lease leaseWith(std::vector<Host> hosts) {
    Lease l;
    l.Epoch = 1;
    l.Revision = "r" + std::to_string(++revision);
    l.Hosts = std::move(hosts);
    return l;
  }

  ScratchDir dir{"/tmp/vsc-XXXXXX"};
  std::string home, state;
  std::optional<Lease> applied;
  vel::testing::FaultEnv env;
  int base = 0;
  int revision = 0;
  crypto::Ed25519Key key = crypto::Ed25519Key::Generate();
};

class Lines : public LogSink {
 public:
  size_t Write(std::string_view line) override {
    std::lock_guard lk(mu);
    text += line;
    return line.size();
  }
  std::string get() {
    std::lock_guard lk(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(SshConfigWrite, WritesBothFilesThenTheIncludeOnceAndAnUnchangedLeaseWritesNothing) {
  auto c = make();
  applied = leaseWith({host("dev_b", {"b"}, keyLine(key.PublicKey()))});
  c.writeConfig();
  std::string include = "Include \"" + state + "/ssh_config\"\n";
  EXPECT_EQ(slurp(state + "/known_hosts"), "b.vel " + keyLine(key.PublicKey()) + "\n");
  EXPECT_EQ(slurp(state + "/ssh_config"), buildSshFiles(applied->Hosts, "/usr/bin/vel", state).sshConfig);
  EXPECT_EQ(slurp(home + "/.ssh/config"), include);
  EXPECT_EQ(modeOf(home + "/.ssh"), 0700u);
  EXPECT_EQ(modeOf(home + "/.ssh/config"), 0600u);
  EXPECT_EQ(modeOf(state + "/known_hosts"), 0600u);
  EXPECT_EQ(modeOf(state + "/ssh_config"), 0600u);
  EXPECT_EQ(modeOf(state + "/ssh_include"), 0600u);
  EXPECT_EQ(slurp(state + "/ssh_include"), "");
  EXPECT_EQ(writes(), 4);  // known_hosts, ssh_config, ~/.ssh/config, the marker

  // The same hosts under a new revision: nothing is written.
  applied = leaseWith(applied->Hosts);
  c.writeConfig();
  EXPECT_EQ(writes(), 4);

  // A removed Include line does not come back while the marker exists; a changed lease rewrites the files.
  ASSERT_TRUE(replace(home + "/.ssh", "config", "Host *\n", 0600));
  resetWrites();
  applied = leaseWith({host("dev_b", {"b", "bee"}, keyLine(key.PublicKey()))});
  c.writeConfig();
  EXPECT_EQ(writes(), 1);  // ssh_config only: known_hosts is the same
  EXPECT_EQ(slurp(home + "/.ssh/config"), "Host *\n");
  EXPECT_NE(slurp(state + "/ssh_config").find("Match host bee.vel,bee.vel."), std::string::npos);
}

TEST_F(SshConfigWrite, ALeaseWithoutHostsLeavesTheSshDirectoryAlone) {
  auto c = make();
  applied = leaseWith({});
  c.writeConfig();
  EXPECT_EQ(slurp(state + "/known_hosts"), "");
  EXPECT_EQ(slurp(state + "/ssh_config"), buildSshFiles({}, "/usr/bin/vel", state).sshConfig);
  EXPECT_FALSE(std::filesystem::exists(home + "/.ssh"));
  EXPECT_FALSE(std::filesystem::exists(state + "/ssh_include"));
  // A lease whose only host is unusable still runs the Include step (it names a host).
  applied = leaseWith({host("dev_x", {"x.y"}, keyLine(key.PublicKey()))});
  c.writeConfig();
  EXPECT_EQ(slurp(state + "/known_hosts"), "");
  EXPECT_EQ(slurp(home + "/.ssh/config"), "Include \"" + state + "/ssh_config\"\n");
}

TEST_F(SshConfigWrite, FailuresAreLoggedAndSkipTheInclude) {
  auto lines = std::make_shared<Lines>();
  logger().setOutput(lines);
  applied = leaseWith({host("dev_b", {"b"}, keyLine(key.PublicKey()))});
  make([]() -> Result<std::string> { return fail("cannot find executable path"); }).writeConfig();
  make([] { return std::string("/opt/a\"b/vel"); }).writeConfig();
  make([] { return std::string("/opt/a\nb/vel"); }).writeConfig();
  std::string log = lines->get();
  EXPECT_NE(log.find(" native: SSH configuration: cannot find executable path\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" native: SSH configuration: unsupported path \"/opt/a\\\"b/vel\"\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" native: SSH configuration: unsupported path \"/opt/a\\nb/vel\"\n"), std::string::npos)
      << log;
  EXPECT_FALSE(std::filesystem::exists(state + "/ssh_config"));
  EXPECT_FALSE(std::filesystem::exists(home + "/.ssh"));
  EXPECT_EQ(writes(), 0);
}

TEST_F(SshConfigWrite, AFailedIncludeIsTriedAgainAtTheNextApplication) {
  auto lines = std::make_shared<Lines>();
  logger().setOutput(lines);
  auto c = make();
  applied = leaseWith({host("dev_b", {"b"}, keyLine(key.PublicKey()))});
  // known_hosts and ssh_config go through; the third replacement, ~/.ssh/config, fails.
  env.Fail(vel::testing::FaultEnv::kRename, EIO, {.skip = 2});
  c.writeConfig();
  EXPECT_NE(lines->get().find(" native: SSH configuration: rename "), std::string::npos) << lines->get();
  EXPECT_FALSE(std::filesystem::exists(home + "/.ssh/config"));
  EXPECT_FALSE(std::filesystem::exists(state + "/ssh_include"));
  env.Clear();
  applied = leaseWith(applied->Hosts);
  c.writeConfig();
  EXPECT_EQ(slurp(home + "/.ssh/config"), "Include \"" + state + "/ssh_config\"\n");
  EXPECT_TRUE(std::filesystem::exists(state + "/ssh_include"));
}

TEST_F(SshConfigWrite, AStateDirectoryWithAQuoteIsRefused) {
  std::string odd = dir / "st\"ate";
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  SshConfig c(
      home, odd, [] { return std::optional<Lease>(Lease{}); }, [] { return std::string("/usr/bin/vel"); });
  auto r = c.config(Lease{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported path " + Quote(odd));
}

TEST_F(SshConfigWrite, PrependKeepsTheOldTextAndItsModeAndStopsWhenTheLineIsThere) {
  std::string ssh = dir / ".ssh";
  ASSERT_EQ(::mkdir(ssh.c_str(), 0755), 0);
  ASSERT_TRUE(replace(ssh, "config", "Host gh\n  User git\n", 0644));
  resetWrites();
  ASSERT_TRUE(prepend(ssh, "Include \"/x/ssh_config\"\n", env));
  EXPECT_EQ(slurp(ssh + "/config"), "Include \"/x/ssh_config\"\nHost gh\n  User git\n");
  EXPECT_EQ(modeOf(ssh + "/config"), 0644u);
  EXPECT_EQ(modeOf(ssh), 0755u);
  // The line anywhere in the file (here indented, at the end, without a newline) is enough.
  ASSERT_TRUE(replace(ssh, "config", "Host a\n  Include \"/y/ssh_config\"", 0640));
  resetWrites();
  ASSERT_TRUE(prepend(ssh, "Include \"/y/ssh_config\"\n", env));
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(slurp(ssh + "/config"), "Host a\n  Include \"/y/ssh_config\"");
}

TEST_F(SshConfigWrite, ASymbolicLinkConfigIsLeftAloneYetTheMarkerIsWritten) {
  std::string ssh = dir / ".ssh";
  ASSERT_EQ(::mkdir(ssh.c_str(), 0700), 0);
  std::string real = dir / "dotfiles-config";
  ASSERT_TRUE(replace(dir.path, "dotfiles-config", "Host *\n", 0600));
  ASSERT_EQ(::symlink(real.c_str(), (ssh + "/config").c_str()), 0);
  ASSERT_TRUE(Include(home, state));
  EXPECT_EQ(slurp(real), "Host *\n");
  struct stat st;
  ASSERT_EQ(::lstat((ssh + "/config").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(std::filesystem::exists(state + "/ssh_include"));
}

TEST_F(SshConfigWrite, AnSshDirectoryReachedThroughALinkIsUsed) {
  std::string real = dir / "elsewhere";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), (dir / ".ssh").c_str()), 0);
  ASSERT_TRUE(Include(home, state));
  EXPECT_EQ(slurp(real + "/config"), "Include \"" + state + "/ssh_config\"\n");
}

TEST_F(SshConfigWrite, RefusalsLeaveTheMarkerUnwrittenSoTheNextApplicationTriesAgain) {
  struct Case {
    std::string name;
    std::function<void(const std::string& ssh)> setUp;
    std::string want;
  } cases[] = {
      {"ssh is a file",
       [](const std::string& ssh) {
         ASSERT_TRUE(replace(std::filesystem::path(ssh).parent_path(), ".ssh", "", 0600));
       },
       "~/.ssh is not a directory of this user"},
      {"config is a directory",
       [](const std::string& ssh) {
         ASSERT_EQ(::mkdir(ssh.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((ssh + "/config").c_str(), 0700), 0);
       },
       "~/.ssh/config is not a file of this user"},
      {"config is a fifo",
       [](const std::string& ssh) {
         ASSERT_EQ(::mkdir(ssh.c_str(), 0700), 0);
         ASSERT_EQ(::mkfifo((ssh + "/config").c_str(), 0600), 0);
       },
       "~/.ssh/config is not a file of this user"},
      {"config over 1 MiB",
       [](const std::string& ssh) {
         ASSERT_EQ(::mkdir(ssh.c_str(), 0700), 0);
         ASSERT_TRUE(replace(ssh, "config", std::string((1 << 20) + 1, '#'), 0600));
       },
       "~/.ssh/config is over 1 MiB"},
  };
  for (const auto& c : cases) {
    ScratchDir h("/tmp/vsc-XXXXXX");
    std::string ssh = h / ".ssh";
    c.setUp(ssh);
    auto r = Include(h.path, state);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(state + "/ssh_include")) << c.name;
  }
  // A config of exactly 1 MiB is still taken.
  ScratchDir h("/tmp/vsc-XXXXXX");
  ASSERT_EQ(::mkdir((h / ".ssh").c_str(), 0700), 0);
  ASSERT_TRUE(replace(h / ".ssh", "config", std::string(1 << 20, '#'), 0600));
  EXPECT_TRUE(Include(h.path, state));
}

TEST_F(SshConfigWrite, FilesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  std::string ssh = dir / ".ssh";
  ASSERT_EQ(::mkdir(ssh.c_str(), 0700), 0);
  ASSERT_TRUE(replace(ssh, "config", "Host *\n", 0600));
  ASSERT_EQ(::chown((ssh + "/config").c_str(), 65534, 65534), 0);
  auto r = prepend(ssh, "Include \"/x\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "~/.ssh/config is not a file of this user");
  ASSERT_EQ(::chown(ssh.c_str(), 65534, 65534), 0);
  r = prepend(ssh, "Include \"/x\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "~/.ssh is not a directory of this user");
}

TEST_F(SshConfigWrite, IncludeRefusesPathsThatOpenSshWouldReadAsPatterns) {
  for (std::string odd : {"a*b", "a?b", "a[b", "a\\b"}) {
    std::string s = dir / odd;
    ASSERT_EQ(::mkdir(s.c_str(), 0700), 0);
    auto r = Include(home, s);
    ASSERT_FALSE(r) << odd;
    EXPECT_EQ(r.error().message(), "unsupported path " + Quote(s + "/ssh_config")) << odd;
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/.ssh"));
}

// ---- the executable ----

TEST(Executable, TheRunningProgramResolvesToAnAbsoluteFile) {
  auto p = executablePath();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace
}  // namespace vel::daemon
