/*
 * Checks OpenPTY against the kernel: the secondary is a terminal, both descriptors are
 * close-on-exec, no session owns the terminal, bytes cross in raw mode both ways, and two calls
 * give different device names.
 */
#include "platform/pty.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace vel::platform {
namespace {

TEST(PTY, BytesCrossBothWaysAndNeitherSideIsTheControllingTerminal) {
  auto p = OpenPTY();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(::isatty(p->slave.get()));
  EXPECT_NE(::fcntl(p->master.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(p->slave.get(), F_GETFD) & FD_CLOEXEC, 0);
  // The test process did not acquire the terminal.
  pid_t fg = ::tcgetsid(p->slave.get());
  // tcgetsid returns -1 when no session has the terminal as its controlling one.
  EXPECT_EQ(fg, -1);

  termios t{};
  ASSERT_EQ(::tcgetattr(p->slave.get(), &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(p->slave.get(), TCSANOW, &t), 0);
  ASSERT_EQ(::write(p->master.get(), "in", 2), 2);
  char buf[8];
  ASSERT_EQ(::read(p->slave.get(), buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "in");
  ASSERT_EQ(::write(p->slave.get(), "out", 3), 3);
  ASSERT_EQ(::read(p->master.get(), buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "out");
}

TEST(PTY, EachCallGivesAFreshTerminal) {
  auto a = OpenPTY();
  auto b = OpenPTY();
  ASSERT_TRUE(a && b);
  std::string na = ::ttyname(a->slave.get());
  std::string nb = ::ttyname(b->slave.get());
  EXPECT_NE(na, nb);
}

}  // namespace
}  // namespace vel::platform
