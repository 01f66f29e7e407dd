// The one client for the maker's cloud: proved (signed) requests in the device's name and the cloud's refusal
// record `cloudError`.
//
// Every proved request first fetches a fresh one-time challenge, then signs a seven-line text that binds the
// challenge to the exact request (origin, method, path and the body's SHA-256) with the device's Ed25519 key.
// Redirects are never followed: a proof is bound to one request and must not be replayed elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/crypto/ed25519.h"
#include "lib/net/http.h"

namespace vel::daemon {

// Identity of an error that carries a `cloudError` (find it with `err.payload<cloudError>()`).
inline const ErrorKind kCloudRefusal{"cloud refusal"};

// A refusal from the cloud: a reply other than 200 and the JSON fields of its body (all optional).
struct cloudError {
  int Status = 0;         // the HTTP status
  std::string Code;       // "error"
  std::string Message;    // "message"
  std::string Request;    // "request"
  std::string Number;     // "number"
  int64_t ExpiresIn = 0;  // "expires_in"
  bool Again = false;     // "again"

  // "Cloud: <code> (<status>): <message>"
  std::string Error() const;
  // The error value that carries this record.
  vel::Error AsError() const;
};
// The refusal inside `err`, or nullptr.
const cloudError* AsCloudError(const vel::Error& err);
// Decodes a refusal body leniently; a body that does not decode leaves every field empty.
cloudError decodeCloudError(std::string_view body, int status);

// What proves a request in this device's name.
struct DeviceKey {
  std::string origin;  // scheme://host[:port], exactly as the identity holds it
  std::string deviceID;
  crypto::Ed25519Key key;
};

// Limits of the cloud protocol.
struct CloudLimits {
  size_t challengeReply = 4096;                    // bytes of a challenge reply that are read
  size_t reply = 65536;                            // bytes of a signed request's reply that are read
  Duration signedPost = std::chrono::seconds(30);  // the whole signedPost: challenge, request and reply
};

// The request path below the device's API path: "/api/devices/<id>/<rest>".
std::string devicePath(const std::string& deviceID, std::string_view rest);

// The seven-line text that a proof signs (lines joined by "\n", none after the last).
std::string signedText(std::string_view origin, std::string_view method, std::string_view path,
                       std::string_view challengeID, std::string_view challenge, std::string_view body);
// Ed25519 over signedText, base64url without padding (86 characters).
std::string Sign(const crypto::Ed25519Key& key, std::string_view origin, std::string_view method,
                 std::string_view path, std::string_view challengeID, std::string_view challenge,
                 std::string_view body);

// Fetches a challenge and returns the three proof headers for one request (`path` is the full request path).
Result<net::Headers> proof(const Context& ctx, net::Client& client, const DeviceKey& dev,
                           std::string_view method, const std::string& path, std::string_view body,
                           const CloudLimits& limits = {});

// One signed JSON POST of `body` (already encoded; these exact bytes are hashed and sent) to the device's API
// path followed by `path` (relative, no leading "/"). Returns the reply bytes read on status 200, else the
// refusal as a cloudError.
Result<std::string> signedPost(const Context& ctx, net::Client& client, const DeviceKey& dev,
                               std::string_view path, std::string_view body, const CloudLimits& limits = {});

// The shared cloud client: no proxy, no cookies, verified TLS 1.2+ offering only "http/1.1", connect 30 s,
// keep-alive 30 s, handshake 10 s, at most 10 idle connections closed after 90 s.
Result<std::shared_ptr<net::Client>> CloudTransport();

}  // namespace vel::daemon
