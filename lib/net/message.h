// Reading HTTP/1.1 messages from any byte source, one at a time, with the body handed out as it arrives
// (chunked transfer coding removed). For servers and relays that sit on something other than a socket, such
// as an SSH channel.
//
//   MessageReader r([&](char* b, size_t n) { return ch.read(b, n); });   // 0 at the end of the source
//   auto head = r.ReadRequestHead();
//   char buf[4096];
//   while (auto n = r.ReadBody(buf, sizeof buf)) { if (*n == 0) break; use(buf, *n); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/error.h"
#include "lib/net/http.h"

namespace vel::net {

// The source: reads up to n bytes into buf; 0 at its end.
using ReadSome = std::function<Result<size_t>(char* buf, size_t n)>;

struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query
  int version = 11;    // 10 or 11
  Headers headers;     // in the order sent; Content-Length and Transfer-Encoding included
};

struct ResponseHead {
  int status = 0;
  std::string reason;  // as sent
  int version = 11;
  Headers headers;
  bool chunked = false;                   // the body came with chunked transfer coding
  std::optional<uint64_t> contentLength;  // the declared length, when not chunked
};

class MessageReader {
 public:
  // `chunk` is how many bytes one read of the source asks for.
  explicit MessageReader(ReadSome source, size_t chunk = 4096);
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // The head of the next message. A malformed head, or a source that ends or fails inside it, is an error.
  Result<RequestHead> ReadRequestHead();
  // Interim (1xx) responses are skipped. `noBody`: the response to a HEAD request.
  Result<ResponseHead> ReadResponseHead(bool noBody = false);
  // Up to n bytes of the current message's body, as soon as any have arrived; 0 once the body is complete. A
  // source that ends before the body is complete is an error (kEOF), as is malformed chunked coding.
  Result<size_t> ReadBody(char* buf, size_t n);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "OK" for 200 and the other standard reason phrases; empty for an unknown code.
std::string StatusText(int status);

}  // namespace vel::net
