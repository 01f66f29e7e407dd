/*
 * Turns the connector's files into an Identity and answers, from those files as they stand,
 * whether peers may be admitted. ReadIdentity checks config.json, then the key file named by the
 * fingerprint, then this machine's hardware id, and gives each Identity a fresh admissionMemo.
 * Admission runs admitted, which stamps each file and directory before reading it, and reuses the
 * last answer while all its stamps still match. readIntent reaches the intent file by a no-follow
 * walk from the root.
 */
#include "daemon/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>

#include "daemon/state.h"
#include "lib/base/fd.h"
#include "lib/crypto/crypto.h"
#include "platform/hardwareid.h"

namespace vel::daemon {

namespace {

// Ids are 1 to 128 bytes, each a letter or digit as std::isalnum classes it, '_' or '-'.
bool idForm(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// The fingerprint must be exactly 64 lower-case hex digits, as HexEncode of a SHA-256 gives here;
// upper-case is refused, and the form keeps "key-" + fp a plain file name.
bool fingerprintForm(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Error notRegistered() {
  return Error("native: this computer is not registered; sign in first");
}

// The path cleaned lexically: no "." or ".." parts, no doubled or trailing "/".
bool clean(std::string_view p) {
  // p is taken to start with '/', so parts begin at index 1, and "/" alone passes. For example,
  // "/a//b" yields an empty part and "/a/./b" a "." part, and both are refused.
  if (p.size() > 1 && p.back() == '/') return false;
  size_t i = 1;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (p.size() > 1 && (part.empty() || part == "." || part == "..")) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string connectorDirIn(const std::string& home) {
  return joinPath(home, kConnectorDirName);
}

Result<connectorConfig> readConfig(const std::string& dir) {
  // Any failure to read or decode is reported under the one message, with the cause wrapped.
  auto bytes = readPrivate(dir, kConnectorConfig, kConnectorConfigLimit);
  connectorConfig c;
  Result<void> r = bytes ? json::Decode(*bytes, c) : Result<void>(fail(bytes.error()));
  if (!r) return fail(Error::Wrap("native: the Connector configuration cannot be read safely: ", r.error()));
  return c;
}

Result<std::string> cloudOrigin(std::string_view url) {
  const Error invalid("native: invalid Cloud origin");
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(invalid);
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return fail(invalid);
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return fail(invalid);
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return fail(invalid);
  rest.remove_prefix(2);
  if (rest.find_first_of("?#") != std::string_view::npos) return fail(invalid);
  for (unsigned char c : rest) {
    if (c <= ' ' || c == 0x7f) return fail(invalid);
  }
  size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!path.empty() && path != "/") return fail(invalid);
  if (host.find('@') != std::string_view::npos) return fail(invalid);
  std::string_view name, port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return fail(invalid);
    name = host.substr(1, close - 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(invalid);
      port = after.substr(1);
    }
    // A bracketed host holds only hex digits, ':', '.' and '%', with an optional ":port" after the
    // ']'.
    if (name.empty() || name.find_first_not_of("0123456789abcdefABCDEF:.%") != std::string_view::npos) {
      return fail(invalid);
    }
  } else {
    // Unbracketed, the last ':' starts the port, and a ':' left in the name (an IPv6 literal
    // without brackets) is refused.
    size_t c = host.rfind(':');
    name = host.substr(0, c);
    if (c != std::string_view::npos) port = host.substr(c + 1);
    if (name.find(':') != std::string_view::npos) return fail(invalid);
  }
  if (name.empty()) return fail(invalid);
  for (char c : port) {
    if (c < '0' || c > '9') return fail(invalid);
  }
  std::string s;
  for (char c : scheme) s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Names are compared as written, so "LOCALHOST" over http is refused.
  bool local = name == "127.0.0.1" || name == "localhost" || name == "::1";
  if (!(s == "https" || (s == "http" && local))) return fail("native: Cloud requires HTTPS");
  return s + "://" + std::string(host);
}

Result<std::string> formatHardwareID(std::string_view id) {
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.remove_suffix(1);
  if (id.size() != 32) return fail("the machine id is not 32 hex digits");
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fail("the machine id is not 32 hex digits");
    // Dashes go before digits 8, 12, 16 and 20, giving 8-4-4-4-12 groups of upper-case hex.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += c;
  }
  return out;
}

namespace {

// The system's machine id in its 36-character form.
Result<std::string> readHardwareID() {
  auto id = platform::MachineID();
  if (!id) return fail(id.error());
  return formatHardwareID(*id);
}

std::mutex hwMu;
// Only successes are stored, so the next call tries a failed read again. The key is the directory,
// though the value read does not depend on it.
std::map<std::string, std::string> hwMemo;  // guarded by hwMu; successes only

}  // namespace

Result<std::string> hardwareID(const std::string& dir) {
  // The lock is held across the read, so concurrent first calls for one directory read the machine
  // id once.
  std::lock_guard lk(hwMu);
  if (auto it = hwMemo.find(dir); it != hwMemo.end()) return it->second;
  auto id = readHardwareID();
  if (!id) return fail(id.error());
  hwMemo[dir] = *id;
  return *id;
}

// Kept pairs an answer with the stamps of the files it came from. kept is swapped whole under mu
// and then read without it, so a published Kept never changes.
struct admissionMemo {
  struct Kept {
    FileStamps stamps;
    bool ok = false;
  };
  std::mutex mu;
  std::shared_ptr<const Kept> kept;  // replaced whole under mu, read outside it
  std::atomic<uint64_t> reads{0};
};

Result<Identity> ReadIdentity(const std::string& dir) {
  auto cfg = readConfig(dir);
  if (!cfg) return fail(cfg.error());
  auto origin = cloudOrigin(cfg->Server);
  if (!origin) return fail(origin.error());
  if (!cfg->Device || !idForm(cfg->Device->DeviceID) || !idForm(cfg->Device->PrincipalID)) {
    return fail(notRegistered());
  }
  const std::string& fp = cfg->Device->KeyFingerprint;
  if (!fingerprintForm(fp)) return fail(notRegistered());
  auto seed = readPrivate(dir, "key-" + fp, kDeviceKeyLimit);
  // A readable file of any length other than 32 bytes becomes an error here, so it gets the same
  // "no safe device key" message as an unreadable one.
  if (seed && seed->size() != crypto::Ed25519Key::kSeedSize) seed = fail(Error("not a 32-byte seed"));
  if (!seed) {
    return fail(Error::WrapAs(
        "native: no safe device key in " + dir + " (" + seed.error().message() + "); sign in again",
        seed.error()));
  }
  auto key = crypto::Ed25519Key::FromSeed(*seed);
  // The key must hash to the name it was found under: the hex SHA-256 of its public key must equal
  // fp.
  if (!key || crypto::HexEncode(crypto::Sha256(key->PublicKey())) != fp) {
    return fail("native: the device key is not this registration's; sign in again");
  }
  auto hw = hardwareID(dir);
  if (!hw) return fail(Error::Wrap("native: this machine's hardware ID is unreadable: ", hw.error()));
  if (*hw != cfg->Device->HardwareID)
    return fail("native: this registration is another computer's; sign in again");
  std::vector<std::string> stored;
  for (auto& d : cfg->Devices) stored.push_back(d.DeviceID);
  return Identity{*origin, cfg->Device->DeviceID, cfg->Device->PrincipalID,         std::move(*key),
                  dir,     std::move(stored),     std::make_shared<admissionMemo>()};
}

bool Identity::changed() const {
  auto cfg = readConfig(dir);
  if (!cfg) return false;
  return !cfg->Device || cfg->Device->DeviceID != DeviceID;
}

namespace {

// The admission as the files say now, each stamped in `stamps` before it is read.
bool admitted(const Identity& id, FileStamps& stamps) {
  // Stamping before reading means a write that lands after the read still changes the stamps, so
  // the next Admission reads again.
  stamps.add(id.dir);
  stamps.add(joinPath(id.dir, kConnectorConfig));
  auto cfg = readConfig(id.dir);
  bool ok = cfg && cfg->Device && cfg->Device->DeviceID == id.DeviceID &&
            cfg->Device->PrincipalID == id.PrincipalID && !cfg->Revoked && cfg->Enabled.value_or(false);
  if (ok) {
    auto origin = cloudOrigin(cfg->Server);
    ok = origin && *origin == id.Origin;
  }
  if (ok) {
    const std::string& ra = cfg->RemoteAccess.text;
    // Absent (empty raw text) or null remote_access admits. Anything else must be an object whose
    // only member is a string intent_path, and the intent must say enabled.
    if (!ra.empty() && ra != "null") {
      ok = false;
      auto v = json::Parse(ra, {.reject_duplicates = true});
      if (v && v->is_object() && v->size() == 1 && v->members()[0].name == "intent_path" &&
          v->members()[0].value.is_string()) {
        const std::string& path = v->members()[0].value.str();
        // The file and the directory whose mode the reader checks: the walk to it refuses links, and a
        // directory on the way moved or linked elsewhere still leads to these same two (or fails to stamp).
        if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0)
          stamps.add(path.substr(0, slash));
        stamps.add(path);
        // A failed read of the intent refuses admission, like a disabled intent does.
        auto on = readIntent(path);
        ok = on && *on;
      }
    }
  }
  return ok;
}

}  // namespace

Result<void> Identity::Admission() const {
  if (!memo) {
    FileStamps unused;
    if (!admitted(*this, unused)) return fail(Error::Of(kDisconnected));
    return {};
  }
  std::shared_ptr<const admissionMemo::Kept> kept;
  {
    std::lock_guard lk(memo->mu);
    kept = memo->kept;
  }
  bool ok;
  // A kept answer is reused only while every stamp still matches the file or directory it was
  // taken from.
  if (kept && kept->stamps.same()) {
    ok = kept->ok;
  } else {
    auto next = std::make_shared<admissionMemo::Kept>();
    ok = next->ok = admitted(*this, next->stamps);
    ++memo->reads;
    std::lock_guard lk(memo->mu);
    // An answer whose stamps are not keepable is dropped, so the next call reads again. Two
    // callers that both miss may each read, and the later store wins.
    memo->kept = next->stamps.keepable() ? std::shared_ptr<const admissionMemo::Kept>(next) : nullptr;
  }
  if (!ok) return fail(Error::Of(kDisconnected));
  return {};
}

uint64_t Identity::admissionReads() const {
  return memo ? memo->reads.load() : 0;
}

Result<bool> readIntent(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos || !clean(path)) {
    return fail("invalid intent path");
  }
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::Sys("open /", errno));
  size_t i = 1;
  size_t last = path.rfind('/');
  // Opens each directory from the root with O_NOFOLLOW, so a symbolic link anywhere on the way
  // fails the walk. For "/a/b/c" it opens a, then b, and leaves c to be read in b.
  for (size_t j; (j = path.find('/', i)) != std::string_view::npos;) {
    std::string part(path.substr(i, j - i));
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(Error::Sys("open " + std::string(path.substr(0, j)), errno));
    dir = std::move(next);
    i = j + 1;
  }
  auto perm = owned(dir.get(), FileKind::Directory);
  // The parent's mode must be exactly 0700, so 0750 and even 0500 are refused.
  if (!perm || *perm != 0700) return fail("intent parent is not owner-only");
  auto bytes = readAt(dir.get(), path.substr(last + 1), kIntentLimit,
                      [](mode_t p, nlink_t links) { return p == 0600 && links == 1; });
  if (!bytes) return fail(bytes.error());
  const Error unsupported("unsupported intent");
  // Duplicate members make the file ambiguous: refused like any other malformed intent.
  auto v = json::Parse(*bytes, {.reject_duplicates = true});
  // There must be exactly three members. Since duplicates are refused, three means one each of
  // format, revision and enabled when all three pointers are found.
  if (!v || !v->is_object() || v->size() != 3) return fail(unsupported);
  const json::Value *format = nullptr, *revision = nullptr, *enabled = nullptr;
  for (auto& m : v->members()) {
    if (m.name == "format") format = &m.value;
    if (m.name == "revision") revision = &m.value;
    if (m.name == "enabled") enabled = &m.value;
  }
  // Comparing raw text makes 1.0 or "1" a different format from 1.
  if (!format || !revision || !enabled || format->raw() != "1") return fail(unsupported);
  std::string_view rev = revision->raw();
  // revision is checked but not kept: it must be a decimal with no leading zero that fits 64 bits.
  // So 18446744073709551615 passes, while one more, or -1, fails in from_chars.
  if (rev.empty() || (rev[0] == '0' && rev.size() > 1)) return fail(unsupported);
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(rev.data(), rev.data() + rev.size(), n);
  if (ec != std::errc() || p != rev.data() + rev.size()) return fail(unsupported);
  if (enabled->raw() == "true") return true;
  if (enabled->raw() == "false") return false;
  return fail(unsupported);
}

}  // namespace vel::daemon
