// Beast parses the messages here; nothing of it shows in the header.
#include "lib/net/message.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <utility>
#include <variant>

namespace vel::net {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// Used as the header limit of both parsers and added to the read chunk for the flat buffer's
// maximum size, so a full head plus one source read fits.
constexpr size_t kHeaderLimit = 64 * 1024;  // bytes of a message's head

// A Beast SyncReadStream over the reader's source; the source's own error is kept for the caller.
class SourceStream {
 public:
  // Holds the source by reference; Impl constructs src before stream so that the reference is
  // valid.
  SourceStream(ReadSome& src, size_t chunk) : src_(src), chunk_(chunk) {}

  template <class MB>
  size_t read_some(const MB& buffers, error_code& ec) {
    // Fills only the first non-empty buffer, asking the source for at most chunk_ bytes; Beast's
    // read loops call again for more. For example, a 65536-byte buffer with chunk 4096 asks for
    // 4096.
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = src_(static_cast<char*>(b.data()), std::min(b.size(), chunk_));
      if (!r) {
        // A source failure is saved in err and shown to Beast as connection_aborted, so failure()
        // can return the source's own error rather than Beast's.
        err = r.error();
        ec = boost::asio::error::connection_aborted;
        return 0;
      }
      // A zero-byte read becomes eof, which Beast treats as the end of a close-delimited body or
      // as partial_message.
      if (*r == 0) ec = boost::asio::error::eof;
      return *r;
    }
    return 0;
  }
  // The throwing overload that Beast's SyncReadStream requirements call for.
  template <class MB>
  size_t read_some(const MB& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::optional<Error> err;

 private:
  ReadSome& src_;
  size_t chunk_;
};

// Keeps the fields in the order received, duplicates included.
Headers copyHeaders(const bhttp::fields& f) {
  Headers h;
  for (const auto& field : f) h.push_back({std::string(field.name_string()), std::string(field.value())});
  return h;
}

}  // namespace

struct MessageReader::Impl {
  // buf's argument is its maximum size, not a reservation. The member order matters because stream
  // binds to src.
  Impl(ReadSome s, size_t c) : src(std::move(s)), stream(src, c), buf(kHeaderLimit + c) {}
  ReadSome src;
  SourceStream stream;
  beast::flat_buffer buf;
  // Empty until the first head is read. Each ReadXHead replaces the parser, but buf keeps any
  // bytes read past the previous head.
  std::variant<std::monostate, bhttp::request_parser<bhttp::buffer_body>,
               bhttp::response_parser<bhttp::buffer_body>>
      parser;

  // The source's own error is checked first because Beast only ever sees connection_aborted for
  // it. Running out of input becomes kEOF; anything else is a protocol error carrying Beast's
  // message.
  Error failure(const error_code& ec, std::string_view what) {
    if (stream.err) return Error::Wrap(std::string(what) + ": ", *stream.err);
    if (ec == boost::asio::error::eof || ec == bhttp::error::partial_message) {
      return Error(std::string(what) + ": unexpected EOF", kEOF);
    }
    return Error(std::string(what) + ": " + ec.message(), kProtocol);
  }

  template <class P>
  Result<size_t> body(P& p, char* out, size_t n) {
    // A finished body returns 0 without touching the source.
    if (p.is_done() || n == 0) return size_t{0};
    // The parser writes straight into the caller's memory and lowers body().size by what it wrote:
    // with n=5 and 3 bytes written, size drops to 2, so got is 3.
    p.get().body().data = out;
    p.get().body().size = n;
    // What has arrived is handed out at once (a streamed answer is relayed piece by piece); only a read
    // that brought framing alone (a chunk's size line) waits for more.
    for (;;) {
      error_code ec;
      bhttp::read_some(stream, buf, p, ec);
      // need_buffer only means the caller's buffer is full, which is not an error here.
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - p.get().body().size;
      if (ec) return fail(failure(ec, "read body"));
      // The loop repeats only when a read consumed framing and produced no body byte.
      if (got > 0 || p.is_done()) return got;
    }
  }
};

MessageReader::MessageReader(ReadSome source, size_t chunk)
    : impl_(std::make_unique<Impl>(std::move(source), chunk)) {}

MessageReader::~MessageReader() = default;

Result<RequestHead> MessageReader::ReadRequestHead() {
  auto& p = impl_->parser.emplace<bhttp::request_parser<bhttp::buffer_body>>();
  p.header_limit(kHeaderLimit);
  // Beast sets no body cap; the caller bounds what it takes.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec;
  bhttp::read_header(impl_->stream, impl_->buf, p, ec);
  if (ec) return fail(impl_->failure(ec, "read request"));
  RequestHead h;
  h.method = std::string(p.get().method_string());
  h.target = std::string(p.get().target());
  h.version = static_cast<int>(p.get().version());
  h.headers = copyHeaders(p.get().base());
  return h;
}

Result<ResponseHead> MessageReader::ReadResponseHead(bool noBody) {
  for (;;) {
    auto& p = impl_->parser.emplace<bhttp::response_parser<bhttp::buffer_body>>();
    p.header_limit(kHeaderLimit);
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    // For HEAD the parser expects no body even when Content-Length is present.
    if (noBody) p.skip(true);
    error_code ec;
    bhttp::read_header(impl_->stream, impl_->buf, p, ec);
    if (ec) return fail(impl_->failure(ec, "read response"));
    int code = p.get().result_int();
    // Interim replies other than 101 are dropped, and a new parser reads the next head from the
    // bytes already buffered.
    if (code >= 100 && code < 200 && code != 101) continue;
    ResponseHead h;
    h.status = code;
    h.reason = std::string(p.get().reason());
    h.version = static_cast<int>(p.get().version());
    h.headers = copyHeaders(p.get().base());
    h.chunked = p.chunked();
    // A close-delimited body leaves contentLength empty.
    if (!h.chunked) {
      if (auto len = p.content_length()) h.contentLength = *len;
    }
    return h;
  }
}

// Reads the body of whichever kind of head was read last; before any head it is a protocol error.
Result<size_t> MessageReader::ReadBody(char* buf, size_t n) {
  if (auto* q = std::get_if<bhttp::request_parser<bhttp::buffer_body>>(&impl_->parser))
    return impl_->body(*q, buf, n);
  if (auto* r = std::get_if<bhttp::response_parser<bhttp::buffer_body>>(&impl_->parser))
    return impl_->body(*r, buf, n);
  return fail(Error("read body: no message", kProtocol));
}

std::string StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace vel::net
