// Visits, the calling app and the hiding of secrets in recorded text.
//
// - A visit is one other machine using this computer through one app, as the activity log records it: a
//   "connect" record when its first connection is admitted, then the sessions, blocks, forwards and refusals
//   of all its connections, and a "disconnect" record when its access is withdrawn ("access"), the daemon
//   goes offline ("offline"), ten minutes after its last connection closed ("done"), or at the next start
//   ("restart", from open.json).
// - Secret patterns: seven regular expressions that hide keys, passwords and tokens in recorded commands
//   (and in the network log's lines). Each match becomes "${1}${2}${3}[hidden]${4}".
// - The `VEL-APP` preface: an optional line "VEL-APP <name>\r\n" sent ahead of an SSH stream, naming the app
//   that opened the connection.
// - `App`: the calling app's name, found by walking at most 8 ancestors of a process through `appTable`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/actlog/log.h"
#include "lib/base/context.h"
#include "platform/procinfo.h"

namespace vel::daemon {

// What a visit was entered under: the source's binding under the lease. The members that a "connect" record
// carries, and the rest of the binding in a form that compares (a visit whose binding changes in any way ends
// with "access" and a new one begins).
struct VisitBinding {
  std::string Access;       // the policy's mode, or "models" when the source's limit is "models"
  std::string Folder;       // the policy's first workspace folder, or "~"
  int64_t Grant = 0;        // the target grant's revision
  int64_t SourceGrant = 0;  // the source grant's revision
  int64_t Policy = 0;       // the policy's revision
  std::string Rest;         // every other member of the binding, in one comparable text
  bool operator==(const VisitBinding&) const = default;
};

// The length limits applied to recorded texts, in bytes.
struct RecordCuts {
  static constexpr size_t kCommand = 4096;
  static constexpr size_t kScript = 16384;
  static constexpr size_t kMessage = 200;
  static constexpr size_t kHost = 255;
};
// A visit's recorded texts made safe to keep: invalid UTF-8 replaced, secrets hidden in Command and Script,
// then every text cut to its limit at a character start ("cut" 1 when Command or Script was longer).
void RedactRecord(Record& r);

// A visit older than this without live connections ends with "done".
inline constexpr std::chrono::nanoseconds kVisitIdle = std::chrono::minutes(10);

class Visit {
 public:
  Visit(Log* l, std::string id, std::string source, std::string app, WallClock::time_point closed)
      : l_(l), id_(std::move(id)), source_(std::move(source)), app_(std::move(app)), closed_(closed) {}

  // One live connection fewer (its connection ended).
  void Leave();
  // Records a refusal of `stage` ("transport" or "channel") once per (stage, reason) in this visit.
  void Refuse(const std::string& stage, const std::string& reason, const std::string& message);
  // The notice to show before a session's command runs: a shell sees it every time, an exec request once per
  // visit, sftp never. Empty when there is nothing to show.
  std::string Notice(const std::string& kind, const std::string& text);
  // Records `r` as part of this visit; the log's error when it cannot be written.
  Result<void> Write(Record r);
  // "vis_" and 32 lower-case hex digits.
  const std::string& ID() const { return id_; }
  const std::string& source() const { return source_; }
  const std::string& app() const { return app_; }

 private:
  friend class Log;
  // With the log's mutex held.
  Result<void> write(Record r);
  void refuse(const std::string& stage, const std::string& reason, const std::string& message);

  Log* const l_;
  const std::string id_;
  const std::string source_;
  const std::string app_;
  // Guarded by the log's mutex:
  std::optional<VisitBinding> binding_;
  int open_ = 0;
  WallClock::time_point closed_;
  std::set<std::pair<std::string, std::string>> refused_;
  std::set<std::string> noticed_;
};

// Visit operations on "no visit" do nothing, so callers holding a null visit need no checks.
void Leave(const std::shared_ptr<Visit>& v);
void Refuse(const std::shared_ptr<Visit>& v, const std::string& stage, const std::string& reason,
            const std::string& message);
std::string Notice(const std::shared_ptr<Visit>& v, const std::string& kind, const std::string& text);
Result<void> Write(const std::shared_ptr<Visit>& v, Record r);
std::string ID(const std::shared_ptr<Visit>& v);

// Applies the seven secret patterns, in order, each to the result of the previous one.
std::string HideSecrets(std::string_view text);

// The preface's prefix and the reader's buffer: a preface line longer than the buffer is consumed and
// ignored.
inline constexpr std::string_view kPrefacePrefix = "VEL-APP ";
inline constexpr size_t kPrefaceBuffer = 64;

// The line a client writes ahead of its SSH stream.
std::string PrefaceLine(std::string_view app);
// The app name of one whole preface line (newline included); empty when the line is not a valid preface.
std::string ParsePreface(std::string_view line);
// Reads the optional preface from a fresh stream socket. When the stream does not begin with "VEL-APP ",
// nothing is consumed and the name is empty. Otherwise the line is consumed through its newline (at most
// kPrefaceBuffer bytes) and its name returned, or the empty name when the line is invalid. Never reads past
// the newline, so the SSH stream that follows is untouched.
std::string ReadApp(const Context& ctx, int fd);
// The same preface from a stream that cannot be peeked: `read` gives up to n bytes, 0 at the end (an error
// counts as the end). Whatever was read past the preface (all of it when there is none) comes back in
// `ahead`, for the stream that follows; the line itself is consumed exactly as ReadApp consumes it.
struct Preface {
  std::string app;
  std::string ahead;
};
Preface ReadAppFrom(const std::function<Result<size_t>(char*, size_t)>& read);

// One process as the ancestor walk sees it, and the system's lookup (platform/procinfo).
using platform::ProcessInfo;
using ProcessLookup = std::function<ProcessInfo(int pid)>;
using platform::process;

// The maximum number of processes the ancestor walk looks at.
inline constexpr int kAppAncestors = 8;
// The name used when no ancestor matches `appTable`.
inline constexpr std::string_view kDefaultApp = "Terminal";

// The calling app's name for process `pid`: the walk starts at its parent.
std::string App(int pid, const ProcessLookup& lookup = process);

}  // namespace vel::daemon
