#include "lib/crypto/openssh.h"

#include <cstdint>

#include "lib/crypto/crypto.h"

namespace vel::crypto {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kType = "ssh-ed25519";
constexpr size_t kBlockSize = 8;  // the "none" cipher's block size

void PutU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads SSH wire fields from a byte string; every read checks the remaining length first.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool U32(uint32_t& v) {
    if (data_.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(4);
    return true;
  }
  bool String(std::string_view& s) {
    uint32_t n;
    if (!U32(n) || n > data_.size()) return false;
    s = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  bool Bytes(size_t n, std::string_view& s) {
    if (n > data_.size()) return false;
    s = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  std::string_view rest() const { return data_; }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

Error Bad(std::string_view what) {
  return Error("openssh key: " + std::string(what), kMalformed);
}

}  // namespace

std::string SshPublicKeyBlob(std::string_view pub) {
  std::string blob;
  PutString(blob, kType);
  PutString(blob, pub);
  return blob;
}

Result<std::string> ParseSshPublicKeyBlob(std::string_view blob) {
  Reader r(blob);
  std::string_view type, pub;
  if (!r.String(type) || !r.String(pub) || !r.empty())
    return fail(Error("malformed ssh public key", kMalformed));
  if (type != kType) {
    return fail(Error("unsupported ssh public key type \"" + std::string(type) + "\"", kMalformed));
  }
  if (pub.size() != Ed25519Key::kPublicKeySize)
    return fail(Error("malformed ssh-ed25519 public key", kMalformed));
  return std::string(pub);
}

std::string SshPublicKeyLine(std::string_view pub, std::string_view comment) {
  std::string line(kType);
  line += ' ';
  line += Base64Encode(SshPublicKeyBlob(pub));
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

Result<SshPublicKey> ParseSshPublicKeyLine(std::string_view line) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  size_t a = 0;
  while (a < line.size() && !space(line[a])) ++a;
  std::string_view type = line.substr(0, a);
  size_t b = a;
  while (b < line.size() && space(line[b])) ++b;
  size_t c = b;
  while (c < line.size() && !space(line[c])) ++c;
  std::string_view encoded = line.substr(b, c - b);
  while (c < line.size() && space(line[c])) ++c;
  std::string_view comment = line.substr(c);
  if (type != kType) {
    return fail(Error("unsupported ssh public key type \"" + std::string(type) + "\"", kMalformed));
  }
  auto blob = Base64Decode(encoded);
  if (!blob) return fail(Error::Wrap("malformed ssh public key: ", blob.error()));
  auto pub = ParseSshPublicKeyBlob(*blob);
  if (!pub) return fail(pub.error());
  return SshPublicKey{std::move(*pub), std::string(comment)};
}

std::string SshFingerprint(std::string_view blob) {
  return "SHA256:" + Base64RawEncode(Sha256(blob));
}

std::string OpensshPrivateKey(const Ed25519Key& key, std::string_view comment) {
  std::string check = RandomBytes(4);
  std::string priv;
  priv += check;
  priv += check;
  PutString(priv, kType);
  PutString(priv, key.PublicKey());
  PutString(priv, key.Seed() + key.PublicKey());
  PutString(priv, comment);
  for (char pad = 1; priv.size() % kBlockSize != 0; ++pad) priv += pad;

  std::string body(kMagic);
  PutString(body, "none");
  PutString(body, "none");
  PutString(body, "");
  PutU32(body, 1);
  PutString(body, SshPublicKeyBlob(key.PublicKey()));
  PutString(body, priv);

  std::string encoded = Base64Encode(body);
  std::string out(kBegin);
  out += '\n';
  for (size_t i = 0; i < encoded.size(); i += 70) {
    out += encoded.substr(i, 70);
    out += '\n';
  }
  out += kEnd;
  out += '\n';
  return out;
}

Result<OpensshKey> ParseOpensshPrivateKey(std::string_view text) {
  if (text.size() > kMaxOpensshKeyFile) return fail(Bad("file too large"));
  size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return fail(Bad("no \"" + std::string(kBegin) + "\" line"));
  std::string_view rest = text.substr(begin + kBegin.size());
  size_t end = rest.find(kEnd);
  if (end == std::string_view::npos) return fail(Bad("no \"" + std::string(kEnd) + "\" line"));
  std::string encoded;
  for (char c : rest.substr(0, end)) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    encoded += c;
  }
  auto body = Base64Decode(encoded);
  if (!body) return fail(Bad("invalid base64"));

  Reader r(*body);
  std::string_view magic, cipher, kdf, kdfopts, pubblob, priv;
  uint32_t nkeys;
  if (!r.Bytes(kMagic.size(), magic) || magic != kMagic) return fail(Bad("not an openssh-key-v1 key"));
  if (!r.String(cipher) || !r.String(kdf) || !r.String(kdfopts) || !r.U32(nkeys))
    return fail(Bad("truncated"));
  if (cipher != "none" || kdf != "none") {
    return fail(Bad("encrypted keys are not supported (cipher \"" + std::string(cipher) + "\")"));
  }
  if (!kdfopts.empty()) return fail(Bad("unexpected KDF options"));
  if (nkeys != 1) return fail(Bad("expected one key, found " + std::to_string(nkeys)));
  if (!r.String(pubblob) || !r.String(priv)) return fail(Bad("truncated"));
  if (!r.empty()) return fail(Bad("trailing data"));
  std::string_view outer_type;
  {
    Reader pr(pubblob);
    if (!pr.String(outer_type)) return fail(Bad("malformed public key"));
  }
  if (outer_type != kType) return fail(Bad("unsupported key type \"" + std::string(outer_type) + "\""));
  auto outer_pub = ParseSshPublicKeyBlob(pubblob);
  if (!outer_pub) return fail(Bad("malformed public key"));

  if (priv.size() % kBlockSize != 0) return fail(Bad("private section is not padded to the block size"));
  Reader s(priv);
  uint32_t check1, check2;
  std::string_view type, pub, secret, comment;
  if (!s.U32(check1) || !s.U32(check2)) return fail(Bad("truncated private section"));
  if (check1 != check2) return fail(Bad("check integers differ (wrong passphrase or corrupt key)"));
  if (!s.String(type)) return fail(Bad("truncated private section"));
  if (type != kType) return fail(Bad("unsupported key type \"" + std::string(type) + "\""));
  if (!s.String(pub) || !s.String(secret) || !s.String(comment))
    return fail(Bad("truncated private section"));
  std::string_view padding = s.rest();
  if (padding.size() >= kBlockSize) return fail(Bad("too much padding"));
  for (size_t i = 0; i < padding.size(); ++i) {
    if (static_cast<unsigned char>(padding[i]) != i + 1) return fail(Bad("invalid padding"));
  }
  if (pub.size() != Ed25519Key::kPublicKeySize || secret.size() != 64) return fail(Bad("wrong key lengths"));
  if (pub != *outer_pub || secret.substr(32) != pub) return fail(Bad("public key does not match"));
  auto key = Ed25519Key::FromSeed(secret.substr(0, 32));
  if (!key) return fail(key.error());
  if (key->PublicKey() != pub) return fail(Bad("public key does not match the private key"));
  return OpensshKey{std::move(*key), std::string(comment)};
}

}  // namespace vel::crypto
