// A Beast synchronous stream over a Conn, for lib/net's own .cpp files (Beast types stay out of public
// headers).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/net/conn.h"

namespace vel::net::internal {

// A Beast SyncStream over a Conn under one Context; the Conn's own error is kept for the caller.
class ConnStream {
 public:
  ConnStream(Conn& c, const Context& ctx) : c_(c), ctx_(ctx) {}

  template <class MB>
  size_t read_some(const MB& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto r = c_.Read(ctx_, std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (!r) {
        if (is(r.error(), kEOF)) {
          ec = boost::asio::error::eof;
        } else {
          err = r.error();
          ec = boost::asio::error::connection_aborted;
        }
        return 0;
      }
      read_any = true;
      return *r;
    }
    return 0;
  }
  template <class MB>
  size_t read_some(const MB& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class CB>
  size_t write_some(const CB& buffers, boost::system::error_code& ec) {
    ec = {};
    size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      auto r = c_.Write(ctx_, std::string_view(static_cast<const char*>(b.data()), b.size()));
      if (!r) {
        err = r.error();
        ec = boost::asio::error::connection_aborted;
        return total;
      }
      total += b.size();
    }
    return total;
  }
  template <class CB>
  size_t write_some(const CB& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  std::optional<Error> err;
  bool read_any = false;

 private:
  Conn& c_;
  const Context& ctx_;
};

// The error of a failed stream operation: the Conn's own error when there was one, else Beast's.
inline Error StreamError(const ConnStream& s, const boost::system::error_code& ec, std::string_view what) {
  if (s.err) return *s.err;
  if (ec == boost::asio::error::eof || ec == boost::beast::http::error::end_of_stream ||
      ec == boost::beast::http::error::partial_message) {
    return Error(std::string(what) + ": unexpected EOF", kNetwork).with_kind(kEOF);
  }
  return Error(std::string(what) + ": " + ec.message(), kProtocol);
}

}  // namespace vel::net::internal
