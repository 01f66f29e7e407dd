// Path and text checks that the runtime bridge, setup and placement make alike. Paths are compared by their
// components (the runs between slashes, empty ones dropped), so "/a//b/" and "/a/b" name the same place and
// "/ab" does not start with "/a". The UTF-8 check is a structural one: lead bytes and continuation bytes in
// the right counts.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vel::velmora {

inline std::vector<std::string> Components(const std::string& p) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < p.size()) {
    size_t e = p.find('/', pos);
    if (e == std::string::npos) e = p.size();
    if (e > pos) out.push_back(p.substr(pos, e - pos));
    pos = e + 1;
  }
  return out;
}

// Whether `prefix`'s components are the first components of `path`.
inline bool StartsWithComponents(const std::string& path, const std::string& prefix) {
  auto a = Components(path), b = Components(prefix);
  return b.size() <= a.size() && std::equal(b.begin(), b.end(), a.begin());
}

inline bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace vel::velmora
