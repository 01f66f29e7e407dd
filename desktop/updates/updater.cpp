/*
 * Fetches the update feed and the archive over HTTPS. The shared `Get` helper walks redirects one
 * hop at a time through the policy's `Redirects`, refusing any hop that is not https, and returns
 * the final response with its body unread. `check` reads the feed within `kFeedLimit` and hands it
 * to `read_feed`, which picks this target's entry and compares versions. `download` reads the
 * archive within `kDownloadLimit`, reports each chunk, and returns the bytes only after
 * `update_signature::verify` passes. Errors from `download` carry a `Failure` payload that
 * `failure_of` reads back.
 */
#include "desktop/updates/updater.h"

#include <charconv>

#include "desktop/updates/update_signature.h"
#include "lib/net/http.h"
#include "platform/bundle/bundle.h"

namespace vel::velmora::updater {

namespace {

// Attaches the `Failure` as the error's payload so `failure_of` can classify it later; the message
// stays as given.
Error Failed(Failure f, std::string what) {
  Error e(std::move(what));
  e.with_payload(f);
  return e;
}

// Only these statuses trigger a hop; anything else, including 304, is returned to the caller as
// the final response.
bool Redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// GET `url`, following redirects under the policy; the reply's head with its body still to read.
Result<std::unique_ptr<net::StreamedResponse>> Get(const Context& ctx, const update_policy::Policy& policy,
                                                   const std::string& url) {
  net::TransportOptions opts;
  // The client reports refused plain-text transport with the same code that the loop below uses
  // for a non-https hop.
  opts.plain_refusal = "insecure_update_transport";
  auto client = net::Client::Make(opts);
  if (!client) return fail(client.error());
  auto current = web_url::parse(url);
  if (!current) return fail(Error("untrusted_update_address"));
  // `visited` counts requests made so far, starting with the first; `follow` gets that count, the
  // current address and the Location header, and any error it returns ends the walk.
  update_policy::Redirects redirects(policy, policy.endpoint);
  size_t visited = 1;
  while (true) {
    // The scheme is checked on every hop, the first included, so a redirect to http is refused
    // before any request is sent to it.
    if (current->scheme != "https") return fail(Error("insecure_update_transport"));
    net::StreamRequest req;
    req.url = current->text();
    auto resp = (*client)->Stream(ctx, std::move(req));
    if (!resp) return fail(resp.error());
    // A non-redirect response is returned whatever its status; callers check for 2xx themselves.
    if (!Redirect((*resp)->status)) return resp;
    auto next = redirects.follow(visited, *current, net::HeaderValue((*resp)->headers, "Location"));
    if (!next) return fail(next.error());
    current = *next;
    ++visited;
  }
}

}  // namespace

// Errors without a `Failure` payload, such as those not built by `Failed`, count as `kOther`.
Failure failure_of(const Error& e) {
  const Failure* f = e.payload<Failure>();
  return f ? *f : Failure::kOther;
}

Updater::Updater(update_policy::Policy policy, std::string running_version, Timeouts timeouts)
    : policy_(std::move(policy)), running_(std::move(running_version)), timeouts_(timeouts) {}

Result<std::optional<Found>> Updater::check(const Context& parent) const {
  // The timeout context lives until return, so it bounds both the request and the body read.
  auto [ctx, cancel] = WithTimeout(parent, timeouts_.feed);
  auto resp = Get(ctx, policy_, policy_.endpoint.text());
  if (!resp) return fail(resp.error());
  if ((*resp)->status < 200 || (*resp)->status > 299) return fail(Error("feed status"));
  std::string body;
  char buf[16384];
  while (true) {
    auto n = (*resp)->Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // The size is tested before appending, so the body never grows past `kFeedLimit`.
    if (body.size() + *n > kFeedLimit) return fail(Error("feed too large"));
    body.append(buf, *n);
  }
  return read_feed(body, running_);
}

Result<std::optional<Found>> read_feed(std::string_view body, std::string_view running_version) {
  json::ParseOptions o;
  o.reject_duplicates = true;
  auto doc = json::Parse(body, o);
  if (!doc || !doc->is_object()) return fail(Error("unreadable feed"));
  // Returns the first entry named k, or a default Value; a missing field then fails the type
  // checks below.
  auto exact = [](const json::Value& v, std::string_view k) {
    for (const auto& e : v.entries()) {
      if (e.name() == k) return e.value();
    }
    return json::Value();
  };
  json::Value version = exact(*doc, "version");
  json::Value notes = exact(*doc, "notes");
  json::Value entry = exact(exact(*doc, "platforms"), kTarget);
  json::Value url = exact(entry, "url");
  json::Value signature = exact(entry, "signature");
  if (!version.is_string() || !(notes.absent() || notes.is_null() || notes.is_string()) || !url.is_string() ||
      !signature.is_string())
    return fail(Error("unreadable feed"));
  auto offered = bundle::SemVer::Parse(version.str());
  auto running = bundle::SemVer::Parse(running_version);
  if (!offered || !running) return fail(Error("unreadable feed version"));
  // Build metadata is cleared on copies before comparing, so an offered "2.0.0+b7" against a
  // running "2.0.0+b3" compares equal and gives no update; equal or older gives an empty optional.
  auto a = *offered, b = *running;
  a.build.clear();
  b.build.clear();
  if (a.compare(b) <= 0) return std::optional<Found>();
  Found f;
  f.version = version.str();
  if (notes.is_string()) f.notes = notes.str();
  // The whole document is kept so later steps can read fields beyond the ones taken here.
  f.document = *doc;
  f.url = url.str();
  f.signature = signature.str();
  return std::optional<Found>(std::move(f));
}

Result<std::string> Updater::download(const Context& parent, const Found& update,
                                      const std::function<void(size_t, uint64_t)>& on_chunk) const {
  auto [ctx, cancel] = WithTimeout(parent, timeouts_.download);
  auto resp = Get(ctx, policy_, update.url);
  if (!resp) return fail(Failed(Failure::kTransfer, resp.error().message()));
  if ((*resp)->status < 200 || (*resp)->status > 299)
    return fail(Failed(Failure::kTransfer, "download status " + std::to_string((*resp)->status)));
  // A missing header, or one that is not purely digits (for example "12abc"), leaves the length at
  // 0, meaning unknown.
  uint64_t length = 0;
  std::string declared = net::HeaderValue((*resp)->headers, "Content-Length");
  if (!declared.empty()) {
    auto [p, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    if (ec != std::errc() || p != declared.data() + declared.size()) length = 0;
  }
  // A declared length over the limit is refused before any body is read; the per-chunk test below
  // covers a missing or false header.
  if (length > kDownloadLimit) return fail(Failed(Failure::kOther, "archive too large"));
  std::string bytes;
  if (length) bytes.reserve(length);
  std::string buf(1 << 16, '\0');
  while (true) {
    auto n = (*resp)->Read(buf);
    if (!n) return fail(Failed(Failure::kTransfer, n.error().message()));
    if (*n == 0) break;
    if (bytes.size() + *n > kDownloadLimit) return fail(Failed(Failure::kOther, "archive too large"));
    bytes.append(buf.data(), *n);
    // The callback runs after each append with the chunk size and the declared length, which may
    // be 0.
    if (on_chunk) on_chunk(*n, length);
  }
  // The bytes are checked against the configured public key and the version the feed named, and
  // are returned only when the signature holds.
  if (!update_signature::verify(bytes, update.signature, policy_.updater.pubkey, update.version))
    return fail(Failed(Failure::kSignature, "update_signature_invalid"));
  return bytes;
}

}  // namespace vel::velmora::updater
