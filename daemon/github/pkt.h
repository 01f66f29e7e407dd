// git's pkt-line framing as the broker reads and writes it, and the readers a git request body passes
// through.
//
// A pkt-line is four hexadecimal digits giving its length (those four included) and the payload; "0000" is a
// flush packet. The broker looks at a push's first lines for its capabilities without consuming them, checks
// that a push's reply arrived whole, and writes its own words into a push reply's side bands.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::daemon {

// A request body behind a buffer, so that its first bytes can be looked at before they are passed on.
class bufferedBody {
 public:
  using ReadFn = std::function<Result<size_t>(std::span<char>)>;
  explicit bufferedBody(ReadFn read, size_t capacity = 65536);

  // The next `n` bytes (at most the capacity) without consuming them; fewer only at the body's end or after
  // an error, which the next Read returns.
  std::string_view Peek(size_t n);
  // Some bytes, 0 at the end of the body.
  Result<size_t> Read(std::span<char> buf);

 private:
  ReadFn read_;
  size_t cap_;
  std::string buf_;  // [pos_, size) not consumed yet
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

// A push's capabilities: the words after the NUL of its first command line (lines of shallow commits
// skipped), read from the first `window` bytes without consuming them. `noCommands` is set when the very
// first line is a flush packet: the push updates nothing. A malformed length, a length below 4, a first
// command without NUL or one that does not end within the window gives no words.
struct pushCapabilities {
  std::vector<std::string> words;
  bool noCommands = false;
  bool has(std::string_view word) const;
};
pushCapabilities capabilities(bufferedBody& body, size_t window = 65536);

// True when `reply` is a sequence of whole pkt-lines (lengths 0 or at least 4, none running past the end)
// whose last is a flush packet. An empty reply is not complete.
bool completePkts(std::string_view reply);

// The most text one side-band pkt-line carries: a pkt-line is at most 65,520 bytes, of which four are its
// length and one the band.
inline constexpr size_t kMaxSidebandText = 65515;

// One pkt-line on side band `band` (1 data, 2 progress, 3 error) carrying `text` (at most kMaxSidebandText
// bytes; a longer text would need a five-digit length, which corrupts git's stream).
std::string sidebandPkt(int band, std::string_view text);

// The error line of a refused push: one pkt-line on side band 3 carrying "vel: ", the message and a newline,
// the message cut so that the line fits one pkt-line.
std::string errorPkt(std::string_view message);

// Progress text in pieces for side band 2: cut after each newline, and a piece longer than one pkt-line can
// carry cut again, so that each piece fits one pkt-line.
std::vector<std::string> progressPieces(std::string_view text);

// "Still waiting for <number>, <minutes> min left. If this command stops, run it again.\n", the minutes left
// rounded up.
std::string stillLine(std::string_view number, Duration left);

// The reader a git POST body passes through on its way to the cloud: it counts what it passes, stops at
// its limit, and can be stopped by the handler while the cloud request's thread reads it.
class counter {
 public:
  counter(bufferedBody& body, int64_t max) : r_(body), max_(max) {}

  // Some bytes of the body; "native: request body stopped" once stopped, "native: request over its limit"
  // (passing none of that read's bytes) once more than `max` bytes have been read.
  Result<size_t> Read(std::span<char> buf);

  struct State {
    bool over = false;  // the limit was passed
    int64_t n = 0;      // bytes read so far
    bool done = false;  // the body was read to its end
  };
  State state();

  // Stops passing the body on and, unless it was read to its end, reads and drops up to `limit` more bytes,
  // so the client's request is consumed before the answer goes out.
  void drain(size_t limit);
  // Stops passing the body on, reading nothing more.
  void stop();

 private:
  std::mutex mu_;  // held across each read, so state, drain and stop see a read whole
  bufferedBody& r_;
  int64_t n_ = 0;
  const int64_t max_;
  bool over_ = false;
  bool done_ = false;
  bool stopped_ = false;
};

}  // namespace vel::daemon
