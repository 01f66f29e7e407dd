// The algorithm names a connection negotiates, and the cipher and MAC names this library knows.
#pragma once

#include <string>
#include <vector>

namespace vel::ssh {

// What both sides agreed on.
struct Algorithms {
  std::string kex, host_key, cipher_c2s, cipher_s2c, mac_c2s, mac_s2c;
};

// The known cipher and MAC names, in our order of preference.
const std::vector<std::string>& DefaultCiphers();
const std::vector<std::string>& DefaultMacs();

}  // namespace vel::ssh
