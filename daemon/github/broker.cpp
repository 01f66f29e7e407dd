// The broker's set-up, its session routings and route files.
#include "daemon/github/broker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/daemonlog.h"
#include "daemon/github/records.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/x509.h"

namespace vel::daemon {
namespace {

using std::chrono::system_clock;

// Writes every byte of `data`, continuing after partial writes and retrying when a signal
// interrupts the call; any other error stops the loop and is returned, with part of the data
// possibly already written.
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Sys("write", errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Makes `dir` and its missing parents with mode 0700.
Result<void> mkdirAll(const std::string& dir) {
  if (dir.empty()) return fail(Error("mkdir: empty path"));
  // Starts at 1 so that an absolute path never tries to create the empty prefix. Each prefix that
  // ends just before a slash is created, and so is the whole path. For "a/b" this makes "a" at i=1
  // and "a/b" at i=3.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    // EEXIST is accepted, so parents that already exist keep their own modes.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::Sys("mkdir " + part, errno));
  }
  struct stat st;
  // EEXIST is also returned when a file holds the name, so the final stat is what proves that the
  // whole path is a directory.
  if (::stat(dir.c_str(), &st) != 0) return fail(Error::Sys("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error("mkdir " + dir + ": not a directory"));
  return {};
}

// The directory open as `fd` (taken over, closed on failure) as a stream, and the names in it but "." and
// ".."; errors name the directory `shown`.
Result<std::pair<DIR*, std::vector<std::string>>> listDir(int fd, const std::string& shown) {
  // A negative fd means the caller's open failed, and errno is still the one that open set.
  if (fd < 0) return fail(Error::Sys("open " + shown, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // errno is saved before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    return fail(Error::Sys("open " + shown, e));
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // On success the caller owns the stream and must close it with closedir. All names are read
  // before anything is removed.
  return std::pair{d, std::move(names)};
}

// Removes `name` in `dirfd` with everything it holds; a symbolic link is removed, never followed.
Result<void> removeAllAt(int dirfd, const std::string& name, const std::string& shown) {
  // Unlinking first removes files and links in one call; ENOENT counts as already removed.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Only EISDIR and EPERM are taken to mean a directory; any other error is returned as it stands.
  if (errno != EISDIR && errno != EPERM) return fail(Error::Sys("remove " + shown, errno));
  auto listed =
      listDir(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), shown);
  if (!listed) return fail(listed.error());
  auto& [d, names] = *listed;
  Result<void> out;
  for (const auto& n : names) {
    // Children are named relative to the opened directory's descriptor, so the walk stays inside
    // the directory actually opened. The first failure stops the walk.
    if (auto r = removeAllAt(::dirfd(d), n, shown + "/" + n); !r) {
      out = r;
      break;
    }
  }
  ::closedir(d);
  if (!out) return out;
  // The directory itself is removed only after all its children are gone; ENOENT again counts as
  // done.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return fail(Error::Sys("remove " + shown, errno));
}

// Removes every entry of the directory `dir` (files, links and empty directories), which must not itself be a
// link. The first failure is returned.
Result<void> emptyDir(const std::string& dir) {
  // O_NOFOLLOW makes a link at `dir` fail the open instead of emptying the link's target.
  auto listed = listDir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), dir);
  if (!listed) return fail(listed.error());
  auto& [d, names] = *listed;
  Result<void> out;
  for (const auto& n : names) {
    if (::unlinkat(::dirfd(d), n.c_str(), 0) == 0 || errno == ENOENT) continue;
    // A directory is removed only if it is empty. A non-empty one fails with the error from rmdir,
    // because this function does not recurse.
    if (errno == EISDIR && ::unlinkat(::dirfd(d), n.c_str(), AT_REMOVEDIR) == 0) continue;
    out = fail(Error::Sys("remove " + dir + "/" + n, errno));
    break;
  }
  ::closedir(d);
  return out;
}

// A value or subsection of a git configuration file, between double quotes.
std::string gitQuote(std::string_view v) {
  // Escapes only backslash, double quote and newline; for example, a"b becomes "a\"b". Other bytes
  // pass through unchanged.
  std::string out = "\"";
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A word for the shell: in single quotes, each single quote written as '\''.
std::string shellQuote(std::string_view v) {
  // For example, it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string gitEntry(std::string_view section, std::string_view sub, std::string_view name,
                     std::string_view value) {
  return "[" + std::string(section) + " " + gitQuote(sub) + "]\n\t" + std::string(name) + " = " +
         gitQuote(value) + "\n";
}

bool ownerChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool nameChar(char c) {
  return ownerChar(c) || c == '.' || c == '_' || c == '-';
}

// Owner and name from "OWNER/NAME" with an optional ".git" after the name; the name is taken as short as
// possible, so a ".git" ending is the suffix.
std::optional<repositoryPath> splitRepository(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = s.substr(0, slash), name = s.substr(slash + 1);
  // The owner must be 1 to 39 characters long, start with a letter or digit, and then use only
  // letters, digits and hyphens.
  if (owner.empty() || owner.size() > 39 || !ownerChar(owner[0])) return std::nullopt;
  for (char c : owner) {
    if (!ownerChar(c) && c != '-') return std::nullopt;
  }
  // The size check of more than 4 keeps a bare ".git" as a name. Only one suffix is removed:
  // "r.git.git" becomes "r.git".
  if (name.size() > 4 && name.ends_with(".git")) name.remove_suffix(4);
  // Because a slash is not a name character, "o/a/b" is refused.
  if (name.empty() || name.size() > 100 || name == "." || name == "..") return std::nullopt;
  for (char c : name) {
    if (!nameChar(c)) return std::nullopt;
  }
  return repositoryPath{std::string(owner), std::string(name)};
}

}  // namespace

// ---- pieces ----

std::string secret() {
  // Used both as a session's capability and as its proof value.
  return crypto::Base64UrlEncode(crypto::RandomBytes(32));
}

// The three URL rewrites send the HTTPS, scp-style and ssh forms for the code host to the broker.
// At the broker URL, trust rests on the pinned public key instead of certificate verification. The
// empty proxy keeps git's connections from going through a proxy. The empty helper entry resets
// earlier helpers so that only the client's helper runs. useHttpPath passes the repository path to
// that helper.
std::string routeFile(std::string_view url, std::string_view pin, std::string_view client,
                      std::string_view proofs, int64_t postBuffer) {
  std::string b(url);
  std::string host(kCodeHost);
  std::string base = b + "/" + host + "/";
  std::string out;
  out += gitEntry("url", base, "insteadOf", "https://" + host + "/");
  out += gitEntry("url", base, "insteadOf", "git@" + host + ":");
  out += gitEntry("url", base, "insteadOf", "ssh://git@" + host + "/");
  out += gitEntry("http", b, "sslVerify", "false");
  out += gitEntry("http", b, "pinnedPubkey", pin);
  out += gitEntry("http", b, "proxy", "");
  out += gitEntry("credential", b, "helper", "");
  out += gitEntry("credential", b, "helper", "!" + shellQuote(client) + " git-credential");
  out += gitEntry("credential", b, "useHttpPath", "true");
  out += gitEntry("http", b, "postBuffer", std::to_string(postBuffer));
  out += gitEntry("credential", b, "velmoraProofs", proofs);
  return out;
}

// Takes a credential path without a leading slash, such as "host/o/r.git/". One trailing slash is
// removed before the owner and name are split.
std::optional<repositoryPath> parseCredentialPath(std::string_view path) {
  std::string prefix = std::string(kCodeHost) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  if (path.ends_with("/")) path.remove_suffix(1);
  return splitRepository(path);
}

// Takes a request path with a leading slash, such as "/host/o/r/info/refs", which gives repository
// o/r and step "info/refs".
std::optional<gitPath> parseGitPath(std::string_view path) {
  std::string prefix = "/" + std::string(kCodeHost) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  path.remove_prefix(prefix.size());
  for (std::string_view step : {"info/refs", "git-upload-pack", "git-receive-pack"}) {
    std::string tail = "/" + std::string(step);
    if (!path.ends_with(tail)) continue;
    auto repo = splitRepository(path.substr(0, path.size() - tail.size()));
    // If the path ends with a known step but the repository part is invalid, the other steps are
    // not tried.
    if (!repo) return std::nullopt;
    return gitPath{*repo, std::string(step)};
  }
  return std::nullopt;
}

// ---- records ----

sessionContext::sessionContext(const Context& parent, const Context& done) : ctx_(Context::Background()) {
  // The session's context ends when either `parent` ends or `done` ends.
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
  watch_ = done.on_done([cancel = cancel_] { cancel(); });
}

// The watch on `done` is dropped first. Cancelling then ends every context derived from this
// record.
sessionContext::~sessionContext() {
  watch_.reset();
  cancel_();
}

// Checks run in order: a closed session, then GitHub routing being off, then the session's own
// Live check when one is set.
Result<void> gitSession::live() const {
  if (closed.done()) return fail(Error(std::string(kSessionEnded)));
  if (!github()) return fail(Error("GitHub does not go through Velmora in this session"));
  if (s.Live) return s.Live();
  return {};
}

// ---- set-up ----

struct Broker::Serving {
  std::unique_ptr<net::Server> server;
  std::unique_ptr<net::Listener> listener;
  std::thread thread;
  Canceler cancel;
  // Lets the teardown in Close run only once, whether it is reached through Close or the
  // destructor.
  std::once_flag closed;
};

Broker::Broker(std::string url, std::string pin, std::string origin, std::string deviceID,
               crypto::Ed25519Key key, std::shared_ptr<net::Client> client, std::string proofs,
               std::string routes, BrokerOptions opts)
    : URL(std::move(url)),
      Pin(std::move(pin)),
      origin_(std::move(origin)),
      deviceID_(std::move(deviceID)),
      key_(std::move(key)),
      client_(std::move(client)),
      proofs_(std::move(proofs)),
      routes_(std::move(routes)),
      opts_(std::move(opts)) {
  // life_ ends in Close; the broker's waits and cloud calls run under it.
  auto [life, end] = WithCancel(Context::Background());
  life_ = life;
  endLife_ = end;
}

Broker::~Broker() {
  (void)Close();
}

Result<void> Broker::Close() {
  endLife_();
  {
    std::lock_guard lk(mu_);
    // The notify happens under mu_, so a pacing waiter in slot either sees life_ ended when it
    // checks or is already waiting and is woken.
    freed_.notify_all();
  }
  if (!serving_) return {};
  // Teardown order: cancel serving, close the listener and the server, then join the serving
  // thread.
  std::call_once(serving_->closed, [s = serving_.get()] {
    s->cancel();
    s->listener->Close();
    s->server->Close();
    if (s->thread.joinable()) s->thread.join();
  });
  return {};
}

TimePoint Broker::now() const {
  // Every expiry, pause and pacing comparison in the broker uses this clock, or the clock in
  // opts_.now when that is set.
  return opts_.now ? opts_.now() : Clock::now();
}

Result<std::shared_ptr<Broker>> NewBroker(std::string origin, std::string deviceID, crypto::Ed25519Key key,
                                          std::shared_ptr<net::Client> client, std::string proofs,
                                          std::string routes, BrokerOptions opts) {
  // 1. The key, the certificate and the pin: new at every start, so every start has its own pin.
  auto tlsKey = crypto::P256Key::Generate();
  if (!tlsKey) return fail(tlsKey.error());
  auto start = system_clock::now();
  // The certificate's start is backdated one hour, so a verifier whose clock is a little behind
  // still finds it valid. It names only 127.0.0.1.
  auto der = crypto::SelfSignedCertificate(*tlsKey, {.common_name = std::string(kBrokerCommonName),
                                                     .serial = 1,
                                                     .not_before = start - std::chrono::hours(1),
                                                     .not_after = crypto::AddYears(start, 10),
                                                     .ip_addresses = {"127.0.0.1"}});
  if (!der) return fail(der.error());
  auto spki = tlsKey->PublicKeyDER();
  if (!spki) return fail(spki.error());
  auto keyPEM = tlsKey->PrivateKeyPEM();
  if (!keyPEM) return fail(keyPEM.error());
  auto tls = net::TLSConfig::Server(crypto::CertificatePEM(*der), *keyPEM);
  if (!tls) return fail(tls.error());

  // 2. Proofs and held pushes of an earlier run go with their directory.
  if (auto r = removeAllAt(AT_FDCWD, proofs, proofs); !r) return fail(r.error());
  if (auto r = mkdirAll(proofs); !r) return fail(r.error());
  // 3. Route files of an earlier run point at a broker that is gone.
  if (auto r = mkdirAll(routes); !r) return fail(r.error());
  // Only top-level entries are removed; a non-empty subdirectory under routes makes start-up fail.
  if (auto r = emptyDir(routes); !r) return fail(r.error());

  // 4. A free port on loopback only.
  auto l = net::Listen("127.0.0.1:0");
  // Port 0 lets the system choose a port; address() then reports the port actually bound, which
  // becomes part of URL.
  if (!l) return fail(l.error());

  // 5. The record.
  auto b = std::make_shared<Broker>("https://" + (*l)->address(), crypto::SPKIPin(*spki), std::move(origin),
                                    std::move(deviceID), std::move(key), std::move(client), std::move(proofs),
                                    std::move(routes), std::move(opts));

  // 6. The server: TLS with the one certificate, HTTP/1.1 only, 10 s for a request's head and 65,536 bytes of
  // it; its own refusals go to nobody's log.
  net::ServerOptions so;
  so.head_timeout = b->opts_.times.head;
  so.max_head_bytes = b->opts_.limits.headBytes;
  so.tls = std::move(*tls);
  // The handler holds a raw pointer. The broker owns the server through serving_, and Close, which
  // the destructor calls, joins the serving thread.
  Broker* raw = b.get();
  auto s = std::make_unique<Broker::Serving>();
  s->server = std::make_unique<net::Server>(
      [raw](net::ResponseWriter& w, net::ServerRequest& r) { raw->ServeHTTP(w, r); }, std::move(so));
  s->listener = std::move(*l);
  auto [ctx, cancel] = WithCancel(Context::Background());
  s->cancel = cancel;
  // 7. Serving runs on a thread of its own until Close; an error after start is not reported.
  s->thread = std::thread(
      [srv = s->server.get(), lis = s->listener.get(), ctx = ctx] { (void)srv->Serve(ctx, *lis); });
  b->serving_ = std::move(s);
  return b;
}

// ---- routing ----

std::pair<std::string, std::function<void()>> Broker::Open(GitSession session) {
  auto gs = std::make_shared<gitSession>();
  gs->s = std::move(session);
  // Each session gets its own route file, named by 16 random bytes as hex.
  gs->route = routes_ + "/" + crypto::HexEncode(crypto::RandomBytes(16));
  gs->capability = secret();
  auto [closed, close] = WithCancel(Context::Background());
  gs->closed = closed;
  gs->close = close;
  // Only full_access sessions get a proof file, named by the capability, created exclusively with
  // mode 0600. A failure is kept in proofErr and the session still opens.
  if (gs->s.Mode == "full_access") {
    gs->proof = secret();
    std::string path = proofs_ + "/" + gs->capability;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      gs->proofErr = Error::Sys("open " + path, errno);
    } else {
      if (auto w = writeAll(fd, gs->proof); !w) gs->proofErr = w.error();
      if (::close(fd) != 0 && !gs->proofErr) gs->proofErr = Error::Sys("close " + path, errno);
    }
  }
  {
    std::lock_guard lk(mu_);
    // The session is registered before its route is written, so a concurrent Reroute also sees it.
    sessions_[gs->capability] = gs;
  }
  route(*gs);
  // The end function holds only a weak reference, so it does not keep the broker alive and does
  // nothing once the broker is gone.
  std::weak_ptr<Broker> weak = weak_from_this();
  auto endFn = [weak, gs] {
    if (auto b = weak.lock()) b->end(gs);
  };
  return {gs->capability, endFn};
}

void Broker::end(const std::shared_ptr<gitSession>& s) {
  // The exchange makes a second call to end do nothing.
  if (s->ended.exchange(true)) return;
  if (!s->proof.empty()) ::unlink((proofs_ + "/" + s->capability).c_str());
  {
    std::lock_guard lk(mu_);
    sessions_.erase(s->capability);
    // Operations that belong to the ending session are dropped with it.
    for (auto it = ops_.begin(); it != ops_.end();) {
      if (it->second->session == s) {
        it = ops_.erase(it);
      } else {
        ++it;
      }
    }
  }
  s->close();
  // Because `closed` has ended by now, route removes the session's route file.
  route(*s);
}

std::map<std::string, std::string> Broker::Environment(const std::string& capability) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(capability);
  // An unknown or ended capability gets an empty environment.
  if (it == sessions_.end()) return {};
  return {
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "include.path"},
      {"GIT_CONFIG_VALUE_0", it->second->route},
      {"VEL_BROKER", URL},
      {"VEL_BROKER_CAPABILITY", capability},
  };
}

void Broker::route(gitSession& s) {
  // routing_ serialises route writes, so the temporary files and renames of concurrent calls do
  // not interleave.
  std::lock_guard lk(routing_);
  if (s.closed.done() || !s.github()) {
    ::unlink(s.route.c_str());
    return;
  }
  // The temporary file sits in the same directory, so the rename replaces the route file in one
  // step and readers see either the old content or the new.
  std::string tmp = routes_ + "/.new-" + crypto::HexEncode(crypto::RandomBytes(8));
  auto write = [&]() -> Result<void> {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::Sys("open " + tmp, errno));
    auto w = writeAll(fd, routeFile(URL, Pin, s.s.Client, proofs_, opts_.limits.push));
    if (::close(fd) != 0 && w) w = fail(Error::Sys("close " + tmp, errno));
    if (!w) return w;
    if (::chmod(tmp.c_str(), 0644) != 0) return fail(Error::Sys("chmod " + tmp, errno));
    if (::rename(tmp.c_str(), s.route.c_str()) != 0) return fail(Error::Sys("rename " + tmp, errno));
    return {};
  };
  // On failure the temporary file is removed and the error is only logged; any earlier route file
  // stays as it was.
  if (auto r = write(); !r) {
    ::unlink(tmp.c_str());
    logLine("native: a session's GitHub routing: " + r.error().message());
  }
}

void Broker::Reroute() {
  std::vector<std::shared_ptr<gitSession>> open;
  {
    std::lock_guard lk(mu_);
    // Sessions are copied under mu_, and routes are rewritten outside it, each taking only
    // routing_.
    for (const auto& [cap, s] : sessions_) open.push_back(s);
  }
  for (const auto& s : open) route(*s);
}

}  // namespace vel::daemon
