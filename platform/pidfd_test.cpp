/*
 * Forks a child that pauses, signals it through its descriptor, reaps it, then signals it again.
 */
#include "platform/pidfd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vel::platform {
namespace {

TEST(PidFD, SignalsTheProcessAndNothingAfterItWasReaped) {
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  auto fd = OpenPidFD(child);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_TRUE(SignalPidFD(fd->get(), SIGUSR1));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGUSR1);
  // The reaped child's id may be given out again, but the descriptor still names only that child,
  // so this fails with ESRCH.
  auto again = SignalPidFD(fd->get(), SIGUSR1);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_errno(again.error(), ESRCH));
}

}  // namespace
}  // namespace vel::platform
