/*
 * Signs device requests to the cloud and turns the cloud's error replies into errors. signedPost
 * first asks the challenge endpoint for an id and a challenge. It then signs a fixed text made of
 * origin, method, path, that challenge and the SHA-256 of the body with the device's Ed25519 key,
 * and sends the body with three proof headers. Both requests share one deadline from CloudLimits.
 * A reply that is not 200 becomes a cloudError carried as the payload of an error of kind
 * kCloudRefusal, which AsCloudError reads back.
 */
#include "daemon/cloudclient.h"

#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace vel::daemon {

std::string cloudError::Error() const {
  // For example, Code "denied", Status 403 and Message "no" give "Cloud: denied (403): no".
  return "Cloud: " + Code + " (" + std::to_string(Status) + "): " + Message;
}

vel::Error cloudError::AsError() const {
  vel::Error e(Error(), kCloudRefusal);
  e.with_payload(*this);
  return e;
}

const cloudError* AsCloudError(const vel::Error& err) {
  return err.payload<cloudError>();
}

// Maps JSON member names to fields. Status has no member here; it comes from the HTTP status.
void JsonFields(auto& f, cloudError& e) {
  f("error", e.Code);
  f("message", e.Message);
  f("request", e.Request);
  f("number", e.Number);
  f("expires_in", e.ExpiresIn);
  f("again", e.Again);
}

namespace {
struct challengeReply {
  std::string challengeID, challenge, error, message;
};
void JsonFields(auto& f, challengeReply& r) {
  f("challenge_id", r.challengeID);
  f("challenge", r.challenge);
  f("error", r.error);
  f("message", r.message);
}
}  // namespace

cloudError decodeCloudError(std::string_view body, int status) {
  cloudError out;
  // An undecodable body resets every field, so a partial decode leaves nothing set; Status is
  // filled in either way.
  if (!json::Decode(body, out)) out = cloudError{};
  out.Status = status;
  return out;
}

std::string devicePath(const std::string& deviceID, std::string_view rest) {
  return "/api/devices/" + deviceID + "/" + std::string(rest);
}

// The signature covers exactly this text: changing any part, its order or a separator changes
// every signature. The last line is the hex of the body's hash, with no trailing newline.
std::string signedText(std::string_view origin, std::string_view method, std::string_view path,
                       std::string_view challengeID, std::string_view challenge, std::string_view body) {
  std::string t = "vel-device-v1\n";
  t.append(origin).append("\n");
  t.append(method).append("\n");
  t.append(path).append("\n");
  t.append(challengeID).append("\n");
  t.append(challenge).append("\n");
  t.append(crypto::HexEncode(crypto::Sha256(body)));
  return t;
}

std::string Sign(const crypto::Ed25519Key& key, std::string_view origin, std::string_view method,
                 std::string_view path, std::string_view challengeID, std::string_view challenge,
                 std::string_view body) {
  return crypto::Base64UrlEncode(key.Sign(signedText(origin, method, path, challengeID, challenge, body)));
}

Result<net::Headers> proof(const Context& ctx, net::Client& client, const DeviceKey& dev,
                           std::string_view method, const std::string& path, std::string_view body,
                           const CloudLimits& limits) {
  // The challenge request itself carries no proof, and its body is an empty JSON object.
  net::Request req{"POST",
                   dev.origin + devicePath(dev.deviceID, "challenge"),
                   {{"Content-Type", "application/json"}},
                   "{}"};
  auto r = client.Do(ctx, req, limits.challengeReply);
  if (!r) return fail(r.error());
  challengeReply reply;
  std::optional<Error> decodeErr;
  if (auto d = json::Decode(r->body, reply); !d) decodeErr = d.error();
  const std::string& id = reply.challengeID;
  const std::string& challenge = reply.challenge;
  const std::string& code = reply.error;
  const std::string& message = reply.message;
  // A reply that is not 200, decodes, and names an error becomes a cloud refusal carrying that
  // code and message.
  if (r->status != 200 && !decodeErr && !code.empty()) {
    cloudError ce;
    ce.Status = r->status;
    ce.Code = code;
    ce.Message = message;
    return fail(ce.AsError());
  }
  // Any other reply that is not 200, or a body that does not decode, gives a native error. "<nil>"
  // stands in when the body decoded but the status was wrong.
  if (r->status != 200 || decodeErr) {
    return fail(Error("native: challenge: " + r->status_text() + ": " +
                      (decodeErr ? decodeErr->message() : std::string("<nil>"))));
  }
  std::string sig = Sign(dev.key, dev.origin, method, path, id, challenge, body);
  return net::Headers{{"X-Vel-Challenge-Id", id}, {"X-Vel-Challenge", challenge}, {"X-Vel-Signature", sig}};
}

Result<std::string> signedPost(const Context& parent, net::Client& client, const DeviceKey& dev,
                               std::string_view path, std::string_view body, const CloudLimits& limits) {
  // One timeout covers both the challenge and the post, so a slow challenge shortens the time left
  // for the post.
  auto [ctx, cancel] = WithTimeout(parent, limits.signedPost);
  std::string full = devicePath(dev.deviceID, path);
  auto headers = proof(ctx, client, dev, "POST", full, body, limits);
  if (!headers) {
    cancel();
    return fail(headers.error());
  }
  headers->push_back({"Content-Type", "application/json"});
  net::Request req{"POST", dev.origin + full, std::move(*headers), std::string(body)};
  auto r = client.Do(ctx, req, limits.reply);
  cancel();
  if (!r) return fail(r.error());
  // Only status 200 returns the body; every other status becomes a cloud refusal decoded from the
  // body.
  if (r->status == 200) return std::move(r->body);
  return fail(decodeCloudError(r->body, r->status).AsError());
}

Result<std::shared_ptr<net::Client>> CloudTransport() {
  return net::Client::Make(net::TransportOptions{});
}

}  // namespace vel::daemon
