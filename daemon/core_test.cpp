/*
 * Tests `Core` by pointing its Python at a shell script written for each case. The script records
 * its arguments, environment, directory or input into files under the scratch directory and prints
 * a chosen reply. The cases cover the capability command line and its refusals, the folder check's
 * reply rules and byte cap, killing a hanging core's whole process group, the launch request
 * encoding, and each outcome of a session launch.
 */
#include "daemon/core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/base/scratch_testutil.h"

namespace vel::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vel::testing::slurp;

// A stand-in interpreter: a shell script that receives "-I -m velmora_access <args> <command...>".
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path.empty());
    ::signal(SIGPIPE, SIG_IGN);  // as in `vel`: a core that stops reading is an error, not a signal
  }
  std::string script(const std::string& body) {
    // Every call rewrites the same script path, so each `core()` replaces the previous body.
    std::string p = root_ + "/python";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  Core core(const std::string& body, CoreTimes t = {}) {
    // The extra Args let the argument check see them between the module name and the command.
    return Core(script(body), {"--config", root_ + "/cfg"}, root_, t);
  }
  vel::testing::ScratchDir scratch_{"/tmp/vcore-XXXXXX"};
  std::string root_ = scratch_.path;
};

TEST_F(CoreTest, CapabilitiesCommandLineAndEnvironment) {
  // The reply spells "Policies" with a capital letter and adds an unknown "extra" key. The
  // assertions expect the key to match regardless of case and the unknown key to be ignored.
  auto c =
      core("echo \"$@\" > " + root_ + "/args; env | sort > " + root_ + "/env; pwd > " + root_ +
           "/pwd\n"
           "echo '{\"protocol\":4,\"github\":\"include\",\"github_client\":\"/bin/gh\",\"version\":\"1.2\","
           "\"Policies\":{\"workspace\":\"ok\"},\"extra\":1}'\n");
  auto r = c.capabilities(Context::Background());
  ASSERT_FALSE(r.err) << r.err->message();
  EXPECT_EQ(r.caps.GitHub, "include");
  EXPECT_EQ(r.caps.GitHubClient, "/bin/gh");
  EXPECT_EQ(r.caps.Version, "1.2");
  EXPECT_EQ(r.caps.Policies.at("workspace"), "ok");
  EXPECT_EQ(slurp(root_ + "/args"), "-I -m velmora_access --config " + root_ + "/cfg capabilities\n");
  std::string env = slurp(root_ + "/env");
  EXPECT_NE(env.find("HOME=" + root_ + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << env;
  EXPECT_EQ(slurp(root_ + "/pwd"), "/\n");
}

TEST_F(CoreTest, CapabilitiesRefusals) {
  // Protocol 3 fails with `kCoreProtocol` while Version is still filled in.
  auto r = core("echo '{\"protocol\":3,\"version\":\"0.9\"}'\n").capabilities(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(is(*r.err, kCoreProtocol));
  EXPECT_EQ(r.caps.Version, "0.9");
  r = core("echo '{\"protocol\":4,\"github_client\":\"bin/gh\"}'\n").capabilities(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "native: Core named a relative github_client");
  r = core("exit 3\n").capabilities(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "exit status 3");
  // The reply is read bounded like every other.
  CoreTimes t;
  t.capabilitiesMax = 1000;
  // 5000 bytes against a cap of 1000 must kill the core with `kCoreTooLarge`.
  r = core("head -c 5000 /dev/zero\n", t).capabilities(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(is(*r.err, kCoreTooLarge));
}

TEST_F(CoreTest, FolderReplies) {
  struct Case {
    std::string body;
    std::string want;  // the reply, or the error text
    bool ok;
  } cases[] = {
      {"cat > " + root_ + "/in; printf '  {\"ok\":true}\\n\\n'\n", "{\"ok\":true}", true},
      {"printf '[1]'\n", "native: Core's folder check answered no JSON object", false},
      {"printf '\"x\"'\n", "native: Core's folder check answered no JSON object", false},
      {"printf '{}{}'\n", "native: Core's folder check answered no JSON object", false},
      {"printf '   '\n", "native: Core's folder check answered no JSON object", false},
      {"printf '{\"a\":\"%65528s\"}'\n", "", true},
      {"printf '{\"a\":\"%65529s\"}'\n", "native: Core's answer is too large", false},
  };
  for (auto& c : cases) {
    auto r = core(c.body).Folders(Context::Background(), "{\"folders\":[\"/x\"]}");
    ASSERT_EQ(r.has_value(), c.ok) << c.body << (r ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), c.want);
    } else if (c.want.empty()) {
      // printf pads to 65528 spaces, and 6 bytes of {"a":" plus 2 of "} make 65536, exactly the
      // default `foldersMax`. One more space gives 65537 bytes and the too-large error.
      EXPECT_EQ(r->size(), 65536u);
    } else {
      EXPECT_EQ(*r, c.want);
    }
  }
  // Only the first case writes "in"; the later cases leave it holding that case's request.
  EXPECT_EQ(slurp(root_ + "/in"), "{\"folders\":[\"/x\"]}");
}

TEST_F(CoreTest, HangingFolderCheckLosesItsWholeGroup) {
  CoreTimes t;
  t.folders = 300ms;
  t.drain = 200ms;
  // A background sleep shares the core's process group and writes its pid; the foreground sleep
  // outlasts the 300 ms deadline.
  auto c = core("sleep 1000 & echo $! > " + root_ + "/child; sleep 1000\n", t);
  auto r = c.Folders(Context::Background(), "{}");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kDeadlineExceeded)) << r.error().message();
  pid_t child = std::stoi(slurp(root_ + "/child"));
  // The grandchild was in the core's group: it is gone (or a zombie awaiting its reaper).
  for (int i = 0; i < 100 && ::kill(child, 0) == 0; ++i) {
    std::string st = slurp("/proc/" + std::to_string(child) + "/stat");
    if (st.find(") Z") != std::string::npos) break;
    ::usleep(20000);
  }
  std::string st = slurp("/proc/" + std::to_string(child) + "/stat");
  EXPECT_TRUE(st.empty() || st.find(") Z") != std::string::npos) << st;
}

TEST(CoreRequest, Encoding) {
  coreRequest r;
  r.Connection = "1.2.3.4 5 6.7.8.9 22";
  r.User = "u";
  r.Lifetime = "c00";
  r.Policy = "workspace";
  r.Kind = "shell";
  // The minimal request shows the optional fields left out and the environment written as {}.
  EXPECT_EQ(
      *json::Encode(r),
      R"({"protocol":4,"connection":"1.2.3.4 5 6.7.8.9 22","user":"u","lifetime":"c00","policy":"workspace",)"
      R"("kind":"shell","environment":{}})");
  r.Folders = {"/w"};
  r.Home = "/h";
  r.Command = "ls";
  r.Terminal = "xterm";
  r.Environment = {{"LANG", "C"}};
  r.GitHub = coreGitHub{{{"GH", "1"}}, "/vel"};
  EXPECT_EQ(
      *json::Encode(r),
      R"({"protocol":4,"connection":"1.2.3.4 5 6.7.8.9 22","user":"u","lifetime":"c00","policy":"workspace",)"
      R"("folders":["/w"],"home":"/h","kind":"shell","command":"ls","terminal":{"term":"xterm"},)"
      R"("environment":{"LANG":"C"},"github":{"environment":{"GH":"1"},"client":"/vel"}})");
}

TEST_F(CoreTest, SessionLaunch) {
  coreRequest req;
  req.Connection = "a 1 b 2";
  req.User = "u";
  req.Lifetime = "c1";
  req.Policy = "full_access";
  req.Kind = "exec";
  req.Command = "true";
  // /dev/null serves as all three session descriptors.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  struct Case {
    std::string body;
    std::string err;  // empty: admitted
  } cases[] = {
      {"head -n1 <&3 > " + root_ + "/req; echo '{\"status\":\"admitted\"}' >&3; exit 7\n", ""},
      {"head -n1 <&3 >/dev/null; echo "
       "'{\"status\":\"denied\",\"error\":{\"CODE\":\"C\",\"message\":\"M\",\"effect\":\"known_no_effect\"}}'"
       " >&3\n",
       "M (C; nothing ran)"},
      {"head -n1 <&3 >/dev/null; echo "
       "'{\"status\":\"denied\",\"error\":{\"code\":\"C\",\"message\":\"M\",\"effect\":\"x\"}}' >&3\n",
       "M (C; it may have run)"},
      {"head -n1 <&3 >/dev/null; printf '{\"status\":\"admitted\"}' >&3\n",
       "the launch was not acknowledged; the command may be running in its lifetime (launch_unverified; it "
       "may have run)"},
      {"head -n1 <&3 >/dev/null; head -c 5000 /dev/zero >&3\n",
       "the launch was not acknowledged; the command may be running in its lifetime (launch_unverified; it "
       "may have run)"},
      {"head -n1 <&3 >/dev/null; echo '{\"status\":\"maybe\"}' >&3\n",
       "the launch was not acknowledged; the command may be running in its lifetime (launch_unverified; it "
       "may have run)"},
  };
  for (auto& c : cases) {
    auto r = core(c.body).session(req, null, null, null);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      int st = r->wait();
      EXPECT_EQ(WEXITSTATUS(st), 7);
      // The core's first line on descriptor 3 must equal the encoded request plus its line feed.
      EXPECT_EQ(slurp(root_ + "/req"), *json::Encode(req) + "\n");
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.err);
      ASSERT_NE(r.error().payload<coreDenied>(), nullptr);
    }
  }
  CoreTimes t;
  t.launch = 300ms;
  // Sleeping 1 s without replying outlasts the 300 ms launch deadline and must give
  // "launch_unverified".
  auto r = core("sleep 1\n", t).session(req, null, null, null);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().payload<coreDenied>()->Code, "launch_unverified");
  Core missing(root_ + "/no-such-python", {}, root_);
  // An interpreter that does not exist fails at the spawn, which is reported as
  // "launcher_unavailable" with nothing run.
  r = missing.session(req, null, null, null);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Core's access launcher could not start (launcher_unavailable; nothing ran)");
  ::close(null);
}

}  // namespace
}  // namespace vel::daemon
