// Connector payload verification: a payload tree runs only after it was proven to hold exactly what its
// manifest lists. A process-wide cache keyed by a stamp of the tree's metadata spares the hashing when
// nothing changed since the last proof.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <unordered_map>

#include "desktop/connector/connector.h"
#include "desktop/runtime/path_text.h"
#include "lib/base/fd.h"
#include "lib/base/file.h"
#include "lib/crypto/crypto.h"

namespace vel::velmora::connector {

namespace {

using runtime_bridge::member;

Error Code(const char* code) {
  return Error(code);
}

std::string Hex(std::string_view bytes) {
  return crypto::HexEncode(bytes);
}

// realpath resolves every link on the way, and any failure, a missing entry included, gives none.
std::optional<std::string> Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Component-wise order: the separator sorts before every other byte.
bool PathLess(const std::string& a, const std::string& b) {
  // For example, "a/b" sorts before "a-b" because "/" counts as 0 here, although in plain byte
  // order "-" comes before "/".
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  // When one path is a prefix of the other, the shorter one comes first, so a folder sorts before
  // its entries.
  return a.size() < b.size();
}

bool IsIntegerOne(const json::Value& v) {
  if (!v.is_number()) return false;
  auto n = v.int64();
  return n && *n == 1;
}

bool IsText(const json::Value& v, std::string_view want) {
  return v.is_string() && v.str() == want;
}

// The verified-payload cache: canonical root → (tree stamp, manifest digest) of its last proof.
struct Cache {
  desktop::NamedMutex mu{"payload mutex"};
  // The stamp and the manifest's SHA-256 hex digest are stored together, so a cache hit can still
  // be checked against an expected digest.
  std::map<std::string, std::pair<std::string, std::string>> entries;
};

Cache& VerifiedCache() {
  // The cache is allocated once and never freed, so no destructor runs at process exit while a
  // thread may still lock it.
  static Cache* c = new Cache();  // lives as long as the process; never destroyed under a late reader
  return *c;
}

// Walks the tree below `root` without following links: every entry with its own metadata, or "too many".
Result<std::vector<TreeEntry>> WalkTree(const std::string& root) {
  std::vector<TreeEntry> out;
  // Directories waiting to be listed are kept on a stack, so the walk is depth-first; the sort at
  // the end removes any dependence on this order.
  std::vector<std::string> work{root};
  while (!work.empty()) {
    std::string dir = std::move(work.back());
    work.pop_back();
    // O_NOFOLLOW makes a folder replaced by a link fail to open instead of being walked into.
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dfd) return fail(Code("connector_invalid"));
    // fdopendir takes over the descriptor it is given, so it gets a duplicate and `dfd` stays open
    // for fstatat.
    int listing = ::fcntl(dfd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!d) {
      if (listing >= 0) ::close(listing);
      return fail(Code("connector_invalid"));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    for (;;) {
      // errno is cleared first, because readdir returns null both at the end of the listing and on
      // error.
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) return fail(Code("connector_invalid"));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // The entry is examined relative to the open folder, without following links, so a link is
      // recorded as a link.
      if (::fstatat(dfd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(Code("connector_invalid"));
      // The limit is checked before each push, so the walk never holds more than kTreeEntryLimit
      // entries.
      if (out.size() >= kTreeEntryLimit) return fail(Code("connector_invalid"));
      TreeEntry t;
      t.path = dir + "/" + std::string(name);
      t.kind = S_ISREG(st.st_mode)   ? TreeEntry::Kind::kFile
               : S_ISDIR(st.st_mode) ? TreeEntry::Kind::kFolder
               : S_ISLNK(st.st_mode) ? TreeEntry::Kind::kLink
                                     : TreeEntry::Kind::kOther;
      t.device = static_cast<uint64_t>(st.st_dev);
      t.inode = static_cast<uint64_t>(st.st_ino);
      t.size = static_cast<uint64_t>(st.st_size);
      t.ctime_sec = static_cast<int64_t>(st.st_ctim.tv_sec);
      t.ctime_nsec = static_cast<int64_t>(st.st_ctim.tv_nsec);
      if (t.kind == TreeEntry::Kind::kFolder) work.push_back(t.path);
      out.push_back(std::move(t));
    }
  }
  // Sorting by PathLess gives the same order for the same tree, whatever order readdir returned,
  // so the stamp is repeatable.
  std::sort(out.begin(), out.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return PathLess(a.path, b.path); });
  return out;
}

// A manifest's `files` or `links`: an object of text values.
std::optional<std::unordered_map<std::string, std::string>> TextMap(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  std::unordered_map<std::string, std::string> out;
  out.reserve(v.size());
  for (const auto& e : v.entries()) {
    // A single non-text value makes the whole map invalid.
    if (!e.value().is_string()) return std::nullopt;
    out[e.name()] = e.value().str();
  }
  return out;
}

}  // namespace

std::string payload_stamp(const std::vector<TreeEntry>& sorted_entries) {
  crypto::Sha256Stream h;
  std::string line;
  // Each entry becomes one line: "/r/a", a file on device 1 with inode 2, size 3 and ctime 4.5
  // gives "4:/r/a f 1 2 3 4.5".
  for (const auto& e : sorted_entries) {
    line.clear();
    // The path's length first, so that no path text can pass for another entry's fields.
    line += std::to_string(e.path.size());
    line += ':';
    line += e.path;
    line += ' ';
    // The kind's enum value picks one letter from "fdlo".
    line += "fdlo"[static_cast<int>(e.kind)];
    for (uint64_t n : {e.device, e.inode, e.size}) {
      line += ' ';
      line += std::to_string(n);
    }
    line += ' ';
    // ctime changes whenever a file's contents or metadata change, so a rewritten file gives a
    // different stamp even at the same size.
    line += std::to_string(e.ctime_sec);
    line += '.';
    line += std::to_string(e.ctime_nsec);
    line += '\n';
    h.update(line);
  }
  return Hex(h.finish());
}

Result<std::string> file_hash(const std::string& path) {
  // Opened without blocking and read only when it is a regular file: a named pipe or device put in a
  // file's place can neither stall nor feed the hash.
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f) return fail(Code("connector_changed"));
  struct stat st;
  // The checks use fstat on the opened descriptor, so they describe the same file that is read.
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(Code("connector_changed"));
  // A file already too large is invalid, while growth during reading counts as changed.
  if (static_cast<uint64_t>(st.st_size) > kFileHashLimit) return fail(Code("connector_invalid"));
  crypto::Sha256Stream h;
  std::string buf(kHashChunk, '\0');
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is retried instead of being taken as a failure.
      if (errno == EINTR) continue;
      return fail(Code("connector_changed"));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // A file that grew past the limit while it was read is not the file that was measured.
    if (total > kFileHashLimit) return fail(Code("connector_changed"));
    h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return Hex(h.finish());
}

Result<Verified> verify_payload(const std::string& folder, const std::optional<std::string>& expected) {
  struct stat st;
  // lstat refuses a root that is itself a link before realpath would follow it.
  if (::lstat(folder.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return fail(Code("connector_invalid"));
  auto canonical = Canonical(folder);
  if (!canonical) return fail(Code("connector_invalid"));
  const std::string& root = *canonical;

  auto entries = WalkTree(root);
  if (!entries) return fail(entries.error());
  // The tree is stamped before the cache is consulted, so any change in the metadata of an entry
  // misses the cache.
  const std::string stamp = payload_stamp(*entries);
  {
    Cache& c = VerifiedCache();
    auto g = c.mu.lock_or_die();
    auto it = c.entries.find(root);
    if (it != c.entries.end() && it->second.first == stamp) {
      // Even on a cache hit, an expected digest that differs from the proven one is refused.
      if (expected && *expected != it->second.second) return fail(Code("connector_changed"));
      return Verified{root, it->second.second};
    }
  }

  const std::string manifest_path = root + "/manifest.json";
  // The manifest must be a regular file sitting directly in the root, not a link.
  if (::lstat(manifest_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(Code("connector_invalid"));
  auto bytes = runtime_bridge::bounded_file(manifest_path, kManifestLimit);
  if (!bytes) return fail(bytes.error());
  // The digest is taken over the raw bytes, so it identifies the manifest exactly as stored,
  // formatting included.
  const std::string digest = Hex(crypto::Sha256(*bytes));
  if (expected && *expected != digest) return fail(Code("connector_changed"));

  // A max_size one byte above the read limit keeps the limit on size with bounded_file.
  auto manifest = json::Parse(*bytes, {.max_size = kManifestLimit + 1, .reject_duplicates = true});
  if (!manifest) return fail(Code("connector_invalid"));
  if (!IsText(member(*manifest, "product"), "velmora-connector") ||
      !IsIntegerOne(member(*manifest, "format")) || !IsIntegerOne(member(*manifest, "companion_protocol")))
    return fail(Code("connector_contract_unavailable"));
  // The payload's platform words are the contract's: the manifests name the system the connector ships for.
  if (!IsText(member(*manifest, "platform"), "darwin") || !IsText(member(*manifest, "architecture"), "arm64"))
    return fail(Code("connector_incompatible_payload"));
  auto files = TextMap(member(*manifest, "files"));
  auto links = TextMap(member(*manifest, "links"));
  if (!files || !links || files->size() + links->size() > kListedLimit)
    return fail(Code("connector_invalid"));

  size_t n = 0;
  // `prefix` skips the root and its separator: "/r/a/b" under "/r" gives "a/b".
  const size_t prefix = root.size() + 1;
  for (const auto& e : *entries) {
    // Folders are not listed in the manifest and are neither counted nor checked.
    if (e.kind == TreeEntry::Kind::kFolder) continue;
    // Counting stops one past the limit, which covers every listed name plus the manifest.
    if (n == kListedLimit + 1) return fail(Code("connector_invalid"));
    std::string rel = e.path.substr(prefix);
    if (!ValidUtf8(rel)) return fail(Code("connector_invalid"));
    ++n;
    // The manifest does not list itself; the +1 in the final count accounts for it.
    if (rel == "manifest.json") continue;
    auto resolved = Canonical(e.path);
    if (!resolved) return fail(Code("connector_changed"));
    // An entry that resolves outside the root, through a link for example, makes the payload
    // invalid; an entry that cannot be resolved at all counts as changed.
    if (!StartsWithComponents(*resolved, root)) return fail(Code("connector_invalid"));
    if (e.kind == TreeEntry::Kind::kLink) {
      std::optional<std::string> listed, actual;
      if (auto it = links->find(rel); it != links->end()) listed = it->second;
      char buf[PATH_MAX];
      ssize_t k = ::readlink(e.path.c_str(), buf, sizeof buf);
      // readlink does not terminate the text, and a result that fills the whole buffer may be cut
      // off, so only a shorter result counts as the link's target.
      if (k >= 0 && static_cast<size_t>(k) < sizeof buf) {
        std::string target(buf, static_cast<size_t>(k));
        if (ValidUtf8(target)) actual = std::move(target);
      }
      // Both values are optional, so a link that is not listed but has a readable target does not
      // match.
      if (listed != actual) return fail(Code("connector_changed"));
      continue;
    }
    // Anything other than a file or a link, such as a pipe, is refused here.
    if (e.kind != TreeEntry::Kind::kFile) return fail(Code("connector_changed"));
    auto hash = file_hash(e.path);
    if (!hash) return fail(hash.error());
    auto it = files->find(rel);
    if (it == files->end() || it->second != *hash) return fail(Code("connector_changed"));
  }
  // For example, 3 listed files and 1 listed link need n == 5.
  if (n != files->size() + links->size() + 1) return fail(Code("connector_changed"));

  // stat follows links, so each of these names must end at a regular file inside the root.
  for (const char* needed : {"python/bin/python3", "entry.py"}) {
    auto resolved = Canonical(root + "/" + needed);
    if (!resolved || !StartsWithComponents(*resolved, root) || ::stat(resolved->c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
      return fail(Code("connector_invalid"));
  }

  {
    Cache& c = VerifiedCache();
    auto g = c.mu.lock_or_die();
    // The cache is updated only after the full proof has succeeded; the next run with the same
    // stamp skips the hashing.
    c.entries[root] = {stamp, digest};
  }
  return Verified{root, digest};
}

Result<Verified> payload(const std::string& app, const std::optional<std::string>& expected) {
  auto b = Canonical(app + "/Contents/Resources/bundle");
  // A bundle path that does not resolve means the app holds no connector contract at all.
  if (!b) return fail(Code("connector_contract_unavailable"));
  if (!StartsWithComponents(*b, app)) return fail(Code("connector_invalid"));
  return verify_payload(*b, expected);
}

Result<std::optional<std::string>> bundled(const setup::AppHandle& app) {
  auto found = bundled_payload(app);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>((*found)->app);
}

Result<std::optional<BundledPayload>> bundled_payload(const setup::AppHandle& app) {
  if (!app.resources) return fail(Code("connector_unavailable"));
  auto resources = app.resources();
  if (!resources) return fail(Code("connector_unavailable"));
  const std::string c = *resources + "/runtime/connector.app";
  struct stat st;
  if (::lstat(c.c_str(), &st) != 0) {
    // A missing connector app is a normal case and gives none; any other lstat failure is invalid.
    if (errno == ENOENT) return std::optional<BundledPayload>();
    return fail(Code("connector_invalid"));
  }
  if (!S_ISDIR(st.st_mode)) return fail(Code("connector_invalid"));
  if (!app.trusted_app) return fail(Code("app_location_unavailable"));
  auto bundle = app.trusted_app();
  if (!bundle) return fail(bundle.error());
  auto k = Canonical(c);
  // The resolved connector app must sit inside the trusted app's runtime folder, so a path that
  // leads elsewhere is refused.
  if (!k || !StartsWithComponents(*k, *bundle + "/Contents/Resources/runtime"))
    return fail(Code("connector_invalid"));
  auto p = payload(*k, std::nullopt);
  if (!p) return fail(p.error());
  return std::optional<BundledPayload>(BundledPayload{*k, std::move(*p)});
}

Result<Verified> selected_payload(const Selection& selection, const std::string& versions) {
  // The record's manifest must be a 64-character hex digest before it is used as a folder name.
  if (!runtime_bridge::is_hex64(selection.manifest)) return fail(Code("connector_reference_invalid"));
  const std::string installed = versions + "/" + selection.manifest;
  struct stat st;
  // An installed copy is verified against the recorded digest; the app's bundle is used only when
  // that copy does not exist.
  if (::lstat(installed.c_str(), &st) == 0) return verify_payload(installed, selection.manifest);
  if (errno != ENOENT) return fail(Code("connector_invalid"));
  return payload(selection.app, selection.manifest);
}

Result<std::string> update_payload(const std::string& app, const UpdateTarget& target) {
  auto v = payload(app, target.manifest_sha256);
  if (!v) return fail(v.error());
  auto bytes = runtime_bridge::bounded_file(v->root + "/manifest.json", kManifestLimit);
  if (!bytes) return fail(bytes.error());
  auto manifest = json::Parse(*bytes, {.max_size = kManifestLimit + 1, .reject_duplicates = true});
  if (!manifest) return fail(Code("connector_invalid"));
  json::Value protocol = member(*manifest, "companion_protocol");
  bool same_protocol = false;
  if (protocol.is_number()) {
    auto n = protocol.uint64();
    // The protocol must be a number that converts to the same unsigned value; a text value or a
    // different number leaves `same_protocol` false.
    same_protocol = n && *n == target.companion_protocol;
  }
  if (!IsText(member(*manifest, "version"), target.version) || !same_protocol)
    return fail(Code("update_payload_mismatch"));
  return v->root;
}

}  // namespace vel::velmora::connector
