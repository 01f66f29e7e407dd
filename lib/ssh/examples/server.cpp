// ssh-example-server --listen HOST:PORT --host-key FILE [--sftp-server PATH]
//
// A small SSH server over lib/ssh: accepts "none" and any ssh-ed25519 key, runs exec requests with /bin/sh -c
// (exit status or signal sent back), a shell on a pty, the sftp subsystem through the given program,
// direct-tcpip to the named host and port, and echoes the bytes of `echo@example.com` channels. Any other
// channel type is refused with code 3. Prints "listening" once it accepts connections.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/crypto/openssh.h"
#include "lib/ssh/examples/common.h"

// Each child's environment starts as a copy of the server's own, taken from this.
extern char** environ;

namespace {

using vel::Context;
using namespace vel::ssh;

// Set from --sftp-server before any thread starts. When it is empty, every sftp subsystem request
// gets a negative reply.
std::string g_sftp_server;

// Shared by a session's request loop and its Run thread. mu guards pid and master, which Run
// publishes after spawn and clears after exit, and which the signal and window-change handlers
// read.
struct Session {
  std::shared_ptr<Channel> ch;
  std::optional<PtyRequest> pty;
  std::vector<std::string> env;
  pid_t pid = -1;
  int master = -1;
  std::mutex mu;
};

void SetSize(int fd, uint32_t cols, uint32_t rows) {
  winsize ws{};
  // Values are clamped to fit winsize's 16-bit fields: 70000 columns becomes 65535. The ioctl's
  // result is not checked.
  ws.ws_col = uint16_t(std::min<uint32_t>(cols, 65535));
  ws.ws_row = uint16_t(std::min<uint32_t>(rows, 65535));
  ioctl(fd, TIOCSWINSZ, &ws);
}

void PtyToChannel(Session& s, int master);

// Starts argv with the session's environment, on the pty when one was asked for, else on pipes. Runs the
// process to its end and reports its status on the channel; returns when the channel is done.
void Run(Session& s, std::vector<std::string> argv) {
  auto ctx = Context::Background();
  std::vector<std::string> envs;
  // Order in envp: the server's variables, then TERM from the pty request, then the client's env
  // requests in the order they arrived.
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  if (s.pty) envs.push_back("TERM=" + s.pty->term);
  for (auto& e : s.env) envs.push_back(e);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and every handler at its default, which undoes main's
  // SIG_IGN for SIGPIPE. SETSID makes the child a session leader, so its pid is also its
  // process-group id for kill(-pid).
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int master = -1;
  std::string slave_name;
  if (s.pty) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(master);
    unlockpt(master);
    slave_name = ptsname(master);
    SetSize(master, s.pty->cols, s.pty->rows);
    // Opening the slave after setsid makes it the child's controlling terminal.
    posix_spawn_file_actions_addopen(&fa, 0, slave_name.c_str(), O_RDWR, 0);
    // With a pty, stdout and stderr are copies of the slave opened as fd 0.
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else {
    // The pipes are close-on-exec, but the dup2 actions give the child fds 0 to 2 without that
    // flag, so only those three ends survive exec.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
      (void)s.ch->write_stderr(ctx, "cannot create pipes\r\n");
      (void)s.ch->request(ctx, "exit-status", false, ExitStatus{255}.Encode());
      s.ch->close();
      return;
    }
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a usable path, such as "/bin/sh" or the
  // passwd shell. rc is an errno value, not -1.
  int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends of the pipes; otherwise the output pipes would never reach
  // EOF once the child exits.
  for (int fd : {in[0], out[1], err[1]})
    if (fd >= 0) close(fd);
  if (rc != 0) {
    (void)s.ch->write_stderr(ctx, std::string("cannot start: ") + strerror(rc) + "\r\n");
    (void)s.ch->request(ctx, "exit-status", false, ExitStatus{127}.Encode());
    (void)s.ch->close_write();
    s.ch->close();
    for (int fd : {in[1], out[0], err[0], master})
      if (fd >= 0) close(fd);
    return;
  }
  {
    // Signal and window-change requests act only after these fields are published.
    std::lock_guard g(s.mu);
    s.pid = pid;
    s.master = master;
  }
  std::vector<std::thread> pumps;
  if (s.pty) {
    // The writer gets its own descriptor, so it can close it whenever channel input ends, apart
    // from the master that Run closes.
    int wfd = dup(master);
    // Input copiers are detached because they block until the channel's EOF or close, which may
    // come long after the process exits; Run does not wait for them.
    std::thread([ch = s.ch, wfd] {
      example::ChannelToFd(*ch, wfd, false);
      close(wfd);
    }).detach();
    // This thread captures s by reference, and Run joins it before returning.
    pumps.emplace_back([&s, master] { PtyToChannel(s, master); });
  } else {
    std::thread([ch = s.ch, fd = in[1]] {
      example::ChannelToFd(*ch, fd, false);
      close(fd);
    }).detach();
    pumps.emplace_back([&s, fd = out[0]] { example::FdToChannel(fd, *s.ch, false, false); });
    pumps.emplace_back([&s, fd = err[0]] { example::FdToChannel(fd, *s.ch, true, false); });
  }
  int status = 0;
  // waitpid is retried only on EINTR; any other error leaves the loop with status still 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    // Clearing pid before the join starts PtyToChannel's one-second grace period.
    std::lock_guard g(s.mu);
    s.pid = -1;
  }
  for (auto& t : pumps) t.join();
  {
    std::lock_guard g(s.mu);
    // master is cleared under the lock before it is closed, so a window-change cannot reach the
    // descriptor after the close.
    s.master = -1;
  }
  for (int fd : {out[0], err[0], master})
    if (fd >= 0) close(fd);
  // The exit report goes out only after the output pumps are joined, so it follows all of the
  // process's output. A death by signal is sent by short name, for example "TERM".
  if (WIFSIGNALED(status)) {
    (void)s.ch->request(
        ctx, "exit-signal", false,
        ExitSignal{example::SignalName(WTERMSIG(status)), bool(WCOREDUMP(status)), "", ""}.Encode());
  } else {
    (void)s.ch->request(ctx, "exit-status", false, ExitStatus{uint32_t(WEXITSTATUS(status))}.Encode());
  }
  (void)s.ch->close_write();
  s.ch->close();
}

// Copies the pty's output to the channel. The master reads EIO once no process holds the slave; when a
// background job keeps it open, output stops being copied one second after the session's process ended.
void PtyToChannel(Session& s, int master) {
  auto ctx = Context::Background();
  std::string buf(64 * 1024, '\0');
  std::optional<std::chrono::steady_clock::time_point> ended;
  while (true) {
    {
      std::lock_guard g(s.mu);
      // The end time is recorded only once, on the first pass that sees pid cleared.
      if (s.pid < 0 && !ended) ended = std::chrono::steady_clock::now();
    }
    if (ended && std::chrono::steady_clock::now() - *ended > std::chrono::seconds(1)) return;
    pollfd p{master, POLLIN, 0};
    // The 100 ms timeout bounds how long the loop takes to notice that the process has ended.
    int r = poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = read(master, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!s.ch->write(ctx, std::string_view(buf.data(), size_t(n)))) return;
  }
}

std::string LoginShell() {
  passwd* pw = getpwuid(getuid());
  // A missing entry or an empty pw_shell falls back to /bin/sh.
  if (pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
  return "/bin/sh";
}

// Handles one session channel's requests in arrival order. The runner guard lets only the first
// exec, shell or sftp request start a process; later ones get ok=false. Run takes the pty and env
// settings when it starts.
void ServeSession(std::shared_ptr<Channel> ch) {
  auto ctx = Context::Background();
  auto s = std::make_shared<Session>();
  s->ch = ch;
  std::thread runner;
  while (true) {
    auto req = ch->next_request(ctx);
    if (!req) break;
    bool ok = false;
    std::optional<std::vector<std::string>> start;
    if (req->type == "pty-req") {
      auto p = PtyRequest::Parse(req->data);
      if (p) {
        s->pty = *p;
        ok = true;
      }
    } else if (req->type == "env") {
      auto e = EnvRequest::Parse(req->data);
      // Empty names, and names containing '=', are refused, since either would break the
      // NAME=VALUE form in envp.
      if (e && !e->name.empty() && e->name.find('=') == std::string::npos) {
        s->env.push_back(e->name + "=" + e->value);
        ok = true;
      }
    } else if (req->type == "window-change") {
      auto w = WindowChange::Parse(req->data);
      std::lock_guard g(s->mu);
      if (w && s->master >= 0) {
        SetSize(s->master, w->cols, w->rows);
        ok = true;
      }
    } else if (req->type == "signal") {
      auto name = ParseStringRequest(req->data);
      int sig = name ? example::SignalNumber(*name) : 0;
      std::lock_guard g(s->mu);
      // The signal goes to the child's process group first; kill on the pid alone is tried only if
      // that fails.
      if (sig != 0 && s->pid > 0) ok = kill(-s->pid, sig) == 0 || kill(s->pid, sig) == 0;
    } else if (req->type == "exec" && !runner.joinable()) {
      auto cmd = ParseStringRequest(req->data);
      if (cmd) start = std::vector<std::string>{"/bin/sh", "-c", *cmd};
    } else if (req->type == "shell" && !runner.joinable()) {
      start = std::vector<std::string>{LoginShell(), "-l"};
    } else if (req->type == "subsystem" && !runner.joinable()) {
      auto name = ParseStringRequest(req->data);
      if (name && *name == "sftp" && !g_sftp_server.empty()) start = std::vector<std::string>{g_sftp_server};
    }
    if (start) ok = true;
    // The reply goes out before Run starts, so the client sees success before any output or exit
    // status.
    if (req->want_reply) (void)ch->reply(ok);
    // The lambda holds its own shared_ptr to s, which keeps the Session alive for Run after this
    // function returns.
    if (start) runner = std::thread([s, argv = std::move(*start)] { Run(*s, argv); });
  }
  {
    // The channel ended while the process runs: hang it up, as a terminal going away would.
    std::lock_guard g(s->mu);
    // next_request fails once the channel is gone; SIGHUP goes to the whole process group.
    if (s->pid > 0) kill(-s->pid, SIGHUP);
  }
  if (runner.joinable()) runner.join();
  ch->close();
}

void Splice(std::shared_ptr<Channel> ch, vel::Fd sock) {
  int fd = sock.get();
  std::thread up([ch, fd] {
    example::ChannelToFd(*ch, fd, false);
    // Half-closing the socket lets the remote side see EOF while its data can still flow back to
    // the channel.
    shutdown(fd, SHUT_WR);
  });
  // sock, owned here, stays open until both directions finish, because the join comes before the
  // function returns.
  example::FdToChannel(fd, *ch, false, true);
  up.join();
  ch->close();
}

void ServeConnection(vel::Fd fd, const vel::crypto::Ed25519Key& key) {
  ServerConfig cfg;
  cfg.host_key = key;
  // Every authentication attempt is accepted. Of global requests, only keepalive gets a positive
  // reply.
  cfg.authenticate = [](const AuthRequest&) { return AuthDecision{true, ""}; };
  cfg.on_global_request = [](const GlobalRequest& r) {
    return GlobalReply{r.name == "keepalive@openssh.com", ""};
  };
  auto [ctx, cancel] = vel::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto conn = ServerHandshake(ctx, FdStream(std::move(fd)), std::move(cfg));
  // The 30-second limit covers the handshake alone; it is cancelled so it does not bound later
  // channel calls.
  cancel();
  if (!conn) {
    fprintf(stderr, "ssh-example-server: handshake: %s\n", conn.error().what());
    return;
  }
  auto bg = Context::Background();
  while (true) {
    auto nc = (*conn)->accept(bg);
    if (!nc) break;
    if (nc->type() == "session") {
      auto ch = nc->accept();
      if (ch) std::thread(ServeSession, *ch).detach();
    } else if (nc->type() == "echo@example.com") {
      auto ch = nc->accept();
      if (!ch) continue;
      std::thread([c = *ch] {
        auto ctx = Context::Background();
        std::string buf(64 * 1024, '\0');
        while (true) {
          auto n = c->read(ctx, buf.data(), buf.size());
          if (!n || *n == 0) break;
          if (!c->write(ctx, std::string_view(buf.data(), *n))) break;
        }
        (void)c->close_write();
        c->close();
      }).detach();
    } else if (nc->type() == "direct-tcpip") {
      auto t = TcpipOpen::Parse(nc->extra());
      if (!t) {
        (void)nc->reject(kOpenConnectFailed, "malformed direct-tcpip request");
        continue;
      }
      std::string err;
      // The u32 port is passed as decimal text, so a value above 65535 is left to getaddrinfo to
      // refuse.
      vel::Fd sock = example::Dial(t->host, std::to_string(t->port), err);
      if (!sock) {
        (void)nc->reject(kOpenConnectFailed,
                         "connect to " + t->host + ":" + std::to_string(t->port) + ": " + err);
        continue;
      }
      // The socket is connected before the channel is accepted, so a connection failure becomes a
      // rejected open, not a channel that closes at once.
      auto ch = nc->accept();
      if (ch) std::thread(Splice, *ch, std::move(sock)).detach();
    } else {
      (void)nc->reject(kOpenUnknownChannelType, nc->type() + " channels are not supported");
    }
  }
  (*conn)->close();
}

int Usage() {
  fprintf(stderr, "usage: ssh-example-server --listen HOST:PORT --host-key FILE [--sftp-server PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen_at, key_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value. An option left without one, or an unknown option, gives usage
    // and exit code 2.
    if (i + 1 >= argc) return Usage();
    if (a == "--listen")
      listen_at = argv[++i];
    else if (a == "--host-key")
      key_file = argv[++i];
    else if (a == "--sftp-server")
      g_sftp_server = argv[++i];
    else
      return Usage();
  }
  if (listen_at.empty() || key_file.empty()) return Usage();
  // Writes to closed sockets or pipes return EPIPE instead of killing the server.
  signal(SIGPIPE, SIG_IGN);
  auto text = example::ReadFile(key_file);
  if (!text) {
    fprintf(stderr, "ssh-example-server: %s\n", text.error().what());
    return 1;
  }
  auto key = vel::crypto::ParseOpensshPrivateKey(*text);
  if (!key) {
    fprintf(stderr, "ssh-example-server: %s: %s\n", key_file.c_str(), key.error().what());
    return 1;
  }
  std::string host, port;
  if (!example::SplitHostPort(listen_at, host, port)) return Usage();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host becomes nullptr, which with AI_PASSIVE gives the wildcard address. Only the
  // first result is used.
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    fprintf(stderr, "ssh-example-server: cannot resolve %s\n", listen_at.c_str());
    return 1;
  }
  vel::Fd lfd(socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(lfd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd.get(), res->ai_addr, res->ai_addrlen) != 0 || listen(lfd.get(), 64) != 0) {
    fprintf(stderr, "ssh-example-server: listen %s: %s\n", listen_at.c_str(), strerror(errno));
    return 1;
  }
  freeaddrinfo(res);
  // "listening" is printed and flushed only after listen succeeds, so whatever reads stdout can
  // wait for it.
  printf("listening\n");
  fflush(stdout);
  while (true) {
    int c = accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Other accept errors pause for 100 ms before the next try, so the loop does not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Each connection runs on a detached thread with its own copy of the host key.
    std::thread(ServeConnection, vel::Fd(c), key->key).detach();
  }
}
