/*
 * Reads and writes a bundle's Info.plist, copies, removes, trashes and unquarantines folder trees,
 * and seals a bundle with a signed manifest. Manifest and StateStamp both walk the tree through
 * WalkTree in sorted path order, so an unchanged tree yields the same output on every walk. Sign
 * writes the manifest and an Ed25519 signature of it under Contents/_CodeSignature. Verify checks
 * that signature over the stored copy, then rebuilds the manifest and compares. The tree helpers
 * use lstat and do not follow links.
 */
#include "platform/bundle/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <vector>

#include "lib/base/fd.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/ed25519.h"
#include "lib/json/json.h"

namespace vel::bundle {

namespace {

// Size caps for ReadSmall: 1 MiB for Info.plist and 64 MiB for a stored manifest.
constexpr size_t kMaxPlist = 1 << 20;
constexpr size_t kMaxManifest = 64 << 20;

bool Numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool Ident(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}
std::optional<uint64_t> Number(std::string_view s) {
  // Refuses leading zeros such as "01" but still allows "0"; from_chars below refuses values that
  // overflow uint64_t.
  if (!Numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
// Keeps empty pieces: "a..b" gives a, empty, b, and an empty input gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char c) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t e = s.find(c, pos);
    out.push_back(s.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
    if (e == std::string_view::npos) return out;
    pos = e + 1;
  }
}

std::optional<std::string> ReadSmall(const std::string& path, size_t limit) {
  // O_NOFOLLOW refuses a final path component that is a link; type and size are then checked on
  // the opened descriptor rather than the path.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // Reads exactly st_size bytes; an early end of file or a read error fails the whole read.
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return out;
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // The mode applies only when the file is created; an existing file keeps its mode and is
  // truncated.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail(Error::Sys("open " + path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n <= 0) return fail(Error::Sys("write " + path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::optional<SemVer> SemVer::Parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is cut at the first '+' before the prerelease is looked for, so
  // "1.2.3-rc.1+b.5" gives build "b.5", prerelease "rc.1" and core "1.2.3". An empty piece, as in
  // "1.2.3+", fails Ident.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    for (auto id : Split(v.build, '.')) {
      if (!Ident(id)) return std::nullopt;
    }
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    for (auto id : Split(v.pre, '.')) {
      // Numeric prerelease identifiers may not have leading zeros, so "rc.01" is refused; build
      // identifiers have no such rule.
      if (!Ident(id) || (Numeric(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    }
  }
  auto parts = Split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = Number(parts[0]), b = Number(parts[1]), c = Number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

// Returns -1, 0 or 1, deciding by major, minor and patch, then prerelease, then build.
int SemVer::compare(const SemVer& o) const {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(major, o.major)) return c;
  if (int c = cmp(minor, o.minor)) return c;
  if (int c = cmp(patch, o.patch)) return c;
  // A version without a prerelease ranks above one with it: 1.0.0 is greater than 1.0.0-rc.1.
  if (pre.empty() != o.pre.empty()) return pre.empty() ? 1 : -1;
  auto a = Split(pre, '.'), b = Split(o.pre, '.');
  // Splitting an empty string yields one empty piece, so the !pre.empty() guard keeps two
  // prerelease-free versions out of the loop; by here both have a prerelease or neither does.
  for (size_t i = 0; i < std::min(a.size(), b.size()) && !pre.empty(); ++i) {
    bool na = Numeric(a[i]), nb = Numeric(b[i]);
    if (na && nb) {
      auto x = Number(a[i]).value_or(0), y = Number(b[i]).value_or(0);
      if (int c = cmp(x, y)) return c;
    } else if (na != nb) {
      // A numeric identifier ranks below an alphanumeric one, and two alphanumeric ones compare
      // bytewise.
      return na ? -1 : 1;
    } else if (int c = a[i].compare(b[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // When the shared identifiers are equal, the longer prerelease ranks higher: rc.1 is less than
  // rc.1.2.
  if (!pre.empty() && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // Build strings break any remaining tie, bytewise.
  if (int c = build.compare(o.build)) return c < 0 ? -1 : 1;
  return 0;
}

namespace {

// The string values of `keys` in the bundle's Info.plist, in their order (none for a key that is missing or
// holds no string; none for every key when the file is not a dictionary). None when the file cannot be read.
std::optional<std::vector<std::optional<std::string>>> InfoStrings(const std::string& bundle,
                                                                   std::initializer_list<const char*> keys) {
  auto text = ReadSmall(bundle + "/Contents/Info.plist", kMaxPlist);
  if (!text) return std::nullopt;
  plist_t root = nullptr;
  // The size cast fits because ReadSmall caps the text at kMaxPlist; a parse failure leaves root
  // null.
  plist_from_memory(text->data(), static_cast<uint32_t>(text->size()), &root);
  if (!root) return std::nullopt;
  std::vector<std::optional<std::string>> values(keys.size());
  if (plist_get_node_type(root) == PLIST_DICT) {
    auto str = [&](const char* key) -> std::optional<std::string> {
      plist_t n = plist_dict_get_item(root, key);
      if (!n || plist_get_node_type(n) != PLIST_STRING) return std::nullopt;
      char* s = nullptr;
      plist_get_string_val(n, &s);
      if (!s) return std::nullopt;
      std::string out = s;
      // Strings handed out by the plist library are released with free once copied.
      free(s);
      return out;
    };
    size_t i = 0;
    for (const char* key : keys) values[i++] = str(key);
  }
  plist_free(root);
  return values;
}

}  // namespace

// A missing or non-string key stays empty in Info rather than failing the read.
std::optional<Info> ReadInfo(const std::string& bundle) {
  auto v = InfoStrings(bundle, {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleExecutable"});
  if (!v) return std::nullopt;
  Info info;
  info.identifier = (*v)[0];
  info.version = (*v)[1];
  info.executable = (*v)[2];
  return info;
}

std::optional<UpdateFeed> ReadUpdateFeed(const std::string& bundle) {
  auto v = InfoStrings(bundle, {"VelmoraUpdateOrigin", "VelmoraUpdatePublicKey"});
  // Both the origin and the key must be present as strings.
  if (!v || !(*v)[0] || !(*v)[1]) return std::nullopt;
  return UpdateFeed{*(*v)[0], *(*v)[1]};
}

std::optional<Identity> ReadIdentity(const std::string& bundle) {
  auto info = ReadInfo(bundle);
  // Both identifier and version are required, and the version must parse as SemVer.
  if (!info || !info->identifier || !info->version) return std::nullopt;
  auto v = SemVer::Parse(*info->version);
  if (!v) return std::nullopt;
  return Identity{*info->identifier, *v};
}

// Builds a fresh dictionary from only the given fields and replaces the whole file, so keys not in
// Info or the feed are not carried over.
Result<void> WriteInfo(const std::string& bundle, const Info& info, const std::optional<UpdateFeed>& feed) {
  plist_t dict = plist_new_dict();
  if (info.identifier)
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(info.identifier->c_str()));
  if (info.version)
    plist_dict_set_item(dict, "CFBundleShortVersionString", plist_new_string(info.version->c_str()));
  if (info.executable)
    plist_dict_set_item(dict, "CFBundleExecutable", plist_new_string(info.executable->c_str()));
  if (feed) {
    plist_dict_set_item(dict, "VelmoraUpdateOrigin", plist_new_string(feed->origin.c_str()));
    plist_dict_set_item(dict, "VelmoraUpdatePublicKey", plist_new_string(feed->key.c_str()));
  }
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(dict, &xml, &len);
  plist_free(dict);
  // plist_to_xml leaves xml null when it produces nothing.
  if (!xml) return fail(Error("cannot write Info.plist"));
  std::string text(xml, len);
  free(xml);
  return WriteFile(bundle + "/Contents/Info.plist", text, 0644);
}

// Copies links as links, folders recursively and regular files by content, carrying over
// permission bits; any other kind of entry fails.
Result<void> CopyTree(const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return fail(Error::Sys("lstat " + from, errno));
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    // A target as long as the buffer may have been cut off, so it is treated as an error.
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return fail(Error::Sys("readlink " + from, errno));
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) return fail(Error::Sys("symlink " + to, errno));
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    // The folder is made 0700 so its children can be written, and it gets the source's mode only
    // after they are copied.
    if (::mkdir(to.c_str(), 0700) != 0) return fail(Error::Sys("mkdir " + to, errno));
    DIR* d = ::opendir(from.c_str());
    if (!d) return fail(Error::Sys("opendir " + from, errno));
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
      if (auto r = CopyTree(from + "/" + n, to + "/" + n); !r) return r;
    }
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return fail(Error::Sys("chmod " + to, errno));
    return {};
  }
  if (!S_ISREG(st.st_mode)) return fail(Error(from + " is not a file, folder or link"));
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return fail(Error::Sys("open " + from, errno));
  // O_EXCL makes the copy fail rather than overwrite an existing destination; mode 0600 holds
  // until the content is written.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return fail(Error::Sys("create " + to, errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) return fail(Error::Sys("read " + from, errno));
    if (n == 0) break;
    // write may take fewer bytes than asked, so it loops until the whole chunk is out.
    for (ssize_t w = 0; w < n;) {
      ssize_t k = ::write(out.get(), buf + w, static_cast<size_t>(n - w));
      if (k <= 0) return fail(Error::Sys("write " + to, errno));
      w += k;
    }
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(Error::Sys("chmod " + to, errno));
  return {};
}

// Best-effort: every error is ignored, and whatever can be removed is removed.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  // Each folder is first made 0700 so that a read-only or unlistable folder can still be listed
  // and emptied.
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
      for (const auto& n : names) RemoveTree(path + "/" + n);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

bool Quarantined(const std::string& path) {
  // With a zero size the call only asks for the attribute's length, so any non-negative result
  // means the attribute exists.
  return ::lgetxattr(path.c_str(), kQuarantine, nullptr, 0) >= 0;
}

// Clears the attribute from each entry, links included, and recurses only into real folders, since
// lstat does not follow links.
void Unquarantine(const std::string& path) {
  ::lremovexattr(path.c_str(), kQuarantine);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (DIR* d = ::opendir(path.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) Unquarantine(path + "/" + n);
  }
}

// Moves path into the user's XDG trash, with a matching .trashinfo record, and returns false on
// any failure.
bool Trash(const std::string& path, const std::string& home) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME is used only when it is absolute; otherwise the trash lives under home.
  std::string trash = (xdg && xdg[0] == '/') ? std::string(xdg) + "/Trash" : home + "/.local/share/Trash";
  // Creates each ancestor in turn: "/h/.local/share/Trash" makes "/h", "/h/.local",
  // "/h/.local/share" and then the full path, ignoring any that exist.
  for (size_t i = 1; i <= trash.size(); ++i) {
    if (i < trash.size() && trash[i] != '/') continue;
    if (::mkdir(trash.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  for (const std::string& d : {trash + "/files", trash + "/info"}) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the name.
  std::string name = path.substr(path.rfind('/') + 1);
  std::string base = name;
  for (int i = 1; i < 1000; ++i) {
    std::string info = trash + "/info/" + name + ".trashinfo";
    // Creating the .trashinfo with O_EXCL reserves the name; on a clash it tries name.1, name.2
    // and so on, up to name.999.
    Fd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno != EEXIST) return false;
      name = base + "." + std::to_string(i);
      continue;
    }
    char date[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // DeletionDate is written in local time with no zone suffix.
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string text = "[Trash Info]\nPath=" + path + "\nDeletionDate=" + date + "\n";
    // If the record cannot be written whole or the move fails, the reserved info file is removed
    // so no orphan record remains.
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::rename(path.c_str(), (trash + "/files/" + name).c_str()) != 0) {
      ::unlink(info.c_str());
      return false;
    }
    return true;
  }
  return false;
}

namespace {

// Target of the link at `full`.
Result<std::string> LinkTarget(const std::string& full) {
  // readlink adds no terminator, so the buffer is resized to the count it returns.
  std::string target(4096, '\0');
  ssize_t k = ::readlink(full.c_str(), target.data(), target.size());
  if (k < 0) return fail(Error::Sys("readlink " + full, errno));
  target.resize(static_cast<size_t>(k));
  return target;
}

// Calls `visit` for every entry of the tree under `rel` in path order, a folder before what it holds; the
// entry at `skip` is passed over with all it holds. Each entry spends one of `budget`.
Result<void> WalkTree(const std::string& root, const std::string& rel, size_t& budget, std::string_view skip,
                      const std::function<Result<void>(const std::string& full, const std::string& rel,
                                                       const struct stat& st)>& visit) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(Error::Sys("opendir " + dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // Sorting gives an order that does not depend on the filesystem, so two walks of the same tree
  // produce identical output.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    // skip is matched against the whole relative path, so only that exact entry and everything
    // under it is left out.
    if (!skip.empty() && r == skip) continue;
    std::string full = root + "/" + r;
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) return fail(Error::Sys("lstat " + full, errno));
    // budget is shared by reference across the recursion and spent before each visit, so a tree
    // with more entries than the starting budget fails.
    if (budget-- == 0) return fail(Error("too many entries"));
    if (auto res = visit(full, r, st); !res) return res;
    // lstat does not follow links, so a link to a folder is visited but never walked into.
    if (S_ISDIR(st.st_mode)) {
      if (auto res = WalkTree(root, r, budget, skip, visit); !res) return res;
    }
  }
  return {};
}

// The manifest's entry for one file, folder or link.
Result<void> ManifestEntry(const std::string& full, const std::string& rel, const struct stat& st,
                           json::Writer& w) {
  // Each entry is a four-element array: path, kind, mode, then the hash for a file or the target
  // for a link. A link has an empty mode and a folder an empty last field.
  w.begin_array().value(rel);
  char mode[8];
  // The permission bits as four octal digits, for example 0755.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (S_ISDIR(st.st_mode)) {
    w.value("dir").value(mode).value("").end_array();
  } else if (S_ISLNK(st.st_mode)) {
    auto target = LinkTarget(full);
    if (!target) return fail(target.error());
    w.value("link").value("").value(*target).end_array();
  } else if (S_ISREG(st.st_mode)) {
    std::ifstream in(full, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!in.good() && !in.eof()) return fail(Error("cannot read " + full));
    w.value("file").value(mode).value(crypto::HexEncode(crypto::Sha256(s.str()))).end_array();
  } else {
    return fail(Error(full + " is not a file, folder or link"));
  }
  return {};
}

// One entry's line of StateStamp; clears `settled` when its change time is not before `limit`.
Result<void> StampLine(const std::string& full, const std::string& rel, const struct stat& st,
                       std::string& out, const timespec& limit, bool& settled) {
  // The entry is unsettled when its change time is at or after limit, that is, within the settle
  // window before now.
  if (st.st_ctim.tv_sec > limit.tv_sec ||
      (st.st_ctim.tv_sec == limit.tv_sec && st.st_ctim.tv_nsec >= limit.tv_nsec))
    settled = false;
  char line[256];
  // A change to device, inode, mode, owner, group, size, modification time or change time alters
  // the line and so the digest.
  std::snprintf(line, sizeof line, "\t%llu %llu %o %u %u %lld %lld.%09ld %lld.%09ld",
                static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
  out += rel;
  out += line;
  if (S_ISLNK(st.st_mode)) {
    auto target = LinkTarget(full);
    if (!target) return fail(target.error());
    out += ' ';
    out += *target;
  }
  out += '\n';
  return {};
}

}  // namespace

// Digests one line per entry, root first, so any metadata change gives a different digest; settled
// reports whether every entry is older than settle.
Result<Stamp> StateStamp(const std::string& bundle, std::chrono::milliseconds settle) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long ms = settle.count();
  timespec limit = now;
  // Subtracts settle with a borrow: now 10.2 s and settle 1500 ms give 9 s and -300 ms, corrected
  // to 8.7 s.
  limit.tv_sec -= static_cast<time_t>(ms / 1000);
  limit.tv_nsec -= static_cast<long>(ms % 1000) * 1000000;
  if (limit.tv_nsec < 0) {
    limit.tv_nsec += 1000000000;
    --limit.tv_sec;
  }
  struct stat st;
  if (::lstat(bundle.c_str(), &st) != 0) return fail(Error::Sys("lstat " + bundle, errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error(bundle + " is not a folder"));
  std::string out;
  size_t budget = 1000000;
  Stamp s;
  s.settled = true;
  // The bundle folder itself is stamped as "." before the walk, because the walk covers only what
  // it holds.
  if (auto r = StampLine(bundle, ".", st, out, limit, s.settled); !r) return fail(r.error());
  auto line = [&](const std::string& full, const std::string& rel, const struct stat& e) {
    return StampLine(full, rel, e, out, limit, s.settled);
  };
  if (auto r = WalkTree(bundle, "", budget, "", line); !r) return fail(r.error());
  s.digest = crypto::Sha256(out);
  return s;
}

// Builds the JSON manifest of every entry, leaving out Contents/_CodeSignature so the signature
// files are not part of what they seal.
Result<std::string> Manifest(const std::string& bundle) {
  json::Writer w(json::WriteOptions{.escape_html = false});
  w.begin_array();
  size_t budget = 1000000;
  auto entry = [&](const std::string& full, const std::string& rel, const struct stat& st) {
    return ManifestEntry(full, rel, st, w);
  };
  if (auto r = WalkTree(bundle, "", budget, "Contents/_CodeSignature", entry); !r) return fail(r.error());
  w.end_array();
  return w.text();
}

// The manifest is taken before the old signature folder is removed; then the manifest and its
// base64 Ed25519 signature are written.
Result<void> Sign(const std::string& bundle, std::string_view seed) {
  auto key = crypto::Ed25519Key::FromSeed(seed);
  if (!key) return fail(key.error());
  auto m = Manifest(bundle);
  if (!m) return fail(m.error());
  std::string dir = bundle + "/Contents/_CodeSignature";
  RemoveTree(dir);
  // mkdir also fails when RemoveTree could not clear the old folder.
  if (::mkdir(dir.c_str(), 0755) != 0) return fail(Error::Sys("mkdir " + dir, errno));
  if (auto r = WriteFile(dir + "/CodeResources", *m, 0644); !r) return r;
  return WriteFile(dir + "/CodeSignature", crypto::Base64Encode(key->Sign(*m)) + "\n", 0644);
}

// Passes only when the stored manifest is signed by public_key and matches a manifest rebuilt from
// the tree now.
Result<void> Verify(const std::string& bundle, std::string_view public_key) {
  std::string dir = bundle + "/Contents/_CodeSignature";
  auto stored = ReadSmall(dir + "/CodeResources", kMaxManifest);
  auto sig_text = ReadSmall(dir + "/CodeSignature", 1024);
  if (!stored || !sig_text) return fail(Error("code object is not signed at all"));
  std::string_view t = *sig_text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  auto sig = crypto::Base64Decode(t);
  // The signature is checked against the stored manifest first, so an altered manifest fails
  // before the tree is walked.
  if (!sig || !crypto::Ed25519Verify(public_key, *stored, *sig)) return fail(Error("invalid signature"));
  auto now = Manifest(bundle);
  if (!now) return fail(now.error());
  // A byte comparison suffices because WalkTree visits entries in sorted order.
  if (*now != *stored) return fail(Error("a sealed resource is missing, added or modified"));
  return {};
}

}  // namespace vel::bundle
