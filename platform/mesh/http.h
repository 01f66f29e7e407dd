// A small blocking HTTP/1.1 client for the node's control traffic (plain HTTP on loopback).
//
// One request per connection ("Connection: close"), bounded reply size, every step bounded by the context.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"

namespace vel::loopmesh {

struct HttpURL {
  std::string scheme, host, port, path;  // path includes the query, "/" when empty
};

// Parses "http://host[:port][/path]" (and https, which the caller may refuse). Host may be a bracketed IPv6.
Result<HttpURL> ParseHttpURL(std::string_view url);

struct HttpResponse {
  int status = 0;
  std::string body;
};

Result<HttpResponse> HttpDo(const Context& ctx, std::string_view method, const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                            size_t limit);

// Parses a whole HTTP/1.1 response (status line, headers, body by Content-Length, chunked, or up to the end).
Result<HttpResponse> ParseHttpResponse(std::string_view raw, size_t limit);

}  // namespace vel::loopmesh
