/*
 * Tests the broker at two levels: the pure pieces (the route file as git itself reads it, the
 * credential and git path parsers, and secrets), then a real broker serving HTTPS against a
 * FakeCloud whose repositories GitRoot makes. The BrokerTest fixture registers a device key with
 * that cloud and builds brokers with `make`, usually on a TestClock the test moves by hand. It
 * opens sessions with `open`, talks to the broker over connections pinned to its key with `call`
 * and `credential`, and reads back what reached the cloud through its request log. The approval
 * tests call `asks` and `approved` directly, and go through /v1/wait where pacing or expiry is
 * checked end to end.
 */
#include "daemon/github/broker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/cloudclient.h"
#include "daemon/testing/fakecloud_testutil.h"
#include "lib/base/process.h"
#include "lib/base/scratch_testutil.h"
#include "lib/crypto/crypto.h"

namespace vel::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ---- the route file, read back by git itself ----

std::string gitConfig(const std::string& file, const std::string& key, bool all = false) {
  // Runs git config on the file and returns its standard output, one value per line with
  // --get-all. A failed run fails the test and yields an empty string.
  auto r = RunCapture(Context::Background(),
                      Command{.argv = {"git", "config", "--file", file, all ? "--get-all" : "--get", key},
                              .search_path = true});
  EXPECT_TRUE(r);
  return r ? r->out : "";
}

// The client and proofs paths hold a single quote, double quotes, a backslash and a newline, so
// every kind of escaping in the file is read back through git's own parser, not only compared as
// text.
TEST(RouteFile, GitReadsEveryEntryAsWritten) {
  vel::testing::ScratchDir dir("/tmp/vroute-XXXXXX");
  std::string url = "https://127.0.0.1:40123";
  std::string client = "/opt/it's \"here\"/vel";
  std::string proofs = "/p/a\"b\\c\nd";
  std::string text = routeFile(url, "sha256//PIN=", client, proofs);
  std::ofstream(dir / "route") << text;
  std::string f = dir / "route";
  EXPECT_EQ(gitConfig(f, "url." + url + "/github.com/.insteadof", true),
            "https://github.com/\ngit@github.com:\nssh://git@github.com/\n");
  EXPECT_EQ(gitConfig(f, "http." + url + ".sslverify"), "false\n");
  EXPECT_EQ(gitConfig(f, "http." + url + ".pinnedpubkey"), "sha256//PIN=\n");
  EXPECT_EQ(gitConfig(f, "http." + url + ".proxy"), "\n");
  // The empty first value resets any helper list set elsewhere, so only the broker's helper runs.
  // The "!" makes git run the rest as a shell command, with the path single-quoted and each '
  // inside it written as '\''.
  EXPECT_EQ(gitConfig(f, "credential." + url + ".helper", true),
            "\n!'/opt/it'\\''s \"here\"/vel' git-credential\n");
  EXPECT_EQ(gitConfig(f, "credential." + url + ".usehttppath"), "true\n");
  // The default postBuffer matches the push limit: 94371840 bytes is 90 MiB.
  EXPECT_EQ(gitConfig(f, "http." + url + ".postbuffer"), "94371840\n");
  EXPECT_EQ(gitConfig(f, "credential." + url + ".velmoraproofs"), proofs + "\n");
  // Eleven entries of two lines each, in the order of the contract.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
  // rfind(x, 0) == 0 is a prefix test: the file must open with the HTTPS insteadOf entry.
  EXPECT_EQ(
      text.rfind("[url \"https://127.0.0.1:40123/github.com/\"]\n\tinsteadOf = \"https://github.com/\"\n", 0),
      0u);
  // Inside git's double quotes, the backslash of '\'' and each double quote gain a backslash of
  // their own, which is why the raw text differs from the value read back above.
  EXPECT_NE(text.find("\thelper = \"!'/opt/it'\\\\''s \\\"here\\\"/vel' git-credential\"\n"),
            std::string::npos);
  // The proofs path's newline is written as the two characters \n, which keeps the value on one
  // line.
  EXPECT_NE(text.find("\tvelmoraProofs = \"/p/a\\\"b\\\\c\\nd\"\n"), std::string::npos);
}

// ---- paths ----

TEST(Paths, CredentialPath) {
  // Rules the rows pin: an owner of up to 39 characters, with no leading hyphen and no underscore;
  // a name of up to 100 characters once one ".git" is stripped; "r.git.git" loses only one ".git";
  // ".git" alone stays as the name; "." and ".." are refused, and "...git" is refused because it
  // strips to ".."; a leading "/", a doubled final "/" or an extra segment fails.
  struct Case {
    std::string path;
    bool ok;
    std::string owner, name;
  } cases[] = {
      {"github.com/o/r", true, "o", "r"},
      {"github.com/o/r.git", true, "o", "r"},
      {"github.com/o/r.git/", true, "o", "r"},
      {"github.com/O-1/My.Repo_x", true, "O-1", "My.Repo_x"},
      {"github.com/o/r.git.git", true, "o", "r.git"},
      {"github.com/o/.git", true, "o", ".git"},
      {"github.com/o/" + std::string(100, 'n') + ".git", true, "o", std::string(100, 'n')},
      {"github.com/o/" + std::string(101, 'n'), false, "", ""},
      {"github.com/" + std::string(39, 'o') + "/r", true, std::string(39, 'o'), "r"},
      {"github.com/" + std::string(40, 'o') + "/r", false, "", ""},
      {"github.com/o/..", false, "", ""},
      {"github.com/o/.", false, "", ""},
      {"github.com/o/...git", false, "", ""},
      {"github.com/-o/r", false, "", ""},
      {"github.com/o_o/r", false, "", ""},
      {"github.com/o/r//", false, "", ""},
      {"github.com/o/r/x", false, "", ""},
      {"github.com/o", false, "", ""},
      {"gitlab.com/o/r", false, "", ""},
      {"/github.com/o/r", false, "", ""},
      {"", false, "", ""},
  };
  // ASSERT stops at the first row whose acceptance is wrong and names its path; owner and name are
  // checked only for rows that parse.
  for (const auto& c : cases) {
    auto p = parseCredentialPath(c.path);
    ASSERT_EQ(bool(p), c.ok) << c.path;
    if (p) {
      EXPECT_EQ(p->owner, c.owner) << c.path;
      EXPECT_EQ(p->name, c.name) << c.path;
    }
  }
}

// Unlike the credential path, a git path must start with "/" and end in one of the three steps.
// Any other tail, an extra segment before the step, a bare ".git/" and a missing owner are all
// refused.
TEST(Paths, GitPath) {
  struct Case {
    std::string path;
    bool ok;
    std::string name, step;
  } cases[] = {
      {"/github.com/o/r/info/refs", true, "r", "info/refs"},
      {"/github.com/o/r.git/info/refs", true, "r", "info/refs"},
      {"/github.com/o/r.git/git-upload-pack", true, "r", "git-upload-pack"},
      {"/github.com/o/r/git-receive-pack", true, "r", "git-receive-pack"},
      {"/github.com/o/../git-receive-pack", false, "", ""},
      {"/github.com/o/r/objects/info/packs", false, "", ""},
      {"/github.com/o/r/x/info/refs", false, "", ""},
      {"/github.com/o/r.git/", false, "", ""},
      {"/github.com/info/refs", false, "", ""},
  };
  // Every accepted row has owner "o", so only the name and the step vary.
  for (const auto& c : cases) {
    auto p = parseGitPath(c.path);
    ASSERT_EQ(bool(p), c.ok) << c.path;
    if (p) {
      EXPECT_EQ(p->repo.owner, "o");
      EXPECT_EQ(p->repo.name, c.name);
      EXPECT_EQ(p->step, c.step);
    }
  }
}

// 32 bytes are 256 bits, and at 6 bits a character base64url without padding needs 43 characters.
// Sixteen distinct values show the secrets are not repeated.
TEST(Secret, FortyThreeBase64URLCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    std::string s = secret();
    EXPECT_EQ(s.size(), 43u);
    EXPECT_TRUE(crypto::Base64UrlDecode(s));
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 16u);
}

// ---- the broker against the fake cloud ----

// A clock the test moves.
struct TestClock {
  // Atomic because the test thread moves the clock while the broker's server threads read it;
  // `base` is fixed when the fixture is built.
  std::atomic<int64_t> offset_ns{0};
  TimePoint base = Clock::now();
  TimePoint now() const { return base + std::chrono::nanoseconds(offset_ns.load()); }
  // Every Duration is converted to nanoseconds, so a move of 61s adds 61000000000 to the offset.
  void advance(Duration d) { offset_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
};

// A directory of bare repositories with o/r.git holding one commit.
struct GitRoot {
  // Initialised before the constructor body runs, so `dir` exists when the repositories are made
  // inside it.
  vel::testing::ScratchDir dir{"/tmp/vgitroot-XXXXXX"};
  GitRoot() {
    std::string bare = dir / "o/r.git";
    std::string work = dir / "work";
    auto git = [](std::vector<std::string> args) {
      args.insert(args.begin(), "git");
      auto r = RunCapture(Context::Background(), Command{.argv = args, .search_path = true});
      EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
    };
    // The bare o/r.git is the repository the cloud serves; the work tree exists only to make one
    // empty commit on main and push it there, so ref advertisements have something to list.
    git({"init", "-q", "--bare", "-b", "main", bare});
    git({"init", "-q", "-b", "main", work});
    git({"-C", work, "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty",
         "-m", "first"});
    git({"-C", work, "push", "-q", bare, "main"});
  }
};

class BrokerTest : public ::testing::Test {
 protected:
  // An empty origin means the cloud process did not start. The device "dev1" is registered with
  // the new key's public half, so the broker's signed calls verify.
  void SetUp() override {
    ASSERT_FALSE(cloud_.origin().empty());
    key_ = crypto::Ed25519Key::Generate();
    cloud_.addDevice("dev1", key_->PublicKey());
    client_ = *CloudTransport();
  }

  // With testClock set, credentials and tickets expire on clock_, which the test moves; the
  // approval tests pass false and run on real time, since their waits are real. A failed NewBroker
  // fails the test and gives nullptr.
  std::shared_ptr<Broker> make(BrokerOptions opts = {}, bool testClock = true) {
    if (testClock) opts.now = [this] { return clock_.now(); };
    auto b = NewBroker(cloud_.origin(), "dev1", *key_, client_, dir_ / "github-proofs",
                       dir_ / "github-routing", std::move(opts));
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : nullptr;
  }

  struct Open {
    std::string capability;
    std::function<void()> end;
    std::shared_ptr<std::atomic<bool>> github;
  };
  // The revisions 3, 4 and 5 and the source reappear in the ticket's binding. GitHub reads a
  // shared flag so a test can withdraw access and call Reroute; Live always succeeds, and Done
  // defaults to a context that never ends.
  Open open(Broker& b, const std::string& mode, const std::string& source = "src1",
            Context done = Context::Background()) {
    auto github = std::make_shared<std::atomic<bool>>(true);
    GitSession s{.Source = source,
                 .SourceGrantRevision = 3,
                 .TargetGrant = "g1",
                 .TargetGrantRevision = 4,
                 .PolicyRevision = 5,
                 .Mode = mode,
                 .Visit = "vis_x",
                 .Client = "/usr/bin/vel",
                 .Live = [] { return Result<void>(); },
                 .GitHub = [github] { return github->load(); },
                 .Done = done};
    // Open returns the session's capability and a function that ends the session.
    auto [cap, end] = b.Open(std::move(s));
    return Open{cap, end, github};
  }

  // One HTTPS call to the broker, pinned to its key.
  net::Response call(Broker& b, const std::string& method, const std::string& path, const std::string& body,
                     net::Headers headers) {
    // A fresh client per call trusts only this broker's pin, gives up after 30 s and reads at most
    // 1 MiB of reply; a failed call fails the test and returns an empty Response.
    auto c = net::PinnedClient(b.Pin, 30s, net::PinnedTexts{"wrong key", "plain"});
    EXPECT_TRUE(c);
    auto r = (*c)->Do(Context::Background(), net::Request{method, b.URL + path, std::move(headers), body},
                      1 << 20);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : net::Response{};
  }
  // The proof header is sent only when the session's proofs file has content; a Workspace session
  // has none. The path asks for "<repo>.git" non-interactively.
  net::Response credential(Broker& b, const Open& s, const std::string& repo = "o/r") {
    net::Headers h{{"Authorization", "Bearer " + s.capability}};
    std::string proof = vel::testing::slurp(dir_ / "github-proofs/" + s.capability);
    if (!proof.empty()) h.push_back({"X-VEL-Broker-Proof", proof});
    return call(b, "POST", "/v1/credential",
                "{\"path\":\"github.com/" + repo + ".git\",\"interactive\":false}", h);
  }
  // Counts the broker's ticket requests in the cloud's log, the measure of whether tickets were
  // shared.
  int ticketRequests() {
    int n = 0;
    for (const auto& r : cloud_.requests()) {
      if (r["path"].get<std::string>().ends_with("/code/github/ticket")) ++n;
    }
    return n;
  }

  // Members are built in declaration order: root_ before cloud_, which serves root_'s directory,
  // and key_ and client_ are filled in SetUp.
  vel::testing::ScratchDir dir_{"/tmp/vbroker-XXXXXX"};
  GitRoot root_;
  testing::FakeCloud cloud_{{"--git-root", root_.dir.path}};
  std::optional<crypto::Ed25519Key> key_;
  std::shared_ptr<net::Client> client_;
  TestClock clock_;
};

TEST_F(BrokerTest, SetUpEmptiesBothDirectoriesAndMakesANewKeyEachTime) {
  auto first = make();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->URL.rfind("https://127.0.0.1:", 0), 0u);
  // "sha256//" is 8 characters, and the base64 of a 32-byte SHA-256 is 44 with padding.
  EXPECT_EQ(first->Pin.size(), 8u + 44u);
  auto s = open(*first, "full_access");
  // GIT_CONFIG_VALUE_0 holds the path of the session's route file.
  std::string route = first->Environment(s.capability)["GIT_CONFIG_VALUE_0"];
  EXPECT_TRUE(fs::exists(route));
  // A stray file, nested directories and a link to /etc are left in the proofs directory for the
  // next start to clear.
  std::ofstream(dir_ / "github-proofs/push-leftover") << "x";
  fs::create_directories(dir_ / "github-proofs/sub/dir");
  fs::create_symlink("/etc", dir_ / "github-proofs/link");
  ASSERT_TRUE(first->Close());

  auto second = make();
  ASSERT_TRUE(second);
  // Each start makes a new key, so the pin changes.
  EXPECT_NE(second->Pin, first->Pin);
  EXPECT_TRUE(fs::exists(dir_ / "github-routing"));
  EXPECT_TRUE(fs::is_empty(dir_ / "github-routing"));
  EXPECT_TRUE(fs::is_empty(dir_ / "github-proofs"));
  // /etc/passwd surviving shows the link itself was removed and its target not emptied.
  EXPECT_TRUE(fs::exists("/etc/passwd"));  // the link was removed, not followed
  // The remade proofs directory is owner-only: read, write and search for the owner, nothing for
  // others.
  EXPECT_EQ(fs::status(dir_ / "github-proofs").permissions() & fs::perms::all, fs::perms::owner_all);
  // Drops this broker before the next start below.
  second.reset();

  // A routing directory that is a link is not emptied through it.
  vel::testing::ScratchDir elsewhere("/tmp/velse-XXXXXX");
  // The file outside must survive: the broker refuses to start rather than empty a routing
  // directory that is a link.
  std::ofstream(elsewhere / "keep") << "x";
  fs::remove_all(dir_ / "github-routing");
  fs::create_directory_symlink(elsewhere.path, dir_ / "github-routing");
  auto refused =
      NewBroker(cloud_.origin(), "dev1", *key_, client_, dir_ / "github-proofs", dir_ / "github-routing");
  EXPECT_FALSE(refused);
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
}

TEST_F(BrokerTest, RoutingFollowsTheSessionAndTheLease) {
  auto b = make();
  auto full = open(*b, "full_access");
  auto ws = open(*b, "workspace");
  auto env = b->Environment(full.capability);
  // Five variables: the include count, key and path, plus the broker URL and the capability for
  // the credential helper.
  EXPECT_EQ(env.size(), 5u);
  EXPECT_EQ(env["GIT_CONFIG_COUNT"], "1");
  EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "include.path");
  EXPECT_EQ(env["VEL_BROKER"], b->URL);
  EXPECT_EQ(env["VEL_BROKER_CAPABILITY"], full.capability);
  std::string route = env["GIT_CONFIG_VALUE_0"];
  EXPECT_EQ(fs::path(route).parent_path(), fs::path(dir_ / "github-routing"));
  struct stat st;
  ASSERT_EQ(::stat(route.c_str(), &st), 0);
  // The route file is readable by all (0644); the proof below is owner-only (0600) and holds a
  // 43-character secret.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(vel::testing::slurp(route), routeFile(b->URL, b->Pin, "/usr/bin/vel", dir_ / "github-proofs"));
  std::string proof = dir_ / "github-proofs/" + full.capability;
  ASSERT_EQ(::stat(proof.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(vel::testing::slurp(proof).size(), 43u);
  // Only a Full access session gets a proof file.
  EXPECT_FALSE(fs::exists(dir_ / "github-proofs/" + ws.capability));

  *full.github = false;
  b->Reroute();
  EXPECT_FALSE(fs::exists(route));
  EXPECT_TRUE(fs::exists(b->Environment(ws.capability)["GIT_CONFIG_VALUE_0"]));
  *full.github = true;
  b->Reroute();
  EXPECT_TRUE(fs::exists(route));

  // Ending twice is harmless; after the end the capability gives no environment.
  full.end();
  full.end();
  EXPECT_FALSE(fs::exists(route));
  EXPECT_FALSE(fs::exists(proof));
  EXPECT_TRUE(b->Environment(full.capability).empty());
  // Nothing but the session's own files is left behind, and no temporary file.
  std::vector<std::string> left;
  // The one entry left is the Workspace session's route file.
  for (const auto& e : fs::directory_iterator(dir_ / "github-routing")) left.push_back(e.path().filename());
  EXPECT_EQ(left.size(), 1u);
}

TEST_F(BrokerTest, TicketsAreSharedWithinAMinuteByOneBindingAndRepository) {
  auto b = make();
  auto a = open(*b, "workspace");
  auto c = open(*b, "workspace");
  auto other = open(*b, "workspace", "src2");
  // a and c share source src1 and repository o/r, so the second credential reuses the first
  // ticket.
  EXPECT_EQ(credential(*b, a).status, 200);
  EXPECT_EQ(credential(*b, c).status, 200);
  EXPECT_EQ(ticketRequests(), 1);
  EXPECT_EQ(credential(*b, other).status, 200);  // another binding asks for its own
  EXPECT_EQ(ticketRequests(), 2);
  // 61 s is past the 60 s for which a ticket is shared, so a third ticket is asked for.
  clock_.advance(61s);
  EXPECT_EQ(credential(*b, a).status, 200);
  EXPECT_EQ(ticketRequests(), 3);
  // The cloud sees the repository, the single read action, no pinned account on a first ticket,
  // and the binding built from open's fields.
  auto body = cloud_.requests().back()["body"].get<std::string>();
  EXPECT_EQ(body,
            "{\"v\":1,\"repository\":\"o/"
            "r\",\"actions\":[\"read\"],\"account\":null,\"binding\":{\"source\":\"src1\","
            "\"source_grant_revision\":3,\"target_grant_id\":\"g1\",\"target_grant_revision\":4,\"policy_"
            "revision\":5}}");
}

TEST_F(BrokerTest, ARenewalForAnotherAccountIsRefused) {
  // The ticket will live 90 s.
  cloud_.json("POST", "/_test/github/repo", {{"repository", "o/r"}, {"ttl_ms", 90000}});
  auto b = make();
  auto s = open(*b, "workspace");
  auto cred = credential(*b, s);
  ASSERT_EQ(cred.status, 200);
  // The credential's password is the operation's secret; git sends it back under Basic
  // authentication.
  std::string password = tj::parse(cred.body)["password"];
  net::Headers auth{{"Authorization", "Basic " + crypto::Base64Encode("vel:" + password)}};
  EXPECT_EQ(call(*b, "GET", "/github.com/o/r/info/refs?service=git-upload-pack", "", auth).status, 200);
  EXPECT_EQ(ticketRequests(), 1);
  // 31 s on, 59 s of the ticket are left: the next request renews it, with the account pinned.
  clock_.advance(31s);
  cloud_.json("POST", "/_test/github/repo",
              {{"repository", "o/r"}, {"account", {{"id", "acct_2"}, {"github_id", 2}, {"revision", 1}}}});
  auto r = call(*b, "GET", "/github.com/o/r/info/refs?service=git-upload-pack", "", auth);
  // The cloud answered for account acct_2 after the renewal pinned acct_1, so the broker answers
  // 502 and passes nothing on.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "vel: Velmora could not reach Cloud; nothing was changed\n");
  auto renewal = tj::parse(cloud_.requests().back()["body"].get<std::string>());
  // The renewal named the account of the first ticket.
  EXPECT_EQ(renewal["account"], tj::Json({{"id", "acct_1"}, {"github_id", 1001}, {"revision", 1}}));
  // The same account again is taken.
  cloud_.json("POST", "/_test/github/repo",
              {{"repository", "o/r"}, {"account", {{"id", "acct_1"}, {"github_id", 1001}, {"revision", 1}}}});
  EXPECT_EQ(call(*b, "GET", "/github.com/o/r/info/refs?service=git-upload-pack", "", auth).status, 200);
}

// A 404 refusal keeps its status and fields and gains "effect"; a 503 refusal becomes 502
// cloud_unavailable.
TEST_F(BrokerTest, CloudRefusalsArePassedOnAndFailuresAreCloudUnavailable) {
  auto b = make();
  auto s = open(*b, "workspace");
  cloud_.json("POST", "/_test/github/repo",
              {{"repository", "o/r"},
               {"refuse",
                {{"status", 404},
                 {"error", "github_repository_unavailable"},
                 {"message", "not there"},
                 {"request", "0123456789abcdef0123456789abcdef"},
                 {"number", "AB-12"},
                 {"expires_in", 300}}}});
  auto r = credential(*b, s);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body,
            "{\"error\":\"github_repository_unavailable\",\"message\":\"not there\",\"request\":"
            "\"0123456789abcdef0123456789abcdef\",\"number\":\"AB-12\",\"expires_in\":300,\"effect\":\"known_"
            "no_effect\"}\n");
  EXPECT_EQ(net::HeaderValue(r.headers, "Content-Type"), "application/json");
  cloud_.json(
      "POST", "/_test/github/repo",
      {{"repository", "o/r"}, {"refuse", {{"status", 503}, {"error", "down"}, {"message", "later"}}}});
  r = credential(*b, s);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(
      r.body,
      "{\"error\":\"cloud_unavailable\",\"message\":\"Velmora could not reach Cloud; nothing was changed\","
      "\"effect\":\"known_no_effect\"}\n");
}

// With a limit of three per session, a's fourth credential is refused with 429 while session c
// still gets one.
TEST_F(BrokerTest, OperationsAreLimitedPerSessionAndExpire) {
  BrokerOptions opts;
  opts.limits.sessionOperations = 3;
  auto b = make(opts);
  auto a = open(*b, "workspace");
  auto c = open(*b, "workspace", "src2");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(credential(*b, a).status, 200);
  auto r = credential(*b, a);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(tj::parse(r.body)["error"], "code_github_busy");
  EXPECT_EQ(tj::parse(r.body)["message"], "too many recent Git commands; try again in a few minutes");
  EXPECT_EQ(credential(*b, c).status, 200);
  // Use keeps an operation: git's request moves its expiry forward.
  std::string password = tj::parse(credential(*b, c).body)["password"];
  net::Headers auth{{"Authorization", "Basic " + crypto::Base64Encode("x:" + password)}};
  // c's operation was made at 0 and is used at 14 min, which moves its expiry to 29 min.
  clock_.advance(14min);
  EXPECT_EQ(call(*b, "GET", "/github.com/o/r/info/refs?service=git-upload-pack", "", auth).status, 200);
  clock_.advance(2min);
  // At 16 min a's three operations, unused since 0, are past 15 minutes and no longer count, so a
  // new one is allowed.
  EXPECT_EQ(credential(*b, a).status, 200);  // the session's three have expired
  EXPECT_EQ(call(*b, "GET", "/github.com/o/r/info/refs?service=git-upload-pack", "", auth).status, 200);
  // At 32 min c's last use was at 16 min, more than 15 minutes before, so git's request is
  // answered 401.
  clock_.advance(16min);
  EXPECT_EQ(call(*b, "GET", "/github.com/o/r/info/refs?service=git-upload-pack", "", auth).status, 401);
}

TEST_F(BrokerTest, AProofThatCouldNotBeWrittenRefusesTheSession) {
  auto b = make();
  // A regular file where the proofs directory should be makes writing the proof fail.
  fs::remove_all(dir_ / "github-proofs");
  std::ofstream(dir_ / "github-proofs") << "not a directory";
  auto s = open(*b, "full_access");
  // Without a proof header, the Full access session's credential request is refused with 403
  // code_session_unavailable.
  auto r = call(*b, "POST", "/v1/credential", "{\"path\":\"github.com/o/r\"}",
                {{"Authorization", "Bearer " + s.capability}});
  EXPECT_EQ(r.status, 403);
  auto j = tj::parse(r.body);
  EXPECT_EQ(j["error"], "code_session_unavailable");
  EXPECT_EQ(j["message"].get<std::string>().rfind("Velmora could not keep this session's GitHub proof: ", 0),
            0u)
      << r.body;
  // The session still opened and got its route file; only its GitHub access was refused.
  EXPECT_TRUE(fs::exists(b->Environment(s.capability)["GIT_CONFIG_VALUE_0"]));  // the session opened
}

// A refused request whose client stops sending its body is given the grace to send it, then cut.
TEST_F(BrokerTest, ARefusedRequestsStalledBodyIsCutAfterItsGrace) {
  // A short grace keeps the test fast; the timings below are checked against it.
  BrokerOptions opts;
  opts.times.bodyGrace = 300ms;
  auto b = make(opts);
  auto s = open(*b, "workspace");
  std::string password = tj::parse(credential(*b, s).body)["password"];
  // A raw TLS connection whose check accepts any key, so the test can write a request head byte by
  // byte.
  auto tls = net::TLSConfig::Pinned([](std::string_view) { return Result<void>(); });
  ASSERT_TRUE(tls);
  std::string port = b->URL.substr(b->URL.rfind(':') + 1);
  auto conn = net::Dial(Context::Background(), "127.0.0.1", port, tls->get());
  ASSERT_TRUE(conn) << conn.error().message();
  // For another repository, so it is refused; 1000 bytes declared, 10 sent.
  std::string head = "POST /github.com/o/other/git-upload-pack HTTP/1.1\r\nHost: " + b->URL.substr(8) +
                     "\r\nAuthorization: Basic " + crypto::Base64Encode("vel:" + password) +
                     "\r\nContent-Length: 1000\r\n\r\n0123456789";
  // The credential is for o/r and the request is for o/other, so it is refused; 1000 bytes are
  // declared and only 10 sent, leaving the broker waiting on the rest.
  ASSERT_TRUE((*conn)->Write(Context::Background(), head));
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  char buf[4096];
  std::string got;
  // Reads until the broker closes the connection, a read fails, or the 10 s limit ends.
  for (;;) {
    auto n = (*conn)->Read(ctx, buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  cancel();
  // At least 250 ms shows the grace was given; under 5 s shows the stalled body was cut, not
  // waited on without end.
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_EQ(got.find("200 OK"), std::string::npos) << got;
}

// A session's context ends when either its connection's Done or the parent ends; once Done has
// ended, every new context starts ended, and a session with no Done set ends only with the parent.
TEST_F(BrokerTest, TheSessionContextEndsWithTheConnection) {
  auto [done, endConn] = WithCancel(Context::Background());
  auto [parent, endParent] = WithCancel(Context::Background());
  gitSession gs;
  gs.s.Done = done;
  auto sctx = gs.context(parent);
  EXPECT_FALSE(sctx->ctx().done());
  endConn();
  EXPECT_TRUE(sctx->ctx().done());
  auto again = gs.context(parent);  // a connection that has ended gives contexts that have ended
  EXPECT_TRUE(again->ctx().done());
  gitSession other;
  auto mine = other.context(parent);
  endParent();
  EXPECT_TRUE(mine->ctx().done());
}

// ---- approvals ----

cloudError approvalRefusal(const std::string& id, int64_t expiresIn, const std::string& number = "N1") {
  // A 403 github_approval_required refusal for request `id`, with Again false as asks expects it.
  return cloudError{.Status = 403,
                    .Code = "github_approval_required",
                    .Message = "approve it",
                    .Request = id,
                    .Number = number,
                    .ExpiresIn = expiresIn,
                    .Again = false};
}

// All refusals carry expires_in 300. Sighting times: 0, 10 (expiry moves to 310), 309 (within it,
// expiry moves to 609), 610 (past it, so a first sighting again). The upper-case id is not
// remembered, so its second sighting is not marked either; the other code is left unmarked
// although the id was just remembered.
TEST_F(BrokerTest, AsksMarksARequestSeenBeforeItsExpiry) {
  auto b = make();
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Step {
    std::string request;
    std::string code;
    Duration advance;
    bool again;
  };
  // Each row is one refusal, after the clock moved by `advance`.
  for (const Step& st : std::vector<Step>{
           {id, "github_approval_required", 0s, false},    // first sighting
           {id, "github_approval_required", 10s, true},    // seen, not expired
           {id, "github_approval_required", 299s, true},   // the expiry moved with the last sighting
           {id, "github_approval_required", 301s, false},  // expired
           {"0123456789ABCDEF0123456789ABCDEF", "github_approval_required", 0s,
            false},  // upper case: ignored
           {"0123456789ABCDEF0123456789ABCDEF", "github_approval_required", 1s, false},
           {id, "github_repository_unavailable", 1s, false},  // another refusal: left alone
       }) {
    // Applied before the refusal, so each step's advance counts from the previous step.
    clock_.advance(st.advance);
    cloudError ce = approvalRefusal(st.request, 300);
    ce.Code = st.code;
    b->asks(ce);
    EXPECT_EQ(ce.Again, st.again) << st.request << " +" << st.advance.count();
  }
}

TEST_F(BrokerTest, WaitAnswersExpiredUntilAMinuteAfterTheExpiryThenUnavailable) {
  auto b = make();
  auto s = open(*b, "workspace");
  const std::string id = "00112233445566778899aabbccddeeff";
  // Expires 30 s after this sighting.
  cloudError ce = approvalRefusal(id, 30);
  b->asks(ce);
  auto wait = [&] {
    return call(*b, "POST", "/v1/wait", "{\"request\":\"" + id + "\"}",
                {{"Authorization", "Bearer " + s.capability}});
  };
  // At 31 s the request has expired but is still remembered, so /v1/wait answers 403.
  clock_.advance(31s);
  EXPECT_EQ(wait().status, 403);
  cloudError other = approvalRefusal("ffeeddccbbaa99887766554433221100", 30);
  clock_.advance(59s);
  // At 90 s, exactly 60 s after the expiry, so it is kept; asks on another request is what prunes
  // old ones.
  b->asks(other);  // less than a minute after the expiry: kept
  EXPECT_EQ(wait().status, 403);
  clock_.advance(2s);
  // At 92 s, 62 s after the expiry, it is forgotten and /v1/wait answers 404.
  b->asks(other);  // more than a minute after: dropped
  auto r = wait();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body,
            "{\"error\":\"github_request_unavailable\",\"message\":\"This request is not waiting for this "
            "device.\",\"effect\":\"known_no_effect\"}\n");
}

TEST_F(BrokerTest, TheApprovalLoopRemindsAndRunsOut) {
  BrokerOptions opts;
  // Real time with a 300 ms reminder period, so a one-second wait fits at most three reminders.
  opts.times.reminder = 300ms;
  auto b = make(opts, false);
  // Pending at the cloud, never decided.
  auto made = cloud_.json("POST", "/_test/github/approval",
                          {{"repository", "o/r"}, {"number", "R9"}, {"expires_in", 300}, {"message", "m"}});
  std::string id = made["request"].get<std::string>();
  // A reminder comes no sooner than `reminder` after the last one, so a one-second wait says at most
  // three; a loaded machine may run a cloud call past a reminder's time, never make one more.
  struct Case {
    int64_t expiresIn;
    size_t fewest, most;
  };
  // expires_in 0 ends at once with no reminder; expires_in 1 waits about a second and says one to
  // three.
  for (const Case& c : std::vector<Case>{{0, 0, 0}, {1, 1, 3}}) {
    std::vector<std::string> said;
    auto start = Clock::now();
    std::string out = b->approved(Context::Background(), approvalRefusal(id, c.expiresIn, "R9"),
                                  [&](std::string t) { said.push_back(std::move(t)); });
    EXPECT_EQ(out, kNobodyApproved);
    EXPECT_GE(said.size(), c.fewest);
    EXPECT_LE(said.size(), c.most);
    for (const auto& line : said) {
      // Each reminder names the request's number and a whole minute left.
      EXPECT_EQ(line, "Still waiting for R9, 1 min left. If this command stops, run it again.\n");
    }
    // The wait ends within its expiry plus 2 s.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(c.expiresIn) + 2s);
  }
}

TEST_F(BrokerTest, TheApprovalLoopEndsWithTheApprovalOrAFinalRefusal) {
  auto b = make({}, false);
  // Makes a pending approval at the cloud, with a denial to hand out if it is later denied, and
  // returns its request id.
  auto pending = [&](tj::Json denial) {
    tj::Json body = {{"repository", "o/r"}, {"number", "D1"}, {"expires_in", 300}, {"message", "m"}};
    if (!denial.is_null()) body["denial"] = denial;
    return cloud_.json("POST", "/_test/github/approval", body)["request"].get<std::string>();
  };
  struct Case {
    std::string state;
    tj::Json denial;
    std::string out;
  };
  // An approval ends the wait with an empty string; a denial with a message gives that message; a
  // denial with an empty message gives the cloud's status instead.
  for (const Case& c : std::vector<Case>{
           {"approved", nullptr, ""},
           {"denied", {{"status", 403}, {"error", "github_request_denied"}, {"message", "No."}}, "No."},
           {"denied",
            {{"status", 409}, {"error", "github_request_denied"}, {"message", ""}},
            "Cloud answered 409"},
       }) {
    std::string id = pending(c.denial);
    // The decision comes 300 ms into the wait, so approved is already waiting on the cloud when it
    // arrives.
    std::thread decide([&] {
      std::this_thread::sleep_for(300ms);
      cloud_.json("POST", "/_test/github/decide", {{"request", id}, {"state", c.state}});
    });
    EXPECT_EQ(b->approved(Context::Background(), approvalRefusal(id, 60), [](std::string) {}), c.out);
    decide.join();
  }
  // The session's end ends the wait.
  std::string id = pending(nullptr);
  // A context that ends after 300 ms stands for the session ending, and the wait answers
  // kSessionEnded.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  EXPECT_EQ(b->approved(ctx, approvalRefusal(id, 60), [](std::string) {}), kSessionEnded);
}

TEST_F(BrokerTest, WaitCallsArePacedAcrossRequestsOldestFirst) {
  BrokerOptions opts;
  // Two wait calls per 3 s window across all requests, so the third and fourth must wait for the
  // window.
  opts.limits.paceCalls = 2;
  // Margins wide enough for a loaded machine: the first two calls well inside the window and apart, so that
  // their slots free apart too, and the third request's wait begun well before the fourth's.
  opts.times.paceWindow = 3000ms;
  auto b = make(opts, false);
  auto s = open(*b, "workspace");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    // Each approval is for its own repository and is approved at once, so every wait call answers
    // at its first try.
    auto made =
        cloud_.json("POST", "/_test/github/approval",
                    {{"repository", "o/r" + std::to_string(i)}, {"number", "P"}, {"expires_in", 300}});
    ids.push_back(made["request"].get<std::string>());
    cloud_.json("POST", "/_test/github/decide", {{"request", ids.back()}, {"state", "approved"}});
    cloudError ce = approvalRefusal(ids.back(), 300);
    // Remembered first, so /v1/wait accepts each id.
    b->asks(ce);
  }
  auto wait = [&](const std::string& id) {
    return call(*b, "POST", "/v1/wait", "{\"request\":\"" + id + "\"}",
                {{"Authorization", "Bearer " + s.capability}});
  };
  auto start = Clock::now();
  EXPECT_EQ(wait(ids[0]).body, "{\"state\":\"approved\"}\n");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(wait(ids[1]).body, "{\"state\":\"approved\"}\n");
  // The first two calls fit the window and are not held back.
  EXPECT_LT(Clock::now() - start, 2000ms);
  // Both further calls wait for the window; the one whose wait began first is called first.
  std::thread t3([&] { EXPECT_EQ(wait(ids[2]).status, 200); });
  // t3 queues 600 ms before t4, so it must take the first freed slot.
  std::this_thread::sleep_for(600ms);
  std::thread t4([&] { EXPECT_EQ(wait(ids[3]).status, 200); });
  t3.join();
  t4.join();
  // The third call cannot start until 3000 ms after the first started; 2900 ms leaves 100 ms of
  // margin.
  EXPECT_GE(Clock::now() - start, 2900ms);
  std::vector<std::string> called;
  for (const auto& r : cloud_.requests()) {
    if (r["path"].get<std::string>().ends_with("/code/github/wait"))
      called.push_back(tj::parse(r["body"].get<std::string>())["request"].get<std::string>());
  }
  // The cloud saw the wait calls in arrival order.
  EXPECT_EQ(called, ids);
}

// ---- GitHub calls ----

TEST_F(BrokerTest, GitHubCallsAreCheckedAndPassedOn) {
  auto b = make();
  auto full = open(*b, "full_access");
  // A different source gives a different binding, so this session's read needs a ticket of its
  // own.
  auto ws = open(*b, "workspace", "src2");  // another binding: a ticket of its own
  auto github = [&](const Open& o, const std::string& body) {
    net::Headers h{{"Authorization", "Bearer " + o.capability}};
    std::string proof = vel::testing::slurp(dir_ / "github-proofs/" + o.capability);
    if (!proof.empty()) h.push_back({"X-VEL-Broker-Proof", proof});
    return call(*b, "POST", "/v1/github", body, h);
  };
  // The JSON of a refusal the broker makes itself, with the "effect" the broker adds.
  auto refusal = [](const std::string& code, const std::string& message) {
    return "{\"error\":\"" + code + "\",\"message\":\"" + message + "\",\"effect\":\"known_no_effect\"}\n";
  };
  const std::string sendCall = refusal("invalid_fields", "send the repository and the call");
  const std::string unsupported = refusal("invalid_fields", "unsupported repository or operation");
  struct Case {
    bool workspace;
    std::string body;
    int status;
    std::string reply;  // empty: not compared
  };
  const std::string list =
      "{\"operation\":\"pull_list\",\"state\":\"open\",\"head\":null,\"base\":null,\"v\":1}";
  // Refused before any ticket: a missing or non-string operation, a body that is not an object, or
  // a member named twice fails with sendCall, while an unknown operation or a bad repository fails
  // with unsupported. Workspace may not create pull requests. "O/R.git/" is folded to o/r, and the
  // full session's pull_view 404 comes from the cloud as it is.
  for (const Case& c : std::vector<Case>{
           {false, "{\"repository\":\"o/r\"}", 400, sendCall},
           {false, "[1]", 400, sendCall},
           {false, "{\"repository\":\"o/r\",\"call\":{\"operation\":1}}", 400, sendCall},
           // A member named twice could be read one way here and another way by the cloud.
           {false,
            "{\"repository\":\"o/r\",\"call\":{\"operation\":\"pull_view\",\"operation\":\"pull_create\"}}",
            400, sendCall},
           {false, "{\"repository\":\"o/r\",\"repository\":\"o/x\",\"call\":" + list + "}", 400, sendCall},
           {false, "{\"repository\":\"o/r\",\"call\":{\"operation\":\"merge\"}}", 400, unsupported},
           {false, "{\"repository\":\"o/..\",\"call\":" + list + "}", 400, unsupported},
           {false, "{\"repository\":\"o/r/x\",\"call\":" + list + "}", 400, unsupported},
           {true, "{\"repository\":\"o/r\",\"call\":{\"operation\":\"pull_create\",\"title\":\"t\"}}", 403,
            refusal(
                "code_github_not_permitted",
                "Workspace fetches and reads through Velmora but does not push or open pull requests; that "
                "needs Full access")},
           {true, "{\"repository\":\"O/R.git/\",\"call\":" + list + "}", 200, "{\"result\": []}"},
           {false, "{\"repository\":\"o/r\",\"call\":{\"operation\":\"pull_view\",\"number\":7,\"v\":1}}",
            404, "{\"error\": \"github_not_found\", \"message\": \"no pull request 7\"}"},
       }) {
    // Picks the session each row names.
    auto r = github(c.workspace ? ws : full, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }
  // The tickets named the repository in lower case and the operation's one action.
  std::vector<std::string> asked;
  for (const auto& r : cloud_.requests()) {
    if (!r["path"].get<std::string>().ends_with("/code/github/ticket")) continue;
    auto t = tj::parse(r["body"].get<std::string>());
    asked.push_back(t["repository"].get<std::string>() + " " + t["actions"].dump());
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"o/r [\"read\"]", "o/r [\"read\"]"}));
}

}  // namespace
}  // namespace vel::daemon
