/*
 * Reads and writes git's pkt-line framing for the broker's git proxy: a request body that can be
 * looked into ahead, the push capability scan, a check that a reply ends in a flush, and sideband
 * packets for errors and progress. capabilities only Peeks, so the scanned bytes stay buffered for
 * the later Read that forwards them. counter wraps a reader behind a mutex, counting bytes against
 * a limit and letting another caller stop it or drain it.
 */
#include "daemon/github/pkt.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vel::daemon {
namespace {

// The length of the pkt-line whose header is `h` (four hexadecimal digits), or -1.
int pktLength(std::string_view h) {
  // Takes four hex digits of either case; for example, "003f" is 63 and "0000" is 0, a flush.
  if (h.size() < 4) return -1;
  int n = 0;
  for (size_t i = 0; i < 4; ++i) {
    char c = h[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    n = n * 16 + d;
  }
  return n;
}

}  // namespace

bufferedBody::bufferedBody(ReadFn read, size_t capacity) : read_(std::move(read)), cap_(capacity) {}

std::string_view bufferedBody::Peek(size_t n) {
  // Look-ahead is limited to the capacity.
  n = std::min(n, cap_);
  // Unread bytes move to the front only when the buffered data cannot satisfy the request.
  if (pos_ > 0 && buf_.size() - pos_ < n) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  while (buf_.size() - pos_ < n && !eof_ && !err_) {
    size_t at = buf_.size();
    // In this loop pos_ is 0, so buf_ grows to at most cap_ bytes.
    buf_.resize(pos_ + cap_);
    auto r = read_(std::span<char>(buf_.data() + at, buf_.size() - at));
    if (!r) {
      buf_.resize(at);
      err_ = r.error();
      break;
    }
    buf_.resize(at + *r);
    // A zero-byte read marks the end of the stream, and Peek may then return fewer than n bytes.
    if (*r == 0) eof_ = true;
  }
  return std::string_view(buf_).substr(pos_, std::min(n, buf_.size() - pos_));
}

Result<size_t> bufferedBody::Read(std::span<char> out) {
  if (out.empty()) return size_t(0);
  // Buffered bytes are served first, and a read that only partly empties the buffer returns short.
  if (pos_ < buf_.size()) {
    size_t n = std::min(out.size(), buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, n, out.data());
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return n;
  }
  if (err_) return fail(*err_);
  if (eof_) return size_t(0);
  // Once the buffer is empty, reads go straight to the source.
  auto r = read_(out);
  if (!r) {
    err_ = r.error();
    return fail(r.error());
  }
  if (*r == 0) eof_ = true;
  return r;
}

bool pushCapabilities::has(std::string_view word) const {
  return std::find(words.begin(), words.end(), word) != words.end();
}

pushCapabilities capabilities(bufferedBody& body, size_t window) {
  pushCapabilities out;
  size_t off = 0;
  for (;;) {
    // off skips the shallow lines already seen; only the first command line's capabilities, after
    // its NUL, are wanted, so "<old> <new> <ref>\0report-status atomic\n" yields report-status and
    // atomic.
    std::string_view head = body.Peek(std::min(off + 4, window));
    if (head.size() < off + 4) return out;
    int len = pktLength(head.substr(off, 4));
    if (len < 0) return out;
    if (len == 0) {
      // A flush at offset 0 means the push carries no commands.
      out.noCommands = off == 0;
      return out;
    }
    // Lengths 1 to 3 are invalid, and a line reaching past the window is not read.
    if (len < 4 || off + size_t(len) > window) return out;
    std::string_view line = body.Peek(off + size_t(len));
    if (line.size() < off + size_t(len)) return out;
    std::string_view payload = line.substr(off + 4, size_t(len) - 4);
    if (payload.starts_with("shallow ")) {
      off += size_t(len);
      continue;
    }
    size_t nul = payload.find('\0');
    if (nul == std::string_view::npos) return out;
    std::string_view rest = payload.substr(nul + 1);
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      size_t start = i;
      while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
      if (i > start) out.words.emplace_back(rest.substr(start, i - start));
    }
    return out;
  }
}

// True only when the reply parses into whole packets and the last one is a flush; "0000" passes,
// while "0005a" alone fails.
bool completePkts(std::string_view reply) {
  if (reply.empty()) return false;
  size_t off = 0;
  bool flush = false;
  while (off < reply.size()) {
    if (reply.size() - off < 4) return false;
    int len = pktLength(reply.substr(off, 4));
    if (len < 0 || (len > 0 && len < 4) || off + size_t(len) > reply.size()) return false;
    flush = len == 0;
    off += len == 0 ? 4 : size_t(len);
  }
  return flush;
}

std::string sidebandPkt(int band, std::string_view text) {
  char head[8];
  // The length counts the four header bytes and the band byte, so 5 bytes of text give "000a".
  std::snprintf(head, sizeof head, "%04x", unsigned(4 + 1 + text.size()));
  std::string out(head, 4);
  // Band 3 is git's error band.
  out += char(band);
  out.append(text);
  return out;
}

std::string errorPkt(std::string_view message) {
  std::string line = "vel: " + std::string(message);
  // The text is cut so that it and its newline fit in kMaxSidebandText.
  if (line.size() > kMaxSidebandText - 1) line.resize(kMaxSidebandText - 1);
  return sidebandPkt(3, line + "\n");
}

std::vector<std::string> progressPieces(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    // Each piece ends at a newline or after kMaxSidebandText bytes.
    n = std::min(n, kMaxSidebandText);
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

std::string stillLine(std::string_view number, Duration left) {
  // Rounds up to whole minutes: 61 s left shows 2 min, and exactly 60 s shows 1.
  auto minutes = (left + std::chrono::nanoseconds(59'999'999'999)) / std::chrono::minutes(1);
  return "Still waiting for " + std::string(number) + ", " + std::to_string(minutes) +
         " min left. If this command stops, run it again.\n";
}

Result<size_t> counter::Read(std::span<char> buf) {
  std::lock_guard lk(mu_);
  // A stopped counter refuses every later read.
  if (stopped_) return fail(Error("native: request body stopped"));
  auto r = r_.Read(buf);
  if (!r) return r;
  if (*r == 0) {
    done_ = true;
    return size_t(0);
  }
  n_ += int64_t(*r);
  // Going past max_ fails the read and sets over_, which state() reports.
  if (n_ > max_) {
    over_ = true;
    return fail(Error("native: request over its limit"));
  }
  return r;
}

counter::State counter::state() {
  std::lock_guard lk(mu_);
  return State{over_, n_, done_};
}

// Stops further reads and discards up to limit unread bytes; end of stream sets done_, and an
// error ends the discarding early.
void counter::drain(size_t limit) {
  std::lock_guard lk(mu_);
  stopped_ = true;
  if (done_) return;
  char scratch[32768];
  size_t dropped = 0;
  while (dropped < limit) {
    auto r = r_.Read(std::span<char>(scratch, std::min(sizeof scratch, limit - dropped)));
    if (!r) return;
    if (*r == 0) {
      done_ = true;
      return;
    }
    dropped += *r;
  }
}

void counter::stop() {
  std::lock_guard lk(mu_);
  stopped_ = true;
}

}  // namespace vel::daemon
