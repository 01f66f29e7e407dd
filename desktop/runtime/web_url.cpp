/*
 * Parses absolute and relative http and https URLs into a `Url`, following the Standard's rules
 * for these two schemes. `parse` cleans the input, reads the scheme, then either reads a new
 * authority (userinfo, host, port) or takes the base's authority. It then turns the path text into
 * segments with `AppendPath` and joins them with `JoinPath`, and reads any query and fragment with
 * `ReadTail`. Each piece is percent-encoded with its own set. The `Url` members rebuild origin and
 * full text from the parsed fields.
 */
#include "desktop/runtime/web_url.h"

#include <charconv>
#include <vector>

namespace vel::velmora::web_url {

namespace {

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The Standard's percent-encode sets for paths and queries of special schemes.
bool InPathSet(unsigned char c) {
  // Every set encodes bytes up to space and from DEL upward; they differ only in punctuation. No
  // set holds "%", so escapes already in the input pass through unchanged.
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}
bool InQuerySet(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
}
bool InFragmentSet(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`';
}
bool InUserinfoSet(unsigned char c) {
  return InPathSet(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

template <class Set>
std::string Encode(std::string_view s, Set in_set) {
  // Each byte in the set becomes "%" and two upper-case hex digits, e.g. a space (0x20) becomes
  // "%20".
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool SingleDot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}
bool DoubleDot(std::string_view s) {
  // The text is lower-cased before matching, so mixed forms such as "%2E%2e" also count as "..".
  if (s == "..") return true;
  std::string l;
  for (char c : s) l += Lower(c);
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

uint16_t DefaultPort(std::string_view scheme) {
  // Any scheme other than "https" gets 80; `parse` admits only http and https.
  return scheme == "https" ? 443 : 80;
}

// Forbidden domain code points of the Standard, plus "%" (no host needs it here).
bool HostCharAllowed(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  switch (c) {
    case '#':
    case '%':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return false;
    default:
      return true;
  }
}

// A host the Standard would read as an IPv4 address must be the plain dotted-quad form here.
bool HostOk(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!HostCharAllowed(c)) return false;
  }
  // The Standard reads a host whose last label is numeric (decimal, or 0x hex) as an IPv4 address.
  std::string_view last = host;
  // A trailing dot is ignored when finding the last label, so "1.2.3.4." is judged by "4".
  if (last.ends_with('.')) last.remove_suffix(1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  bool numeric = !last.empty();
  for (char c : last) numeric = numeric && IsDigit(c);
  // The caller has already lower-cased the host, so only "0x" needs checking.
  bool hexish = last.size() >= 2 && last[0] == '0' && (last[1] == 'x');
  if (!numeric && !hexish) return true;
  if (hexish) return false;
  int parts = 0;
  size_t i = 0;
  // From here every dot-separated part of the whole host must be 1 to 3 digits with no leading
  // zero and at most 255, with exactly four parts. "example.256" fails on "example", "1.2.3" has
  // three parts, and the `<=` bound visits the empty part after a trailing dot, which fails.
  while (i <= host.size()) {
    size_t j = host.find('.', i);
    if (j == std::string::npos) j = host.size();
    std::string_view p(host.data() + i, j - i);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    for (char c : p) {
      if (!IsDigit(c)) return false;
    }
    int v = 0;
    // At most three digits, so `v` cannot exceed 999.
    std::from_chars(p.data(), p.data() + p.size(), v);
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

// Splits a path text at "/" (and "\"), resolves dot segments onto `segments`.
void AppendPath(std::vector<std::string>& segments, std::string_view path) {
  size_t i = 0;
  // The text starts after a "/" already consumed by the caller.
  while (true) {
    size_t j = i;
    while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
    std::string seg(path.substr(i, j - i));
    bool last = j >= path.size();
    // ".." drops the previous segment, if any. A dot segment in last place leaves an empty segment
    // so the path ends in "/": "a/.." gives one empty segment, which joins to "/".
    if (DoubleDot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (SingleDot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(Encode(seg, InPathSet));
    }
    if (last) break;
    i = j + 1;
  }
}

std::string JoinPath(const std::vector<std::string>& segments) {
  // An empty list still yields "/", so every path this file builds starts with "/".
  if (segments.empty()) return "/";
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  // Starts past the leading "/": "/a/b" gives {"a","b"} and "/" gives {""}.
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The rest after the path: "?query" and "#fragment".
void ReadTail(std::string_view rest, Url& u) {
  // The fragment is cut off first, so a "?" after "#" stays in the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = Encode(rest.substr(hash + 1), InFragmentSet);
    rest = rest.substr(0, hash);
  }
  if (!rest.empty() && rest[0] == '?') u.query = Encode(rest.substr(1), InQuerySet);
}

}  // namespace

uint16_t Url::effective_port() const {
  return port.value_or(DefaultPort(scheme));
}

std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::text() const {
  std::string out = scheme + "://";
  // `parse` sets a password only when it is non-empty.
  if (!username.empty() || password) {
    out += username;
    if (password) out += ":" + *password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  // Tabs and line breaks are dropped anywhere in the text, not just at the ends.
  std::string s;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  std::string_view rest = s;

  // A scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  size_t colon = 0;
  bool has_scheme = !rest.empty() && IsAlpha(rest[0]);
  if (has_scheme) {
    colon = 1;
    while (colon < rest.size() && (IsAlpha(rest[colon]) || IsDigit(rest[colon]) || rest[colon] == '+' ||
                                   rest[colon] == '-' || rest[colon] == '.'))
      ++colon;
    // Without a ":" after the scheme characters, the whole text is read as a relative reference.
    has_scheme = colon < rest.size() && rest[colon] == ':';
  }
  Url u;
  if (has_scheme) {
    for (char c : rest.substr(0, colon)) u.scheme += Lower(c);
    if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
    rest = rest.substr(colon + 1);
    // With no base, or a base of another scheme, "http:example.com" still reads "example.com" as
    // the authority once the slashes are stripped.
    if (base && base->scheme == u.scheme && !rest.starts_with('/') && !rest.starts_with('\\')) {
      // "https:x" relative to an https base: a relative reference.
      has_scheme = false;
    } else {
      while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
    }
  } else {
    if (!base) return std::nullopt;
    u.scheme = base->scheme;
    // "//host/..." keeps the base's scheme but reads a new authority.
    if (rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\')) {
      rest.remove_prefix(2);
      while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
      has_scheme = true;  // an authority follows
    }
  }

  if (has_scheme) {
    size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '\\' && rest[end] != '?' && rest[end] != '#')
      ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    // The last "@" ends the userinfo; an earlier "@" is encoded as "%40".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      // The first ":" splits user from password; an empty password is left unset.
      auto pc = info.find(':');
      u.username = Encode(info.substr(0, pc), InUserinfoSet);
      if (pc != std::string_view::npos) {
        std::string pw = Encode(info.substr(pc + 1), InUserinfoSet);
        if (!pw.empty()) u.password = pw;
      }
    }
    std::string_view host = authority;
    if (!host.empty() && host[0] == '[') return std::nullopt;  // IPv6: not read here
    // Host characters exclude ":", so any colon here starts the port. An empty port ("h:") is
    // ignored.
    if (auto pc = host.rfind(':'); pc != std::string_view::npos) {
      std::string_view port = host.substr(pc + 1);
      host = host.substr(0, pc);
      if (!port.empty()) {
        uint32_t p = 0;
        for (char c : port) {
          if (!IsDigit(c)) return std::nullopt;
          p = p * 10 + static_cast<uint32_t>(c - '0');
          // Checking after each digit stops overflow: the value never passes 65535 before the next
          // multiply.
          if (p > 65535) return std::nullopt;
        }
        if (p != DefaultPort(u.scheme)) u.port = static_cast<uint16_t>(p);
      }
    }
    for (char c : host) u.host += Lower(c);
    if (!HostOk(u.host)) return std::nullopt;
    std::vector<std::string> segments;
    size_t pend = 0;
    while (pend < rest.size() && rest[pend] != '?' && rest[pend] != '#') ++pend;
    // `rest` begins with the slash that ended the authority, which `AppendPath` expects to be
    // consumed already.
    if (pend > 0) AppendPath(segments, rest.substr(1, pend - 1));
    u.path = JoinPath(segments);
    ReadTail(rest.substr(pend), u);
    return u;
  }

  // Relative to the base: same authority.
  u.username = base->username;
  u.password = base->password;
  u.host = base->host;
  u.port = base->port;
  size_t pend = 0;
  while (pend < rest.size() && rest[pend] != '?' && rest[pend] != '#') ++pend;
  std::string_view path = rest.substr(0, pend);
  std::string_view tail = rest.substr(pend);
  // An empty path keeps the base path. The base query is kept only when the input has no query of
  // its own.
  if (path.empty()) {
    u.path = base->path;
    if (tail.empty() || tail[0] == '#') u.query = base->query;
  } else if (path[0] == '/' || path[0] == '\\') {
    std::vector<std::string> segments;
    AppendPath(segments, path.substr(1));
    u.path = JoinPath(segments);
  } else {
    // The last base segment is replaced: base "/a/b" with "c" gives "/a/c".
    std::vector<std::string> segments = SplitPath(base->path);
    if (!segments.empty()) segments.pop_back();
    AppendPath(segments, path);
    u.path = JoinPath(segments);
  }
  ReadTail(tail, u);
  return u;
}

}  // namespace vel::velmora::web_url
