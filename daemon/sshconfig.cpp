#include "daemon/sshconfig.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "daemon/daemonlog.h"
#include "daemon/state.h"
#include "lib/base/fd.h"
#include "lib/base/text.h"
#include "lib/crypto/openssh.h"
#include "platform/executable.h"

namespace vel::daemon {

namespace {

constexpr std::string_view kHeader = "# Velmora Code hosts, generated from Cloud; do not edit.\n";
constexpr std::string_view kSuffix = ".vel";

// One DNS-style label: 1 to 63 of [a-z0-9-], not beginning or ending with "-".
bool isLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// One label, or two joined by a dot.
bool isAlias(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return isLabel(s);
  return isLabel(s.substr(0, dot)) && isLabel(s.substr(dot + 1));
}

// 1 to 32 characters: the first from [A-Za-z0-9_], the rest from [A-Za-z0-9._-].
bool isUser(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (!word(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return word(c) || c == '.' || c == '-'; });
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Result<void> supportedPath(std::string_view path, std::string_view refused) {
  if (path.find_first_of(refused) != std::string_view::npos) return fail("unsupported path " + Quote(path));
  return {};
}

// Writes `name` in `dir` unless it already holds exactly `content`.
Result<void> writeIfChanged(const std::string& dir, std::string_view name, const std::string& content,
                            Env& env) {
  auto old = readPrivate(dir, name, kSshConfigLimit);
  if (old && *old == content) return {};
  return replace(dir, name, content, 0600, env);
}

void block(std::string& out, std::string_view patterns, const Host* h, std::string_view mainName,
           std::string_view hostArg, const std::string& exe, const std::string& stateDir) {
  out += "\nMatch host ";
  out += patterns;
  out += "\n";
  if (h) {
    out += "  User " + h->User + "\n";
    out += "  HostKeyAlias " + std::string(mainName) + "\n";
    out += "  HostKeyAlgorithms ssh-ed25519\n";
  }
  out += "  ProxyCommand " + quoteProxyPath(exe) + " proxy -state " + quoteProxyPath(stateDir) + " ";
  out += hostArg;
  out += "\n";
  std::string known = joinPath(stateDir, kKnownHostsFile);
  std::string doubled;
  for (char c : known) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  out += "  UserKnownHostsFile \"" + doubled + "\"\n";
  out +=
      "  GlobalKnownHostsFile none\n"
      "  StrictHostKeyChecking yes\n"
      "  CheckHostIP no\n"
      "  UpdateHostKeys no\n"
      "  ForwardAgent no\n"
      "  ForwardX11 no\n"
      "  IdentityAgent none\n"
      "  PubkeyAuthentication no\n"
      "  PasswordAuthentication no\n"
      "  KbdInteractiveAuthentication no\n"
      "  GSSAPIAuthentication no\n"
      "  HostbasedAuthentication no\n"
      "  ControlMaster no\n"
      "  ServerAliveInterval 15\n"
      "  ServerAliveCountMax 3\n";
}

}  // namespace

Result<std::string> executablePath() {
  auto path = platform::ExecutablePath();
  if (!path) return fail(path.error());
  char resolved[PATH_MAX];
  if (!::realpath(path->c_str(), resolved)) return fail(Error::Sys("lstat " + *path, errno));
  return std::string(resolved);
}

std::optional<std::string> hostKeyOf(std::string_view key) {
  while (!key.empty()) {
    size_t nl = key.find('\n');
    std::string_view line = trimSpace(key.substr(0, nl));
    std::string_view rest = nl == std::string_view::npos ? std::string_view() : key.substr(nl + 1);
    if (line.empty() || line.front() == '#') {
      key = rest;
      continue;
    }
    if (!rest.empty()) return std::nullopt;
    auto parsed = crypto::ParseSshPublicKeyLine(line);
    if (!parsed) return std::nullopt;
    return parsed->pub;
  }
  return std::nullopt;
}

std::string quoteProxyPath(std::string_view path) {
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  std::string out;
  for (char c : quoted) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

SshFiles buildSshFiles(const std::vector<Host>& hosts, const std::string& exe, const std::string& stateDir) {
  struct usable {
    const Host* host;
    std::string pub;
  };
  std::vector<usable> use;
  for (const auto& h : hosts) {
    if (h.Aliases.empty() || !isLabel(h.Aliases.front()) || !isUser(h.User)) continue;
    auto pub = hostKeyOf(h.Key);
    if (!pub) continue;
    use.push_back({&h, std::move(*pub)});
  }
  std::stable_sort(use.begin(), use.end(),
                   [](const usable& a, const usable& b) { return a.host->DeviceID < b.host->DeviceID; });

  SshFiles files;
  files.sshConfig = kHeader;
  for (const auto& u : use) {
    std::string mainName = u.host->Aliases.front() + std::string(kSuffix);
    files.knownHosts += mainName + " " + crypto::SshPublicKeyLine(u.pub) + "\n";
    for (const auto& alias : u.host->Aliases) {
      if (!isAlias(alias)) continue;
      std::string name = alias + std::string(kSuffix);
      block(files.sshConfig, name + "," + name + ".", u.host, mainName, name, exe, stateDir);
    }
  }
  block(files.sshConfig, "*.vel,*.vel.", nullptr, "", kSuffix, exe, stateDir);
  return files;
}

Result<void> prepend(const std::string& dir, std::string_view line, Env& env) {
  auto openDir = [&] { return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };
  Fd d = openDir();
  if (!d && errno == ENOENT) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::Sys("mkdir " + dir, errno));
    d = openDir();
  }
  if (!d) {
    if (errno == ENOTDIR) return fail("~/.ssh is not a directory of this user");
    return fail(Error::Sys("open " + dir, errno));
  }
  if (!owned(d.get(), FileKind::Directory)) return fail("~/.ssh is not a directory of this user");

  std::string old;
  mode_t mode = 0600;
  struct stat st;
  if (::fstatat(d.get(), "config", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(Error::Sys("lstat " + joinPath(dir, "config"), errno));
  } else if (S_ISLNK(st.st_mode)) {
    return {};
  } else if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
    return fail("~/.ssh/config is not a file of this user");
  } else if (static_cast<uint64_t>(st.st_size) > kPersonSshConfigLimit) {
    return fail("~/.ssh/config is over 1 MiB");
  } else {
    auto text = readAt(d.get(), "config", kPersonSshConfigLimit, [](mode_t, nlink_t) { return true; });
    if (!text) return fail(Error::Wrap("~/.ssh/config: ", text.error()));
    old = std::move(*text);
    mode = st.st_mode & 0777;
  }
  std::string_view bare = line;
  if (bare.ends_with('\n')) bare.remove_suffix(1);
  if (old.find(bare) != std::string::npos) return {};
  return replace(dir, "config", std::string(line) + old, mode, env);
}

Result<void> Include(const std::string& home, const std::string& stateDir, Env& env) {
  auto marker = readPrivate(stateDir, kSshIncludeFile, kSshIncludeLimit);
  if (marker) return {};
  if (!is_errno(marker.error(), ENOENT)) return fail(marker.error());
  std::string config = joinPath(stateDir, kSshConfigFile);
  if (auto r = supportedPath(config, std::string_view("\"\\\n\r*?[", 7)); !r) return r;
  if (auto r = prepend(joinPath(home, ".ssh"), "Include \"" + config + "\"\n", env); !r) return r;
  return replace(stateDir, kSshIncludeFile, "", 0600, env);
}

SshConfig::SshConfig(std::string home, std::string stateDir, std::function<std::optional<Lease>()> applied,
                     std::function<Result<std::string>()> exe, Env& env)
    : home_(std::move(home)),
      stateDir_(std::move(stateDir)),
      applied_(std::move(applied)),
      exe_(std::move(exe)),
      env_(env) {}

Result<void> SshConfig::config(const Lease& lease) {
  auto exe = exe_();
  if (!exe) return fail(exe.error());
  for (const std::string* p : {static_cast<const std::string*>(&*exe), &stateDir_}) {
    if (auto r = supportedPath(*p, std::string_view("\"\n\r", 3)); !r) return r;
  }
  SshFiles files = buildSshFiles(lease.Hosts, *exe, stateDir_);
  if (auto r = writeIfChanged(stateDir_, kKnownHostsFile, files.knownHosts, env_); !r) return r;
  return writeIfChanged(stateDir_, kSshConfigFile, files.sshConfig, env_);
}

void SshConfig::writeConfig() {
  std::lock_guard lk(configMu_);
  Lease lease = applied_().value_or(Lease{});
  auto r = config(lease);
  if (r && !lease.Hosts.empty()) r = Include(home_, stateDir_, env_);
  if (!r) logLine("native: SSH configuration: " + r.error().message());
}

}  // namespace vel::daemon
