// Reaching servers on this computer's loopback: the addresses to try for a listening address (`loopbacks`),
// a TCP dial over them under one budget (`dial`) and a whole write to what it dialled (`sendAll`), whether a
// URL points back at a loopback server (`here`), and the URL references that redirects are resolved with.
// Shared by discovery, the gateway's models dialler and page proxy, and the SSH models channel's server side.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/fd.h"

namespace vel::daemon {

// The addresses to dial for a server listening on `ip`: 127.0.0.1 then ::1 for 0.0.0.0, ::1 then 127.0.0.1
// for ::, the address itself otherwise (an IPv4-mapped IPv6 address counts as IPv4).
std::vector<std::string> loopbacks(std::string_view ip);

// A TCP connection to the first of `addrs` that answers on `port`, every attempt limited to what is left of
// `budget`. The last attempt's error, or "no address" when none was made.
Result<Fd> dial(const Context& ctx, const std::vector<std::string>& addrs, int port, Duration budget);

// Writes all of `data` to the connected socket `fd`, retrying after signals; a peer that has gone away raises
// no SIGPIPE. False when a send fails or writes nothing.
bool sendAll(int fd, std::string_view data);

// True when `url` points at the loopback server on `port` (decimal text): a relative reference (neither
// scheme nor host), or an "http" URL without user information whose host, lower-cased, is localhost,
// 127.0.0.1 or
// [::1] followed by ":" and the port (or without a port when the port is 80).
bool here(std::string_view url, std::string_view port);

// A URI reference split into its parts (RFC 3986), each as written (percent escapes kept).
struct URLRef {
  std::optional<std::string> scheme;     // lower-cased
  std::optional<std::string> authority;  // what follows "//": [userinfo@]host[:port]
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  std::string String() const;
  // The path (or "/" when empty) and "?" query: what a request line carries.
  std::string RequestURI() const;
};

// Parses a reference; an error for control characters, spaces, malformed percent escapes, a scheme-less
// reference whose first segment holds ":", or a port that is not decimal.
Result<URLRef> ParseURLRef(std::string_view text);

// `ref` resolved against `base` (RFC 3986 section 5.2, dot segments removed).
URLRef ResolveURLRef(const URLRef& base, const URLRef& ref);

}  // namespace vel::daemon
