/*
 * Tests the rotating file sink and the logger in scratch directories under /tmp. The sink cases
 * cover file mode, appending, rotation before the limit, oversized lines, a failed rename,
 * non-regular targets and lazy opening. The logger cases cover timestamps under fixed time zones,
 * whole lines from concurrent threads, and the discarded-standard-error check, which is driven by
 * redirecting descriptor 2.
 */
#include "daemon/daemonlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "lib/base/scratch_testutil.h"

namespace vel::daemon {
namespace {

namespace fs = std::filesystem;

using vel::testing::ScratchDir;
using vel::testing::slurp;

class DaemonLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.path.empty()); }
  ScratchDir scratch_{"/tmp/vlg-XXXXXX"};
  std::string dir_ = scratch_.path, path_ = dir_ + "/daemon.log";
};

TEST_F(DaemonLogTest, CreatesAnOwnerOnlyFileAndAppends) {
  daemonLog w(path_, 100);
  EXPECT_EQ(w.Write("one\n"), 4u);
  EXPECT_EQ(w.Write("two\n"), 4u);
  EXPECT_EQ(slurp(path_), "one\ntwo\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DaemonLogTest, RotatesBeforeALineWouldPassTheLimit) {
  std::ofstream(path_ + ".1") << "oldest generation\n";
  std::ofstream(path_) << "0123456789\n";  // 11 bytes from an earlier run count towards the limit
  daemonLog w(path_, 20);
  w.Write("abcdefghi\n");  // 21 > 20: rotates first
  EXPECT_EQ(slurp(path_ + ".1"), "0123456789\n");
  EXPECT_EQ(slurp(path_), "abcdefghi\n");
  w.Write("jklmnopqr\n");  // exactly 20: stays
  EXPECT_EQ(slurp(path_), "abcdefghi\njklmnopqr\n");
  w.Write("s\n");
  // 20 bytes plus 2 passes the limit, so the second rotation replaces the .1 file written by the
  // first.
  EXPECT_EQ(slurp(path_ + ".1"), "abcdefghi\njklmnopqr\n");
  EXPECT_EQ(slurp(path_), "s\n");
}

TEST_F(DaemonLogTest, KeepsAnOversizedLineWholeInAnEmptyFile) {
  daemonLog w(path_, 10);
  std::string big(64, 'x');
  big += '\n';
  // The 65-byte line exceeds the limit of 10 but is written whole because the file is empty; only
  // the next line rotates it.
  w.Write(big);
  EXPECT_EQ(slurp(path_), big);
  EXPECT_FALSE(fs::exists(path_ + ".1"));
  w.Write("y\n");
  EXPECT_EQ(slurp(path_ + ".1"), big);
  EXPECT_EQ(slurp(path_), "y\n");
}

TEST_F(DaemonLogTest, TruncatesWhenTheRenameFails) {
  // A non-empty directory named daemon.log.1 makes the rename fail.
  fs::create_directories(path_ + ".1/keep");
  daemonLog w(path_, 10);
  // 11 bytes go into an empty file. The next write sees 11 + 5 > 10, the rename onto the non-empty
  // directory fails, and the reopened file is truncated instead.
  w.Write("0123456789\n");
  w.Write("next\n");
  EXPECT_EQ(slurp(path_), "next\n");
  EXPECT_TRUE(fs::is_directory(path_ + ".1/keep"));
}

TEST_F(DaemonLogTest, DropsLinesWhenTheFileIsNotARegularFile) {
  std::ofstream(dir_ + "/target") << "";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"symbolic link", [this](const std::string& p) { fs::create_symlink(dir_ + "/target", p); }},
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  // Each case recreates the path. Write still reports all 8 bytes while open stays false, and the
  // link's target stays empty because the open refuses to follow the link.
  for (const auto& c : cases) {
    fs::remove_all(path_);
    c.make(path_);
    daemonLog w(path_, 100);
    EXPECT_EQ(w.Write("dropped\n"), 8u) << c.what;  // reports success, does not block
    EXPECT_FALSE(w.open()) << c.what;
  }
  EXPECT_EQ(slurp(dir_ + "/target"), "");
}

TEST_F(DaemonLogTest, OpensLazilyOnceTheDirectoryExists) {
  std::string later = dir_ + "/later";
  daemonLog w(later + "/daemon.log", 100);
  // The parent directory does not exist yet, so the open fails and this line is dropped; the next
  // Write tries the open again.
  w.Write("before\n");
  fs::create_directory(later);
  w.Write("after\n");
  EXPECT_EQ(slurp(later + "/daemon.log"), "after\n");
}

// Keeps lines in memory behind its own lock, so it can record from several threads.
struct Collect : LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  size_t Write(std::string_view line) override {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
    return line.size();
  }
};

TEST(Logger, StampsLocalDateAndTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Logger l;
  auto sink = std::make_shared<Collect>();
  l.setOutput(sink);
  // A fixed instant makes the stamp depend only on TZ: it reads 23:31:30 under UTC and 01:31:30
  // the next day two hours east.
  l.setClock([] { return std::chrono::system_clock::from_time_t(1234567890); });
  l.print("native: hello");
  // A message that already ends in a newline gets no second one.
  l.print("native: already ended\n");
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_EQ(sink->lines[0], "2009/02/13 23:31:30 native: hello\n");
  EXPECT_EQ(sink->lines[1], "2009/02/13 23:31:30 native: already ended\n");
  ::setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east of UTC
  ::tzset();
  l.print("native: east");
  EXPECT_EQ(sink->lines[2], "2009/02/14 01:31:30 native: east\n");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Logger, LinesFromManyThreadsStayWholeAcrossRotations) {
  ScratchDir scratch("/tmp/vlg-XXXXXX");
  ASSERT_FALSE(scratch.path.empty());
  std::string dir = scratch.path;
  Logger l;
  // 1600 lines against a 4096-byte limit force many rotations, so both generations are checked for
  // whole, well-formed lines.
  l.setOutput(std::make_shared<daemonLog>(dir + "/daemon.log", 4096));
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&l, t] {
      for (int i = 0; i < 200; ++i)
        l.print("native: thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& t : ts) t.join();
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d native: thread \d line \d+)");
  for (auto name : {"/daemon.log", "/daemon.log.1"}) {
    std::ifstream in(dir + name);
    std::string s;
    size_t n = 0, bytes = 0;
    while (std::getline(in, s)) {
      EXPECT_TRUE(std::regex_match(s, line)) << s;
      ++n;
      bytes += s.size() + 1;
    }
    EXPECT_GT(n, 0u);
    // Each line is counted with its newline, so this checks that neither generation grew past the
    // limit.
    EXPECT_LE(bytes, 4096u);
  }
}

TEST(LogDiscarded, OnlyWhenStandardErrorIsDevNull) {
  // The saved duplicate restores the real standard error after descriptor 2 has been redirected.
  int saved = ::dup(STDERR_FILENO);
  ScratchDir scratch("/tmp/vlg-XXXXXX");
  ASSERT_FALSE(scratch.path.empty());
  std::string dir = scratch.path;
  {
    int f = ::open((dir + "/plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::dup2(f, STDERR_FILENO);
    ::close(f);
    // A regular file is not a character device, so it is not discarded.
    EXPECT_FALSE(stderrDiscarded());
    int n = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(n, STDERR_FILENO);
    ::close(n);
    EXPECT_TRUE(stderrDiscarded());
    int z = ::open("/dev/zero", O_WRONLY | O_CLOEXEC);  // another character device
    ::dup2(z, STDERR_FILENO);
    ::close(z);
    // /dev/zero is a character device, but its device number differs from /dev/null's.
    EXPECT_FALSE(stderrDiscarded());
    ::close(STDERR_FILENO);
    // With descriptor 2 closed, fstat fails, and that counts as discarded.
    EXPECT_TRUE(stderrDiscarded());
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace vel::daemon
