// The randomness of the SSH layer: key-exchange cookies and ephemeral keys, and packet padding, drawn in one
// place so that a fuzz build can make a whole connection repeatable.
//
// In a fuzz build (FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION, set by the fuzz build tree only) both come from
// fixed sequences that ResetFuzzRandomness() restarts, so every connection a fuzz target starts after a reset
// performs the same key exchange and derives the same keys. A product build draws from the kernel.
#pragma once

#include <cstddef>
#include <string>

namespace vel::ssh {

// Bytes for cookies and ephemeral private keys.
std::string RandomBytes(size_t n);
// Bytes for packet padding (a sequence of its own, so that padding drawn by any thread cannot shift the
// key material of a fuzz build).
void RandomPadding(char* out, size_t n);

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
void ResetFuzzRandomness();
#endif

}  // namespace vel::ssh
