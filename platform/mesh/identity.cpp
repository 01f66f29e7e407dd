#include "platform/mesh/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "connector/tailnet/tailnet.h"
#include "lib/base/fd.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace vel::loopmesh {
namespace {

constexpr size_t kIdentityLimit = 4096;
constexpr std::string_view kPrivPrefix = "privkey:";

struct IdentityFile {
  int64_t format = 0;
  std::string private_key;
};
void JsonFields(auto& f, IdentityFile& r) {
  f("format", r.format);
  f("private_key", r.private_key);
}

Error Unreadable(const std::string& path, std::string_view why) {
  return Error("loopmesh: the node identity " + path + " is unreadable: " + std::string(why),
               tailnet::kIdentityUnreadable);
}

// Reads an owner-only regular file without following links, at most `limit` bytes. nullopt when absent.
Result<std::optional<std::string>> ReadPrivate(const std::string& path, size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(Unreadable(path, Error::Sys("open", errno).message()));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Unreadable(path, Error::Sys("stat", errno).message()));
  if (!S_ISREG(st.st_mode)) return fail(Unreadable(path, "not a regular file"));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return fail(Unreadable(path, "not an owner-only file"));
  std::string data;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Unreadable(path, Error::Sys("read", errno).message()));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
    if (data.size() > limit) return fail(Unreadable(path, "larger than " + std::to_string(limit) + " bytes"));
  }
  return std::optional<std::string>(std::move(data));
}

// Writes `data` to `path` whole or not at all: a 0600 temporary file, fsync, rename, fsync of the directory.
Result<void> ReplacePrivate(const std::string& dir, const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(Error::Sys("loopmesh: create " + tmp, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::unlink(tmp.c_str());
      return fail(Error::Sys("loopmesh: write " + tmp, e));
    }
    off += size_t(n);
  }
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::Sys("loopmesh: fsync " + tmp, e));
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::Sys("loopmesh: rename " + tmp, e));
  }
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
  return {};
}

}  // namespace

std::string NodeIdentity::NodeKeyText(std::string_view pub) { return std::string(kNodeKeyPrefix) + crypto::HexEncode(pub); }

std::string NodeIdentity::StableIDOf(std::string_view pub) {
  return "n" + crypto::HexEncode(crypto::Sha256(pub)).substr(0, 16);
}

Result<NodeIdentity> NodeIdentity::FromSeed(std::string_view seed) {
  auto key = crypto::Ed25519Key::FromSeed(seed);
  if (!key) return fail(key.error());
  return NodeIdentity(std::move(*key));
}

Result<NodeIdentity> NodeIdentity::LoadOrCreate(const std::string& stateDir) {
  std::string path = stateDir + "/" + std::string(kIdentityFile);
  auto data = ReadPrivate(path, kIdentityLimit);
  if (!data) return fail(data.error());
  if (*data) {
    IdentityFile f;
    if (auto ok = json::Decode(**data, f); !ok) return fail(Unreadable(path, ok.error().message()));
    if (f.format != 1) return fail(Unreadable(path, "unknown format"));
    if (!f.private_key.starts_with(kPrivPrefix)) return fail(Unreadable(path, "malformed private key"));
    auto seed = crypto::HexDecode(std::string_view(f.private_key).substr(kPrivPrefix.size()));
    if (!seed || seed->size() != crypto::Ed25519Key::kSeedSize) return fail(Unreadable(path, "malformed private key"));
    auto id = FromSeed(*seed);
    if (!id) return fail(Unreadable(path, id.error().message()));
    return id;
  }
  NodeIdentity id(crypto::Ed25519Key::Generate());
  IdentityFile f{1, std::string(kPrivPrefix) + crypto::HexEncode(id.seed())};
  auto text = json::Encode(f);
  if (!text) return fail(text.error());
  auto w = ReplacePrivate(stateDir, path, *text + "\n");
  if (!w) return fail(w.error());
  return id;
}

}  // namespace vel::loopmesh
