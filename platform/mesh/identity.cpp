#include "platform/mesh/identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "connector/tailnet/tailnet.h"
#include "lib/base/fd.h"

namespace vel::loopmesh {
namespace {

constexpr size_t kIdentityLimit = 4096;
constexpr std::string_view kPrivPrefix = "privkey:";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ParseHex32(std::string_view s, std::array<uint8_t, 32>& out) {
  if (s.size() != 64) return false;
  for (size_t i = 0; i < 32; i++) {
    int hi = HexDigit(s[2 * i]), lo = HexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return true;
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

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string NodeIdentity::NodeKeyText(const std::array<uint8_t, 32>& pub) {
  return std::string(kNodeKeyPrefix) + Hex(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

std::string NodeIdentity::StableIDOf(const std::array<uint8_t, 32>& pub) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(pub.data(), pub.size(), md);
  return "n" + Hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md)).substr(0, 16);
}

Result<NodeIdentity> NodeIdentity::FromSeed(const std::array<uint8_t, 32>& seed) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail("loopmesh: invalid Ed25519 seed");
  NodeIdentity id;
  id.seed_ = seed;
  size_t len = id.pub_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), id.pub_.data(), &len) != 1 || len != 32) {
    return fail("loopmesh: cannot derive the node's public key");
  }
  return id;
}

Result<std::string> NodeIdentity::Sign(std::string_view msg) const {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!key || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("loopmesh: cannot sign with the node key");
  }
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
      len != 64) {
    return fail("loopmesh: cannot sign with the node key");
  }
  return sig;
}

Result<NodeIdentity> NodeIdentity::LoadOrCreate(const std::string& stateDir) {
  std::string path = stateDir + "/" + std::string(kIdentityFile);
  auto data = ReadPrivate(path, kIdentityLimit);
  if (!data) return fail(data.error());
  if (*data) {
    auto doc = nlohmann::json::parse(**data, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return fail(Unreadable(path, "not a JSON object"));
    auto fmt = doc.find("format");
    auto priv = doc.find("private_key");
    if (fmt == doc.end() || !fmt->is_number_integer() || fmt->get<int64_t>() != 1) {
      return fail(Unreadable(path, "unknown format"));
    }
    if (priv == doc.end() || !priv->is_string()) return fail(Unreadable(path, "no private key"));
    std::string text = priv->get<std::string>();
    std::array<uint8_t, 32> seed;
    if (!text.starts_with(kPrivPrefix) || !ParseHex32(std::string_view(text).substr(kPrivPrefix.size()), seed)) {
      return fail(Unreadable(path, "malformed private key"));
    }
    auto id = FromSeed(seed);
    if (!id) return fail(Unreadable(path, id.error().message()));
    return id;
  }
  std::array<uint8_t, 32> seed;
  if (RAND_bytes(seed.data(), int(seed.size())) != 1) return fail("loopmesh: no random bytes for a node key");
  auto id = FromSeed(seed);
  if (!id) return fail(id.error());
  nlohmann::json doc = {
      {"format", 1},
      {"private_key",
       std::string(kPrivPrefix) + Hex(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()))}};
  auto w = ReplacePrivate(stateDir, path, doc.dump() + "\n");
  if (!w) return fail(w.error());
  return id;
}

}  // namespace vel::loopmesh
