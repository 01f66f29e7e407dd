// Local service discovery: every 10 seconds the daemon lists the programs on this computer that listen for
// TCP connections, probes the new ones over loopback with a minimal HTTP/1.0 client (is it a web page, and
// its title? is it a model server, and its models?) and publishes the result as its current services.
//
// The probes are cautious: at most 8 new listeners a pass, 1 s to connect, 300 ms of waiting to see whether
// the server speaks first (HTTP servers wait for the client), 2 s for the rest of an exchange, 64 KiB (page)
// or 1 MiB (model list) of answer, and retries only after transient failures (status -1: a time-out; -2: a
// failed early read; 500s).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/lease.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::daemon {

// The periods and limits of discovery (tests shorten them).
struct DiscoveryTimes {
  Duration period = std::chrono::seconds(10);      // between passes
  Duration connect = std::chrono::seconds(1);      // to connect to a listener
  Duration peek = std::chrono::milliseconds(300);  // waiting for a server that speaks first
  Duration exchange = std::chrono::seconds(2);     // the rest of one exchange
};

inline constexpr size_t kHTMLLimit = 64 * 1024;    // bytes of a page's answer read
inline constexpr size_t kJSONLimit = 1024 * 1024;  // bytes of a model list's answer read
inline constexpr size_t kMaxListeners = 64;        // listeners considered a pass
inline constexpr size_t kNewProbes = 8;            // new probes a pass
inline constexpr int kWebAttempts = 3;             // web probes of one listener
inline constexpr size_t kMaxModelIDs = 200;        // distinct model ids published
inline constexpr size_t kMaxModelsJSON = 32768;    // bytes of published model JSON
inline constexpr size_t kMaxIDLength = 128;        // characters of a model id
inline constexpr size_t kMaxNameLength = 40;       // characters of a service name

// One listening socket.
struct Listener {
  std::string IP;  // the listening address ("0.0.0.0", "::1", "::ffff:127.0.0.1" ...)
  int Port = 0;
  int PID = 0;       // 0 when the lister gives none
  std::string Name;  // the command name as the lister reports it
  std::string Exe;   // the executable's path; empty when it cannot be read
  bool operator==(const Listener&) const = default;
};

// What discovery keeps of one listener from pass to pass.
struct probed {
  Service service;
  int left = kWebAttempts;            // web probes left
  bool open = true;                   // its model list is still to be asked for
  std::map<std::string, bool> kinds;  // Ollama model digest -> answers chat
};

// The state carried from one pass to the next: per (port, PID).
struct Discovery {
  std::map<std::pair<int, int>, probed> known;
  DiscoveryTimes times;
};

// The daemon's discovery task: a pass every period until ctx ends; each successful listing's services go to
// `store`. Listing errors are logged ("native: listing listening programs: ...") once per distinct text.
void discover(const Context& ctx, const std::function<void(std::vector<Service>)>& store,
              DiscoveryTimes times = {});

// The listening sockets of this user's programs with their executables, and the ephemeral port range.
struct Listening {
  std::vector<Listener> listeners;
  uint32_t first = 0;
  uint32_t last = 0;
};
Result<Listening> listening(const Context& ctx);

// The listeners in the lister's field output ("p<pid>", "c<command>", "n<host>:<port>" lines).
std::vector<Listener> Lsof(std::string_view output);

// The executable path of process `pid`; empty when it cannot be read.
std::string executable(int pid);

// The listeners worth probing: on a loopback or wildcard address, not this process (`self`), not a system
// program, on port 80, 443 or above 1023 and outside [first, last]; one per port (the lowest non-zero PID),
// by port, at most 64.
std::vector<Listener> Listed(const std::vector<Listener>& listeners, uint32_t first, uint32_t last, int self);

// One pass over the listed listeners (in port order): probes up to 8 new ones, re-reads the model lists of
// known model servers, and returns the services with the models filtered across the pass.
std::vector<Service> Pass(const Context& ctx, Discovery& d, const std::vector<Listener>& listeners);

// Reads a listener's model list into its state when one is due.
void ask(const Context& ctx, const DiscoveryTimes& t, probed& p, const Listener& l);

// A server's models: nullopt when it gave none; `retry` when the failure is worth asking again.
struct ReadModels {
  std::optional<std::vector<Model>> models;
  bool retry = false;
};
ReadModels readModels(const Context& ctx, const DiscoveryTimes& t, const std::string& ip, int port,
                      std::string_view name, bool peek, std::map<std::string, bool>& kinds);

// Whether a listener serves a web page, its title, and whether a failure is worth probing again.
struct Probed {
  bool web = false;
  std::string title;
  bool retry = false;
};
Probed Probe(const Context& ctx, const DiscoveryTimes& t, const std::string& ip, int port);

// One HTTP/1.0 exchange. Status 0: no connection, or not HTTP (a server that speaks first, an unreadable
// answer); -1: a deadline passed; -2: the early read failed. HTML mode: `content` is the page's title and
// `html` says whether the answer was text/html; JSON mode: `content` is the body.
struct Got {
  int status = 0;
  std::string content;
  std::string location;
  bool html = false;
};
Got get(const Context& ctx, const DiscoveryTimes& t, const std::vector<std::string>& addrs, int port,
        std::string_view path, std::string_view host, bool peek, bool json, std::string_view body = {});

// Display text: runs of Unicode white space become one space, white space at the ends goes, control (Cc) and
// format (Cf) characters are removed; at most 40 characters, trimmed. Invalid UTF-8 reads as U+FFFD.
std::string Clean(std::string_view text);

// `text` without Unicode control (Cc) and format (Cf) characters (invalid UTF-8 as U+FFFD).
std::string withoutControls(std::string_view text);

// HTML character references decoded as the HTML standard decodes them in text (named references with and
// without their semicolon, numeric ones with the standard's replacements).
std::string UnescapeHTML(std::string_view text);

// The services as a "renew" frame writes them (a JSON array).
std::string ServicesJSON(const std::vector<Service>& services);

}  // namespace vel::daemon
