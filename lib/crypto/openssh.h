// OpenSSH encodings of Ed25519 keys: the "openssh-key-v1" private key file (unencrypted), the public key
// line of authorized_keys/known_hosts, the SSH wire blob (RFC 8709) and the SHA256 fingerprint text.
//
//   auto key = vel::crypto::Ed25519Key::Generate();
//   std::string file = vel::crypto::OpensshPrivateKey(key, "");          // PEM text for a 0600 file
//   auto back = vel::crypto::ParseOpensshPrivateKey(file);               // Result<OpensshKey>
//   std::string line = vel::crypto::SshPublicKeyLine(key.PublicKey(), "me@host");
//   std::string fp = vel::crypto::SshFingerprint(vel::crypto::SshPublicKeyBlob(key.PublicKey()));
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/crypto/ed25519.h"

namespace vel::crypto {

// An upper bound on private key files this module reads; anything longer is refused before parsing.
inline constexpr size_t kMaxOpensshKeyFile = 16 * 1024;

struct OpensshKey {
  Ed25519Key key;
  std::string comment;
};

// The private key file, as ssh-keygen writes it: PEM armour, base64 in lines of 70 characters, random check
// integers, padding 1, 2, 3... to the cipher block size of 8, and a final newline. The comment may be empty.
std::string OpensshPrivateKey(const Ed25519Key& key, std::string_view comment);
// Reads a private key file. Refuses encrypted keys, keys of other types, files with more than one key, and
// any structure that does not check out (lengths, check integers, padding, the public half).
Result<OpensshKey> ParseOpensshPrivateKey(std::string_view text);

// The wire form of a public key: string "ssh-ed25519", string pub.
std::string SshPublicKeyBlob(std::string_view pub);
// The 32-byte public key inside a wire blob; any other key type or trailing data is an error.
Result<std::string> ParseSshPublicKeyBlob(std::string_view blob);
// "ssh-ed25519 <base64 blob>" followed by " <comment>" when the comment is not empty. No newline.
std::string SshPublicKeyLine(std::string_view pub, std::string_view comment = {});
struct SshPublicKey {
  std::string pub;  // 32 bytes
  std::string comment;
};
// Reads "ssh-ed25519 <base64> [comment]" (surrounding white space and a line end are allowed). The type
// word and the type inside the blob must agree.
Result<SshPublicKey> ParseSshPublicKeyLine(std::string_view line);
// "SHA256:" and the unpadded base64 of the blob's SHA-256, as ssh-keygen -l prints it.
std::string SshFingerprint(std::string_view blob);

}  // namespace vel::crypto
