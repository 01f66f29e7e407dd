// The runtime bridge: the one runner every Python program (and the opener) is started through, the private
// record files of the `companion` folder, and the installed core's management contract, attachment and
// observer.
//
// The runner gives every child the same sealed start: working directory "/", an environment of exactly PATH,
// HOME, LANG, PYTHONDONTWRITEBYTECODE and the resolved XDG_DATA_HOME, XDG_STATE_HOME and XDG_CACHE_HOME (none
// of the three without a home folder), only descriptors 0-2, standard input from a nameless file (or the null
// device), bounded outputs and a time-out. Every failure is a short snake_case code (the Error's message).
// Piped mode reads the outputs through pipes and kills the child at the time-out; detached mode writes them
// to nameless files, puts the child in a process group of its own and leaves it running at the time-out
// ("outcome_unknown"). A child this runner stops waiting for is handed to the process-wide reaper, so it
// never stays a zombie.
//
//   bool started = false;
//   auto out = runtime_bridge::run_command_data(ctx, {"/usr/bin/python3", {"-I", "x.py"}}, std::nullopt,
//                                                std::chrono::seconds(45), started, /*piped=*/true);
//   if (!out) code = out.error().message();   // "status_timeout", "output_limit", ...
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/runtime/clock.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/json/json.h"
#include "platform/desktop/sync.h"

namespace vel::velmora::runtime_bridge {

// ---- process runner ----

// The program and its arguments; the runner supplies the working directory, environment and streams.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

struct CommandOutput {
  int32_t code = 0;     // the exit code, 0..255
  std::string std_out;  // at most kStdoutLimit bytes
  std::string std_err;  // at most kStderrLimit bytes
};

inline constexpr size_t kInputLimit = 40960;         // bytes of standard input
inline constexpr size_t kStdoutLimit = 65536;        // bytes of standard output kept
inline constexpr size_t kStderrLimit = 16384;        // bytes of standard error kept
inline constexpr std::chrono::seconds kKillWait{2};  // wait for a killed child (piped mode)

// The full runner. `started` becomes true once the child is spawned (never back). Cancelling ctx kills a
// piped child and leaves a detached one running; the context's error is returned then.
Result<CommandOutput> run_command_data(const Context& ctx, Command command,
                                       const std::optional<std::string>& input, Duration timeout,
                                       bool& started, bool piped);
Result<CommandOutput> run_command_tracked(const Context& ctx, Command command, Duration timeout,
                                          bool& started, bool piped);
Result<CommandOutput> run_command_input(const Context& ctx, Command command, const std::string& input,
                                        Duration timeout, bool piped);
Result<CommandOutput> run_command(const Context& ctx, Command command, Duration timeout, bool piped);

// ---- private files and codes ----

inline constexpr uint64_t kExecutableLimit = 134217728;  // bytes hashed by executable_hash

// Reads a whole file, at most `limit` bytes ("output_limit" beyond). Links are followed; the open never
// blocks and only a regular file is read ("attachment_unavailable" otherwise).
Result<std::string> bounded_file(const std::string& path, uint64_t limit);
// Reads an open regular file from offset 0 the same way.
Result<std::string> read_bounded_fd(int fd, uint64_t limit);
// The same for a file that must be an owner-only regular file reached without a final link: opened once,
// and the descriptor checked ("attachment_unavailable" when it is not).
Result<std::string> bounded_private_file(const std::string& path, uint64_t limit);
// `bounded_private_file` for a record that may not exist yet: no value when there is no file at `path`, and
// `unavailable` as the code when the file cannot be opened or is not an owner-only regular file.
Result<std::optional<std::string>> optional_private_file(const std::string& path, uint64_t limit,
                                                         const char* unavailable);
// The same with `invalid` as the code when the path is a link or another file type than a regular one, or
// gives group or others any permission; `unavailable` for the other failures to open it.
Result<std::optional<std::string>> optional_private_file(const std::string& path, uint64_t limit,
                                                         const char* unavailable, const char* invalid);
// Writes compact JSON text atomically to `path`: a ".tmp"+6 character file created beside it (0600), flushed,
// renamed over the target, directory flushed. The parent (created 0700 with missing ancestors) must be a
// real owner-only directory. Every failure: "attachment_unavailable".
Result<void> save_private(const std::string& path, const std::string& json_text);
// `save_private` of a record that has a JSON writer, its fields in declared order.
template <class T>
Result<void> save_private_record(const std::string& path, const T& record) {
  auto text = json::Encode(record);
  if (!text) return fail(Error("attachment_unavailable"));
  return save_private(path, *text);
}
// The lower-case hex SHA-256 of an executable that may be trusted to run: absolute path, regular file (links
// followed), some execute bit, no group or other write bit, at most 128 MiB. "cli_unavailable" /
// "invalid_cli" / the bounded read's codes.
Result<std::string> executable_hash(const std::string& path);
// The code when `value` is a string of 1 to 80 bytes of 0-9, a-z and "_".
std::optional<std::string> safe_code(const json::Value& value);
bool is_safe_code(std::string_view s);
// Exactly `size` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view s, size_t size);
// Exactly 64 characters of 0-9 and a-f.
bool is_hex64(std::string_view s);
// The member `name` with exactly this spelling (the last of repeated ones), or an absent value: replies and
// records are read by their exact keys, not by the JSON library's case-insensitive lookup.
json::Value member(const json::Value& v, std::string_view name);
// The values of a record read strictly: from an object whose keys are among `keys`, each at most once, or
// from an array of its values in the order of `keys`. The first `required` keys (all when none) must be
// present; an array may leave off the optional trailing values. A value left out is an absent Value (a JSON
// null stays a null). None when `v` is no such object or array.
std::optional<std::vector<json::Value>> ExactRecord(const json::Value& v,
                                                    const std::vector<std::string>& keys,
                                                    std::optional<size_t> required = std::nullopt);
// The wall clock in milliseconds since the Unix epoch (0 before it), read from the application's clocks.
uint64_t now_ms();

// ---- management contract of the installed core ----

struct Management {
  std::string path;      // <state>/service/manage.py
  std::string identity;  // 64 lower-case hex
  std::string sha256;    // of the script when attached
  bool operator==(const Management&) const = default;
};

struct Attachment {
  std::string cli;
  std::string access_python;
  std::string config;
  std::string state;
  std::string cli_sha256;
  Management management;
  bool operator==(const Attachment&) const = default;

  // Checks the attachment against the disk: paths, the script's place and hash, the interpreters' places
  // and the interpreter's hash ("attachment_unavailable", "management_binding_mismatch", "cli_changed", ...).
  Result<void> verify() const;
  // Builds the attachment from an installed core's status reply ("entry") and the expected paths.
  static Result<Attachment> managed(const json::Value& reply, const std::string& config,
                                    const std::string& state);
};

void EncodeJson(json::Writer& w, const Management& m);
void EncodeJson(json::Writer& w, const Attachment& a);
// The stored form: an object with exactly the keys (no unknown or repeated ones) or an array of the values.
Result<Attachment> parse_attachment(const json::Value& v);
Result<Attachment> parse_attachment_text(std::string_view text);

struct Observation {
  std::string status;
  std::optional<std::string> product_version;
  std::optional<std::string> reason;
  uint64_t observed_at_ms = 0;
  static Observation failed(std::string reason);
};

// How long management calls may run; the time-out of the management contract by default.
inline constexpr std::chrono::seconds kManagementTimeout{45};

// Verifies the attachment (on `blocking` when given) and runs "<cli> -I <manage.py> --contract 1 <args>".
Result<CommandOutput> call_management(const Context& ctx, const Attachment& attachment,
                                      const std::vector<std::string>& args, bool piped,
                                      desktop::WorkerPool* blocking = nullptr,
                                      Duration timeout = kManagementTimeout);
// The reply envelope: one JSON value, exit code 0 or 1, contract 1, capabilities with "status", a time.
Result<json::Value> management_result(uint32_t code, std::string_view stdout_text);
Result<Observation> parse_managed(uint32_t code, std::string_view stdout_text);

// ---- attachment and observer ----

inline constexpr uint64_t kAttachmentLimit = 16384;
inline constexpr uint64_t kScriptLimit = 65536;
inline constexpr uint64_t kFreshMs = clock::kFreshMs;

struct CoreStatus {
  std::string status;
  std::optional<std::string> product_version;
  std::optional<std::string> reason;
  std::optional<Attachment> attachment;
};

// Runs `job` on the blocking pool (inline when none) and waits for it; false when the pool refused it.
bool on_blocking(desktop::WorkerPool* pool, const std::function<void()>& job);

// The application's view of the installed core: the attachment (companion/attachment.json) and the latest
// observation, refreshed by the poller.
class Observer {
 public:
  // Loads and verifies the attachment; never fails (a problem becomes the cache's error).
  explicit Observer(std::string path, desktop::WorkerPool* blocking = nullptr);

  Result<void> attach(const std::optional<Attachment>& attachment);
  Result<Attachment> binding() const;
  Result<Attachment> saved_binding() const;
  CoreStatus snapshot() const;
  void refresh(const Context& ctx, Duration min_interval);

  // Set by the claimants that drive the management script themselves (setup's attach, updates).
  std::atomic<bool> management_claim{false};
  // Claims `management_claim`; "management_busy" when it is already set. The claim ends with the object.
  class Claim {
   public:
    explicit Claim(std::atomic<bool>* f) : f_(f) {}
    Claim(Claim&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      if (f_) f_->store(false);
    }

   private:
    std::atomic<bool>* f_;
  };
  Result<Claim> claim();

  Duration management_timeout = kManagementTimeout;

 private:
  struct Cache {
    std::optional<Attachment> attachment;
    std::optional<Observation> observation;
    std::optional<std::string> error;
    std::optional<TimePoint> last_refresh;
    uint64_t generation = 0;
  };
  std::string path_;
  desktop::WorkerPool* blocking_;
  mutable desktop::NamedMutex mu_{"observer mutex"};
  Cache cache_;
  desktop::Gate refresh_gate_;
};

}  // namespace vel::velmora::runtime_bridge
