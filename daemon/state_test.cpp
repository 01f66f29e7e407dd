/*
 * Tests the state directory against real files inside a scratch directory made fresh for each
 * test. The fixture's helpers build paths under the root, write files with exact modes and list
 * the ".pending-" temporaries that replace leaves. The tests cover private_, the locking and pid
 * writing of openState, device pruning without following links, replace's behavior when it fails
 * or the writer is killed, the refusals of readPrivate, readAt and owned, JSON records, and
 * creating and loading the host key. Tests that hand a file to another user run only as root.
 */
#include "daemon/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "lib/base/file_testutil.h"
#include "lib/base/scratch_testutil.h"
#include "lib/crypto/openssh.h"

namespace vel::daemon {
namespace {

namespace fs = std::filesystem;
using vel::testing::slurp;

// A fresh owner-only scratch directory per test.
class StateTest : public ::testing::Test {
 protected:
  // An empty path means the scratch directory could not be made, and the failed assertion stops
  // the test.
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  std::string p(const std::string& rel) const { return root_ + "/" + rel; }
  // The temporary stream is flushed and closed at the end of its statement, before chmod sets the
  // exact mode regardless of the umask.
  static void write(const std::string& path, const std::string& data, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << data;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // Returns full paths of replace's temporary files, so a test can see whether any were left
  // behind.
  std::vector<std::string> pending(const std::string& dir) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".pending-")) out.push_back(e.path());
    }
    return out;
  }
  vel::testing::ScratchDir scratch_{"/tmp/vst-XXXXXX"};
  // root_ is initialized after scratch_ because members are initialized in declaration order.
  std::string root_ = scratch_.path;
};

// The full message: the recovery-required prefix followed by the text of notOwnerOnly.
std::string ownerOnlyMessage(const std::string& dir) {
  return "native: recovery is required: Code state " + dir + " must be an owner-only directory of this user";
}

TEST_F(StateTest, PrivateMakesOwnerOnlyDirectoriesWithParents) {
  // None of the three levels exists beforehand, so private_ must create each parent.
  std::string d = p("a/b/c");
  ASSERT_TRUE(private_(d));
  for (auto rel : {"a", "a/b", "a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::lstat(p(rel).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << rel;
  }
  // A second call on the same directory must succeed without changing it.
  EXPECT_TRUE(private_(d));  // an existing owner-only directory passes again
}

TEST_F(StateTest, PrivateRefusesWhatIsNotAnOwnerOnlyDirectory) {
  // A group-readable directory.
  ASSERT_EQ(::mkdir(p("open").c_str(), 0750), 0);
  // chmod restores the group bits that the umask may have cleared during mkdir, since the test
  // needs a group-readable directory.
  ASSERT_EQ(::chmod(p("open").c_str(), 0750), 0);
  // A link to an owner-only directory.
  ASSERT_EQ(::mkdir(p("real").c_str(), 0700), 0);
  // The link's target would pass, so the refusal shows that private_ does not follow the link.
  ASSERT_EQ(::symlink(p("real").c_str(), p("link").c_str()), 0);
  // A plain file.
  write(p("file"), "x");
  for (auto name : {"open", "link", "file"}) {
    auto r = private_(p(name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), ownerOnlyMessage(p(name))) << name;
    EXPECT_TRUE(is(r.error(), kRecoveryRequired)) << name;
  }
  // Giving a directory to another user needs root, so this case runs only when the tests run as
  // root.
  if (::getuid() == 0) {  // only root can hand a directory to another user
    ASSERT_EQ(::mkdir(p("theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown(p("theirs").c_str(), 65534, 65534), 0);
    auto r = private_(p("theirs"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), kRecoveryRequired));
  }
}

TEST_F(StateTest, OpenStateRefusesAnOpenDirectoryAndCreatesNothingInIt) {
  ASSERT_EQ(::mkdir(p("s").c_str(), 0750), 0);
  ASSERT_EQ(::chmod(p("s").c_str(), 0750), 0);
  auto s = openState(Context::Background(), p("s"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), ownerOnlyMessage(p("s")));
  // The lock file is not created, because private_ refuses before anything is opened.
  EXPECT_TRUE(fs::is_empty(p("s")));
}

TEST_F(StateTest, OpenStateLocksAndWritesTheProcessId) {
  // A 1 ms retry keeps the expected failure short: 11 tries need only 10 ms of sleeps.
  StateTimes fast{.lock_attempts = 11, .lock_retry = std::chrono::milliseconds(1)};
  auto first = openState(Context::Background(), p("s"), fast);
  ASSERT_TRUE(first) << first.error().message();
  // The file holds the decimal pid with no trailing newline.
  EXPECT_EQ(slurp(p("s/daemon.lock")), std::to_string(::getpid()));
  struct stat st;
  ASSERT_EQ(::stat(p("s/daemon.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The lock's descriptor is close-on-exec.
  EXPECT_TRUE(::fcntl(first->lock.get(), F_GETFD) & FD_CLOEXEC);

  // flock belongs to the open file, so a second open in this process contends like another daemon would.
  auto second = openState(Context::Background(), p("s"), fast);
  // The second open retries until its 11 tries run out, then fails.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "native: another vel daemon owns " + p("s"));

  // "stale" is written so the later check proves truncation: a pid with fewer than five digits
  // would otherwise leave some of its letters behind.
  write(p("s/daemon.lock"), "stale");
  // Closing the first handle's descriptor releases the lock.
  first->lock.reset();
  auto third = openState(Context::Background(), p("s"), fast);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(slurp(p("s/daemon.lock")), std::to_string(::getpid()));
}

TEST_F(StateTest, ChildProgramsDoNotInheritTheLock) {
  // Two tries are enough, because the lock should be free when `again` runs.
  StateTimes fast{.lock_attempts = 2, .lock_retry = std::chrono::milliseconds(1)};
  auto held = openState(Context::Background(), p("s"), fast);
  ASSERT_TRUE(held);
  // A long-lived child started while the lock is held (as a session shell or an update program would be).
  pid_t child;
  const char* argv[] = {"sleep", "30", nullptr};
  // The child is spawned while the lock is held. Because the lock descriptor is close-on-exec,
  // sleep holds no copy of it, so closing this handle's copy frees the lock.
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  held->lock.reset();
  auto again = openState(Context::Background(), p("s"), fast);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The result is checked only after the child is killed and reaped, so a failure leaves no stray
  // process behind.
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(StateTest, OpenStateStopsWaitingWhenTheContextEnds) {
  auto held = openState(Context::Background(), p("s"));
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // With the context already canceled, the first failed flock leads to ctx.sleep, which returns
  // the cancellation instead of waiting.
  cancel();
  auto r = openState(ctx, p("s"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kCanceled));
}

TEST_F(StateTest, DeviceKeepsListedIdsAndRemovesOthersWithoutFollowingLinks) {
  // device works without the lock, so a handle without one is enough here.
  State top{.dir = p("s"), .lock = {}};
  ASSERT_TRUE(private_(top.dir));
  std::string devices = p("s/devices");
  ASSERT_TRUE(private_(devices));
  // Outside the tree: must survive untouched.
  ASSERT_EQ(::mkdir(p("outside").c_str(), 0700), 0);
  write(p("outside/keep"), "precious");

  // The nested "gone" tree makes removeAllAt recurse several levels.
  for (auto d : {"current", "stored", "gone", "gone/deep", "gone/deep/er"}) {
    ASSERT_EQ(::mkdir((devices + "/" + d).c_str(), 0700), 0);
  }
  write(devices + "/current/enrollment.json", "{}");
  write(devices + "/stored/enrollment.json", "{}");
  write(devices + "/gone/deep/er/file", "x");
  // A link inside a tree that will be removed, pointing outside the tree. Only the link may
  // disappear.
  ASSERT_EQ(::symlink(p("outside").c_str(), (devices + "/gone/deep/link").c_str()), 0);
  // A link and a plain file directly under devices are removed too, since neither is a listed id.
  ASSERT_EQ(::symlink(p("outside").c_str(), (devices + "/linked").c_str()), 0);
  write(devices + "/plain", "x");

  auto dev = top.device("current", {"stored"});
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(dev->dir, devices + "/current");
  EXPECT_FALSE(dev->lock.valid());
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(devices)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"current", "stored"}));
  EXPECT_EQ(slurp(devices + "/current/enrollment.json"), "{}");
  // The content outside is unchanged, which proves that no link was followed during removal.
  EXPECT_EQ(slurp(p("outside/keep")), "precious");

  // A new id gets its directory, owner-only.
  auto fresh = top.device("new", {});
  ASSERT_TRUE(fresh);
  struct stat st;
  ASSERT_EQ(::lstat(fresh->dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(devices + "/current"));
}

TEST_F(StateTest, DeviceRefusesIdsThatAreNotOneName) {
  State top{.dir = p("s"), .lock = {}};
  // "../x" is refused because it contains a '/'. Each id fails before the missing top directory is
  // touched.
  for (auto id : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(top.device(id, {})) << id;
}

TEST_F(StateTest, DeviceRefusesALinkedDevicesDirectory) {
  State top{.dir = p("s"), .lock = {}};
  ASSERT_TRUE(private_(top.dir));
  ASSERT_EQ(::mkdir(p("elsewhere").c_str(), 0700), 0);
  // devices is a link to an owner-only directory, and private_ still refuses it.
  ASSERT_EQ(::symlink(p("elsewhere").c_str(), p("s/devices").c_str()), 0);
  auto r = top.device("id", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), ownerOnlyMessage(p("s/devices")));
}

TEST_F(StateTest, ReplaceWritesWholeFilesWithTheGivenMode) {
  ASSERT_TRUE(private_(p("d")));
  ASSERT_TRUE(replace(p("d"), "f", "old", 0600));
  // Replacing with 0640 changes the mode too: the file ends with the requested mode, not the old
  // one.
  ASSERT_TRUE(replace(p("d"), "f", "new content", 0640));
  EXPECT_EQ(slurp(p("d/f")), "new content");
  struct stat st;
  ASSERT_EQ(::stat(p("d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(pending(p("d")).empty());
  // A missing directory is not created by replace; the call fails.
  EXPECT_FALSE(replace(p("missing"), "f", "x", 0600));
}

TEST_F(StateTest, ReplaceFailureKeepsOldContentAndRemovesTheTemporaryFile) {
  ASSERT_TRUE(private_(p("d")));
  ASSERT_TRUE(replace(p("d"), "f", "old", 0600));
  std::string seen;
  vel::testing::FaultEnv env;
  // The hook runs before each operation of the environment. Just before the rename it reads the
  // one pending file.
  env.before = [&](vel::testing::FaultEnv::Op op) {
    auto tmp = pending(p("d"));
    if (op == vel::testing::FaultEnv::kRename && tmp.size() == 1) seen = slurp(tmp[0]);
  };
  // Only the rename fails, so the temporary file is already complete when the failure comes.
  env.Fail(vel::testing::FaultEnv::kRename, EIO);
  auto r = replace(p("d"), "f", "new", 0600, env);  // the whole new content is on disk before the rename
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_errno(r.error(), EIO));
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(slurp(p("d/f")), "old");
  // After the failure the old file is intact and no temporary file is left.
  EXPECT_TRUE(pending(p("d")).empty());
}

TEST_F(StateTest, AWriterKilledBeforeTheRenameLeavesTheOldFile) {
  ASSERT_TRUE(private_(p("d")));
  ASSERT_TRUE(replace(p("d"), "f", "old", 0600));
  // The writer is forked, so the SIGKILL ends only the child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    vel::testing::FaultEnv env;
    env.before = [](vel::testing::FaultEnv::Op op) {
      // Dying right before the rename mimics a crash after the temporary file is complete.
      if (op == vel::testing::FaultEnv::kRename) ::raise(SIGKILL);
    };
    (void)replace(p("d"), "f", std::string(100000, 'n'), 0600, env);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The assertion shows the child died from the signal, not by reaching _exit.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(slurp(p("d/f")), "old");
  auto left = pending(p("d"));
  ASSERT_EQ(left.size(), 1u);  // a crash leaves the temporary file behind...
  // Readers still get the old content despite the leftover temporary file.
  auto again = readPrivate(p("d"), "f", 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "old");
  ASSERT_TRUE(replace(p("d"), "f", "next", 0600));  // ...which does not disturb the next write
  EXPECT_EQ(slurp(p("d/f")), "next");
}

TEST_F(StateTest, ReadPrivateRefusesWhatIsNotABoundedPrivateFile) {
  ASSERT_TRUE(private_(p("d")));
  // "ok" has exactly 5 bytes, the limit used below, while "big" has 6 and is refused.
  write(p("d/ok"), "12345");
  write(p("d/group"), "x", 0640);
  write(p("d/other"), "x", 0604);
  write(p("d/big"), "123456");
  ASSERT_EQ(::symlink(p("d/ok").c_str(), p("d/link").c_str()), 0);
  // The fifo must be refused without the read blocking on it.
  ASSERT_EQ(::mkfifo(p("d/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(p("d/dir").c_str(), 0700), 0);
  if (::getuid() == 0) {
    write(p("d/theirs"), "x");
    ASSERT_EQ(::chown(p("d/theirs").c_str(), 65534, 65534), 0);
  }

  struct Case {
    const char* name;
    const char* want;  // error text, or nullptr when the read passes
  };
  const Case cases[] = {
      {"ok", nullptr},
      {"group", "not a bounded private file"},
      {"other", "not a bounded private file"},
      {"big", "not a bounded private file"},
      {"fifo", "not a bounded private file"},
      {"dir", "not a bounded private file"},
      {"theirs", "not a bounded private file"},
  };
  for (const auto& c : cases) {
    // The "theirs" file exists only when running as root, so that case is skipped otherwise.
    if (std::string(c.name) == "theirs" && ::getuid() != 0) continue;
    auto r = readPrivate(p("d"), c.name, 5);
    if (!c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, "12345");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  auto link = readPrivate(p("d"), "link", 5);
  ASSERT_FALSE(link);
  // The open with O_NOFOLLOW fails on the link, and its ELOOP passes through unchanged.
  EXPECT_TRUE(is_errno(link.error(), ELOOP));
  auto missing = readPrivate(p("d"), "missing", 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_errno(missing.error(), ENOENT));
}

TEST_F(StateTest, ReadPrivateRefusesADirectoryThatIsNotOwnerOnly) {
  ASSERT_TRUE(private_(p("d")));
  write(p("d/f"), "x");
  ASSERT_EQ(::symlink(p("d").c_str(), p("linked").c_str()), 0);
  // The directory itself is opened without following links, so a linked directory fails.
  EXPECT_FALSE(readPrivate(p("linked"), "f", 5));
  // The single group-execute bit is enough to make the directory not owner-only.
  ASSERT_EQ(::chmod(p("d").c_str(), 0710), 0);
  auto r = readPrivate(p("d"), "f", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not an owner-only directory");
}

TEST_F(StateTest, ReadAtAppliesTheCallersTest) {
  ASSERT_TRUE(private_(p("d")));
  write(p("d/f"), "x");
  // The hard link raises the file's link count to 2, which the caller's test rejects.
  ASSERT_EQ(::link(p("d/f").c_str(), p("d/g").c_str()), 0);
  Fd dir(::open(p("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // This caller's test accepts only mode exactly 0600 with one link.
  auto oneLink = [](mode_t perm, nlink_t links) { return perm == 0600 && links == 1; };
  auto r = readAt(dir.get(), "f", 10, oneLink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a bounded private file");
  ASSERT_EQ(::unlink(p("d/g").c_str()), 0);
  // After the unlink the count is back to 1 and the same read passes.
  EXPECT_TRUE(readAt(dir.get(), "f", 10, oneLink));
}

TEST_F(StateTest, OwnedChecksKindAndOwner) {
  ASSERT_TRUE(private_(p("d")));
  // The setuid bit shows that owned returns all 12 low mode bits, not just the permission bits.
  write(p("d/f"), "x", 04600);
  Fd dir(::open(p("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd file(::open(p("d/f").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(*owned(dir.get(), FileKind::Directory), 0700u);
  EXPECT_EQ(*owned(file.get(), FileKind::Regular), 04600u);
  // A file checked as a directory gets the same "not owned" error as a file of another user.
  auto wrong = owned(file.get(), FileKind::Directory);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "not owned");
  EXPECT_FALSE(owned(dir.get(), FileKind::Regular));
}

struct Record {
  std::string device_id;
  std::string origin;
  bool registered = false;
  std::vector<std::string> notes;
};
// Names each member of Record for the json library's Encode and Decode; the round trip below
// depends on it.
void JsonFields(auto& f, Record& r) {
  f("device_id", r.device_id);
  f("origin", r.origin);
  f("registered", r.registered);
  f("notes", r.notes);
}

TEST_F(StateTest, JsonRecordsRoundTripAsOneCompactLine) {
  State dev{.dir = p("dev"), .lock = {}};
  ASSERT_TRUE(private_(dev.dir));
  // The <, > and & in origin show the encoder's escaping, and the empty notes encode as null.
  Record in{.device_id = "dev_1", .origin = "https://a<b>&c", .registered = true, .notes = {}};
  ASSERT_TRUE(dev.writeJSON("r.json", in));
  EXPECT_EQ(slurp(p("dev/r.json")),
            "{\"device_id\":\"dev_1\",\"origin\":\"https://a\\u003cb\\u003e\\u0026c\",\"registered\":true,"
            "\"notes\":null}\n");
  struct stat st;
  ASSERT_EQ(::stat(p("dev/r.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Record out;
  ASSERT_TRUE(dev.readJSON("r.json", 4096, out));
  EXPECT_EQ(out.device_id, "dev_1");
  EXPECT_EQ(out.origin, "https://a<b>&c");
  EXPECT_TRUE(out.registered);

  // Lenient: member names in any case, unknown members ignored.
  write(p("dev/l.json"), R"({"DEVICE_ID":"x","extra":[1,2],"Registered":false})");
  // The stale origin "kept" survives because the file lacks it, while registered is overwritten
  // with false.
  Record lenient{.device_id = "", .origin = "kept", .registered = true, .notes = {}};
  ASSERT_TRUE(dev.readJSON("l.json", 4096, lenient));
  EXPECT_EQ(lenient.device_id, "x");
  EXPECT_EQ(lenient.origin, "kept");
  EXPECT_FALSE(lenient.registered);
}

TEST_F(StateTest, JsonRecordReadFailuresSayWhatWasWrong) {
  State dev{.dir = p("dev"), .lock = {}};
  ASSERT_TRUE(private_(dev.dir));
  Record r;
  auto missing = dev.readJSON("none.json", 100, r);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_errno(missing.error(), ENOENT));
  // 101 bytes, one over the 100-byte limit, fail at readPrivate before any decoding.
  write(p("dev/big.json"), std::string(101, ' '));
  auto big = dev.readJSON("big.json", 100, r);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "not a bounded private file");
  // Well-formed JSON with a string where a bool belongs fails as a type error, not a syntax error.
  write(p("dev/bad.json"), R"({"registered":"yes"})");
  auto bad = dev.readJSON("bad.json", 100, r);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(is(bad.error(), json::kType));
  write(p("dev/broken.json"), "{");
  auto broken = dev.readJSON("broken.json", 100, r);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(is(broken.error(), json::kSyntax));
}

TEST_F(StateTest, HostKeyIsMadeOnlyBeforeRegistration) {
  State dev{.dir = p("dev"), .lock = {}};
  ASSERT_TRUE(private_(dev.dir));

  // With registered set, a missing key is an error and no file is created.
  auto missing = dev.hostKey(true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "native: recovery is required: the registered SSH host key is missing");
  EXPECT_TRUE(is(missing.error(), kRecoveryRequired));
  EXPECT_FALSE(fs::exists(p("dev/ssh_host_ed25519_key")));

  auto made = dev.hostKey(false);
  ASSERT_TRUE(made) << made.error().message();
  struct stat st;
  ASSERT_EQ(::stat(p("dev/ssh_host_ed25519_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Loading again yields the same key, so the file written earlier was read back.
  auto loaded = dev.hostKey(true);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->PublicKey(), made->PublicKey());

  // OpenSSH reads the file and derives the same public key; the comment is empty.
  std::string cmd = "ssh-keygen -y -f " + p("dev/ssh_host_ed25519_key") + " 2>&1";
  // ssh-keygen -y prints the public key it derives from the private key file.
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[512] = {};
  // The buffer is zeroed and at most 511 bytes are read, so it stays NUL-terminated when printed
  // on failure.
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  ASSERT_EQ(::pclose(f), 0) << buf;
  std::string line(buf, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  EXPECT_EQ(line, crypto::SshPublicKeyLine(made->PublicKey()));
}

TEST_F(StateTest, HostKeyThatCannotBeReadNeedsRecovery) {
  State dev{.dir = p("dev"), .lock = {}};
  ASSERT_TRUE(private_(dev.dir));
  // A 0600 file that does not parse as a key is refused, and even an unregistered device does not
  // replace it.
  write(p("dev/ssh_host_ed25519_key"), "not a key");
  auto garbage = dev.hostKey(false);
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message().starts_with(
      "native: recovery is required: the SSH host key is unreadable: "));
  EXPECT_TRUE(is(garbage.error(), kRecoveryRequired));
  EXPECT_EQ(slurp(p("dev/ssh_host_ed25519_key")), "not a key");  // never replaced

  // A valid key written with mode 0640 fails the mode check, and the cause appears at the end of
  // the message.
  ASSERT_TRUE(replace(dev.dir, "ssh_host_ed25519_key",
                      crypto::OpensshPrivateKey(crypto::Ed25519Key::Generate(), ""), 0640));
  auto open = dev.hostKey(false);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(),
            "native: recovery is required: the SSH host key is unreadable: not a bounded private file");
}

}  // namespace
}  // namespace vel::daemon
