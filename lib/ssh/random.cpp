/*
 * Draws the SSH layer's random bytes. A product build takes key material from crypto::RandomBytes
 * and padding from OpenSSL's RAND_bytes. A fuzz build instead serves both from two fixed
 * generators behind one mutex, restarted together by ResetFuzzRandomness, so that each run repeats
 * the same bytes.
 */
#include "lib/ssh/random.h"

#include <openssl/rand.h>

#include <algorithm>

#include "lib/crypto/crypto.h"

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
#include <cstdint>
#include <cstring>
#include <mutex>
#endif

namespace vel::ssh {

#ifndef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION

std::string RandomBytes(size_t n) {
  return crypto::RandomBytes(n);
}

void RandomPadding(char* out, size_t n) {
  // If OpenSSL fails, the padding comes from crypto::RandomBytes instead.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out), int(n)) != 1) {
    std::string b = crypto::RandomBytes(n);
    b.copy(out, n);
  }
}

#else

namespace {
// SHA-256 in counter mode over a label: repeatable, and different for each sequence.
struct Sequence {
  explicit Sequence(const char* l) : label(l) {}
  const char* label;
  uint64_t counter = 0;
  std::string block;
  size_t used = 0;
  void take(char* out, size_t n) {
    while (n > 0) {
      if (used == block.size()) {
        // Each block is the SHA-256 digest of the label followed by the decimal counter: 32 bytes
        // per refill.
        block = crypto::Sha256(std::string(label) + std::to_string(counter++));
        used = 0;
      }
      // Example: used 30 and n 5 take 2 bytes here, then 3 from the next block.
      size_t k = std::min(n, block.size() - used);
      block.copy(out, k, used);
      used += k;
      out += k;
      n -= k;
    }
  }
  void reset() {
    counter = 0;
    block.clear();
    used = 0;
  }
};
// Padding needs no strength, only repeatability, and a fuzz target pads every packet it sends: splitmix64.
struct Cheap {
  uint64_t state = 0;
  void take(char* out, size_t n) {
    while (n > 0) {
      uint64_t z = (state += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      // Copies up to 8 bytes of each output word in memory order; a short tail uses only part of
      // the last word.
      size_t k = std::min(n, sizeof z);
      memcpy(out, &z, k);
      out += k;
      n -= k;
    }
  }
  void reset() { state = 0; }
};
// Both generators share one lock, so draws from different threads never interleave within a call.
std::mutex mu;
Sequence keys{"vel-ssh-fuzz-keys"};
Cheap padding;
}  // namespace

std::string RandomBytes(size_t n) {
  std::lock_guard g(mu);
  std::string out(n, '\0');
  keys.take(out.data(), n);
  return out;
}

void RandomPadding(char* out, size_t n) {
  std::lock_guard g(mu);
  padding.take(out, n);
}

// Both generators restart, so the next connection draws the same bytes as the first one after the
// previous reset.
void ResetFuzzRandomness() {
  std::lock_guard g(mu);
  keys.reset();
  padding.reset();
}

#endif

}  // namespace vel::ssh
