#include "daemon/github/credential.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "daemon/github/pkt.h"
#include "lib/base/process.h"
#include "lib/json/json.h"

namespace vel::daemon {

// Gives each brokerReply field the JSON key of the same name, so a broker reply's keys decode one
// to one into the struct.
void JsonFields(auto& f, brokerReply& r) {
  f("username", r.username);
  f("password", r.password);
  f("error", r.error);
  f("message", r.message);
  f("request", r.request);
  f("number", r.number);
  f("expires_in", r.expires_in);
  f("again", r.again);
  f("effect", r.effect);
  f("state", r.state);
}

namespace {

constexpr size_t kInputLimit = 64 * 1024;  // bytes of git's input that are read
constexpr size_t kReplyLimit = 4 << 20;    // bytes of a broker reply that are read
constexpr int kMaxConfigPairs = 16;        // GIT_CONFIG_KEY_n looked at
// Bounds each /v1/credential call, both the first one and the one made after an approval.
constexpr auto kCredentialTimeout = std::chrono::seconds(90);
// A proof file larger than this is not read at all; a 43-character secret with some surrounding
// white space fits.
constexpr size_t kProofFileLimit = 64;

// An unset variable reads as empty, so callers test for emptiness rather than presence.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Exactly 43 characters of the base64url alphabet with no padding, the unpadded length of 32
// bytes; both the capability and its proof must have this shape.
bool base64urlSecret(std::string_view s) {
  if (s.size() != 43) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// A decimal number as a strict integer parser reads it (an optional sign, digits only); 0 otherwise.
int64_t decimal(const std::string& s) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  // An empty string or a bare sign reads as 0; for example "-3" gives -3, while "+" and "12a" give
  // 0.
  if (i == s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // The check runs before the multiply, so v stays far inside int64_t; a longer number reads as
    // 0.
    if (v > (int64_t(1) << 40)) return 0;  // far beyond any count that matters
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// git's input: key=value lines up to the first empty line or the end, at most 64 KiB; a later key replaces an
// earlier one, lines without "=" are ignored.
std::map<std::string, std::string> readInput(int fd) {
  std::map<std::string, std::string> out;
  std::string pending;
  size_t total = 0;
  char buf[4096];
  bool ended = false;
  // take handles one line: a trailing CR is dropped so CRLF input parses, and an empty line ends
  // the input.
  auto take = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      ended = true;
      return;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  };
  // The loop stops at the cap, at an empty line, at end of file or on a read error; each read is
  // clipped so that total never passes 64 KiB.
  while (!ended && total < kInputLimit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kInputLimit - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += size_t(n);
    pending.append(buf, size_t(n));
    size_t nl;
    while (!ended && (nl = pending.find('\n')) != std::string::npos) {
      take(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  // A last line with no newline still counts, unless an empty line already ended the input;
  // "protocol=https\nhost=h\n\n" gives {protocol: https, host: h}.
  if (!ended && !pending.empty()) take(pending);
  return out;
}

}  // namespace

// Wraps net::PinnedClient with this service's texts for a wrong key and for a plain connection.
Result<std::shared_ptr<net::Client>> PinnedClient(std::string_view pin, Duration timeout) {
  return net::PinnedClient(
      pin, timeout,
      net::PinnedTexts{
          .wrong_key = "this is not the session's Velmora Code service: its key is not the one the session's "
                       "routing pins",
          .plain = "the Velmora Code service is reached only over TLS; start a new SSH session"});
}

// tcgetattr succeeds only on a terminal device, so its result alone gives the answer.
bool terminal(int fd) {
  termios t;
  return ::tcgetattr(fd, &t) == 0;
}

// Only the first include.path among the first 16 GIT_CONFIG pairs is used, as the route file that
// git config --file reads `key` from; for example, with GIT_CONFIG_COUNT=2 and KEY_1=include.path,
// VALUE_1's file is asked. No such pair, a failing git or a missing key all give empty.
std::string routed(const std::string& key) {
  int64_t count = decimal(env("GIT_CONFIG_COUNT"));
  for (int64_t n = 0; n < count && n < kMaxConfigPairs; ++n) {
    if (env(("GIT_CONFIG_KEY_" + std::to_string(n)).c_str()) != "include.path") continue;
    std::string file = env(("GIT_CONFIG_VALUE_" + std::to_string(n)).c_str());
    auto r =
        RunCapture(Context::Background(),
                   Command{.argv = {"git", "config", "--file", file, "--get", key}, .search_path = true});
    if (!r || !r->status.success()) return "";
    std::string out = r->out;
    // git ends the value with one newline, and only that newline is removed.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  return "";
}

std::optional<std::string> readProof(const std::string& dir, const std::string& capability) {
  // A relative directory, or a capability not shaped as a secret, is refused before any file is
  // touched; the shape check also keeps '/' and '.' out of the file name.
  if (dir.empty() || dir[0] != '/' || !base64urlSecret(capability)) return std::nullopt;
  std::string path = dir + "/" + capability;
  // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO from blocking the
  // open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::string text;
  // Only a regular file of at most 64 bytes is read; in every other case text stays empty and the
  // shape check below fails.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= off_t(kProofFileLimit)) {
    // The buffer has one byte more than the limit, and the loop stops once it is full.
    char buf[kProofFileLimit + 1];
    size_t got = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf + got, sizeof buf - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
      if (got == sizeof buf) break;
    }
    text.assign(buf, got);
  }
  ::close(fd);
  // Surrounding white space is trimmed, so a proof file that ends in a newline still matches.
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  size_t e = text.find_last_not_of(" \t\r\n\v\f");
  text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  if (!base64urlSecret(text)) return std::nullopt;
  return text;
}

std::pair<int, std::optional<Error>> brokerCall(const std::string& url, std::string_view path,
                                                std::string_view request, brokerReply& reply,
                                                Duration timeout, std::string* raw) {
  std::string capability = env("VEL_BROKER_CAPABILITY");
  // The pin comes from the route file's http.<url>.pinnedPubkey entry.
  auto client = PinnedClient(routed("http." + url + ".pinnedPubkey"), timeout);
  if (!client) return {0, client.error()};
  net::Request req{"POST",
                   url + std::string(path),
                   {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + capability}},
                   std::string(request)};
  auto r = (*client)->Do(Context::Background(), req, kReplyLimit);
  // A second request, carrying X-VEL-Broker-Proof, is sent only after a 401 whose JSON error is
  // code_proof_required and only when a proof file is found; otherwise the first response stands.
  if (r && r->status == 401) {
    brokerReply first;
    if (json::Decode(r->body, first) && first.error == "code_proof_required") {
      if (auto proof = readProof(routed("credential." + url + ".velmoraProofs"), capability)) {
        req.headers.push_back({"X-VEL-Broker-Proof", *proof});
        r = (*client)->Do(Context::Background(), req, kReplyLimit);
      }
    }
  }
  if (!r) return {0, r.error()};
  if (raw) *raw = r->body;
  // reply is reset so that fields from an earlier call cannot survive into this one; both
  // approve's loop and GitCredential's retry reuse one reply.
  reply = brokerReply{};
  // A body that is not JSON returns the status together with the decode error, so the caller
  // treats the call as failed.
  if (auto d = json::Decode(r->body, reply); !d) return {r->status, d.error()};
  return {r->status, std::nullopt};
}

std::string approve(const std::string& url, const std::string& request, const std::string& number,
                    int64_t expiresIn, FILE* err, const ApproveTimes& times) {
  if (terminal(::fileno(err))) {
    std::fprintf(
        err, "Velmora needs your approval.\nChoose %s in Desktop or the Console.\nWaiting up to 5 minutes…\n",
        number.c_str());
  } else {
    std::fprintf(err, "Waiting for the user to choose %s in Desktop or the Console…\n", number.c_str());
  }
  std::fflush(err);
  // expiresIn is the broker's expires_in, counted in seconds from now.
  const TimePoint deadline = Clock::now() + std::chrono::seconds(expiresIn);
  // reminded starts at now, so the first reminder comes one reminder period (60 s by default)
  // after the opening message.
  TimePoint reminded = Clock::now();
  json::Writer w;
  w.begin_object().member("request", request).end_object();
  std::string body = w.finish().value_or("{}");
  brokerReply reply;
  for (;;) {
    TimePoint t = Clock::now();
    if (t >= deadline)
      return "Nobody approved within 5 minutes. Nothing reached GitHub. Run the command again.";
    if (t - reminded >= times.reminder) {
      std::fputs(stillLine(number, deadline - t).c_str(), err);
      std::fflush(err);
      reminded = t;
    }
    TimePoint next = reminded + times.reminder;
    // Each call waits at most until the next reminder, the deadline or the call cap; for example,
    // 30 s after a reminder, with 4 minutes left and a 90 s cap, the call gets 30 s.
    Duration timeout = std::min({next - t, deadline - t, Duration(times.call)});
    auto [status, callErr] = brokerCall(url, "/v1/wait", body, reply, timeout);
    if (callErr) {
      // A failure before this pass's time is up is the broker's; one at its end is the pass's time-out.
      TimePoint after = Clock::now();
      if (after < next && after < deadline)
        return "the Velmora Code service did not answer: " + callErr->message();
      continue;
    }
    // A 200 with any state other than approved means the request is still pending, so the loop
    // polls again.
    if (status == 200) {
      if (reply.state == "approved") return "";
      continue;
    }
    // 429 and 502 count as passing and the loop polls again; any other status is a refusal, and
    // its message ends the wait.
    if (status == 429 || status == 502) continue;
    break;
  }
  // reply holds the last decoded answer, so the broker's own refusal text is shown when it sent
  // one.
  return reply.message.empty() ? "Velmora refused this Git command" : reply.message;
}

int GitCredential(const std::vector<std::string>& args, int in, FILE* out, FILE* err) {
  if (args.size() != 1) {
    std::fputs("usage: vel git-credential get|store|erase\n", err);
    return 2;
  }
  auto input = readInput(in);
  std::string broker = env("VEL_BROKER");
  // Anything other than a get for the broker's own origin gets no output and exit 0; store and
  // erase are accepted and ignored.
  if (args[0] != "get" || broker.empty() || input["protocol"] + "://" + input["host"] != broker) return 0;

  // Prints the message on err, with "vel: " when prefixed, and writes quit=1 on out; the exit
  // status stays 0.
  auto quit = [&](const std::string& message, bool prefixed) {
    std::fprintf(err, "%s%s\n", prefixed ? "vel: " : "", message.c_str());
    std::fputs("quit=1\n", out);
    return 0;
  };
  bool tty = terminal(::fileno(err));
  json::Writer w;
  // interactive tells the broker whether this process's stderr is a terminal.
  w.begin_object().member("path", input["path"]).member("interactive", tty).end_object();
  auto body = w.finish();
  if (!body) return quit("the Velmora Code service did not answer: " + body.error().message(), true);
  brokerReply reply;
  auto [status, callErr] = brokerCall(broker, "/v1/credential", *body, reply, kCredentialTimeout);
  if (!callErr && reply.error == "github_approval_required") {
    // A process without a terminal learns of the request and stops, unless it asked before: then it waits.
    if (!tty && !reply.again) return quit(reply.message, false);
    std::string refusal = approve(broker, reply.request, reply.number, reply.expires_in, err);
    if (!refusal.empty()) return quit(refusal, true);
    // After approval the same body is sent again, and this second answer, not the first refusal,
    // decides the outcome.
    std::tie(status, callErr) = brokerCall(broker, "/v1/credential", *body, reply, kCredentialTimeout);
  }
  if (callErr) return quit("the Velmora Code service did not answer: " + callErr->message(), true);
  // A 200 without a password counts as a refusal.
  if (status == 200 && !reply.password.empty()) {
    std::fprintf(out, "username=%s\npassword=%s\n", reply.username.c_str(), reply.password.c_str());
    return 0;
  }
  return quit(reply.message.empty() ? "Velmora refused this Git command" : reply.message, true);
}

}  // namespace vel::daemon
