#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/connector/connector.h"

namespace vel::velmora::connector {
namespace {

// A payload's `vel`: a regular file runs, a missing or irregular entry is a payload without a daemon, and an
// entry that cannot be examined is a failure (tried again later), never a success.
TEST(DaemonPresent, OnlyMissingOrIrregularEntriesCountAsNoDaemon) {
  char tmpl[] = "/tmp/vel-daemon-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/vel";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("vel", (dir + "/link").c_str()), 0);

  struct Case {
    std::string path;
    std::optional<bool> present;  // none: "code_agent_unavailable"
  };
  const Case cases[] = {
      {file, true},
      {dir + "/missing", false},
      {dir + "/folder", false},
      {dir + "/link", false},                             // a link, even to a regular file, is not followed
      {file + "/vel", std::nullopt},                      // ENOTDIR: cannot be examined
      {dir + "/" + std::string(300, 'v'), std::nullopt},  // ENAMETOOLONG
  };
  for (const Case& c : cases) {
    auto r = daemon_present(c.path);
    if (c.present) {
      ASSERT_TRUE(r.has_value()) << c.path;
      EXPECT_EQ(*r, *c.present) << c.path;
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().message(), "code_agent_unavailable");
    }
  }
  ::unlink((dir + "/link").c_str());
  ::rmdir((dir + "/folder").c_str());
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace vel::velmora::connector
