/*
 * Keeps the per-device enrollment record and brings the device onto the private network.
 * Joiner::join reads the record to choose between restarting a saved node, enrolling with the
 * cloud and starting a new node with a bootstrap key, or demanding recovery, and passes a started
 * node to bind, which checks or records its key. registerHost then records the SSH host key and
 * account name, and joinReason turns any failure of these steps into a short status word. The
 * record passed by reference is updated and saved after each step the cloud accepts.
 */
#include "daemon/enrollment.h"

#include <re2/re2.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "daemon/errors.h"
#include "daemon/state.h"
#include "lib/base/duration.h"
#include "lib/json/json.h"
#include "lib/net/conn.h"

namespace vel::daemon {
namespace {

struct EnrollReply {
  std::string state, bootstrap_key, control_url;
};
void JsonFields(auto& f, EnrollReply& r) {
  f("state", r.state);
  f("bootstrap_key", r.bootstrap_key);
  f("control_url", r.control_url);
}

struct BindRequest {
  std::string node_key;
};
void JsonFields(auto& f, BindRequest& r) {
  f("node_key", r.node_key);
}

struct HostRequest {
  std::string host_key, os_user;
};
void JsonFields(auto& f, HostRequest& r) {
  f("host_key", r.host_key);
  f("os_user", r.os_user);
}

// Returns a pointer into err, valid only while err lives, or null when err is not a cloud refusal.
const std::string* RefusalCode(const Error& err) {
  const cloudError* ce = AsCloudError(err);
  return ce ? &ce->Code : nullptr;
}

}  // namespace

Result<enrollment> readEnrollment(const std::string& deviceDir, const std::string& deviceID,
                                  const std::string& origin) {
  enrollment e;
  // A missing file leaves e default-built, like an empty record; any other read or decode failure
  // needs recovery.
  if (auto ok = State{deviceDir, Fd()}.readJSON(kEnrollmentFile, kEnrollmentLimit, e);
      !ok && !is_errno(ok.error(), ENOENT)) {
    return fail(RecoveryRequired("the enrollment record is unreadable: " + ok.error().message()));
  }
  // Only a record that names a device is checked, and both fields must match: a record for d1 at
  // another origin is refused.
  if (!e.DeviceID.empty() && (e.DeviceID != deviceID || e.Origin != origin)) {
    return fail(RecoveryRequired("this Code state belongs to another registration"));
  }
  e.DeviceID = deviceID;
  e.Origin = origin;
  return e;
}

Result<void> saveEnrollment(const std::string& deviceDir, const enrollment& e) {
  return State{deviceDir, Fd()}.writeJSON(kEnrollmentFile, e);
}

Result<std::unique_ptr<connector::Node>> startNode(const Context& ctx, const std::string& stateDir,
                                                   const std::string& controlURL, const std::string& authKey,
                                                   connector::PeerPredicate allow, netLog& netlog,
                                                   Duration deadline) {
  // The netlog learns the auth key before the node starts, so the node's lines can have it
  // redacted.
  netlog.setKey(authKey);
  // The last control error the node logged, kept until the start returns; the log function may run on the
  // node's own tasks.
  struct Capture {
    std::mutex mu;
    bool recording = true;
    std::string lastControlError;
  };
  // Shared ownership lets the logger outlive this call on the node's tasks; recording is switched
  // off once Start returns, so later lines cannot change the captured text.
  auto cap = std::make_shared<Capture>();
  netLog* nl = &netlog;
  tailnet::Logf logf = [cap, nl](std::string_view format, std::string_view line) {
    nl->logf(format, line);
    std::lock_guard lk(cap->mu);
    if (!cap->recording) return;
    constexpr std::string_view kReceived = "Received error: ";
    if (line.starts_with(kReceived)) cap->lastControlError = nl->redact(line.substr(kReceived.size()));
  };
  auto [sctx, scancel] = WithTimeout(ctx, deadline);
  auto node = connector::Node::Start(sctx, stateDir, controlURL, std::string(kNodeHostname), authKey, logf,
                                     std::move(allow));
  std::string control;
  {
    std::lock_guard lk(cap->mu);
    cap->recording = false;
    control = cap->lastControlError;
  }
  if (node) return node;
  if (is(node.error(), tailnet::kIdentityUnreadable)) {
    // The node's stored identity is damaged: it needs recovery, and nothing may replace it silently.
    return fail(RecoveryRequired(node.error()));
  }
  // Before the deadline runs out the node's own error is returned unchanged; only once sctx is
  // done does the failure read as an unreachable control.
  if (!sctx.done()) return fail(node.error());
  std::string prefix = std::string(kControlUnreachable.name) + " within " + FormatDuration(deadline) + ": ";
  // A logged control error, such as a refused auth key, takes the place of the node's own error;
  // with a 500ms deadline the text reads "...cannot be reached within 500ms: " followed by it.
  if (!control.empty()) return fail(Error(prefix + control, kControlUnreachable));
  // Both stay recognisable: the unreachable control (this error) and the node's own error (its cause).
  return fail(Error::WrapAs(prefix + node.error().message(), node.error()).with_kind(kControlUnreachable));
}

Result<std::unique_ptr<connector::Node>> Joiner::start(const Context& ctx, const std::string& controlURL,
                                                       const std::string& authKey) {
  return startNode(ctx, networkDir(), controlURL, authKey, d_.allow, *d_.netlog, d_.times.start);
}

Result<std::unique_ptr<connector::Node>> Joiner::join(const Context& ctx, enrollment& e) {
  std::optional<Error> savedStart;
  if (!e.ControlURL.empty()) {
    auto node = start(ctx, e.ControlURL, "");
    if (node) return bind(ctx, e, std::move(*node));
    // A node that was bound, or a recovery case, is never replaced by a new enrollment; an unbound
    // node's failure is kept to explain a later "bound" answer.
    if (!e.NodeKey.empty() || is(node.error(), kRecoveryRequired)) return fail(node.error());
    savedStart = node.error();
  } else if (!e.NodeKey.empty()) {
    return fail(RecoveryRequired("the bound network identity is missing"));
  }
  // Admission runs before any cloud request, so a refused device never enrolls.
  if (d_.admission) {
    if (auto ok = d_.admission(ctx); !ok) return fail(ok.error());
  }
  auto reply = signedPost(ctx, *d_.cloud, d_.device, "network/enroll", "{}");
  if (!reply) {
    // The wait refusal delays the return by enrollmentWait, so the next attempt comes no sooner;
    // the sleep's own result is ignored.
    if (auto code = RefusalCode(reply.error()); code && *code == "network_enrollment_wait") {
      (void)ctx.sleep(d_.times.enrollmentWait);
    }
    return fail(reply.error());
  }
  EnrollReply er;
  if (auto ok = json::Decode(*reply, er); !ok) {
    return fail(Error::Wrap("native: Cloud's enrollment reply: ", ok.error()));
  }
  // Any state other than bound starts a fresh node: old node state is wiped so the bootstrap key
  // creates a new identity, and the control URL is saved first so a later join tries to restart
  // that node.
  if (er.state != "bound") {
    std::error_code ec;
    std::filesystem::remove_all(networkDir(), ec);
    if (ec) return fail(Error::Sys("native: removing " + networkDir(), ec.value()));
    e.ControlURL = er.control_url;
    if (auto ok = saveEnrollment(d_.deviceDir, e); !ok) return fail(ok.error());
    auto node = start(ctx, er.control_url, er.bootstrap_key);
    if (!node) return fail(node.error());
    return bind(ctx, e, std::move(*node));
  }
  // The cloud already holds a binding, so an earlier start failure is returned with its own kind
  // kept, not as recovery.
  if (savedStart) {
    return fail(Error::WrapAs(
        "native: Cloud bound this computer's node, which did not start: " + savedStart->message(),
        *savedStart));
  }
  return fail(RecoveryRequired("Cloud holds a binding this state lost"));
}

Result<std::unique_ptr<connector::Node>> Joiner::bind(const Context& ctx, enrollment& e,
                                                      std::unique_ptr<connector::Node> node) {
  // Every failure from here on closes the node before returning, since the caller gets no node to
  // close.
  auto failed = [&](Error err) -> Result<std::unique_ptr<connector::Node>> {
    (void)node->Close();
    return fail(std::move(err));
  };
  auto st = node->net().GetStatus(ctx);
  if (!st) return failed(st.error());
  std::string key = st->Self.NodeKey;
  if (key.empty()) return failed(Error("native: the private network's node has no key yet"));
  // A saved key is only compared, with no cloud request; this is why a restart does not bind
  // again.
  if (!e.NodeKey.empty()) {
    if (e.NodeKey != key) return failed(RecoveryRequired("the network identity changed"));
    return node;
  }
  auto body = json::Encode(BindRequest{key});
  if (!body) return failed(body.error());
  auto reply = signedPost(ctx, *d_.cloud, d_.device, "network/bind", *body);
  if (!reply) {
    if (auto code = RefusalCode(reply.error()); code && *code == "network_rebind_required") {
      return failed(RecoveryRequired(reply.error()));
    }
    return failed(reply.error());
  }
  // The key is recorded only after the cloud accepts it, so a refused bind leaves NodeKey empty.
  e.NodeKey = key;
  if (auto ok = saveEnrollment(d_.deviceDir, e); !ok) return failed(ok.error());
  return node;
}

Result<void> Joiner::registerHost(const Context& ctx, enrollment& e) {
  auto body = json::Encode(HostRequest{d_.hostKeyLine, d_.osUser});
  if (!body) return fail(body.error());
  auto reply = signedPost(ctx, *d_.cloud, d_.device, "code/host", *body);
  if (!reply) {
    // These four refusals become recovery with the code itself as the text; any other failure is
    // returned as it is and e.Host stays false.
    if (auto code = RefusalCode(reply.error());
        code && (*code == "code_host_changed" || *code == "invalid_host_key" || *code == "invalid_os_user" ||
                 *code == "invalid_fields")) {
      return fail(RecoveryRequired(*code));
    }
    return fail(reply.error());
  }
  e.Host = true;
  return saveEnrollment(d_.deviceDir, e);
}

std::string joinReason(const Error& err) {
  // A code passes through only as 1 to 64 lowercase letters or underscores, e.g. device_moved;
  // "Bad-Code" or an empty code becomes cloud_unavailable.
  static const RE2 codePattern("^[a-z_]{1,64}$");
  if (const cloudError* ce = AsCloudError(err)) {
    if (ce->Code == "network_enrollment_wait" || ce->Code == "network_enrollment_changed") return "joining";
    if (RE2::FullMatch(ce->Code, codePattern)) return ce->Code;
    return "cloud_unavailable";
  }
  // Other errors are matched by kind, also through wrapping; transport, TLS and deadline errors
  // read as cloud_unavailable, anything else as join_failed.
  if (is(err, kDisconnected)) return "offline";
  if (is(err, kControlUnreachable)) return "network_unreachable";
  if (!is(err, net::kNetwork) && !is(err, net::kTLSVerify) && !is(err, kDeadlineExceeded))
    return "join_failed";
  return "cloud_unavailable";
}

}  // namespace vel::daemon
