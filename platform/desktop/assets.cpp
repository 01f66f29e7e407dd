/*
 * Answers web asset requests from the compressed table. `resolve` percent-decodes the path, tries
 * a fixed list of candidate keys and decompresses the first one present. `ServeAsset` then picks a
 * content type from the requested path and, for an HTML key, merges the table's script hashes and
 * extra connect sources into the configured policy. `get` and `Has` walk the entries in order, so
 * when keys repeat the first entry wins; nothing is cached, and every request decompresses again.
 */
#include "platform/desktop/assets.h"

#include <brotli/decode.h>

#include <cstdio>

#include "lib/base/utf8.h"

namespace vel::desktop {

// Decompresses into a buffer sized to the recorded plain size. Output of any other length counts
// as failure, so an entry whose plain_size disagrees with its bytes gives none. Only the first
// entry with the key is tried.
std::optional<std::string> AssetTable::get(std::string_view key) const {
  for (const AssetEntry& e : entries) {
    if (e.key != key) continue;
    std::string out(e.plain_size, '\0');
    size_t n = out.size();
    // `n` goes in as the buffer's capacity and comes back as the number of bytes written.
    if (BrotliDecoderDecompress(e.stored.size(), e.stored.data(), &n,
                                reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        n != e.plain_size) {
      return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

namespace {
// Tests presence without decompressing, so resolve can skip absent candidates cheaply.
bool Has(const AssetTable& t, std::string_view key) {
  for (const AssetEntry& e : t.entries) {
    if (e.key == key) return true;
  }
  return false;
}
// -1 marks a character that is not a hex digit, so the caller leaves a malformed escape as literal
// text.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecodePath(std::string_view path) {
  std::string raw;
  raw.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // An escape needs two hex digits after '%': "a%2Fb" becomes "a/b", while "a%2" and "%zz" are
    // copied through unchanged.
    if (path[i] == '%' && i + 2 < path.size() && Hex(path[i + 1]) >= 0 && Hex(path[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(Hex(path[i + 1]) * 16 + Hex(path[i + 2])));
      i += 2;
    } else {
      raw.push_back(path[i]);
    }
  }
  // Second pass: the decoded bytes may not be valid UTF-8, so each invalid sequence becomes U+FFFD
  // and the result is always valid UTF-8.
  std::string out;
  out.reserve(raw.size());
  std::string_view rest = raw;
  while (!rest.empty()) {
    utf8::Rune r = utf8::Decode(rest);
    if (r.valid) {
      out.append(rest.substr(0, r.width));
    } else {
      utf8::Append(out, utf8::kRuneError);
    }
    // Advances by the width Decode reports, for a valid rune and an invalid one alike.
    rest.remove_prefix(r.width);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> AssetTable::resolve(std::string_view request_path) const {
  std::string_view p = request_path;
  // Only one trailing slash is dropped, so "/docs/" is tried as "/docs" and then as
  // "/docs/index.html".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = PercentDecodePath(p);
  // The root ("/", or an empty path) asks for the index page.
  if (path.empty()) {
    path = "index.html";
  } else if (path[0] == '/') {
    path.erase(0, 1);
  }
  // Table keys start with '/', so "about" and "/about" both give the key "/about".
  std::string key = "/" + path;
  // For "/about" the candidates are "/about", "/about.html", "/about/index.html" and then
  // "/index.html". The last fallback answers any unknown path with the root page, so this returns
  // none only when "/index.html" is absent or does not decompress.
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (!Has(*this, candidate)) continue;
    // An entry that is present but fails to decompress is skipped, and the next candidate is
    // tried.
    if (auto bytes = get(candidate)) return std::pair{candidate, std::move(*bytes)};
  }
  std::fprintf(stderr, "asset not found: %s\n", key.c_str());
  return std::nullopt;
}

// The global hashes come first, then the page's own; a key with no page entry gets only the global
// list.
std::vector<std::string> AssetTable::hashes_for(std::string_view key) const {
  std::vector<std::string> out = global_script_hashes;
  auto it = page_script_hashes.find(std::string(key));
  if (it != page_script_hashes.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

// Only the final path segment is examined, so a dot in a folder name ("/v1.2/app") gives
// text/html.
std::string ContentTypeFor(std::string_view request_path) {
  size_t slash = request_path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? request_path : request_path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = last.substr(dot + 1);
    if (ext == "js") return "text/javascript";
    if (ext == "css") return "text/css";
  }
  return "text/html";
}

// Splits the configured policy on ';' into directives and each directive on spaces into tokens;
// the first token is the directive's name, and parts with no tokens are dropped. For example,
// "default-src 'self'; script-src 'self'" with the hash 'sha256-x' becomes "default-src 'self';
// script-src 'self' 'sha256-x'".
std::string PagePolicy(std::string_view configured_csp, const std::vector<std::string>& script_hashes,
                       const std::vector<std::string>& extra_connect) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> ds;
  size_t pos = 0;
  // The `<=` also parses the part after the last ';'; an empty policy yields one empty part and so
  // no directives.
  while (pos <= configured_csp.size()) {
    size_t end = configured_csp.find(';', pos);
    if (end == std::string_view::npos) end = configured_csp.size();
    std::string_view part = configured_csp.substr(pos, end - pos);
    Directive d;
    size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && part[i] == ' ') ++i;
      size_t j = i;
      while (j < part.size() && part[j] != ' ') ++j;
      if (j > i) {
        if (d.name.empty()) {
          d.name = std::string(part.substr(i, j - i));
        } else {
          d.sources.emplace_back(part.substr(i, j - i));
        }
      }
      i = j;
    }
    if (!d.name.empty()) ds.push_back(std::move(d));
    pos = end + 1;
  }
  // Extends the first directive with that name, or appends a new directive at the end. An empty
  // source list changes nothing, so no empty directive is ever created.
  auto add = [&](const std::string& name, const std::vector<std::string>& sources) {
    if (sources.empty()) return;
    for (Directive& d : ds) {
      if (d.name == name) {
        d.sources.insert(d.sources.end(), sources.begin(), sources.end());
        return;
      }
    }
    ds.push_back({name, sources});
  };
  add("script-src", script_hashes);
  add("connect-src", extra_connect);
  std::string out;
  // Rejoins the directives with "; " and single spaces, so runs of spaces in the configured text
  // are collapsed.
  for (const Directive& d : ds) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) out += " " + s;
  }
  return out;
}

std::optional<AssetResponse> ServeAsset(const AssetTable& table, std::string_view configured_csp,
                                        std::string_view request_path,
                                        const std::vector<std::string>& extra_connect) {
  auto found = table.resolve(request_path);
  if (!found) return std::nullopt;
  auto& [key, body] = *found;
  AssetResponse r;
  r.body = std::move(body);
  r.content_type = ContentTypeFor(request_path);
  // Only an HTML key gets a policy. Its hashes are looked up by the resolved key, so a fallback
  // answer carries the hashes of the page actually served.
  if (key.ends_with(".html")) r.csp = PagePolicy(configured_csp, table.hashes_for(key), extra_connect);
  return r;
}

}  // namespace vel::desktop
