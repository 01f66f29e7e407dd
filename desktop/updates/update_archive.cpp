#include "desktop/updates/update_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "desktop/runtime/runtime_bridge.h"
#include "lib/base/fd.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "platform/bundle/bundle.h"

namespace vel::velmora::updates {

namespace {

bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Error Mismatch() {
  return Error("update_payload_mismatch");
}

constexpr std::string_view kExecutable = "Contents/MacOS/Velmora";
constexpr std::string_view kInfo = "Contents/Info.plist";
constexpr std::string_view kSealed = "Contents/Resources/update-manifest.json";
constexpr std::string_view kPayloadManifest = "Contents/Resources/runtime/payload/manifest.json";
constexpr std::string_view kConnectorManifest =
    "Contents/Resources/runtime/connector.app/Contents/Resources/bundle/manifest.json";
// The executable this machine runs: ELF, 64-bit, little-endian, version 1; e_machine x86-64 (62).
constexpr size_t kHeaderSize = 20;
constexpr unsigned char kElfIdent[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};

enum class Kind { kFile, kDir, kLink };

// One entry as the walk hands it on: the path's components, its kind, mode, size and link target, and a
// reader for its data (valid only during the visit).
struct Entry {
  std::vector<std::string> components;
  std::string rest;  // the text after the first component and its separator
  Kind kind = Kind::kFile;
  mode_t mode = 0;
  uint64_t size = 0;
  std::string target;
  std::function<Result<std::string>(size_t limit)> read;  // at most `limit` bytes of the data
  std::function<Result<void>(int fd)> copy_to;            // all the data into fd
};

// Components as a path library counts them: separators collapse, "." inside is dropped; a leading "/" and
// a leading "./" are components of their own (so they are not plain names).
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) {
    out.emplace_back("/");
  } else if (path == "." || path.starts_with("./")) {
    out.emplace_back(".");
  }
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return out;
}

std::string Joined(const std::vector<std::string>& c, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && i < c.size(); ++i) {
    if (i) out += '\0';
    out += c[i];
  }
  return out;
}

bool Plain(const std::string& c) {
  return !c.empty() && c != "/" && c != "." && c != "..";
}

struct Reader {
  struct archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
};

// Where the walk reads the archive from: bytes in memory, or an open file read in pieces of a size that
// stays in the processor's cache (the archive is never held whole). The gzip layer is ours rather than the
// tar reader's, because the reader does not check a member's CRC-32 and length: a member that does not end
// with its own checksum, trailing bytes that do not begin another member, and a stream cut short are read
// errors. Concatenated members read as one stream, as gzip(1) reads them.
struct Input {
  std::string_view memory;
  int fd = -1;

  uint64_t taken = 0;        // compressed bytes read so far
  std::string_view pending;  // compressed bytes not yet given to the decompressor
  bool at_end = false;       // the input has no more bytes
  bool member_ended = false;
  bool started = false;
  std::unique_ptr<unsigned char[]> piece;  // compressed bytes read from fd
  std::unique_ptr<unsigned char[]> out;    // decompressed bytes handed to the tar reader
  z_stream z{};
  bool z_ready = false;
  ~Input() {
    if (z_ready) inflateEnd(&z);
  }
};

constexpr size_t kPiece = 256 * 1024;

bool Refill(Input& in) {
  if (in.fd < 0) {
    in.pending = in.memory;
    in.at_end = true;
    return true;
  }
  while (true) {
    ssize_t n = ::read(in.fd, in.piece.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    in.taken += static_cast<uint64_t>(n);
    if (in.taken > kArchiveLimit) return false;
    if (n == 0) in.at_end = true;
    in.pending = std::string_view(reinterpret_cast<const char*>(in.piece.get()), static_cast<size_t>(n));
    return true;
  }
}

// The tar reader's source: the next run of decompressed bytes, 0 at the end, -1 on a read error.
la_ssize_t Inflated(struct archive* a, void* data, const void** out) {
  auto* in = static_cast<Input*>(data);
  auto broken = [a] {
    archive_set_error(a, EINVAL, "gzip stream");
    return la_ssize_t{-1};
  };
  while (true) {
    if (in->pending.empty() && !in->at_end && !Refill(*in)) return broken();
    if (in->pending.empty()) {
      // The input ended: only after a whole member (and never before the first one).
      if (!in->started || !in->member_ended) return broken();
      return 0;
    }
    if (in->member_ended) {
      if (inflateReset(&in->z) != Z_OK) return broken();
      in->member_ended = false;
    }
    in->started = true;
    auto avail = static_cast<uInt>(std::min<size_t>(in->pending.size(), 1u << 30));
    in->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->pending.data()));
    in->z.avail_in = avail;
    in->z.next_out = in->out.get();
    in->z.avail_out = kPiece;
    int rc = inflate(&in->z, Z_NO_FLUSH);
    size_t used = avail - in->z.avail_in;
    size_t made = kPiece - in->z.avail_out;
    in->pending.remove_prefix(used);
    if (rc == Z_STREAM_END) {
      in->member_ended = true;
    } else if (rc != Z_OK || (used == 0 && made == 0)) {
      // Input and room were both there: a stream that moves no further is broken.
      return broken();
    }
    if (made) {
      *out = in->out.get();
      return static_cast<la_ssize_t>(made);
    }
  }
}

// Walks the archive's entries with the structural rules, handing each on to `visit`; after the last entry it
// checks that no entry lies below a link.
Result<void> Walk(Input& in, const std::function<Result<void>(const Entry&)>& visit) {
  if (in.fd < 0 && in.memory.size() > kArchiveLimit) return fail(Mismatch());
  // Only gzip (window bits 15, gzip header and trailer required), never a bare tar or a zlib stream.
  if (inflateInit2(&in.z, 15 + 16) != Z_OK) return fail(Mismatch());
  in.z_ready = true;
  if (in.fd >= 0) in.piece.reset(new unsigned char[kPiece]);
  in.out.reset(new unsigned char[kPiece]);
  Reader r;
  archive_read_support_format_tar(r.a);
  if (archive_read_open(r.a, &in, nullptr, Inflated, nullptr) != ARCHIVE_OK) return fail(Mismatch());
  std::optional<std::string> root;
  uint64_t total = 0;
  std::unordered_set<std::string> seen, links;
  std::vector<std::vector<std::string>> paths;
  struct archive_entry* e = nullptr;
  while (true) {
    int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return fail(Mismatch());
    const char* name = archive_entry_pathname(e);
    if (!name || !*name) return fail(Mismatch());
    Entry entry;
    std::string_view path(name);
    entry.components = Components(path);
    const auto& c = entry.components;
    if (c.empty() || !Plain(c[0]) || !utf8::Valid(c[0]) || !c[0].ends_with(".app")) return fail(Mismatch());
    if (root && *root != c[0]) return fail(Mismatch());
    root = c[0];
    for (size_t i = 1; i < c.size(); ++i) {
      if (!Plain(c[i])) return fail(Mismatch());
    }
    int64_t size = archive_entry_size(e);
    if (size < 0) return fail(Mismatch());
    entry.size = static_cast<uint64_t>(size);
    if (total + entry.size < total || total + entry.size > kContentLimit) return fail(Mismatch());
    total += entry.size;
    if (seen.size() >= kEntryLimit) return fail(Mismatch());
    std::string key = Joined(c, c.size());
    if (!seen.insert(key).second) return fail(Mismatch());
    if (archive_entry_hardlink(e)) return fail(Mismatch());
    switch (archive_entry_filetype(e)) {
      case AE_IFREG:
        entry.kind = Kind::kFile;
        break;
      case AE_IFDIR:
        entry.kind = Kind::kDir;
        break;
      case AE_IFLNK:
        entry.kind = Kind::kLink;
        break;
      default:
        return fail(Mismatch());
    }
    entry.mode = archive_entry_perm(e);
    if (archive_entry_mode(e) & 07000) return fail(Mismatch());
    if (entry.kind == Kind::kLink) {
      const char* t = archive_entry_symlink(e);
      if (!t || !*t) return fail(Mismatch());
      entry.target = t;
      // The target is walked from the link's folder; it may never climb out of the bundle folder.
      int64_t depth = static_cast<int64_t>(c.size()) - 1;
      for (const auto& tc : Components(entry.target)) {
        if (tc == "/") return fail(Mismatch());
        if (tc == ".") continue;
        if (tc == "..") {
          if (depth <= 1) return fail(Mismatch());
          --depth;
        } else {
          ++depth;
        }
      }
      links.insert(key);
    }
    auto slash = path.find('/');
    entry.rest = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1));
    entry.read = [&r](size_t limit) -> Result<std::string> {
      std::string out;
      char buf[32768];
      while (out.size() < limit) {
        la_ssize_t n = archive_read_data(r.a, buf, std::min(sizeof buf, limit - out.size()));
        if (n < 0) return fail(Mismatch());
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
      }
      return out;
    };
    entry.copy_to = [&r](int fd) -> Result<void> {
      char buf[65536];
      while (true) {
        la_ssize_t n = archive_read_data(r.a, buf, sizeof buf);
        if (n < 0) return fail(Mismatch());
        if (n == 0) return {};
        if (!WriteAllFd(fd, std::string_view(buf, static_cast<size_t>(n)))) return fail(Mismatch());
      }
    };
    if (auto v = visit(entry); !v) return fail(v.error());
    paths.push_back(c);
  }
  // The tar reader stops at its end marker; the rest of the stream is read too, so that every member's
  // checksum and length are checked.
  while (true) {
    const void* rest = nullptr;
    la_ssize_t n = Inflated(r.a, &in, &rest);
    if (n < 0) return fail(Mismatch());
    if (n == 0) break;
  }
  for (const auto& p : paths) {
    for (size_t n = 1; n < p.size(); ++n) {
      if (links.count(Joined(p, n))) return fail(Mismatch());
    }
  }
  return {};
}

Result<void> Walk(std::string_view data, const std::function<Result<void>(const Entry&)>& visit) {
  Input in;
  in.memory = data;
  return Walk(in, visit);
}

std::optional<std::string> PlistString(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  // The string as stored, with its length: a string holding a NUL byte (a binary list can say so) is no
  // name, and libplist's copying reader would stop the process on it.
  uint64_t length = 0;
  const char* s = plist_get_string_ptr(node, &length);
  if (!s) return std::nullopt;
  std::string out(s, static_cast<size_t>(length));
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

Result<void> CheckInfo(const std::string& bytes, const Offer& offer) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (!root) return fail(Mismatch());
  std::unique_ptr<void, void (*)(plist_t)> hold(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return fail(Mismatch());
  auto exe = PlistString(root, "CFBundleExecutable");
  auto id = PlistString(root, "CFBundleIdentifier");
  auto version = PlistString(root, "CFBundleShortVersionString");
  if (exe != "Velmora" || !offer.pair.bundleId || id != *offer.pair.bundleId || version != offer.version)
    return fail(Mismatch());
  return {};
}

std::optional<json::Value> ParseJson(const std::string& bytes) {
  json::ParseOptions o;
  o.max_size = kCapturedLimit;
  auto v = json::Parse(bytes, o);
  if (!v) return std::nullopt;
  return *v;
}

using runtime_bridge::member;

}  // namespace

Result<void> verify_info_plist(std::string_view plist, const Offer& offer) {
  return CheckInfo(std::string(plist), offer);
}

Result<void> verify_sealed_release(std::string_view manifest, const Offer& offer) {
  auto s = parse_sealed_release(manifest);
  if (!s || s->format != 1 || s->version != offer.version || s->notes != offer.notes ||
      !(s->velmora == offer.pair))
    return fail(Mismatch());
  return {};
}

namespace {

Result<void> Verify(Input& in, const Offer& offer) {
  if (!offer.pair.connector) return fail(Error("update_compatibility_missing"));
  std::optional<std::string> header, info, sealed, payload, connector;
  auto walked = Walk(in, [&](const Entry& e) -> Result<void> {
    auto capture = [&](std::optional<std::string>& slot, bool once) -> Result<void> {
      if (e.kind != Kind::kFile || e.size > kCapturedLimit || (once && slot)) return fail(Mismatch());
      auto bytes = e.read(kCapturedLimit);
      if (!bytes) return fail(bytes.error());
      slot = std::move(*bytes);
      return {};
    };
    if (e.rest == kExecutable) {
      if (e.kind != Kind::kFile || e.size < kHeaderSize || (e.mode & 0111) == 0) return fail(Mismatch());
      auto bytes = e.read(kHeaderSize);
      if (!bytes || bytes->size() != kHeaderSize) return fail(Mismatch());
      header = std::move(*bytes);
    } else if (e.rest == kInfo) {
      return capture(info, true);
    } else if (e.rest == kPayloadManifest) {
      return capture(payload, true);
    } else if (e.rest == kConnectorManifest) {
      return capture(connector, true);
    } else if (e.rest == kSealed) {
      return capture(sealed, false);
    }
    return {};
  });
  if (!walked) return fail(walked.error());
  if (!header || std::string_view(*header).substr(0, sizeof kElfIdent) !=
                     std::string_view(reinterpret_cast<const char*>(kElfIdent), sizeof kElfIdent))
    return fail(Mismatch());
  if (static_cast<unsigned char>((*header)[18]) != 62 || (*header)[19] != 0) return fail(Mismatch());
  if (!sealed) return fail(Mismatch());
  if (auto s = verify_sealed_release(*sealed, offer); !s) return fail(s.error());
  if (!info || !payload || !connector) return fail(Mismatch());
  auto payload_json = ParseJson(*payload);
  auto connector_json = ParseJson(*connector);
  if (!payload_json || !connector_json) return fail(Mismatch());
  if (auto i = CheckInfo(*info, offer); !i) return fail(i.error());

  const Pair& pair = offer.pair;
  if (crypto::HexEncode(crypto::Sha256(*payload)) != pair.payloadSha256) return fail(Mismatch());
  json::Value core = member(*payload_json, "core");
  json::Value version = member(core, "version");
  if (!version.is_string() || version.str() != pair.coreVersion) return fail(Mismatch());
  json::Value commit = member(core, "commit");
  if (commit.is_string() ? (!pair.coreCommit || commit.str() != *pair.coreCommit)
                         : pair.coreCommit.has_value())
    return fail(Mismatch());

  const UpdateTarget& target = *pair.connector;
  if (crypto::HexEncode(crypto::Sha256(*connector)) != target.manifest_sha256) return fail(Mismatch());
  json::Value cversion = member(*connector_json, "version");
  if (!cversion.is_string() || cversion.str() != target.version) return fail(Mismatch());
  json::Value protocol = member(*connector_json, "companion_protocol");
  auto p = protocol.is_number() ? protocol.uint64() : Result<uint64_t>(fail(Mismatch()));
  if (!p || *p != target.companion_protocol) return fail(Mismatch());
  return {};
}

}  // namespace

Result<void> verify_download(std::string_view archive, const Offer& offer) {
  Input in;
  in.memory = archive;
  return Verify(in, offer);
}

Result<void> verify_download_fd(int fd, const Offer& offer) {
  Input in;
  in.fd = fd;
  return Verify(in, offer);
}

Fd open_regular(const std::string& path) {
  // Non-blocking, so that a named pipe put in the file's place cannot stall the reader.
  Fd f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  return f;
}

// ---- install ----

namespace {

Error Unverified() {
  return Error("desktop_update_unverified");
}

// The folder `components` below `root`, each step opened without following a link and made when missing.
Fd OpenDirs(int root, const std::vector<std::string>& components, size_t n) {
  Fd cur(::dup(root));
  for (size_t i = 0; i < n && cur; ++i) {
    int fd = ::openat(cur.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(cur.get(), components[i].c_str(), 0700) != 0) return Fd();
      fd = ::openat(cur.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    cur = Fd(fd);
  }
  return cur;
}

}  // namespace

Result<void> install_bundle(std::string_view archive, const std::string& bundle) {
  auto slash = bundle.rfind('/');
  if (slash == std::string::npos || slash + 1 >= bundle.size()) return fail(Unverified());
  std::string parent = slash == 0 ? "/" : bundle.substr(0, slash);
  std::string staging =
      parent + "/." + bundle.substr(slash + 1) + ".update-" + crypto::HexEncode(crypto::RandomBytes(6));
  if (::mkdir(staging.c_str(), 0700) != 0) return fail(Unverified());
  auto cleanup = [&] { bundle::RemoveTree(staging); };
  Fd root(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    cleanup();
    return fail(Unverified());
  }
  // Folders are written owner-only and get their modes once everything inside them is in place.
  std::vector<std::pair<std::vector<std::string>, mode_t>> folders;
  mode_t root_mode = 0755;
  auto walked = Walk(archive, [&](const Entry& e) -> Result<void> {
    std::vector<std::string> inner(e.components.begin() + 1, e.components.end());
    if (inner.empty()) {
      if (e.kind != Kind::kDir) return fail(Unverified());
      root_mode = e.mode & 0777;
      return {};
    }
    Fd dir = OpenDirs(root.get(), inner, inner.size() - 1);
    if (!dir) return fail(Unverified());
    const char* name = inner.back().c_str();
    switch (e.kind) {
      case Kind::kDir: {
        if (::mkdirat(dir.get(), name, 0700) != 0 && errno != EEXIST) return fail(Unverified());
        folders.emplace_back(inner, e.mode & 0777);
        return {};
      }
      case Kind::kLink:
        if (::symlinkat(e.target.c_str(), dir.get(), name) != 0) return fail(Unverified());
        return {};
      case Kind::kFile: {
        Fd f(::openat(dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!f) return fail(Unverified());
        if (auto c = e.copy_to(f.get()); !c) return fail(Unverified());
        if (::fchmod(f.get(), e.mode & 0777) != 0 || ::fsync(f.get()) != 0) return fail(Unverified());
        return {};
      }
    }
    return {};
  });
  bool ok = walked.has_value();
  // Deepest folders first, so a folder is flushed after what it holds.
  std::sort(folders.begin(), folders.end(), [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
  for (const auto& [components, mode] : folders) {
    if (!ok) break;
    Fd d = OpenDirs(root.get(), components, components.size());
    ok = d && ::fsync(d.get()) == 0 && ::fchmod(d.get(), mode) == 0;
  }
  ok = ok && ::fsync(root.get()) == 0 && ::fchmod(root.get(), root_mode) == 0;
  if (!ok) {
    cleanup();
    return fail(Unverified());
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
    cleanup();
    return fail(Unverified());
  }
  if (Fd p(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); p) ::fsync(p.get());
  // The old bundle now sits at the staging name.
  cleanup();
  return {};
}

}  // namespace vel::velmora::updates
