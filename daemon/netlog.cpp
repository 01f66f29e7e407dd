/*
 * Cleans the network library's log lines before they reach the daemon log, and limits how often
 * each format may be written. `RedactNetwork` runs its replacements in order: the exact current
 * key, the shared secret patterns, control-service auth keys, URL queries, then home-directory
 * paths. `netLog::logf` drops verbose formats, asks the per-format token bucket in `allow`, and
 * only then trims, redacts and writes the line.
 */
#include "daemon/netlog.h"

#include <re2/re2.h>

#include "daemon/actlog/app.h"
#include "daemon/daemonlog.h"

namespace vel::daemon {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` would match at every position without advancing, so it is refused.
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  // `pos` is still 0 only when nothing matched, because a match always moves it past a non-empty
  // `from`. The string is then left untouched.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

const RE2& AuthKeyPattern() {
  // Built once, joining the prefixes as alternatives. The leading `\b` keeps "xmeshk-abc" from
  // matching. The regex is never freed.
  static const RE2* re = [] {
    std::string alt;
    for (auto p : kAuthKeyPrefixes) alt += (alt.empty() ? "" : "|") + std::string(p);
    return new RE2("\\b(" + alt + ")-[A-Za-z0-9_-]+");
  }();
  return *re;
}

const RE2& URLQueryPattern() {
  // Keeps the scheme and path in group 1 and replaces the query up to the next whitespace or
  // quote.
  static const RE2* re = new RE2(R"((https?://[^?\s"']*)\?[^\s"']*)");
  return *re;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string RedactNetwork(std::string_view text, std::string_view home, std::string_view key) {
  std::string s(text);
  // The exact current key goes first so it is hidden whole. The auth-key pattern further down
  // would keep its prefix.
  if (!key.empty()) ReplaceAll(s, key, "[key]");
  s = HideSecrets(s);
  RE2::GlobalReplace(&s, AuthKeyPattern(), "\\1-[key]");
  RE2::GlobalReplace(&s, URLQueryPattern(), "\\1?[query]");
  // Appending "/" means only paths under home match, so "/home/user2" and a bare "/home/u" are
  // left alone. A home of "/" is skipped.
  if (!home.empty() && home != "/") ReplaceAll(s, std::string(home) + "/", "~/");
  return s;
}

netLog::netLog(std::string home, Write write, Clock clock, NetLogLimits limits)
    : home_(std::move(home)),
      write_(write ? std::move(write) : Write([](std::string_view line) { logLine(line); })),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      limits_(limits) {}

void netLog::setKey(std::string key) {
  std::lock_guard lk(mu_);
  key_ = std::move(key);
}

std::string netLog::redact(std::string_view text) {
  std::lock_guard lk(mu_);
  return RedactNetwork(text, home_, key_);
}

void netLog::logf(std::string_view format, std::string_view line) {
  // Verbose lines never reach the log, so they need not take a place in the limiter either.
  if (format.find("[v2] ") != std::string_view::npos) return;
  if (!allow(format)) return;
  print(line);
}

void netLog::print(std::string_view line) {
  write_("network: " + redact(TrimSpace(line)));
}

// A token bucket per format. A new format starts with `burst` tokens and gains one per `interval`,
// capped at `burst`. For example, with burst 3 and 600 s, three lines empty the bucket. Nine
// minutes later it holds 0.9 and refuses; one minute after that it holds about 1.07, allows one
// line and keeps about 0.07. A refusal still advances `last`, so the fractional refill carries
// over.
bool netLog::allow(std::string_view format) {
  std::lock_guard lk(limitMu_);
  auto now = clock_();
  std::string f(format);
  auto it = buckets_.find(f);
  if (it == buckets_.end()) {
    // The size check happens before inserting, so at most `formats` buckets exist. The victim is
    // the back of `ages_`, the format unused longest.
    if (buckets_.size() >= limits_.formats && !ages_.empty()) {
      buckets_.erase(ages_.back());
      ages_.pop_back();
    }
    ages_.push_front(f);
    it = buckets_.emplace(f, Bucket{double(limits_.burst), now, ages_.begin()}).first;
  } else {
    // Moves the format to the front of `ages_` without invalidating the iterator stored in its
    // bucket.
    ages_.splice(ages_.begin(), ages_, it->second.age);
    auto elapsed = std::chrono::duration<double>(now - it->second.last).count();
    double interval = std::chrono::duration<double>(limits_.interval).count();
    it->second.tokens = std::min(double(limits_.burst), it->second.tokens + elapsed / interval);
    it->second.last = now;
  }
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  return true;
}

}  // namespace vel::daemon
