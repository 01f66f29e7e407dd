// The GitHub broker: the daemon's one loopback HTTPS service through which git and the GitHub client inside
// this machine's SSH sessions reach GitHub. It never talks to GitHub itself: every operation goes to the
// cloud's GitHub paths under the device's signature or a short-lived ticket.
//
// Trust. The broker listens on 127.0.0.1 only, with a self-signed P-256 certificate made at every start;
// sessions trust it by the pin of its key, which their route file carries, never by a certificate
// authority. A request names its session by the session's capability (a bearer secret), and a Full access
// session must also show the proof kept in an owner-only file; git's requests carry a per-repository
// credential (an operation's secret) that the credential endpoint hands out. The Host header must name the
// listener exactly, so a web page cannot reach the broker through a name it controls.
//
// Routing. Each SSH session gets a route file (a git configuration include) that sends everything for the
// code host to the broker, pins its key and names the credential helper; lease changes rewrite or remove it.
//
// Locks. `routing` serialises route-file writes and is taken before the daemon's lock (a session's GitHub
// check takes it); `mu` guards the maps and is never held across a route-file write, a session's checks or
// a cloud call; an operation's own lock is taken before `mu`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/github/records.h"
#include "daemon/gitrouting.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/crypto/ed25519.h"
#include "lib/net/http.h"
#include "lib/net/server.h"

namespace vel::daemon {

// The domain of the code host's public site: the broker's paths, the route file's rewrites and the texts.
inline constexpr std::string_view kCodeHost = "github.com";

inline constexpr std::string_view kBrokerCommonName = "Velmora Code GitHub broker";
inline constexpr std::string_view kProofsDir = "github-proofs";
inline constexpr std::string_view kRoutingDir = "github-routing";

// Texts that more than one part of the broker (or its clients) use.
inline constexpr std::string_view kCouldNotReach = "Velmora could not reach Cloud; nothing was changed";
inline constexpr std::string_view kUnknownOutcome =
    "its outcome is unknown, and it was not retried; check with git ls-remote before pushing again";
inline constexpr std::string_view kLostReply =
    "the reply to this push was lost, so its outcome is unknown, and it was not retried; check with git "
    "ls-remote before pushing again";
inline constexpr std::string_view kSessionEnded = "this SSH session has ended, and its GitHub access with it";
inline constexpr std::string_view kNobodyApproved =
    "Nobody approved within 5 minutes. Nothing reached GitHub. Run the command again.";
inline constexpr std::string_view kLostCallReply = "Velmora lost Cloud's reply";

// Every period of the broker; tests inject shorter ones.
struct BrokerTimes {
  Duration head = std::chrono::seconds(10);          // a request's head, the TLS handshake included
  Duration operation = std::chrono::minutes(15);     // a git credential lives this long after its last use
  Duration ticketMargin = std::chrono::seconds(60);  // a ticket is used while more than this is left of it
  Duration shareFor = std::chrono::seconds(60);      // a ticket serves other operations this long
  Duration bodyGrace = std::chrono::seconds(30);     // a refused request's client, to finish sending its body
  // Approvals.
  Duration reminder = std::chrono::seconds(60);  // between reminders while a person is asked
  Duration failPause =
      std::chrono::seconds(20);  // from a failed wait call's start to the next for its request
  Duration paceWindow = std::chrono::seconds(60);  // the rolling window of wait-call starts
  Duration forget = std::chrono::seconds(60);    // an expired request, or an idle waiting record, is dropped
  Duration waitCall = std::chrono::seconds(75);  // one /v1/wait, and one /v1/github, at most
};

// Every limit of the broker.
struct BrokerLimits {
  size_t headBytes = 65536;         // a request's line and headers
  size_t credentialBody = 16384;    // bytes of a credential request
  size_t operations = 4096;         // live git credentials in all
  size_t sessionOperations = 1024;  // of them for one session
  size_t sharedTickets = 1024;
  int64_t push = 94371840;       // bytes of a push (90 MiB); also the route file's http.postBuffer
  int64_t fetch = 16777216;      // bytes of any other git request body (16 MiB)
  size_t pushReply = 1 << 20;    // bytes of a push's reply that are held and checked
  size_t cloudError = 65536;     // bytes of a cloud refusal that are read
  size_t drain = 64 << 20;       // bytes of a refused request's body read and dropped
  size_t peek = 65536;           // bytes of a push body looked at for its capabilities
  size_t paceCalls = 20;         // wait calls started within one pacing window, across all requests
  size_t waitBody = 4096;        // bytes of a /v1/wait request
  size_t githubBody = 262144;    // bytes of a /v1/github request
  size_t githubReply = 4194304;  // bytes of the cloud's GitHub call reply
};

struct BrokerOptions {
  BrokerTimes times;
  BrokerLimits limits;
  std::function<TimePoint()> now;  // the clock of credentials and tickets; default: the steady clock
};

class counter;
struct cloudError;
struct pushCapabilities;

class Broker : public GitBroker, public std::enable_shared_from_this<Broker> {
 public:
  // Use NewBroker.
  Broker(std::string url, std::string pin, std::string origin, std::string deviceID, crypto::Ed25519Key key,
         std::shared_ptr<net::Client> client, std::string proofs, std::string routes, BrokerOptions opts);
  ~Broker() override;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // "https://127.0.0.1:<port>", no trailing slash: the base of every URL sessions use.
  const std::string URL;
  // "sha256//" and the standard base64 of the SHA-256 of the certificate's DER SubjectPublicKeyInfo.
  const std::string Pin;

  // ---- routing (GitBroker) ----
  std::pair<std::string, std::function<void()>> Open(GitSession session) override;
  std::map<std::string, std::string> Environment(const std::string& capability) override;
  // Rewrites or removes every open session's route file (after a lease change).
  void Reroute();

  // Closes the listener and every connection at once and waits for the server. Nothing in the daemon calls
  // it: the broker lives as long as the process.
  Result<void> Close();

  // The front: every request to the broker.
  void ServeHTTP(net::ResponseWriter& w, net::ServerRequest& r);

  // ---- approvals (exposed for their tests) ----
  // Notes an approval refusal the cloud sent: remembers its request until it expires, and marks the refusal
  // `Again` when the request was seen before and has not expired. Other refusals are left alone.
  void asks(cloudError& ce);
  // Waits until a person approves the refused request (empty), it expires, the cloud refuses it finally, or
  // ctx ends; returns the message that ends the wait. `say` shows a reminder every `reminder`.
  std::string approved(const Context& ctx, const cloudError& ce, const std::function<void(std::string)>& say);

 private:
  friend Result<std::shared_ptr<Broker>> NewBroker(std::string, std::string, crypto::Ed25519Key,
                                                   std::shared_ptr<net::Client>, std::string, std::string,
                                                   BrokerOptions);
  friend class counter;
  struct Serving;

  // routing
  void route(gitSession& s);
  void end(const std::shared_ptr<gitSession>& s);

  // front
  TimePoint now() const;
  Result<std::shared_ptr<gitSession>> session(net::ServerRequest& r);
  void credential(net::ResponseWriter& w, net::ServerRequest& r);
  Result<std::string> ticket(const Context& ctx, operation& op);
  std::shared_ptr<operation> findOperation(net::ServerRequest& r);

  // proxy
  void git(net::ResponseWriter& w, net::ServerRequest& r);

  // approvals: a request the cloud names is remembered (`asks`), waited on by at most one cloud call at a
  // time (`await`, `callWait`), those calls paced across all requests (`slot`)
  struct waitCall;
  struct waiting;
  std::pair<std::string, std::optional<Error>> await(const Context& ctx, const std::string& id,
                                                     TimePoint deadline);
  void callWait(const std::string& id, std::shared_ptr<waiting> w, std::shared_ptr<waitCall> call);
  void slot(const std::shared_ptr<waiting>& w);
  std::string approval(const Context& ctx, net::ResponseWriter& w, const operation& op, const cloudError& ce,
                       bool& headersSent);
  void wait(net::ResponseWriter& w, net::ServerRequest& r);

  // GitHub calls
  void github(net::ResponseWriter& w, net::ServerRequest& r);

  const std::string origin_;
  const std::string deviceID_;
  const crypto::Ed25519Key key_;
  const std::shared_ptr<net::Client> client_;
  const std::string proofs_;
  const std::string routes_;
  const BrokerOptions opts_;

  std::mutex routing_;  // held across one route file's write or removal; before the daemon's lock
  std::mutex mu_;       // guards the maps; never held across a route write, a session check or a cloud call
  std::map<std::string, std::shared_ptr<gitSession>> sessions_;  // by capability
  std::map<std::string, std::shared_ptr<operation>> ops_;        // by the operation's secret
  std::map<std::string, sharedTicket> tickets_;                  // by ticket key
  std::map<std::string, TimePoint> asked_;                       // request id -> its expiry
  std::map<std::string, std::shared_ptr<waiting>> waits_;        // request id -> its waiting record
  std::deque<TimePoint> calls_;                   // wait-call starts of the window, oldest first
  std::vector<std::shared_ptr<waiting>> queued_;  // records waiting for a slot, in arrival order
  std::condition_variable freed_;                 // with mu_: a queued record took a slot
  Context life_ = Context::Background();          // ends when the broker closes
  Canceler endLife_;

  std::unique_ptr<Serving> serving_;  // the server and its thread
};

// Makes the broker and starts serving: a new key, certificate and pin; the proofs directory emptied (with
// everything in it) and made again, the routing directory made if missing and each entry removed, neither
// through a symbolic link; a listener on 127.0.0.1 at a free port; TLS 1.2 or newer, HTTP/1.1 only.
//   origin, deviceID, key: the device's cloud origin and identity, for signed calls
//   client: the daemon's cloud client (no overall time-out of its own)
Result<std::shared_ptr<Broker>> NewBroker(std::string origin, std::string deviceID, crypto::Ed25519Key key,
                                          std::shared_ptr<net::Client> client, std::string proofs,
                                          std::string routes, BrokerOptions opts = {});

// ---- pieces with contracts of their own (exposed for their tests) ----

// A new secret: 32 random bytes in base64url without padding (43 characters).
std::string secret();

// The route file of a session: the eleven git configuration entries for broker URL `url`, key pin `pin`,
// credential helper `client` and proofs directory `proofs`.
std::string routeFile(std::string_view url, std::string_view pin, std::string_view client,
                      std::string_view proofs, int64_t postBuffer = 94371840);

// A repository named by owner and name (name without ".git").
struct repositoryPath {
  std::string owner;
  std::string name;
};
// The credential path: the code host, owner, name, an optional ".git" and an optional final "/".
std::optional<repositoryPath> parseCredentialPath(std::string_view path);
// A git path: "/", the code host, owner, name, an optional ".git", "/" and a step ("info/refs",
// "git-upload-pack" or "git-receive-pack").
struct gitPath {
  repositoryPath repo;
  std::string step;
};
std::optional<gitPath> parseGitPath(std::string_view path);

}  // namespace vel::daemon
