/*
 * Tests the private-file helpers in a scratch directory on the real disk. It covers
 * ReadPrivateAt's refusals, buffer sizes that follow the file rather than the limit, ReadAll on
 * /proc and on a pipe, ReplaceFile with FaultEnv failing each step, a crash simulated in a forked
 * child, FaultEnv's own counting, and MakeDirs with IsPrivateDir. The local helpers write a file
 * with a mode, count leftover temporary names and map an error to its file kind.
 */
#include "lib/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lib/base/fd.h"
#include "lib/base/file_testutil.h"
#include "lib/base/scratch_testutil.h"

namespace vel {
namespace {

namespace fs = std::filesystem;
using testing::FaultEnv;
using testing::ScratchDir;
using testing::slurp;

// The stream is a temporary, destroyed at the end of its statement, so the data is flushed and the
// file closed before chmod sets the mode.
void put(const std::string& path, std::string_view data, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// The names in `dir` that start with ".pending-".
int pending(const std::string& dir) {
  int n = 0;
  // Each matching name adds one through the bool-to-int conversion.
  for (const auto& e : fs::directory_iterator(dir))
    n += e.path().filename().string().starts_with(".pending-");
  return n;
}

const ErrorKind* kindOf(const Error& e) {
  // Returns the first listed kind found anywhere in the chain; nullptr means a plain system error.
  for (const ErrorKind* k : {&kNotRegularFile, &kNotOwned, &kRefusedFile, &kFileTooLarge, &kUnreadable})
    if (is(e, *k)) return k;
  return nullptr;
}

TEST(ReadPrivateAt, RefusesWhatIsNotABoundedRegularFileOfTheOwner) {
  ScratchDir d("/tmp/vel-file-XXXXXX");
  put(d / "ok", "hello");
  put(d / "open", "x", 0640);
  put(d / "big", std::string(100, 'b'));
  // The link points to a readable file, so the ELOOP can only come from refusing to follow it.
  ASSERT_EQ(::symlink((d / "ok").c_str(), (d / "link").c_str()), 0);
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  // Refuses any group or other bit, so "open" at 0640 gets kRefusedFile.
  auto ownerOnly = [](mode_t perm, nlink_t) { return (perm & 077) == 0; };
  struct Case {
    const char* name;
    size_t limit;
    const ErrorKind* kind;  // nullptr: the system's error `err` from the open
    int err;
  } cases[] = {
      {"link", 100, nullptr, ELOOP},  // never followed, even to a good file
      {"missing", 100, nullptr, ENOENT},  {"dir", 100, &kNotRegularFile, 0},
      {"fifo", 100, &kNotRegularFile, 0},  // opened without blocking, then refused
      {"open", 100, &kRefusedFile, 0},    {"big", 99, &kFileTooLarge, 0},
  };
  Fd dir(::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ReadPrivateAt(dir.get(), c.name, {.limit = c.limit, .test = ownerOnly});
    ASSERT_FALSE(r);
    EXPECT_EQ(kindOf(r.error()), c.kind) << r.error().message();
    if (c.err) {
      EXPECT_TRUE(is_errno(r.error(), c.err)) << r.error().message();
    }
  }
  EXPECT_EQ(*ReadPrivateAt(dir.get(), "ok", {.limit = 5, .test = ownerOnly}), "hello");
  // The same 100-byte file passes with a limit of 100, so the limit is inclusive; with no test,
  // any mode passes.
  EXPECT_EQ(*ReadPrivateAt(dir.get(), "big", {.limit = 100}), std::string(100, 'b'));
  // `d / "ok"` is an absolute path, which AT_FDCWD accepts as it is.
  EXPECT_EQ(*ReadPrivateAt(AT_FDCWD, d / "ok", {.limit = 5}), "hello");
  // Another owner: the file as a user that is not us.
  auto other = ReadPrivateAt(dir.get(), "ok", {.limit = 5, .owner = ::getuid() + 1});
  ASSERT_FALSE(other);
  EXPECT_EQ(kindOf(other.error()), &kNotOwned);
}

TEST(ReadPrivateAt, TheBufferFollowsTheFileNotTheLimit) {
  ScratchDir d("/tmp/vel-file-XXXXXX");
  put(d / "small", "{}\n");
  std::string large(300000, 'x');
  put(d / "large", large);
  auto small = ReadPrivateAt(AT_FDCWD, d / "small", {.limit = 64 << 20});
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "{}\n");
  // The 3-byte file starts with a 4-byte buffer and never grows.
  EXPECT_LT(small->capacity(), 4096u);  // not 64 MiB, nor any fixed chunk
  auto big = ReadPrivateAt(AT_FDCWD, d / "large", {.limit = 64 << 20});
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, large);
  // The status size plus one byte holds the whole file, so the buffer is never regrown.
  EXPECT_LT(big->capacity(), large.size() + 4096);
}

TEST(ReadAll, GrowsWhileTheFileTurnsOutLongerAndStopsAtTheLimit) {
  // A /proc file reports size 0 and is longer than that.
  Fd f(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(f);
  // /proc reports size 0, so the read starts at 4096 bytes and grows until end of file.
  auto all = ReadAll(f.get(), 1 << 20);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->starts_with("Name:\t"));
  EXPECT_TRUE(all->ends_with("\n"));
  EXPECT_GT(all->size(), 200u);
  // The same descriptor is reused: pread reads from offset 0 whatever the earlier read did to the
  // position. A limit of 5 reads 6 bytes and fails.
  auto cut = ReadAll(f.get(), 5);
  ASSERT_FALSE(cut);
  EXPECT_EQ(kindOf(cut.error()), &kUnreadable);
  EXPECT_EQ(cut.error().message(), "larger than 5 bytes");
  // A descriptor that cannot be read from an offset.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);
  // A pipe has no offsets, so pread fails and the errno ESPIPE is kept under kUnreadable.
  auto pipe = ReadAll(r.get(), 10);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(kindOf(pipe.error()), &kUnreadable);
  EXPECT_TRUE(is_errno(pipe.error(), ESPIPE));
}

TEST(ReplaceFile, WritesWholeFilesWithTheMode) {
  ScratchDir d("/tmp/vel-file-XXXXXX");
  ASSERT_TRUE(ReplaceFile(Env::Default(), d.path, "f", "one\n", 0600));
  EXPECT_EQ(slurp(d / "f"), "one\n");
  ASSERT_TRUE(ReplaceFile(Env::Default(), d.path, "f", "two", 0640));
  EXPECT_EQ(slurp(d / "f"), "two");
  // The second call's 0640 is applied even though the temporary file was created 0600.
  EXPECT_EQ(fs::status(d / "f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(pending(d.path), 0);
}

TEST(ReplaceFile, EveryFailureKeepsTheOldContentAndRemovesTheTemporaryFile) {
  struct Case {
    FaultEnv::Op op;
    testing::Fault fault;
    const char* text;  // the error's start
    bool replaced;     // the rename was done (only the directory's sync failed)
  } cases[] = {
      {FaultEnv::kWrite, {}, "write ", false},       {FaultEnv::kWrite, {.partial = 3}, "write ", false},
      {FaultEnv::kSync, {}, "sync ", false},         {FaultEnv::kRename, {}, "rename ", false},
      {FaultEnv::kSync, {.skip = 1}, "sync ", true},  // the file's sync works, the directory's fails
  };
  // Each case gets a fresh directory and FaultEnv. After Clear, a plain replace must succeed, so
  // no leftover blocks the next write.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + std::to_string(c.op));
    ScratchDir d("/tmp/vel-file-XXXXXX");
    put(d / "f", "old");
    FaultEnv env;
    env.Fail(c.op, EIO, c.fault);
    auto r = ReplaceFile(env, d.path, "f", "new content", 0600);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.text)) << r.error().message();
    // Error::Sys ends the message with strerror's text for EIO.
    EXPECT_TRUE(r.error().message().ends_with(": Input/output error")) << r.error().message();
    EXPECT_TRUE(is_errno(r.error(), EIO));
    EXPECT_EQ(slurp(d / "f"), c.replaced ? "new content" : "old");
    EXPECT_EQ(pending(d.path), 0);
    env.Clear();
    ASSERT_TRUE(ReplaceFile(env, d.path, "f", "again", 0600));
    EXPECT_EQ(slurp(d / "f"), "again");
  }
}

TEST(ReplaceFile, ACrashBeforeTheRenameLeavesTheOldFile) {
  ScratchDir d("/tmp/vel-file-XXXXXX");
  put(d / "f", "old");
  // The child leaves with _exit in the middle of ReplaceFile, so no destructor runs, as in a
  // crash, and the temporary file stays.
  pid_t pid = ::fork();
  if (pid == 0) {
    FaultEnv env;
    env.before = [](FaultEnv::Op op) {
      // Status 7, not the 0 of a normal finish, shows the rename was reached.
      if (op == FaultEnv::kRename) ::_exit(7);
    };
    (void)ReplaceFile(env, d.path, "f", "new", 0600);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(slurp(d / "f"), "old");
  EXPECT_EQ(pending(d.path), 1);  // the written temporary file: never read, and no obstacle to the next write
  ASSERT_TRUE(ReplaceFile(Env::Default(), d.path, "f", "new", 0600));
  EXPECT_EQ(slurp(d / "f"), "new");
}

TEST(FaultEnv, SkipsThenFailsAsManyTimesAsAsked) {
  ScratchDir d("/tmp/vel-file-XXXXXX");
  Fd f(::open((d / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  FaultEnv env;
  // The first call passes, the next two fail with ENOSPC, and the fourth passes again, giving {0,
  // ENOSPC, ENOSPC, 0}.
  env.Fail(FaultEnv::kSync, ENOSPC, {.times = 2, .skip = 1});
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(env.Sync(f.get()));
  EXPECT_EQ(got, (std::vector<int>{0, ENOSPC, ENOSPC, 0}));
  EXPECT_EQ(env.calls(FaultEnv::kSync), 4);
  // "abcd" lands before the failure, "XY" follows at position 4, and truncating to 5 leaves
  // "abcdX".
  env.Fail(FaultEnv::kWrite, ENOSPC, {.partial = 4});
  EXPECT_EQ(env.Write(f.get(), "abcdefgh"), ENOSPC);
  EXPECT_EQ(env.Write(f.get(), "XY"), 0);
  EXPECT_EQ(env.Truncate(f.get(), 5), 0);
  EXPECT_EQ(slurp(d / "f"), "abcdX");
}

TEST(PrivateDirs, MakeDirsAndTheOwnerOnlyCheck) {
  ScratchDir d("/tmp/vel-file-XXXXXX");
  std::string deep = d / "a/b/c";
  ASSERT_TRUE(MakeDirs(deep));
  for (const auto& p : {d / "a", d / "a/b", deep}) {
    // Every level made by MakeDirs must be exactly 0700 and pass the private check.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    EXPECT_TRUE(*IsPrivateDir(p));
  }
  ASSERT_TRUE(MakeDirs(deep));  // existing directories are fine
  put(d / "file", "");
  // The regular file in the path is reported as ENOTDIR.
  auto under = MakeDirs(d / "file/sub");
  ASSERT_FALSE(under);
  EXPECT_TRUE(is_errno(under.error(), ENOTDIR));
  ::chmod((d / "a").c_str(), 0750);
  EXPECT_FALSE(*IsPrivateDir(d / "a"));
  ASSERT_EQ(::symlink(deep.c_str(), (d / "link").c_str()), 0);
  EXPECT_FALSE(*IsPrivateDir(d / "link"));  // a link to an owner-only directory is not one
  EXPECT_FALSE(*IsPrivateDir(deep, ::getuid() + 1));
  EXPECT_FALSE(*IsPrivateDir(d / "file"));
  auto missing = IsPrivateDir(d / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_errno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace vel
