// The Linux implementations of the platform interfaces, against the real system.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

#include "lib/base/fd.h"
#include "lib/base/process.h"
#include "lib/base/scratch_testutil.h"
#include "platform/executable.h"
#include "platform/hardwareid.h"
#include "platform/peercred.h"
#include "platform/procinfo.h"

namespace vel::platform {
namespace {

namespace fs = std::filesystem;

TEST(PeerCredentials, NameTheProcessThatMadeTheConnection) {
  int sv[2];
  // The peer of a socketpair is this same process, so the credentials must equal its own pid, uid
  // and gid.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd a(sv[0]), b(sv[1]);
  auto c = PeerCredentials(a.get());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->pid, ::getpid());
  EXPECT_EQ(c->uid, ::getuid());
  EXPECT_EQ(c->gid, ::getgid());

  int p[2];
  // A pipe is not a socket, so getsockopt fails with ENOTSOCK.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);
  auto none = PeerCredentials(r.get());
  ASSERT_FALSE(none);
  EXPECT_TRUE(is_errno(none.error(), ENOTSOCK)) << none.error().message();
}

TEST(Process, ReadsParentNameAndArgumentsOfARunningProgram) {
  // A program whose short name holds ") " and "(", which the kernel's status line does not quote.
  testing::ScratchDir dir("/tmp/vplat-XXXXXX");
  ASSERT_FALSE(dir.path.empty());
  std::string prog = dir / "a) b(c";
  // A copy of the shell under this name makes the child's short name hold those characters.
  fs::copy_file("/bin/sh", prog);
  fs::permissions(prog, fs::perms::owner_all);
  // The argument with a space checks that arguments come back split as they were given, not
  // rejoined.
  std::vector<std::string> argv{prog, "-c", "sleep 30; :", "two words"};
  auto child = Spawn(Command{.argv = argv});
  ASSERT_TRUE(child) << child.error().message();

  // The kernel lets the parent of an exec run on before the new program's argument area is set up.
  ProcessInfo p = process(child->pid());
  // Polls up to 500 times, 10 ms apart (about 5 s at most), until the argument list appears.
  for (int i = 0; i < 500 && p.args.empty(); ++i) {
    ::usleep(10000);
    p = process(child->pid());
  }
  EXPECT_EQ(p.ppid, ::getpid());
  EXPECT_EQ(p.name, "a) b(c");
  EXPECT_EQ(p.args, argv);

  ProcessInfo self = process(::getpid());
  EXPECT_EQ(self.ppid, ::getppid());
  EXPECT_FALSE(self.args.empty());
}

TEST(Process, AMissingProcessIsEmpty) {
  // None of these ids names a running process, so each must give a zero parent, an empty name and
  // no arguments.
  for (int pid : {0, -1, 0x3ffffff0}) {
    ProcessInfo p = process(pid);
    EXPECT_EQ(p.ppid, 0) << pid;
    EXPECT_EQ(p.name, "") << pid;
    EXPECT_TRUE(p.args.empty()) << pid;
  }
}

TEST(MachineID, IsTheSystemsMachineIDFile) {
  // Either file may hold the id; a result is required exactly when one of them exists.
  bool present = fs::exists("/etc/machine-id") || fs::exists("/var/lib/dbus/machine-id");
  auto id = MachineID();
  ASSERT_EQ(id.has_value(), present) << (id ? *id : id.error().message());
  if (!id) return;
  std::string_view text = *id;
  // A trailing newline is dropped before checking for 32 hex digits.
  if (text.ends_with('\n')) text.remove_suffix(1);
  EXPECT_EQ(text.size(), 32u) << text;
  for (char c : text) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << text;
}

TEST(ExecutablePath, IsThisTestProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  // Both sides go through canonical, which resolves links and dots, so they name the file the same
  // way.
  EXPECT_EQ(*exe, fs::canonical(VEL_PLATFORM_TEST_EXE).string());
}

TEST(ExecutablePath, ADeletedProgramIsFoundOnlyWhenAFileTookItsPlace) {
  testing::ScratchDir dir("/tmp/vexe-XXXXXX");
  ASSERT_FALSE(dir.path.empty());
  fs::copy_file("/bin/true", dir / "prog");
  fs::create_directory(dir / "folder");
  // Each case pairs a path as reported for the running program with what UndeletedPath must
  // return.
  struct Case {
    std::string reported;
    std::string want;  // empty: "cannot find executable path"
  } cases[] = {
      {dir / "prog", dir / "prog"},           {dir / "prog (deleted)", dir / "prog"},
      {dir / "gone (deleted)", ""},           {dir / "folder (deleted)", ""},
      {dir / "prog (deleted) (deleted)", ""}, {dir / "prog (deleted).old", dir / "prog (deleted).old"},
  };
  // The " (deleted)" suffix is stripped only when what remains names an existing file that is not
  // a folder. A missing file, a folder or a doubled suffix fails, and a suffix in mid-name is kept
  // as it stands.
  for (const auto& c : cases) {
    auto got = UndeletedPath(c.reported);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.reported << " -> " << *got;
      EXPECT_EQ(got.error().message(), "cannot find executable path");
    } else {
      ASSERT_TRUE(got) << c.reported << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace vel::platform
