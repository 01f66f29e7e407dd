// `vel git-credential get|store|erase`: the credential helper that a session's route file names for the
// broker's address, and the pieces of a broker client that the GitHub command shares.
//
// git runs it inside an SSH session when the broker's git proxy asks for a credential. It turns the
// session's capability (VEL_BROKER_CAPABILITY) into a per-repository credential over a connection pinned to
// the broker's key, which it reads, like the proofs directory, from the session's route file through git.
// It exits 0 on every outcome but a usage error (2); a failure ends with "quit=1", so git asks neither other
// helpers nor the person.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/net/http.h"

namespace vel::daemon {

// The git credential command: `args` are the words after "git-credential"; git's input on `in`.
int GitCredential(const std::vector<std::string>& args, int in, FILE* out, FILE* err);

// The pinned client for the broker's key pin, with the broker's texts.
Result<std::shared_ptr<net::Client>> PinnedClient(std::string_view pin, Duration timeout);

// The reply of a broker call: the credential's fields or the broker's refusal.
struct brokerReply {
  std::string username;
  std::string password;
  std::string error;
  std::string message;
  std::string request;
  std::string number;
  int64_t expires_in = 0;
  bool again = false;
  std::string effect;
  std::string state;  // /v1/wait's answer
};

// One POST of `request` (JSON) to the broker at `url` + `path`, with the session's capability, and once more
// with the session's proof when the broker asks for it. Returns the HTTP status (0 for a transport error)
// and the call's error; a reply that is not JSON is an error of the call. `raw` (when given) receives the
// reply's bytes.
std::pair<int, std::optional<Error>> brokerCall(const std::string& url, std::string_view path,
                                                std::string_view request, brokerReply& reply,
                                                Duration timeout, std::string* raw = nullptr);

// The value of `key` in the session's route file (through git), or empty.
std::string routed(const std::string& key);

// The proof file named by `capability` in `dir`: found only when it is a regular file (not a link) of at most
// 64 bytes holding, white space aside, 43 base64url characters.
std::optional<std::string> readProof(const std::string& dir, const std::string& capability);

// Whether `fd` is a terminal.
bool terminal(int fd);

// The periods of the clients' approval loop.
struct ApproveTimes {
  Duration reminder = std::chrono::seconds(60);  // between reminders
  Duration call = std::chrono::seconds(90);      // one /v1/wait call at most
};

// Waits for a person to approve the request `request` (shown to them as `number`) through the broker's
// /v1/wait, telling them on `err` what is happening and reminding them every minute. Returns empty when it
// was approved, else the message that ends the command.
std::string approve(const std::string& url, const std::string& request, const std::string& number,
                    int64_t expiresIn, FILE* err, const ApproveTimes& times = {});

}  // namespace vel::daemon
