// User authentication (RFC 4252): the server's handling of "none" and "publickey" (ssh-ed25519) with a
// per-connection decision callback and banners, and the client's attempts.
#include "lib/crypto/openssh.h"
#include "lib/ssh/connection_impl.h"

namespace vel::ssh {

namespace {
constexpr std::string_view kUserauth = "ssh-userauth";
constexpr std::string_view kConnection = "ssh-connection";
constexpr int kMaxAuthRequests = 32;  // failed requests of any kind on one connection

// The data an ssh-ed25519 user-auth signature covers (RFC 4252 section 7).
std::string SignedData(std::string_view session_id, std::string_view user, std::string_view alg,
                       std::string_view blob) {
  return Writer()
      .string(session_id)
      .u8(kMsgUserauthRequest)
      .string(user)
      .string(kConnection)
      .string("publickey")
      .boolean(true)
      .string(alg)
      .string(blob)
      .take();
}
}  // namespace

Result<void> ConnectionImpl::handle_server_auth(std::string_view payload) {
  uint8_t msg = uint8_t(payload[0]);
  {
    std::lock_guard g(mu_);
    if (authenticated_) {
      // Late requests after success are ignored (RFC 4252 section 5.1).
      if (msg == kMsgUserauthRequest) return {};
      return fail(Error("ssh: unexpected authentication message", kMalformed));
    }
  }
  if (msg == kMsgServiceRequest) {
    Reader r(payload.substr(1));
    SSH_TRY(name, r.string());
    if (name != kUserauth || service_accepted_) {
      disconnect(kDisconnectServiceNotAvailable, "service not available");
      return fail(Error("ssh: client asked for service " + std::string(name), kConnectionClosed));
    }
    service_accepted_ = true;
    return queue(Writer(kMsgServiceAccept).string(kUserauth).take());
  }
  if (msg != kMsgUserauthRequest || !service_accepted_)
    return fail(Error("ssh: unexpected authentication message", kMalformed));
  SSH_TRY(req, UserauthRequestMsg::Parse(payload));
  if (req.service != kConnection) {
    disconnect(kDisconnectServiceNotAvailable, "service not available");
    return fail(Error("ssh: client asked for service " + req.service, kConnectionClosed));
  }
  const auto& methods = server_config_.auth_methods;
  AuthRequest ar{req.user, req.method, {}};
  bool decide = false;
  if (req.method == "none" && HasName(methods, "none")) {
    decide = true;
  } else if (req.method == "publickey" && HasName(methods, "publickey") && req.algorithm == kHostKeyEd25519) {
    auto pub = crypto::ParseSshPublicKeyBlob(req.key_blob);
    if (pub) {
      if (!req.has_signature) {
        // Any well-formed ssh-ed25519 key may go on to sign; the decision is taken on the signed attempt.
        return queue(Writer(kMsgUserauthPkOk).string(req.algorithm).string(req.key_blob).take());
      }
      if (VerifySignature(req.key_blob, SignedData(session_id_, req.user, req.algorithm, req.key_blob),
                          req.signature)) {
        ar.public_key = *pub;
        decide = true;
      }
    }
  }
  AuthDecision d;
  if (decide) d = server_config_.authenticate(ar);
  if (!d.banner.empty()) SSH_CHECK(queue(Writer(kMsgUserauthBanner).string(d.banner).string("").take()));
  if (d.accept) {
    {
      std::lock_guard g(mu_);
      user_ = req.user;
    }
    SSH_CHECK(queue(Writer(kMsgUserauthSuccess).take()));
    std::lock_guard g(mu_);
    authenticated_ = true;
    cv_.notify_all();
    return {};
  }
  // "none" is how clients ask for the method list; it counts as an attempt only when "none" was decided on.
  // Requests that reach no decision are capped separately so that a client cannot loop on them.
  if (decide) ++auth_attempts_;
  if (auth_attempts_ >= server_config_.max_auth_attempts || ++auth_requests_ > kMaxAuthRequests) {
    // A client shows the DISCONNECT's text after the banner (OpenSSH: "Received disconnect ..."); a closed
    // stream it reports only as closed.
    if (!(server_config_.close_after_refusal_banner && !d.banner.empty()))
      disconnect(kDisconnectNoMoreAuthMethods, "too many authentication failures");
    return fail(Error("ssh: authentication failed", kAuthFailed));
  }
  return queue(Writer(kMsgUserauthFailure).name_list(methods).boolean(false).take());
}

Result<std::string> ConnectionImpl::next_auth_message(const Context& ctx) {
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !auth_inbox_.empty() || dead_.has_value() || ctx.done(); });
  if (!auth_inbox_.empty()) {
    std::string m = std::move(auth_inbox_.front());
    auth_inbox_.pop_front();
    return m;
  }
  if (dead_) return fail(*dead_);
  return fail(ContextError(ctx));
}

Result<void> ConnectionImpl::client_auth(const Context& ctx) {
  SSH_CHECK(send(ctx, Writer(kMsgServiceRequest).string(kUserauth).take()));
  SSH_TRY(accept, next_auth_message(ctx));
  if (uint8_t(accept[0]) != kMsgServiceAccept)
    return fail(Error("ssh: service request refused", kAuthFailed));
  const std::string& user = client_config_.user;

  auto outcome = [&]() -> Result<std::vector<std::string>> {  // empty list: success
    while (true) {
      SSH_TRY(m, next_auth_message(ctx));
      uint8_t t = uint8_t(m[0]);
      if (t == kMsgUserauthSuccess) return std::vector<std::string>{};
      if (t == kMsgUserauthFailure) {
        Reader r(std::string_view(m).substr(1));
        SSH_TRY(methods, r.name_list());
        if (methods.empty()) methods.push_back("");  // keep "failure" distinct from success
        return methods;
      }
      if (t == kMsgUserauthPkOk) continue;
      return fail(Error("ssh: unexpected authentication message", kMalformed));
    }
  };

  SSH_CHECK(send(ctx, Writer(kMsgUserauthRequest).string(user).string(kConnection).string("none").take()));
  // Success has already been recorded by the reader thread as it arrived (see dispatch).
  SSH_TRY(methods, outcome());
  if (methods.empty()) return {};
  if (client_config_.identity && HasName(methods, "publickey")) {
    std::string blob = crypto::SshPublicKeyBlob(client_config_.identity->PublicKey());
    std::string sig = client_config_.identity->Sign(SignedData(session_id_, user, kHostKeyEd25519, blob));
    SSH_CHECK(send(ctx, Writer(kMsgUserauthRequest)
                            .string(user)
                            .string(kConnection)
                            .string("publickey")
                            .boolean(true)
                            .string(kHostKeyEd25519)
                            .string(blob)
                            .string(SignatureBlob(sig))
                            .take()));
    SSH_TRY(after, outcome());
    if (after.empty()) return {};
  }
  return fail(Error("ssh: authentication failed (server offers: " + JoinNames(methods) + ")", kAuthFailed));
}

}  // namespace vel::ssh
