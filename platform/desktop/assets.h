// The application's web assets, stored compressed (Brotli) in a table keyed by path, and the rules by which
// a requested path is answered: its entry (with fallbacks that lead any page name to the page), its content
// type, and for a page its content security policy.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vel::desktop {

struct AssetEntry {
  std::string_view key;                   // "/index.html", "/assets/index-<hash>.js"
  std::span<const unsigned char> stored;  // Brotli
  size_t plain_size;
};

struct AssetTable {
  std::vector<AssetEntry> entries;
  std::vector<std::string> global_script_hashes;                       // for every page: "'sha256-<base64>'"
  std::map<std::string, std::vector<std::string>> page_script_hashes;  // per page key

  // The plain bytes of an entry; none when the key is absent or its bytes do not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // The key that answers a requested path, after the fallbacks, with its plain bytes; none when nothing does.
  // An entry that does not decompress counts as absent.
  std::optional<std::pair<std::string, std::string>> resolve(std::string_view request_path) const;
  // Hash sources for a page: those for every page, then the page's own.
  std::vector<std::string> hashes_for(std::string_view key) const;
};

struct AssetResponse {
  std::string body;
  std::string content_type;
  std::optional<std::string> csp;  // pages only
};

// Answers a request path (undecoded, without query). `extra_connect` sources are added to connect-src
// (a backend whose page talks to it over HTTP adds its own origin).
std::optional<AssetResponse> ServeAsset(const AssetTable& table, std::string_view configured_csp,
                                        std::string_view request_path,
                                        const std::vector<std::string>& extra_connect = {});

// The policy of a page: the configured one with `script_hashes` added to script-src and `extra_connect` to
// connect-src (each directive created when absent).
std::string PagePolicy(std::string_view configured_csp, const std::vector<std::string>& script_hashes,
                       const std::vector<std::string>& extra_connect);

// Percent-decoding; sequences that are not valid UTF-8 after decoding become U+FFFD.
std::string PercentDecodePath(std::string_view path);

// text/html, text/javascript or text/css by the requested path's last extension (text/html otherwise).
std::string ContentTypeFor(std::string_view request_path);

}  // namespace vel::desktop
