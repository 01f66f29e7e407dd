// netLog: the private-network library's log lines on their way into the daemon's log.
//
// The library logs freely (auth keys, URLs with query strings, home-directory paths). Every line passes
// through `logf`, which drops verbose lines (a format containing "[v2] "), limits how often lines of one
// format may be written, hides secrets and writes the rest as "network: <line>".
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vel::daemon {

// The two auth-key prefixes of the private network's control service.
inline constexpr std::string_view kAuthKeyPrefixes[] = {"meshk", "meshr"};

// The rate limiter's settings: `burst` lines of one format at once, then one per `interval`; at most
// `formats` formats are tracked (the one unused longest is forgotten first).
struct NetLogLimits {
  int burst = 3;
  std::chrono::seconds interval{600};
  size_t formats = 500;
};

// The text with secrets hidden: the current auth key, the secret patterns, the control service's auth keys,
// URL queries, and the home directory's paths written from "~/".
std::string RedactNetwork(std::string_view text, std::string_view home, std::string_view key);

class netLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Write = std::function<void(std::string_view line)>;

  // `write` receives whole lines for the daemon's log (default: the daemon log); `clock` the limiter's time.
  explicit netLog(std::string home, Write write = nullptr, Clock clock = nullptr, NetLogLimits limits = {});

  // The auth key given to the network node now (empty when none).
  void setKey(std::string key);
  // The network node's log entry point: the line's format (its kind) and the formatted line.
  void logf(std::string_view format, std::string_view line);
  // RedactNetwork with this log's home directory and current key.
  std::string redact(std::string_view text);

 private:
  void print(std::string_view line);
  bool allow(std::string_view format);

  const std::string home_;
  Write write_;
  Clock clock_;
  NetLogLimits limits_;

  std::mutex mu_;  // guards key_
  std::string key_;

  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point last;
    std::list<std::string>::iterator age;
  };
  std::mutex limitMu_;  // guards the limiter's bookkeeping
  std::unordered_map<std::string, Bucket> buckets_;
  std::list<std::string> ages_;  // formats, most recently used first
};

}  // namespace vel::daemon
