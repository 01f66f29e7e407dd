// The daemon program the agent runs: which paths `safe_program` takes, and that what `start_program` runs is
// the file that was checked, whatever its path leads to by the time it starts.
#include "desktop/code/code_agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "lib/base/scratch_testutil.h"

namespace vel::velmora::code_agent {
namespace {

constexpr uid_t kPerson = 65534;  // the account the agent runs as
constexpr uid_t kOther = 65533;   // another account on this computer

void Write(const std::string& path, const std::string& text, mode_t mode, uid_t owner) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

void Folder(const std::string& path, mode_t mode, uid_t owner) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

void Link(const std::string& target, const std::string& path, uid_t owner) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

// A program that leaves a file named after itself in the scratch folder.
std::string Marker(const testing::ScratchDir& d, const std::string& name) {
  return d / ("ran-" + name);
}
void Program(const testing::ScratchDir& d, const std::string& path, const std::string& name, uid_t owner) {
  Write(path, "#!/bin/sh\ntouch '" + Marker(d, name) + "'\n", 0755, owner);
}

class SafeProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other accounts";
    ASSERT_FALSE(home.path.empty());
    ASSERT_EQ(::chown(home.path.c_str(), kPerson, kPerson), 0);
    Folder(home / "bin", 0755, kPerson);
    Program(home, home / "bin/good", "good", kPerson);
  }
  testing::ScratchDir home{"/tmp/vca-XXXXXX"};
};

// Paths whose every entry, links included, lies in a folder only the person or root may change are taken;
// one that passes through a folder another account may change is refused, and the cause names that folder.
TEST_F(SafeProgram, EveryFolderOnTheWayCountsLinksIncluded) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string path;  // in the home
    std::string why;   // empty: taken; otherwise the end of the refusal's cause
  };
  const std::string h = home.path;
  const Case cases[] = {
      {"the program", [] {}, "bin/good", ""},
      {"a link in the person's folder", [&] { Link(h + "/bin/good", h + "/run", kPerson); }, "run", ""},
      {"a relative link through ..", [&] { Link("../bin/good", h + "/bin/run", kPerson); }, "bin/./run", ""},
      {"a link in another account's folder, to the person's program",
       [&] {
         Folder(h + "/theirs", 0755, kOther);
         Link(h + "/bin/good", h + "/theirs/run", kOther);
       },
       "theirs/run", h + "/theirs: a folder another account may change"},
      {"a link on the way through another account's folder",
       [&] {
         Folder(h + "/theirs", 0755, kOther);
         Link(h + "/bin/good", h + "/theirs/hop", kOther);
         Link(h + "/theirs/hop", h + "/run", kPerson);
       },
       "run", h + "/theirs: a folder another account may change"},
      {"a folder of another account above the program",
       [&] {
         Folder(h + "/theirs", 0755, kOther);
         Folder(h + "/theirs/bin", 0755, kPerson);
         Program(home, h + "/theirs/bin/vel", "vel", kPerson);
       },
       "theirs/bin/vel", h + "/theirs: a folder another account may change"},
      {"a folder its group may write", [&] { ::chmod((h + "/bin").c_str(), 0775); }, "bin/good",
       h + "/bin: a folder another account may change"},
      {"another account's program", [&] { Program(home, h + "/bin/theirs", "theirs", kOther); }, "bin/theirs",
       h + "/bin/theirs: a program another account may change"},
      {"a program others may write", [&] { ::chmod((h + "/bin/good").c_str(), 0757); }, "bin/good",
       h + "/bin/good: a program another account may change"},
      {"a folder", [] {}, "bin", "not a program file"},
      {"a link loop",
       [&] {
         Link(h + "/b", h + "/a", kPerson);
         Link(h + "/a", h + "/b", kPerson);
       },
       "a", "too many links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* extra : {"run", "theirs", "a", "b", "bin/run", "bin/theirs"}) {
      std::filesystem::remove_all(home / extra);
    }
    ::chmod((h + "/bin").c_str(), 0755);
    ::chmod((h + "/bin/good").c_str(), 0755);
    c.setup();
    auto fd = safe_program(home / c.path, h, kPerson);
    if (c.why.empty()) {
      EXPECT_TRUE(fd) << fd.error().message();
      continue;
    }
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(), "code_agent_invalid");
    ASSERT_NE(fd.error().cause(), nullptr);
    EXPECT_TRUE(fd.error().cause()->message().ends_with(c.why)) << fd.error().cause()->message();
  }
}

// The link the person checked is pointed at another program between the check and the start: the checked
// program runs, for a binary as for a script, though the name it is given is the path (as the agent does).
TEST_F(SafeProgram, StartsTheCheckedFileNotWhatThePathNamesLater) {
  std::filesystem::copy_file("/usr/bin/touch", home / "bin/touch");
  ASSERT_EQ(::chown((home / "bin/touch").c_str(), kPerson, kPerson), 0);
  Program(home, home / "bin/swapped", "swapped", kPerson);
  struct Case {
    std::string program;
    std::vector<std::string> argv;
    std::string marker;
  };
  const Case cases[] = {
      {home / "bin/good", {home / "run", "daemon"}, Marker(home, "good")},
      {home / "bin/touch", {home / "run", Marker(home, "touch")}, Marker(home, "touch")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::filesystem::remove(home / "run");
    std::filesystem::remove(Marker(home, "swapped"));
    Link(c.program, home / "run", kPerson);
    auto fd = safe_program(home / "run", home.path, kPerson);
    ASSERT_TRUE(fd) << fd.error().message();
    std::filesystem::remove(home / "run");
    Link(home / "bin/swapped", home / "run", kPerson);
    auto child = start_program(*fd, c.argv);
    ASSERT_TRUE(child) << child.error().message();
    auto status = child->Wait(Context::Background());
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << status->String();
    EXPECT_TRUE(std::filesystem::exists(c.marker));
    EXPECT_FALSE(std::filesystem::exists(Marker(home, "swapped")));
  }
}

}  // namespace
}  // namespace vel::velmora::code_agent
