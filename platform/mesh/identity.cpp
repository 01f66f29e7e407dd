/*
 * Loads the node's long-lived Ed25519 key from a small JSON file in the state directory, creating
 * and saving one on first use. ReadPrivate accepts the file only as an owner-only regular file of
 * this user, mapping each refusal to an identity-unreadable error. LoadOrCreate checks the format
 * number and the hex seed after the privkey: prefix; an absent file instead leads to a fresh key
 * written through ReplaceFile. Key text and stable IDs are derived from the public key alone.
 */
#include "platform/mesh/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "connector/tailnet/tailnet.h"
#include "lib/base/file.h"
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
// Names the two JSON fields for json::Decode and json::Encode.
void JsonFields(auto& f, IdentityFile& r) {
  f("format", r.format);
  f("private_key", r.private_key);
}

Error Unreadable(const std::string& path, std::string_view why) {
  return Error("loopmesh: the node identity " + path + " is unreadable: " + std::string(why),
               tailnet::kIdentityUnreadable);
}

// Reads an owner-only regular file of this user without following a final link, at most `limit` bytes.
// nullopt when absent.
Result<std::optional<std::string>> ReadPrivate(const std::string& path, size_t limit) {
  // The test accepts only modes with no group or other bits, such as 0600 or 0400; 0640 is
  // refused.
  auto data = ReadPrivateAt(
      AT_FDCWD, path,
      {.limit = limit, .owner = ::geteuid(), .test = [](mode_t perm, nlink_t) { return (perm & 077) == 0; }});
  if (data) return std::optional<std::string>(std::move(*data));
  const Error& e = data.error();
  if (is(e, kSystem)) {  // the open
    // Only a missing file counts as absent; any other open error is reported.
    if (is_errno(e, ENOENT)) return std::optional<std::string>();
    return fail(Unreadable(path, Error::Sys("open", e.sys_errno()).message()));
  }
  if (is(e, kNotRegularFile)) return fail(Unreadable(path, "not a regular file"));
  if (is(e, kNotOwned) || is(e, kRefusedFile)) return fail(Unreadable(path, "not an owner-only file"));
  return fail(Unreadable(path, e.message()));  // "larger than … bytes", "read: …"
}

}  // namespace

std::string NodeIdentity::NodeKeyText(std::string_view pub) {
  return std::string(kNodeKeyPrefix) + crypto::HexEncode(pub);
}

std::string NodeIdentity::StableIDOf(std::string_view pub) {
  // The ID is "n" followed by the first 16 hex digits (8 bytes) of the public key's SHA-256.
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
  // An existing file is never replaced: any flaw in it becomes an error rather than a reason to
  // make a new key.
  if (*data) {
    IdentityFile f;
    if (auto ok = json::Decode(**data, f); !ok) return fail(Unreadable(path, ok.error().message()));
    if (f.format != 1) return fail(Unreadable(path, "unknown format"));
    if (!f.private_key.starts_with(kPrivPrefix)) return fail(Unreadable(path, "malformed private key"));
    auto seed = crypto::HexDecode(std::string_view(f.private_key).substr(kPrivPrefix.size()));
    // The seed must decode to exactly kSeedSize bytes.
    if (!seed || seed->size() != crypto::Ed25519Key::kSeedSize)
      return fail(Unreadable(path, "malformed private key"));
    auto id = FromSeed(*seed);
    if (!id) return fail(Unreadable(path, id.error().message()));
    return id;
  }
  NodeIdentity id(crypto::Ed25519Key::Generate());
  // Writes format 1 with the seed hex-encoded after the prefix, the same layout the load path
  // reads back.
  IdentityFile f{1, std::string(kPrivPrefix) + crypto::HexEncode(id.seed())};
  auto text = json::Encode(f);
  if (!text) return fail(text.error());
  // Whole or not at all: a 0600 temporary file, fsync, rename, fsync of the directory.
  auto w = ReplaceFile(Env::Default(), stateDir, kIdentityFile, *text + "\n", 0600);
  // If writing fails, the newly generated key is dropped and only the error is returned.
  if (!w) return fail(Error::Wrap("loopmesh: ", w.error()));
  return id;
}

}  // namespace vel::loopmesh
