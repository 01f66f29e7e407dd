#include "daemon/cloudclient.h"

#include "daemon/cloudjson.h"
#include "lib/crypto/crypto.h"

namespace vel::daemon {

std::string cloudError::Error() const {
  return "Cloud: " + Code + " (" + std::to_string(Status) + "): " + Message;
}

vel::Error cloudError::AsError() const {
  vel::Error e(Error(), kCloudRefusal);
  e.with_payload(*this);
  return e;
}

const cloudError* AsCloudError(const vel::Error& err) { return err.payload<cloudError>(); }

cloudError decodeCloudError(std::string_view body, int status) {
  cloudError out;
  auto j = cj::parse(body);
  if (j && j->is_object()) {
    cloudError tmp;
    bool ok = cj::getString(*j, "error", tmp.Code) && cj::getString(*j, "message", tmp.Message) &&
              cj::getString(*j, "request", tmp.Request) && cj::getString(*j, "number", tmp.Number) &&
              cj::getInt(*j, "expires_in", tmp.ExpiresIn) && cj::getBool(*j, "again", tmp.Again);
    // A member of the wrong type stops decoding there, as a streaming decoder would; keep what came before
    // only when everything decoded, so a refusal is never half-read.
    if (ok) out = tmp;
  }
  out.Status = status;
  return out;
}

std::string devicePath(const std::string& deviceID, std::string_view rest) {
  return "/api/devices/" + deviceID + "/" + std::string(rest);
}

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

Result<net::Headers> proof(const Context& ctx, net::Client& client, const DeviceKey& dev, std::string_view method,
                           const std::string& path, std::string_view body, const CloudLimits& limits) {
  net::Request req{"POST", dev.origin + devicePath(dev.deviceID, "challenge"),
                   {{"Content-Type", "application/json"}}, "{}"};
  auto r = client.Do(ctx, req, limits.challengeReply);
  if (!r) return fail(r.error());
  std::string id, challenge, code, message;
  std::optional<Error> decodeErr;
  auto j = cj::parse(r->body);
  if (!j) {
    decodeErr = j.error();
  } else if (!j->is_object()) {
    decodeErr = Error("json: cannot unmarshal " + std::string(j->type_name()) + " into the challenge reply");
  } else {
    auto ok = cj::getString(*j, "challenge_id", id);
    if (ok) ok = cj::getString(*j, "challenge", challenge);
    if (ok) ok = cj::getString(*j, "error", code);
    if (ok) ok = cj::getString(*j, "message", message);
    if (!ok) decodeErr = ok.error();
  }
  if (r->status != 200 && !decodeErr && !code.empty()) {
    cloudError ce;
    ce.Status = r->status;
    ce.Code = code;
    ce.Message = message;
    return fail(ce.AsError());
  }
  if (r->status != 200 || decodeErr) {
    return fail(Error("native: challenge: " + r->status_text() + ": " +
                      (decodeErr ? decodeErr->message() : std::string("<nil>"))));
  }
  std::string sig = Sign(dev.key, dev.origin, method, path, id, challenge, body);
  return net::Headers{{"X-Vel-Challenge-Id", id}, {"X-Vel-Challenge", challenge}, {"X-Vel-Signature", sig}};
}

Result<std::string> signedPost(const Context& parent, net::Client& client, const DeviceKey& dev,
                               std::string_view path, std::string_view body, const CloudLimits& limits) {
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
  if (r->status == 200) return std::move(r->body);
  return fail(decodeCloudError(r->body, r->status).AsError());
}

Result<std::shared_ptr<net::Client>> CloudTransport() { return net::Client::Make(net::TransportOptions{}); }

}  // namespace vel::daemon
