/*
 * Exercises the cloud client: the signed text and its signature, lenient decoding of refusal
 * bodies, and signedPost end to end against testing::FakeCloud. The fake's /_test/reply and
 * /_test/challenge endpoints script its next answers, and its requests() log shows what actually
 * arrived. SignedPostTest registers dev1 with the fixture key in SetUp, so proofs from that key
 * verify, while another key or another spelling of the origin gets a 401 bad_signature. The last
 * test uses a listener that never answers to show that limits.signedPost bounds the whole call.
 */
#include "daemon/cloudclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "daemon/testing/fakecloud_testutil.h"
#include "lib/crypto/crypto.h"

namespace vel::daemon {
namespace {

// A fixed key from a 32-byte seed of repeated `fill` bytes, so TestKey() and TestKey(9) are two
// distinct, repeatable keys; the dereference assumes FromSeed accepts a 32-byte seed.
crypto::Ed25519Key TestKey(char fill = 7) {
  return *crypto::Ed25519Key::FromSeed(std::string(32, fill));
}

TEST(CloudClient, SignedTextHasSevenLinesAndTheBodyDigest) {
  auto t = signedText("http://127.0.0.1:34567", "GET", "/api/devices/dev1/code", "cid", "ch", "");
  // The expected text pins the line order: a fixed version tag, origin, method, path, challenge
  // id, challenge, then the body digest, with no newline after the last line.
  EXPECT_EQ(t,
            "vel-device-v1\nhttp://127.0.0.1:34567\nGET\n/api/devices/dev1/code\ncid\nch\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto key = TestKey();
  std::string sig = Sign(key, "https://c.example", "POST", "/api/devices/d/network/enroll", "i", "c", "{}");
  // A 64-byte Ed25519 signature is 512 bits, and at 6 bits per base64url character without padding
  // that is ceil(85.3) = 86 characters.
  EXPECT_EQ(sig.size(), 86u);
  auto raw = crypto::Base64UrlDecode(sig);
  ASSERT_TRUE(raw);
  // The text is rebuilt separately here, so the check holds only if Sign signs exactly what
  // signedText returns.
  EXPECT_TRUE(crypto::Ed25519Verify(
      key.PublicKey(),
      signedText("https://c.example", "POST", "/api/devices/d/network/enroll", "i", "c", "{}"), *raw));
}

// The cases show case-insensitive member names ("ERROR", "Message"), ignored extra members, and
// that HTML, a JSON array or a wrongly typed member all leave the code and message empty, so only
// the status shows.
TEST(CloudClient, RefusalTextAndDecoding) {
  struct Case {
    const char* body;
    int status;
    const char* text;
  } cases[] = {
      {R"({"error":"network_enrollment_wait","message":"wait a minute"})", 409,
       "Cloud: network_enrollment_wait (409): wait a minute"},
      {R"({"ERROR":"code_host_changed","Message":"x","extra":1})", 403, "Cloud: code_host_changed (403): x"},
      {"<html>bad gateway</html>", 502, "Cloud:  (502): "},
      {R"(["not","an","object"])", 500, "Cloud:  (500): "},
      {R"({"error":5})", 400, "Cloud:  (400): "},
  };
  for (const auto& c : cases) {
    auto ce = decodeCloudError(c.body, c.status);
    EXPECT_EQ(ce.Error(), c.text) << c.body;
    auto err = ce.AsError();
    EXPECT_TRUE(is(err, kCloudRefusal));
    // The refusal must stay reachable through AsCloudError after it is wrapped with a prefix.
    auto wrapped = Error::Wrap("outer: ", err);
    ASSERT_NE(AsCloudError(wrapped), nullptr);
    EXPECT_EQ(AsCloudError(wrapped)->Status, c.status);
  }
  auto full = decodeCloudError(
      R"({"error":"github_approval_required","request":"r1","number":"42","expires_in":-5,"again":true})",
      403);
  EXPECT_EQ(full.Request, "r1");
  EXPECT_EQ(full.Number, "42");
  // A negative expires_in is kept as sent, not clamped.
  EXPECT_EQ(full.ExpiresIn, -5);
  EXPECT_TRUE(full.Again);
}

class SignedPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cloud.origin().empty());
    cloud.addDevice("dev1", key.PublicKey());
    client = *CloudTransport();
  }
  DeviceKey dev() { return DeviceKey{cloud.origin(), "dev1", key}; }
  // Scripts the fake's status and JSON body for the next POST to the device path ending in `path`.
  void reply(const std::string& path, int status, const tj::Json& body) {
    cloud.json("POST", "/_test/reply", {{"path", path}, {"status", status}, {"body", body}});
  }

  testing::FakeCloud cloud;
  crypto::Ed25519Key key = TestKey();
  std::shared_ptr<net::Client> client;
};

TEST_F(SignedPostTest, TheFakeVerifiesTheProofAndSeesTheExactBody) {
  reply("network/enroll", 200, {{"state", "new"}, {"bootstrap_key", "k"}, {"control_url", "u"}});
  auto r = signedPost(Context::Background(), *client, dev(), "network/enroll", "{}");
  ASSERT_TRUE(r) << r.error().message();
  // The reply comes back in the fake's own spacing, so the bytes are returned as read and not
  // re-encoded.
  EXPECT_EQ(*r, R"({"state": "new", "bootstrap_key": "k", "control_url": "u"})");
  auto reqs = cloud.requests();
  // Exactly two requests: the challenge is fetched first with a JSON "{}" body, then the signed
  // request follows.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/devices/dev1/challenge");
  EXPECT_EQ(reqs[0]["body"], "{}");
  EXPECT_EQ(reqs[0]["content_type"], "application/json");
  EXPECT_EQ(reqs[1]["path"], "/api/devices/dev1/network/enroll");
  EXPECT_EQ(reqs[1]["body"], "{}");
  // "verified" is the fake's own check of the three proof headers against dev1's public key.
  EXPECT_EQ(reqs[1]["verified"], true);
}

TEST_F(SignedPostTest, AWrongOriginLineOrKeyIsRefused) {
  reply("code/host", 200, tj::Json::object());
  // The same server under another spelling of its origin: the signed origin line no longer matches.
  auto other = dev();
  // Same host and port, but "localhost" in place of the numeric address changes the origin line
  // that was signed.
  other.origin = "http://localhost:" + cloud.origin().substr(cloud.origin().rfind(':') + 1);
  auto r =
      signedPost(Context::Background(), *client, other, "code/host", R"({"host_key":"k","os_user":"u"})");
  ASSERT_FALSE(r);
  ASSERT_NE(AsCloudError(r.error()), nullptr) << r.error().message();
  EXPECT_EQ(r.error().message(), "Cloud: bad_signature (401): the request's proof did not check out");

  auto wrongKey = dev();
  // The fake knows only the public key of TestKey(), so a key from the other seed cannot prove the
  // request.
  wrongKey.key = TestKey(9);
  r = signedPost(Context::Background(), *client, wrongKey, "code/host", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsCloudError(r.error())->Code, "bad_signature");
}

// A refusal of the challenge and a refusal of the request itself both come back as a cloudError
// with the same text and status.
TEST_F(SignedPostTest, RefusalsOfTheRequestAndOfTheChallengePrintAlike) {
  reply("network/bind", 409, {{"error", "network_rebind_required"}, {"message", "bind again"}});
  auto r = signedPost(Context::Background(), *client, dev(), "network/bind", R"({"node_key":"nodekey:ab"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cloud: network_rebind_required (409): bind again");

  cloud.json(
      "POST", "/_test/challenge",
      {{"status", 409}, {"refuse", {{"error", "network_rebind_required"}, {"message", "bind again"}}}});
  r = signedPost(Context::Background(), *client, dev(), "network/bind", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cloud: network_rebind_required (409): bind again");
  EXPECT_EQ(AsCloudError(r.error())->Status, 409);
}

// A challenge reply that is not a usable challenge becomes a plain error, never a cloudError, and
// its text begins with "native: challenge:" and the HTTP status line.
TEST_F(SignedPostTest, BadChallengeReplies) {
  struct Case {
    int status;
    const char* body;
    const char* text;
  } cases[] = {
      {200, "not json", "native: challenge: 200 OK: "},
      {200, R"({"challenge_id":7})", "native: challenge: 200 OK: "},
      {500, "{}", "native: challenge: 500 Internal Server Error: <nil>"},
      {502, "<html>", "native: challenge: 502 Bad Gateway: "},
  };
  for (const auto& c : cases) {
    cloud.json("POST", "/_test/challenge", {{"status", c.status}, {"refuse", c.body}});
    auto r = signedPost(Context::Background(), *client, dev(), "network/enroll", "{}");
    ASSERT_FALSE(r);
    std::string msg = r.error().message();
    // Only the prefix is pinned; the decoder's own text that follows it is not.
    EXPECT_EQ(msg.substr(0, std::string(c.text).size()), c.text) << msg;
    // The decoding error follows; "<nil>" only when the body decoded.
    EXPECT_EQ(msg.size() > std::string(c.text).size(), c.status != 500) << msg;
    EXPECT_EQ(AsCloudError(r.error()), nullptr);
  }
}

TEST_F(SignedPostTest, RedirectsAreRefusalsAndLargeRepliesAreCut) {
  // The 307 is not followed: it comes back as a refusal that carries the status.
  reply("github/requests", 307, tj::Json::object());
  auto r = signedPost(Context::Background(), *client, dev(), "github/requests", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(AsCloudError(r.error())->Status, 307);

  cloud.json("POST", "/_test/reply",
             {{"path", "github/decide"}, {"status", 200}, {"body", std::string(70000, ' ') + "{}"}});
  // The body is 70000 spaces plus "{}", 70002 bytes; only limits.reply, 65536 bytes, is read, all
  // of them spaces.
  r = signedPost(Context::Background(), *client, dev(), "github/decide", "{}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 65536u);  // the caller's decoding then fails on the cut reply
}

TEST_F(SignedPostTest, TheWholeCallHasOneDeadline) {
  CloudLimits limits;
  limits.signedPost = std::chrono::milliseconds(300);
  // Nothing answers on this listener after accepting: the request waits until the deadline.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed sin_port lets the kernel choose a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into the backlog, but nothing ever reads or writes on them.
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto silent = dev();
  silent.origin = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The call blocks on the challenge; the 300 ms limit must end it rather than any network
  // timeout.
  auto r = signedPost(Context::Background(), *client, silent, "network/enroll", "{}", limits);
  ::close(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), kDeadlineExceeded)) << r.error().message();
}

}  // namespace
}  // namespace vel::daemon
