/*
 * Checks minisign-format signatures over update data. `parse_public_key` and `Verifier::begin`
 * decode the base64 texts into lines and check every field that does not need the data. The data
 * then goes through `update` into a streaming BLAKE2b-512 hash, and `finish` verifies the Ed25519
 * signature over that digest and then the global signature over the signature and trusted comment.
 * The call order is `begin`, any number of `update` calls, then one `finish`. `verify` runs this
 * over one buffer, and `verify_fd` over a descriptor read in 256 KiB pieces up to a byte limit.
 */
#include "desktop/updates/update_signature.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/ed25519.h"

namespace vel::velmora::update_signature {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Strips the six ASCII white-space characters from both ends and returns a view into the caller's
// text, so the result lives only as long as that text.
std::string_view Trim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Lines split at "\n", a "\r" before the break dropped; a final break ends the last line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    bool broke = j != std::string_view::npos;
    if (!broke) j = text.size();
    std::string_view line = text.substr(i, j - i);
    if (broke && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    // Jumping to j + 1 after a final break ends the loop, so "a\n" yields one line, while "a\n\nb"
    // yields three with an empty middle line.
    i = j + 1;
  }
  return out;
}

// The standard base64 of a text file, decoded and required to be UTF-8.
std::optional<std::string> DecodeText(std::string_view b64) {
  auto text = crypto::Base64Decode(Trim(b64));
  // A base64 failure and text that is not UTF-8 both give none, so callers see one kind of
  // refusal.
  if (!text || !utf8::Valid(*text)) return std::nullopt;
  return *text;
}

// Read size for `verify_fd`: 256 KiB per read call.
constexpr size_t kPiece = 256 * 1024;

Error Invalid() {
  return Error("update_signature_invalid");
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view base64_text) {
  base64_text = Trim(base64_text);
  // The length cap applies before any decoding, so an oversized configuration value costs no work.
  if (base64_text.size() > 1024) return std::nullopt;
  auto text = DecodeText(base64_text);
  if (!text) return std::nullopt;
  auto lines = Lines(*text);
  // Exactly two lines are allowed, so a trailing blank line (text ending in "\n\n") already makes
  // a third line and is refused.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::nullopt;
  auto raw = crypto::Base64Decode(lines[1]);
  // 42 bytes are the 2-byte "Ed" tag, the 8-byte key id at offset 2 and the 32-byte key at offset
  // 10.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return std::nullopt;
  PublicKey k{raw->substr(2, 8), raw->substr(10, 32)};
  if (k.key == std::string(32, '\0')) return std::nullopt;
  return k;
}

Result<Verifier> Verifier::begin(std::string_view signature, std::string_view public_key,
                                 std::string_view version) {
  // The key is read first, and every refusal from here on carries the same
  // "update_signature_invalid" error, whatever the cause.
  auto key = parse_public_key(public_key);
  if (!key) return fail(Invalid());
  auto text = DecodeText(signature);
  if (!text) return fail(Invalid());
  auto lines = Lines(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail(Invalid());
  auto sig = crypto::Base64Decode(lines[1]);
  // "ED": BLAKE2b-512 prehashed; the legacy "Ed" form signs the data itself and is refused.
  if (!sig || sig->size() != 74 || sig->substr(0, 2) != "ED") return fail(Invalid());
  // The signature blob mirrors the key's layout: the id at offset 2, then the 64-byte signature at
  // offset 10 (2 + 8 + 64 = 74).
  if (sig->substr(2, 8) != key->key_id) return fail(Invalid());
  auto global = crypto::Base64Decode(lines[3]);
  if (!global || global->size() != 64) return fail(Invalid());

  std::string_view comment = lines[2].substr(kTrusted.size());
  std::optional<std::string_view> named;
  int count = 0;
  size_t i = 0;
  // Using `<=` also examines the text after the last tab, or the whole comment when it has no tab;
  // "timestamp:1\tversion:2.1.0" yields the parts "timestamp:1" and "version:2.1.0", so named is
  // "2.1.0" and count is 1.
  while (i <= comment.size()) {
    size_t j = comment.find('\t', i);
    if (j == std::string_view::npos) j = comment.size();
    std::string_view part = comment.substr(i, j - i);
    if (part.size() >= 8 && part.starts_with("version:")) {
      ++count;
      named = part.substr(8);
    }
    i = j + 1;
  }
  // The count test comes first, so named is always set when it is dereferenced; two "version:"
  // fields are refused even when they agree.
  if (count != 1 || *named != version) return fail(Invalid());

  Verifier v;
  v.key_ = std::move(*key);
  v.signature_ = sig->substr(10, 64);
  v.comment_ = std::string(comment);
  v.global_ = std::move(*global);
  // `hash_` is set only here, and its presence is what marks the verifier as not yet finished.
  v.hash_ = std::make_unique<crypto::Blake2b512Stream>();
  return v;
}

Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

void Verifier::update(std::string_view piece) {
  // After `finish` has reset the hash, further pieces are silently ignored.
  if (hash_) hash_->update(piece);
}

Result<void> Verifier::finish() {
  // A second `finish` lands here and fails, because the first one released the hash.
  if (!hash_) return fail(Invalid());
  std::string digest = hash_->finish();
  hash_.reset();
  if (!crypto::Ed25519Verify(key_.key, digest, signature_)) return fail(Invalid());
  // The global signature covers the 64 raw signature bytes followed by the comment text, which
  // ties the named version to the data signature checked above.
  if (!crypto::Ed25519Verify(key_.key, signature_ + comment_, global_)) return fail(Invalid());
  return {};
}

Result<void> verify(std::string_view data, std::string_view signature, std::string_view public_key,
                    std::string_view version) {
  auto v = Verifier::begin(signature, public_key, version);
  if (!v) return fail(v.error());
  v->update(data);
  return v->finish();
}

Result<void> verify_fd(int fd, std::string_view signature, std::string_view public_key,
                       std::string_view version, uint64_t limit) {
  auto v = Verifier::begin(signature, public_key, version);
  if (!v) return fail(v.error());
  // A piece that stays in the processor's cache between the read and the hash.
  std::unique_ptr<char[]> buf(new char[kPiece]);
  uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kPiece);
    // An interrupted read is retried; any other read error ends the check as invalid.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Invalid());
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The limit is tested after adding each piece, so a file of exactly `limit` bytes passes and
    // one byte more fails before that piece is hashed.
    if (total > limit) return fail(Invalid());
    v->update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return v->finish();
}

}  // namespace vel::velmora::update_signature
