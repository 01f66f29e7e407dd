/*
 * Tests spawning and waiting with real programs from /bin and /usr/bin. Table cases check capture,
 * environment, working directory, input and path search. Further tests cover large streams,
 * truncation, spawn errors, the child's signal state, descriptor mapping and closing, sessions and
 * groups, cancelled waits, status texts, Process ownership and the reaper. Helpers read /proc to
 * see a child's group, its state, or whether it is still there.
 */
#include "lib/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/base/fd.h"

using namespace std::chrono_literals;

namespace vel {
namespace {

// Runs a script through /bin/sh -c.
Command Sh(std::string script) {
  return Command{.argv = {"/bin/sh", "-c", std::move(script)}};
}

TEST(RunCapture, Table) {
  struct Case {
    std::string name;
    Command cmd;
    CaptureOptions opts;
    std::string out, err;
    int code;
  } cases[] = {
      {"stdout and stderr apart", Sh("echo out; echo err >&2; exit 3"), {}, "out\n", "err\n", 3},
      {"environment replaced",
       [] {
         // The environment is replaced as a whole, so HOME is unset and the output is "1:".
         auto c = Sh("echo \"$A:$HOME\"");
         c.env = std::vector<std::string>{"A=1"};
         return c;
       }(),
       {},
       "1:\n",
       "",
       0},
      {"working directory",
       [] {
         auto c = Sh("pwd");
         c.dir = "/usr/bin";
         return c;
       }(),
       {},
       "/usr/bin\n",
       "",
       0},
      {"input then end of file", Sh("cat; echo done"), {.input = "a\nb"}, "a\nbdone\n", "", 0},
      {"no input reads /dev/null", Sh("cat; echo $?"), {}, "0\n", "", 0},
      {"path search",
       Command{.argv = {"printf", "%s-%s", "a b", "c"}, .search_path = true},
       {},
       "a b-c",
       "",
       0},
  };
  // "input then end of file" shows the input reaching the child without a trailing newline and the
  // pipe being closed, so cat finishes and "done" follows right after "b".
  for (auto& c : cases) {
    auto r = RunCapture(Context::Background(), c.cmd, c.opts);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
    EXPECT_EQ(r->status.code(), c.code) << c.name;
    // Every case exits normally, so the status text is always the exit form.
    EXPECT_EQ(r->status.String(), "exit status " + std::to_string(c.code));
  }
}

TEST(RunCapture, LargeStreamsBothWaysAndBounds) {
  // A letter every 997 bytes makes dropped or reordered chunks change the comparison.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  // Far more than a pipe holds goes each way, so the child's output must be read while its input
  // is still being written; otherwise both sides would block.
  auto echo =
      RunCapture(Context::Background(), Sh("cat; cat /dev/null >&2"), {.input = big, .max_output = 4 << 20});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->out, big);
  EXPECT_FALSE(echo->out_truncated);

  // The limit is 1000 of 300000 bytes. The rest is read and dropped, so head can finish and exit
  // 0.
  auto bounded = RunCapture(Context::Background(), Sh("head -c 300000 /dev/zero; head -c 10 /dev/zero >&2"),
                            {.max_output = 1000});
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->out.size(), 1000u);
  EXPECT_TRUE(bounded->out_truncated);
  EXPECT_EQ(bounded->err.size(), 10u);
  EXPECT_FALSE(bounded->err_truncated);
  EXPECT_TRUE(bounded->status.success());

  // A child that reads nothing: the writer gets EPIPE, never SIGPIPE.
  auto ignored = RunCapture(Context::Background(), Sh("exec 0<&-; exit 0"), {.input = big});
  // Writing stops on EPIPE, and the call still succeeds.
  ASSERT_TRUE(ignored) << ignored.error().message();
  EXPECT_TRUE(ignored->status.success());
}

TEST(Spawn, MissingProgram) {
  // The exec failure comes back from posix_spawn as ENOENT under the "fork/exec" prefix.
  auto r = Spawn({.argv = {"/nonexistent/prog"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_errno(r.error(), ENOENT));
  EXPECT_TRUE(r.error().message().starts_with("fork/exec /nonexistent/prog: ")) << r.error().message();
  // An empty argv is rejected before any spawn.
  EXPECT_FALSE(Spawn({.argv = {}}));
  EXPECT_FALSE(
      RunCapture(Context::Background(), Command{.argv = {"no-such-program-here"}, .search_path = true}));
}

// This process blocks SIGTERM and SIGUSR1 and ignores SIGINT and SIGPIPE. The child's /proc status
// must still show no blocked and no ignored signals.
TEST(Spawn, ChildGetsCleanSignalState) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct sigaction ign = {}, old_int = {}, old_pipe = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ign, &old_int);
  sigaction(SIGPIPE, &ign, &old_pipe);
  auto r = RunCapture(Context::Background(),
                      Command{.argv = {"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}});
  // Restored before the assertions, so a failure leaves the test process as it was.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// Reads until end of file, which comes only once every write end is closed.
std::string ReadAll(int fd) {
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST(Spawn, ExtraDescriptors) {
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  Fd a_r(a[0]), a_w(a[1]), b_r(b[0]);
  // A descriptor mapped onto its own number: it must lose close-on-exec in the child all the same.
  Fd b_w(::fcntl(b[1], F_DUPFD_CLOEXEC, 40));
  ::close(b[1]);
  ASSERT_TRUE(b_w);
  // The shell script writes to this number directly.
  const std::string high = std::to_string(b_w.get());
  Command cmd{.argv = {"/bin/bash", "-c", "echo three >&3; echo high >&" + high + "; echo out"},
              .extra_fds = {{.child = 3, .parent = a_w.get()}, {.child = b_w.get(), .parent = b_w.get()}}};
  auto r = RunCapture(Context::Background(), cmd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->status.success()) << r->status.String() << ": " << r->err;
  EXPECT_EQ(r->out, "out\n");
  // The child has exited, so once these parent ends are closed the readers see end of file.
  a_w.reset();
  b_w.reset();
  EXPECT_EQ(ReadAll(a_r.get()), "three\n");
  EXPECT_EQ(ReadAll(b_r.get()), "high\n");

  // Only descriptors beyond 0-2 are taken, and only real ones.
  for (Command::FdMap bad :
       {Command::FdMap{.child = 2, .parent = a_r.get()}, Command::FdMap{.child = 3, .parent = -1}}) {
    // Both mappings are rejected with EBADF before spawning.
    auto s = Spawn({.argv = {"/bin/true"}, .extra_fds = {bad}});
    ASSERT_FALSE(s) << bad.child << " <- " << bad.parent;
    EXPECT_TRUE(is_errno(s.error(), EBADF)) << s.error().message();
  }
}

TEST(Spawn, CloseOtherDescriptors) {
  // Descriptors left without close-on-exec in this process reach a child unless it closes the others.
  int leak[2];
  // A pipe without close-on-exec, so both ends reach a child that does not close other
  // descriptors.
  ASSERT_EQ(pipe2(leak, 0), 0);
  Fd r(leak[0]), w(leak[1]);
  int a[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  Fd a_r(a[0]), a_w(a[1]);
  // The shell's builtin test looks at its own descriptor table without opening anything.
  auto open_in_child = [&](bool close_others, std::vector<Command::FdMap> extra) {
    auto out = RunCapture(
        Context::Background(),
        Command{.argv = {"/bin/bash", "-c",
                         "for f in $(seq 3 40); do [ -e /proc/$$/fd/$f ] && echo -n \"$f \"; done; "
                         "true"},
                .extra_fds = std::move(extra),
                .close_other_fds = close_others});
    // On failure the error text takes the output's place, so a mismatch shows it.
    return out ? out->out : out.error().message();
  };
  const std::string leaked = std::to_string(r.get()) + " " + std::to_string(w.get()) + " ";
  // Searched for rather than matched whole, since other inherited descriptors may show up as well.
  EXPECT_NE(open_in_child(false, {}).find(leaked), std::string::npos);
  // With close_other_fds nothing from 3 to 40 is open in the child.
  EXPECT_EQ(open_in_child(true, {}), "");
  // Only the mapped descriptor survives.
  EXPECT_EQ(open_in_child(true, {{.child = 9, .parent = a_w.get()}}), "9 ");
}

// The child's process group and session, as "pid pgrp sid".
std::string Ids(Command cmd) {
  // The fifth and sixth fields of /proc/PID/stat are the group and session ids; the shell's name
  // has no spaces, so read splits the fields correctly.
  cmd.argv = {"/bin/sh", "-c",
              "read pid comm state ppid pgrp sid rest < /proc/$$/stat; echo $pid $pgrp $sid"};
  auto r = RunCapture(Context::Background(), cmd);
  return r ? r->out : r.error().message();
}

TEST(Spawn, SessionsAndGroups) {
  struct Case {
    std::string name;
    bool session, group;
  } cases[] = {{"inherit", false, false}, {"group", false, true}, {"session", true, false}};
  for (const auto& c : cases) {
    std::istringstream in(Ids(Command{.new_session = c.session, .new_process_group = c.group}));
    pid_t pid = 0, pgrp = 0, sid = 0;
    in >> pid >> pgrp >> sid;
    ASSERT_GT(pid, 0) << c.name;
    // The group id is the child's own pid with a new group or session; otherwise it inherits this
    // test's group.
    EXPECT_EQ(pgrp, c.session || c.group ? pid : getpgrp()) << c.name;
    EXPECT_EQ(sid, c.session ? pid : getsid(0)) << c.name;
  }
}

// Checks for up to 500 × 10 ms, that is 5 s. A zombie counts as ended, because nothing in this
// test reaps the grandchild.
bool Gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string pid_s, comm, state;
    stat >> pid_s >> comm >> state;
    if (state == "Z" || state == "X") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Wait, CancelKillsTheGroup) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  // The shell prints the background sleep's pid and waits for it. Its own group lets kKillGroup
  // reach the sleep too.
  auto proc = Spawn(
      {.argv = {"/bin/sh", "-c", "sleep 100 & echo $!; wait"}, .stdout_fd = p[1], .new_process_group = true});
  // Only the child keeps a write end, so the read below returns once echo has written.
  close(p[1]);
  ASSERT_TRUE(proc);
  char buf[32] = {};
  ASSERT_GT(read(p[0], buf, sizeof buf - 1), 0);
  close(p[0]);
  pid_t grandchild = atoi(buf);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels from another thread while Wait is blocked.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c(Error("stop now"));
  });
  auto st = proc->Wait(ctx, OnCancel::kKillGroup);
  t.join();
  ASSERT_FALSE(st);
  // The cancel cause comes back as the error.
  EXPECT_EQ(st.error().message(), "stop now");
  EXPECT_TRUE(Gone(grandchild));
  // The cancelled Wait already reaped the child, so this fails at once.
  EXPECT_FALSE(proc->Wait(Context::Background()));  // already reaped
}

TEST(Wait, LeaveThenWaitAgain) {
  auto proc = Spawn({.argv = {"/bin/sleep", "100"}});
  ASSERT_TRUE(proc);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  // kLeave returns the deadline error with sleep still running and unreaped.
  auto st = proc->Wait(ctx, OnCancel::kLeave);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), kDeadlineExceeded));
  ASSERT_TRUE(proc->Signal(SIGTERM));
  auto done = proc->Wait(Context::Background());
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->signaled());
  EXPECT_EQ(done->signal(), SIGTERM);
  EXPECT_EQ(done->code(), -1);
  // strsignal's "Terminated" appears lowercased.
  EXPECT_EQ(done->String(), "signal: terminated");
}

TEST(Wait, StatusTexts) {
  struct Case {
    std::string script, text;
  } cases[] = {
      {"exit 0", "exit status 0"},         {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: killed"}, {"kill -INT $$", "signal: interrupt"},
      {"kill -HUP $$", "signal: hangup"},
  };
  for (const auto& c : cases) {
    auto r = RunCapture(Context::Background(), Sh(c.script));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.String(), c.text);
  }
}

// Assigning over a process that was never waited for kills and reaps it, as its destructor would.
TEST(Process, AssignmentDisposesOfTheHeldProcess) {
  auto first = Spawn({.argv = {"/bin/sleep", "100"}});
  auto second = Spawn({.argv = {"/bin/sleep", "100"}});
  ASSERT_TRUE(first && second);
  const pid_t firstPid = first->pid(), secondPid = second->pid();
  *first = std::move(*second);
  EXPECT_EQ(first->pid(), secondPid);
  errno = 0;
  // ECHILD shows the first child was reaped, not merely killed.
  EXPECT_EQ(waitpid(firstPid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto proc = Spawn({.argv = {"/bin/sleep", "100"}});
    ASSERT_TRUE(proc);
    pid = proc->pid();
  }
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A process's state letter from /proc ('Z' for a zombie), or 0 once it is gone.
char StateOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The last ')' is used because the process name may contain spaces or parentheses; the state
  // letter is two characters after it.
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? 0 : all[close + 2];
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    // ESRCH comes only after reaping, so unlike Gone this does not accept a zombie.
    if (::kill(pid, 0) < 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Abandon, ReapsEachChildWhenItEndsAndKillsNone) {
  // Short-lived children end after they are handed over; the long one must keep running untouched.
  std::vector<pid_t> quick;
  for (int i = 0; i < 40; i++) {
    // Sleeps of 0.00 to 0.09 s, so some children end before they are handed over and others after.
    auto p = Spawn(Sh("sleep 0.0" + std::to_string(i % 10)));
    ASSERT_TRUE(p);
    quick.push_back(p->pid());
    Abandon(std::move(*p));
  }
  auto longer = Spawn({.argv = {"/bin/sleep", "100"}});
  ASSERT_TRUE(longer);
  const pid_t longPid = longer->pid();
  Abandon(std::move(*longer));
  // A state of 'Z' in the failure message would mean the reaper missed the child.
  for (pid_t pid : quick) EXPECT_TRUE(GoneWithin(pid, 10s)) << pid << " state " << StateOf(pid);

  // The long child is still alive and not a zombie, so the reaper neither killed it nor took it
  // early.
  EXPECT_EQ(::kill(longPid, 0), 0);
  EXPECT_NE(StateOf(longPid), 'Z');
  ASSERT_EQ(::kill(longPid, SIGTERM), 0);
  // Once it ends, the reaper reaps it too.
  EXPECT_TRUE(GoneWithin(longPid, 10s)) << "state " << StateOf(longPid);
}

TEST(Abandon, LeavesOtherChildrenToTheirOwners) {
  // A child nobody abandoned is still there for its owner to wait for, even after the reaper has run.
  auto mine = Spawn(Sh("exit 7"));
  ASSERT_TRUE(mine);
  auto other = Spawn(Sh("exit 0"));
  ASSERT_TRUE(other);
  const pid_t otherPid = other->pid();
  Abandon(std::move(*other));
  EXPECT_TRUE(GoneWithin(otherPid, 10s));
  auto st = mine->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code(), 7);
}

TEST(Abandon, AReapedProcessIsNotTakenTwice) {
  auto p = Spawn(Sh("exit 0"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Wait(Context::Background()));
  Abandon(std::move(*p));  // nothing left to reap: must not wait for a pid that may be reused
  // A default Process holds no pid and is ignored.
  Abandon(Process());
  // The reaper must not have taken this new child either.
  auto q = Spawn(Sh("exit 3"));
  ASSERT_TRUE(q);
  auto st = q->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code(), 3);
}

TEST(RunCapture, CancelStopsALongCommand) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // exec makes the sleep itself the process that is killed at the deadline.
  auto r = RunCapture(ctx, Sh("echo started; exec sleep 100"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kDeadlineExceeded));
}

}  // namespace
}  // namespace vel
