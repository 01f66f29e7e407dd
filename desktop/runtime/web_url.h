// Web addresses as browsers read them, for the two schemes the application ever fetches (http, https): the
// parts, the normalised text and the origin. The reading follows the WHATWG URL Standard for these schemes:
// white space trimmed, tabs and line breaks dropped, "\" read as "/", the host lower-cased, a default port
// dropped, dot segments ("." and "..", also written "%2e"/"%2E") removed from the path and the characters the
// Standard encodes percent-encoded. Anything it would read in a way this reader does not (other schemes,
// hosts with percent signs or non-ASCII letters, IPv6 and unusual IPv4 forms) is refused, never guessed.
//
//   auto u = web_url::parse("https://Example.com:443/a/./b/%2e%2e/c.tar.gz");
//   u->text();   // "https://example.com/a/c.tar.gz"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vel::velmora::web_url {

struct Url {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::optional<std::string> password;
  std::string host;              // lower case
  std::optional<uint16_t> port;  // none: the scheme's default
  std::string path;              // "/" at least
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The serialisation.
  std::string text() const;
  // scheme "://" host [":" port]: the origin, with the port written only when it is not the default.
  std::string origin() const;
  uint16_t effective_port() const;
};

// An absolute address, or one relative to `base` when given.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace vel::velmora::web_url
