#include "daemon/actlog/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "lib/base/scratch_testutil.h"

namespace vel::daemon {
namespace {

struct SecretCase {
  std::string in;
  std::string want;
};

TEST(SecretPatterns, HideSecretsOfRealLookingCommandLines) {
  const std::vector<SecretCase> cases = {
      // long option whose name holds a secret word: the option stays, its value goes
      {"mysql --password hunter2 -h db.internal", "mysql --password [hidden] -h db.internal"},
      {"deploy --api-key 'a b c' --force", "deploy --api-key [hidden] --force"},
      {"vault write --client-secret \"x\\\"y\" now", "vault write --client-secret [hidden] now"},
      // ... but an option that follows directly is not taken as the value
      {"mysql --password --host db", "mysql --password --host db"},
      // URL user information: scheme, user, colon and at sign stay
      {"git clone https://alice:s3cr3t@git.example.com/r.git",
       "git clone https://alice:[hidden]@git.example.com/r.git"},
      {"psql postgres://app:pa55:word@db:5432/prod", "psql postgres://app:[hidden]@db:5432/prod"},
      {"redis-cli -u redis://:topsecret@cache:6379", "redis-cli -u redis://:[hidden]@cache:6379"},
      // assignments
      {"GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123 gh pr list", "GITHUB_TOKEN=[hidden] gh pr list"},
      {"export AWS_SECRET_ACCESS_KEY=\"wJalr XUtn/K7MDENG\"; aws s3 ls",
       "export AWS_SECRET_ACCESS_KEY=[hidden]; aws s3 ls"},
      {"curl -b session_id=abc\\ def'ghi' x", "curl -b session_id=[hidden] x"},
      // patterns apply in order: the assignment first, then the long option takes the whole word
      {"curl --cookie session_id=abc x", "curl --cookie [hidden] x"},
      {"tool --token=abc123|tee log", "tool --token=[hidden]|tee log"},
      {"env DB_PASSWORD= ./run", "env DB_PASSWORD=[hidden] ./run"},
      // name: value
      {"curl -H \"Authorization: Bearer abc.def\" https://api.example.com",
       "curl -H \"Authorization: [hidden]\" https://api.example.com"},
      {"echo 'api_key: 12345' > cfg.yml", "echo 'api_key: [hidden]' > cfg.yml"},
      {"X-Auth-Token:\tq1w2e3; ls", "X-Auth-Token:\t[hidden]; ls"},
      {"printf x; private_key: AAAA&&ls", "printf x; private_key: [hidden]&&ls"},
      {"printf x|private_key: AAAA", "printf x|private_key: AAAA"},  // only after white space or "="
      // tokens with known prefixes, anywhere
      {"echo velkey_0123456789abcdefABCDEF | vel login", "echo [hidden] | vel login"},
      {"aws configure set aws_access_key_id AKIAIOSFODNN7EXAMPLE",
       "aws configure set aws_access_key_id [hidden]"},
      {"llm -k sk-ant-api03-abcdefghijklmnopqrstuv prompt", "llm -k [hidden] prompt"},
      {"notify(xoxb-1234567890-abcdefghij)", "notify([hidden])"},
      {"npm_abcdefghijklmnopqrstuvwxyz0123", "[hidden]"},
      // JSON Web Tokens
      {"http GET api/me eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.dBjftJeZ4CVPmB92K27uhbUJU1p1r_wW1g",
       "http GET api/me [hidden]"},
      // PEM private keys, across lines, with or without their end line
      {"cat > k <<EOF\n-----BEGIN RSA PRIVATE KEY-----\nMIIEow\nIBAAK\n-----END RSA PRIVATE KEY-----\nEOF",
       "cat > k <<EOF\n[hidden]\nEOF"},
      {"echo \"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1r", "echo \"[hidden]"},
      // ordinary text stays as it is
      {"ls -la /home/alice", "ls -la /home/alice"},
      {"git commit -m \"fix token parsing\"", "git commit -m \"fix token parsing\""},
      {"grep -r password src/ | wc -l", "grep -r password src/ | wc -l"},
      {"ssh-keygen -t ed25519 -f ~/.ssh/id_ed25519", "ssh-keygen -t ed25519 -f ~/.ssh/id_ed25519"},
      {"make TARGET=release -j8 && ./skip-tests", "make TARGET=release -j8 && ./skip-tests"},
      {"curl https://example.com/a?b=c", "curl https://example.com/a?b=c"},
      {"npm install react; echo ghp_short", "npm install react; echo ghp_short"},
      {"echo €uro “quotes” ‹ok›", "echo €uro “quotes” ‹ok›"},
      {"cat -----BEGIN PUBLIC KEY-----", "cat -----BEGIN PUBLIC KEY-----"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HideSecrets(c.in), c.want) << c.in;
}

TEST(Preface, ParsesOnlyTheExactLine) {
  EXPECT_EQ(ParsePreface("VEL-APP Claude Code\r\n"), "Claude Code");
  EXPECT_EQ(ParsePreface("VEL-APP Browser\n"), "Browser");
  EXPECT_EQ(ParsePreface("VEL-APP a.b+c_d-e 1\r\n"), "a.b+c_d-e 1");
  EXPECT_EQ(ParsePreface(PrefaceLine(std::string(40, 'x'))), std::string(40, 'x'));
  EXPECT_EQ(ParsePreface(PrefaceLine(std::string(41, 'x'))), "");
  EXPECT_EQ(ParsePreface("VEL-APP \r\n"), "");
  EXPECT_EQ(ParsePreface("VEL-APP bad/name\r\n"), "");
  EXPECT_EQ(ParsePreface("VEL-APP x\r\r\n"), "");
  EXPECT_EQ(ParsePreface("VEL-APP x"), "");
}

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = sv[0];
    b = sv[1];
  }
  ~Pair() {
    ::close(a);
    ::close(b);
  }
  void send(std::string_view s) const { ASSERT_EQ(::write(a, s.data(), s.size()), ssize_t(s.size())); }
  std::string rest() const {
    ::shutdown(a, SHUT_WR);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(b, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
  }
};

TEST(Preface, ReadAppConsumesOnlyThePrefaceLine) {
  auto ctx = Context::Background();
  {
    Pair p;
    p.send("VEL-APP Codex\r\nSSH-2.0-OpenSSH_9.2\r\n");
    EXPECT_EQ(ReadApp(ctx, p.b), "Codex");
    EXPECT_EQ(p.rest(), "SSH-2.0-OpenSSH_9.2\r\n");
  }
  {  // an ordinary SSH client: nothing consumed
    Pair p;
    p.send("SSH-2.0-OpenSSH_9.2\r\n");
    EXPECT_EQ(ReadApp(ctx, p.b), "");
    EXPECT_EQ(p.rest(), "SSH-2.0-OpenSSH_9.2\r\n");
  }
  {  // a 41-character name: the line is consumed, the name is empty
    Pair p;
    p.send(PrefaceLine(std::string(41, 'n')) + "SSH-2.0-x\r\n");
    EXPECT_EQ(ReadApp(ctx, p.b), "");
    EXPECT_EQ(p.rest(), "SSH-2.0-x\r\n");
  }
  {  // a line longer than the buffer: the buffer's worth is consumed
    Pair p;
    std::string longLine = "VEL-APP " + std::string(100, 'z') + "\n";
    p.send(longLine);
    EXPECT_EQ(ReadApp(ctx, p.b), "");
    EXPECT_EQ(p.rest(), longLine.substr(kPrefaceBuffer));
  }
  {  // the prefix arrives in pieces
    Pair p;
    std::thread t([&] {
      p.send("VEL-");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      p.send("APP Zed\n");
      p.send("rest");
    });
    EXPECT_EQ(ReadApp(ctx, p.b), "Zed");
    t.join();
    EXPECT_EQ(p.rest(), "rest");
  }
  {  // the peer ends mid-line
    Pair p;
    p.send("VEL-APP Zed");
    ::shutdown(p.a, SHUT_WR);
    EXPECT_EQ(ReadApp(ctx, p.b), "");
  }
}

// The same line from a stream that cannot be peeked: what was read past the line comes back for the stream.
TEST(Preface, ReadAppFromReturnsWhatFollowsTheLine) {
  std::string longLine = "VEL-APP " + std::string(100, 'z') + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // what each read returns, then the end
    std::string app, following;       // the name, and the bytes the stream then yields (ahead + unread)
  } cases[] = {
      {"preface", {"VEL-APP Codex\r\nSSH-2.0-OpenSSH_9.2\r\n"}, "Codex", "SSH-2.0-OpenSSH_9.2\r\n"},
      {"no preface", {"SSH-2.0-OpenSSH_9.2\r\n"}, "", "SSH-2.0-OpenSSH_9.2\r\n"},
      {"41-character name", {PrefaceLine(std::string(41, 'n')) + "SSH-2.0-x\r\n"}, "", "SSH-2.0-x\r\n"},
      {"longer than the buffer", {longLine}, "", longLine.substr(kPrefaceBuffer)},
      {"prefix in pieces", {"VEL-", "APP Zed\n", "rest"}, "Zed", "rest"},
      {"byte by byte", {"V", "E", "L", "-", "A", "P", "P", " ", "Z", "\n", "SSH"}, "Z", "SSH"},
      {"mismatch after a piece", {"VEL-", "XYZ"}, "", "VEL-XYZ"},
      {"ends mid-line", {"VEL-APP Zed"}, "", ""},
      {"ends before the prefix", {"VEL"}, "", "VEL"},
      {"empty", {}, "", ""},
  };
  for (const auto& c : cases) {
    size_t next = 0;
    std::string pending;  // the rest of a piece larger than a read asked for
    auto read = [&](char* buf, size_t n) -> Result<size_t> {
      if (pending.empty() && next < c.pieces.size()) pending = c.pieces[next++];
      size_t k = std::min(n, pending.size());
      std::memcpy(buf, pending.data(), k);
      pending.erase(0, k);
      return k;
    };
    Preface p = ReadAppFrom(read);
    std::string following = p.ahead + pending;
    while (next < c.pieces.size()) following += c.pieces[next++];
    EXPECT_EQ(p.app, c.app) << c.name;
    EXPECT_EQ(following, c.following) << c.name;
  }
  // A failed read ends the search like the end of the stream.
  auto broken = [](char*, size_t) -> Result<size_t> { return fail("read: connection reset"); };
  Preface p = ReadAppFrom(broken);
  EXPECT_EQ(p.app, "");
  EXPECT_EQ(p.ahead, "");
}

// App's walk over a table of processes.
TEST(App, WalksAncestorsThroughTheTable) {
  std::map<int, ProcessInfo> procs;
  auto lookup = [&](int pid) {
    auto it = procs.find(pid);
    return it == procs.end() ? ProcessInfo{} : it->second;
  };
  // 100 (the caller) -> 99 -> ... -> 90 -> 1
  for (int pid = 100; pid >= 90; --pid) procs[pid] = ProcessInfo{pid - 1, "zsh", {"-zsh"}};
  procs[89] = ProcessInfo{1, "launchd", {"/sbin/launchd"}};
  EXPECT_EQ(App(100, lookup), "Terminal");

  // the caller itself is skipped: the walk starts at its parent
  procs[100].name = "codex";
  EXPECT_EQ(App(100, lookup), "Terminal");

  // an ancestor at the eighth place counts, at the ninth it does not
  procs[92].name = "aider";
  EXPECT_EQ(App(100, lookup), "Aider");
  procs[92].name = "zsh";
  procs[91].name = "aider";
  EXPECT_EQ(App(100, lookup), "Terminal");

  // names: the short name, then the last element of the first and of the second argument
  procs[97] = ProcessInfo{96, "node", {"node", "/usr/local/lib/node_modules/@x/codex/bin/codex"}};
  EXPECT_EQ(App(100, lookup), "Codex");
  procs[97] = ProcessInfo{96, "node", {"node", "server.js", "gemini"}};
  EXPECT_EQ(App(100, lookup), "Terminal");
  procs[97] = ProcessInfo{96, "Cursor Helper (", {"/Applications/Cursor.app/x"}};
  EXPECT_EQ(App(100, lookup), "Cursor");
  procs[97] = ProcessInfo{96, "Code Helper", {}};
  EXPECT_EQ(App(100, lookup), "VS Code");
  procs[97] = ProcessInfo{96, "Codex", {}};  // exact patterns are case-sensitive
  EXPECT_EQ(App(100, lookup), "Terminal");

  // the nearest matching ancestor wins; within it, the table's order wins
  procs[98] = ProcessInfo{97, "amp", {"claude"}};
  EXPECT_EQ(App(100, lookup), "Claude Code");

  // a process that cannot be looked up ends the walk
  procs.erase(98);
  procs[97] = ProcessInfo{96, "zed", {}};
  EXPECT_EQ(App(100, lookup), "Terminal");
}

// A child that waits to be killed; returns its pid.
// Kills and reaps a child when the test ends, however it ends.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

pid_t spawn(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

// Waits until /proc shows `want` as pid's short name.
bool waitName(pid_t pid, const std::string& want) {
  for (int i = 0; i < 500; ++i) {
    if (process(pid).name == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(App, NamesTheCallingAppFromARealProcessTree) {
  // parent renamed with prctl to an editor helper's name; the caller under it has a table name itself,
  // which does not count because the walk starts at the parent
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = -1;
  Child parent{spawn([&] {
    ::prctl(PR_SET_NAME, "Cursor Helper (Renderer)");  // the kernel keeps 15 bytes
    pid_t c = spawn([&] {
      ::prctl(PR_SET_NAME, "codex");
      ::pause();
    });
    [[maybe_unused]] auto n = ::write(ready[1], &c, sizeof c);
    ::pause();
  })};
  ASSERT_EQ(::read(ready[0], &child, sizeof child), ssize_t(sizeof child));
  Child grandchild{child};
  ASSERT_TRUE(waitName(child, "codex"));
  ASSERT_TRUE(waitName(parent.pid, "Cursor Helper ("));
  auto p = process(child);
  EXPECT_EQ(p.ppid, parent.pid);
  EXPECT_EQ(App(child), "Cursor");
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(App, NamesTheAppFromAScriptArgumentChosenWithExecA) {
  // bash started as `exec -a node bash <dir>/codex`: short name "bash", arguments "node" and the script
  vel::testing::ScratchDir scratch("/tmp/vel-app-XXXXXX");
  ASSERT_FALSE(scratch.path.empty());
  std::string script = scratch.path + "/codex";
  std::ofstream(script) << "while :; do sleep 1; done\n";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = -1;
  std::string cmd = "exec -a node /bin/bash " + script;  // built before fork: the child only execs
  Child runner{spawn([&] {
    pid_t c = spawn([&] {
      ::prctl(PR_SET_NAME, "sh");
      ::pause();
    });
    [[maybe_unused]] auto n = ::write(ready[1], &c, sizeof c);
    ::execl("/bin/bash", "bash", "-c", cmd.c_str(), nullptr);
  })};
  ASSERT_EQ(::read(ready[0], &child, sizeof child), ssize_t(sizeof child));
  Child grandchild{child};
  bool ok = false;
  for (int i = 0; i < 500 && !ok; ++i) {
    auto p = process(runner.pid);
    ok = p.args.size() >= 2 && p.args[0] == "node" && p.args[1] == script;
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ok);
  EXPECT_EQ(process(runner.pid).name, "bash");
  EXPECT_EQ(App(child), "Codex");
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(App, ProcessOfAMissingPidIsEmpty) {
  auto p = process(0x3ffffff0);
  EXPECT_EQ(p.ppid, 0);
  EXPECT_EQ(p.name, "");
  EXPECT_TRUE(p.args.empty());
  auto self = process(::getpid());
  EXPECT_EQ(self.ppid, ::getppid());
  EXPECT_FALSE(self.args.empty());
}

}  // namespace
}  // namespace vel::daemon
