#include "daemon/actlog/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "daemon/actlog/app.h"
#include "daemon/authority.h"
#include "lib/base/file_testutil.h"
#include "lib/base/scratch_testutil.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"

namespace vel::daemon {

// Decoding of stored lines, for checking them.
void JsonFields(auto& f, Record& r) {
  f("queue", r.Queue);
  f("n", r.N);
  f("at", r.At);
  f("type", r.Type);
  f("device", r.Device);
  f("visit", r.Visit);
  f("source", r.Source);
  f("session", r.Session);
  f("app", r.App);
  f("access", r.Access);
  f("folder", r.Folder);
  f("grant", r.Grant);
  f("source_grant", r.SourceGrant);
  f("policy", r.Policy);
  f("reason", r.Reason);
  f("last", r.Last);
  f("stage", r.Stage);
  f("message", r.Message);
  f("kind", r.Kind);
  f("terminal", r.Terminal);
  f("command", r.Command);
  f("script", r.Script);
  f("cut", r.Cut);
  f("exit", r.Exit);
  f("signal", r.Signal);
  f("error", r.Error);
  f("rule", r.Rule);
  f("host", r.Host);
  f("port", r.Port);
  f("version", r.Version);
  f("sig", r.Sig);
}

namespace {

namespace fs = std::filesystem;

const std::string kSeed = std::string("0123456789abcdef0123456789ABCDEF");

crypto::Ed25519Key testKey() {
  return *crypto::Ed25519Key::FromSeed(kSeed);
}

using vel::testing::FaultEnv;
using vel::testing::ScratchDir;
using vel::testing::slurp;

void appendFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
}

// The complete lines of a file (without their newlines).
std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::string data = slurp(path);
  size_t s = 0;
  for (size_t nl; (nl = data.find('\n', s)) != std::string::npos; s = nl + 1)
    out.push_back(data.substr(s, nl - s));
  return out;
}

Record parse(const std::string& line) {
  Record r;
  auto ok = json::Decode(line, r);
  EXPECT_TRUE(ok) << line.substr(0, 200);
  return r;
}

bool verifies(const Record& r, const std::string& pub) {
  auto sig = crypto::Base64UrlDecode(r.Sig);
  return sig && r.Sig.size() == 86 && crypto::Ed25519Verify(pub, SignedText(r), *sig);
}

// The numbered files of a directory, ascending.
std::vector<int64_t> numbered(const std::string& dir) {
  std::vector<int64_t> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename();
    if (!n.empty() && std::all_of(n.begin(), n.end(), ::isdigit)) out.push_back(std::stoll(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Harness {
  ScratchDir tmp{"/tmp/vel-log-XXXXXX"};
  std::string dir = tmp.path + "/log";
  std::string pub = testKey().PublicKey();
  std::vector<std::string> logged;
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1781000000123));
  LogOptions opts() {
    LogOptions o;
    o.logf = [this](std::string_view l) { logged.emplace_back(l); };
    o.now = [this] { return now; };
    return o;
  }
  std::unique_ptr<Log> open(LogOptions o) {
    auto l = Log::OpenLog(dir, "dev_A", testKey(), o);
    l->Start();
    return l;
  }
  std::unique_ptr<Log> open() { return open(opts()); }
  // Every complete line of every numbered file, in order.
  std::vector<Record> all() {
    std::vector<Record> out;
    for (int64_t n : numbered(dir)) {
      for (const auto& l : lines(dir + "/" + std::to_string(n))) out.push_back(parse(l));
    }
    return out;
  }
};

Record session(std::string command) {
  Record r;
  r.Type = "start";
  r.Session = "ses_1";
  r.Kind = "exec";
  r.Command = std::move(command);
  return r;
}

TEST(Log, FreshDirectoryGetsAQueueAndABootRecord) {
  Harness h;
  auto pre = Log::OpenLog(h.dir, "dev_A", testKey(), h.opts());
  EXPECT_FALSE(pre->started());  // no queue.json yet: waits for Start
  EXPECT_FALSE(fs::exists(h.dir));
  pre->Start();
  EXPECT_TRUE(pre->started());
  EXPECT_EQ(fs::status(h.dir).permissions() & fs::perms::all, fs::perms::owner_all);
  std::string q = slurp(h.dir + "/queue.json");
  ASSERT_EQ(q.size(), std::string("{\"queue\":\"\"}\n").size() + 32);
  EXPECT_EQ(q, "{\"queue\":\"" + pre->queue() + "\"}\n");
  EXPECT_EQ(slurp(h.dir + "/open.json"), "[]\n");
  EXPECT_EQ(numbered(h.dir), std::vector<int64_t>{1});
  auto recs = h.all();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Type, "boot");
  EXPECT_EQ(recs[0].N, 1);
  EXPECT_EQ(recs[0].Queue, pre->queue());
  EXPECT_EQ(recs[0].Device, "dev_A");
  EXPECT_EQ(recs[0].At, "2026-06-09T10:13:20.123Z");
  EXPECT_FALSE(recs[0].Version.empty());
  EXPECT_TRUE(verifies(recs[0], h.pub));
  EXPECT_EQ(SignedText(recs[0]),
            "vel-log-v1\nqueue:32:" + pre->queue() +
                "\nn:1:1\nat:24:2026-06-09T10:13:20.123Z\ntype:4:boot\ndevice:5:dev_A\nversion:" +
                std::to_string(recs[0].Version.size()) + ":" + recs[0].Version + "\n");
  pre.reset();
  // A device that has recorded before starts recording at once.
  auto again = Log::OpenLog(h.dir, "dev_A", testKey(), h.opts());
  EXPECT_TRUE(again->started());
  EXPECT_EQ(h.all().back().N, 2);
  for (const auto& st : {fs::status(h.dir + "/1"), fs::status(h.dir + "/queue.json")})
    EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Log, HalfWrittenLastLineIsCutAndNumberingContinues) {
  Harness h;
  {
    auto l = h.open();
    for (int i = 0; i < 3; ++i) {
      auto r = session("echo " + std::to_string(i));
      ASSERT_TRUE(l->Append(r));
      EXPECT_EQ(r.N, 2 + i);
    }
  }
  std::string before = slurp(h.dir + "/1");
  appendFile(h.dir + "/1", R"({"queue":"x","n":5,"at":"2026-)");
  auto l = h.open();
  auto recs = h.all();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[4].Type, "boot");
  EXPECT_EQ(recs[4].N, 5);
  EXPECT_TRUE(slurp(h.dir + "/1").starts_with(before));
  for (const auto& r : recs) EXPECT_TRUE(verifies(r, h.pub));
}

TEST(Log, OversizeScriptIsHalvedAndTheSignatureCoversTheCut) {
  Harness h;
  auto l = h.open();
  // 60,000 bytes, of which many are two-byte characters, so halving has to find character starts
  std::string script;
  while (script.size() < 60000) script += "é<>&x";
  script.resize(60000);
  Record r = session("bash");
  r.Script = script;
  ASSERT_TRUE(l->Append(r));
  auto ls = lines(h.dir + "/1");
  ASSERT_EQ(ls.size(), 2u);
  EXPECT_LT(ls[1].size() + 1, LogLimits::kHalveAt);
  Record back = parse(ls[1]);
  EXPECT_EQ(back.Cut, 1);
  EXPECT_EQ(back.Command, "bash");
  EXPECT_TRUE(script.starts_with(back.Script));
  EXPECT_LE(back.Script.size(), 30000u);
  EXPECT_GE(back.Script.size(), 29998u);
  EXPECT_TRUE(verifies(back, h.pub));
  EXPECT_NE(SignedText(back).find("\ncut:1:1\n"), std::string::npos);
  Record forged = back;
  forged.Cut = 0;
  EXPECT_FALSE(verifies(forged, h.pub));
  forged = back;
  forged.Script += "x";
  EXPECT_FALSE(verifies(forged, h.pub));

  // A command alone is halved as often as needed; a record with neither is written at any length.
  Record big = session(std::string(200000, 'c'));
  ASSERT_TRUE(l->Append(big));
  Record msg;
  msg.Type = "refuse";
  msg.Message = std::string(60000, 'm');
  ASSERT_TRUE(l->Append(msg));
  ls = lines(h.dir + "/1");
  ASSERT_EQ(ls.size(), 4u);
  back = parse(ls[2]);
  EXPECT_EQ(back.Command, std::string(200000 >> 3, 'c'));  // 200000 -> 100000 -> 50000 -> 25000
  EXPECT_EQ(back.Cut, 1);
  EXPECT_GT(ls[3].size(), 60000u);
  EXPECT_EQ(parse(ls[3]).Cut, 0);
  EXPECT_TRUE(verifies(parse(ls[3]), h.pub));
}

TEST(Log, ExitZeroMarkupAndInvalidUtf8) {
  Harness h;
  auto l = h.open();
  Record r = session("a<b>&c \xff\xfe ok \xc3");
  r.App = "bad\x80name";
  r.Exit = 0;
  ASSERT_TRUE(l->Append(r));
  std::string line = lines(h.dir + "/1")[1];
  EXPECT_NE(line.find("\"command\":\"a<b>&c \xEF\xBF\xBD ok \xEF\xBF\xBD\""), std::string::npos) << line;
  EXPECT_EQ(line.find("\\u003c"), std::string::npos);
  EXPECT_NE(line.find(R"("exit":0,)"), std::string::npos);
  Record back = parse(line);
  EXPECT_EQ(back.Command, "a<b>&c \xEF\xBF\xBD ok \xEF\xBF\xBD");
  EXPECT_EQ(back.App, "bad\xEF\xBF\xBDname");
  ASSERT_TRUE(back.Exit.has_value());
  EXPECT_NE(SignedText(back).find("\nexit:1:0\n"), std::string::npos);
  EXPECT_TRUE(verifies(back, h.pub));
  // member order and left-out members
  EXPECT_TRUE(line.starts_with(R"({"queue":")"));
  EXPECT_NE(line.find(R"(,"type":"start","device":"dev_A","session":"ses_1","app":")"), std::string::npos);
  EXPECT_EQ(line.find("\"port\""), std::string::npos);
  EXPECT_TRUE(line.ends_with("\"}")) << line;
  EXPECT_NE(line.find(",\"sig\":\""), std::string::npos);
}

TEST(Log, RecordThatWouldPassOneMiBOpensAFileNamedByItsNumber) {
  Harness h;
  auto l = h.open();
  int64_t firstOfSecond = 0;
  for (int i = 0; i < 40 && !firstOfSecond; ++i) {
    Record r = session("x");
    r.Script = std::string(40000, 's');
    ASSERT_TRUE(l->Append(r));
    if (numbered(h.dir).size() == 2) firstOfSecond = r.N;
  }
  ASSERT_GT(firstOfSecond, 0);
  EXPECT_EQ(numbered(h.dir), (std::vector<int64_t>{1, firstOfSecond}));
  EXPECT_LE(fs::file_size(h.dir + "/1"), size_t(1 << 20));
  EXPECT_GT(fs::file_size(h.dir + "/1") + fs::file_size(h.dir + "/" + std::to_string(firstOfSecond)),
            size_t(1 << 20));
  EXPECT_EQ(parse(lines(h.dir + "/" + std::to_string(firstOfSecond))[0]).N, firstOfSecond);
  EXPECT_EQ(int64_t(lines(h.dir + "/1").size()), firstOfSecond - 1);
}

TEST(Log, ConfirmationDeletesFilesWhoseRecordsAreAllConfirmed) {
  Harness h;
  {
    auto l = h.open();  // makes the queue
  }
  // file 1 holds records 1..999, file 1000 is current
  std::string q = slurp(h.dir + "/queue.json");
  fs::remove(h.dir + "/1");
  std::string filler;
  for (int i = 0; i < 999; ++i) filler += "{}\n";
  appendFile(h.dir + "/1", filler);
  fs::permissions(h.dir + "/1", fs::perms::owner_read | fs::perms::owner_write);
  appendFile(h.dir + "/1000", "");
  auto l = Log::OpenLog(h.dir, "dev_A", testKey(), h.opts());
  ASSERT_TRUE(l->started());
  EXPECT_EQ(l->confirmed(), 0);
  EXPECT_EQ(h.all().back().N, 1000);  // the boot record
  auto queue = l->queue();
  l->Logged(queue, 998);
  EXPECT_EQ(numbered(h.dir), (std::vector<int64_t>{1, 1000}));
  EXPECT_EQ(l->confirmed(), 998);
  l->Logged(queue, 999);
  EXPECT_EQ(numbered(h.dir), std::vector<int64_t>{1000});
  EXPECT_EQ(l->confirmed(), 999);
  // the current file stays even when all of it is confirmed
  l->Logged(queue, 1000);
  EXPECT_EQ(numbered(h.dir), std::vector<int64_t>{1000});
  EXPECT_FALSE(l->next().frame.has_value());
}

TEST(Log, ConfirmationsOfOtherQueuesOldNumbersAndUnwrittenRecords) {
  Harness h;
  auto l = h.open();
  for (int i = 0; i < 3; ++i) {
    Record r = session("ls");
    ASSERT_TRUE(l->Append(r));
  }
  auto queue = l->queue();
  l->Logged("0123456789abcdef0123456789abcdef", 2);
  EXPECT_EQ(l->confirmed(), 0);
  l->Logged(queue, 2);
  EXPECT_EQ(l->confirmed(), 2);
  l->Logged(queue, 1);
  l->Logged(queue, 2);
  EXPECT_EQ(l->confirmed(), 2);
  auto n = l->next();
  ASSERT_TRUE(n.frame);
  EXPECT_EQ(n.frame->From, 3);
  // the cloud claims record 5, which was never written: a new queue starts
  l->Logged(queue, 5);
  EXPECT_NE(l->queue(), queue);
  EXPECT_EQ(slurp(h.dir + "/queue.json"), "{\"queue\":\"" + l->queue() + "\"}\n");
  EXPECT_EQ(numbered(h.dir), std::vector<int64_t>{1});
  EXPECT_EQ(fs::file_size(h.dir + "/1"), 0u);
  EXPECT_FALSE(l->next().frame.has_value());
  Record r = session("pwd");
  ASSERT_TRUE(l->Append(r));
  EXPECT_EQ(r.N, 1);
  EXPECT_EQ(r.Queue, l->queue());
  EXPECT_TRUE(n.changed->fired());
}

TEST(Log, UnusableLinesTravelAsNull) {
  Harness h;
  {
    auto l = h.open();
    Record r = session("one");
    ASSERT_TRUE(l->Append(r));
  }
  appendFile(h.dir + "/1", "not json at all\n");
  auto l = h.open();
  Record big;
  big.Type = "refuse";
  big.Message = std::string(50000, 'm');  // stored whole, too long for a frame
  ASSERT_TRUE(l->Append(big));
  auto n = l->next();
  ASSERT_TRUE(n.frame);
  EXPECT_EQ(n.frame->From, 1);
  ASSERT_EQ(n.frame->Records.size(), 5u);
  EXPECT_EQ(n.frame->Records[2], "null");
  EXPECT_EQ(n.frame->Records[4], "null");
  EXPECT_EQ(parse(n.frame->Records[3]).Type, "boot");
  EXPECT_EQ(parse(n.frame->Records[3]).N, 4);
  std::string msg = EncodeFrame(*n.frame);
  auto v = json::Parse(msg);
  ASSERT_TRUE(v);
  EXPECT_TRUE(msg.starts_with(R"({"type":"log","queue":")" + l->queue() + R"(","from":1,"records":[{)"));
  EXPECT_EQ((*v)["records"][size_t(2)].type(), json::Type::kNull);
  EXPECT_EQ((*v)["records"][size_t(0)].raw(), n.frame->Records[0]);
}

// Files found at the opening are indexed when a frame first needs them: an unusable line there travels as
// null too, and a file that cannot be read contributes no records.
TEST(Log, OlderFilesInFrames) {
  Harness h;
  { auto l = h.open(); }  // the queue, and file 1 with its boot record
  std::string queue = parse(lines(h.dir + "/1")[0]).Queue;
  appendFile(h.dir + "/1", "{broken\n{}\n");            // records 2 and 3
  ASSERT_EQ(::mkdir((h.dir + "/4").c_str(), 0700), 0);  // records 4 and 5: not a file that can be read
  appendFile(h.dir + "/6", "");                         // the current file
  ::chmod((h.dir + "/6").c_str(), 0600);
  auto l = h.open();
  ASSERT_EQ(l->queue(), queue);
  auto n = l->next();
  ASSERT_TRUE(n.frame);
  EXPECT_EQ(n.frame->From, 1);
  ASSERT_EQ(n.frame->Records.size(), 3u);
  EXPECT_EQ(parse(n.frame->Records[0]).Type, "boot");
  EXPECT_EQ(n.frame->Records[1], "null");
  EXPECT_EQ(n.frame->Records[2], "{}");
  l->Logged(queue, 3);
  n = l->next();
  ASSERT_TRUE(n.frame);
  EXPECT_EQ(n.frame->From, 6);  // past the unreadable file
  ASSERT_EQ(n.frame->Records.size(), 1u);
  EXPECT_EQ(parse(n.frame->Records[0]).N, 6);
}

TEST(Log, FramesStayWithin64KiBAndFollowEachOther) {
  Harness h;
  auto l = h.open();
  for (int i = 0; i < 40; ++i) {
    Record r = session(std::string(3000 + 97 * i, 'a' + i % 26));
    ASSERT_TRUE(l->Append(r));
  }
  auto stored = lines(h.dir + "/1");
  int64_t expect = 1;
  int frames = 0;
  while (auto n = l->next().frame) {
    ++frames;
    EXPECT_EQ(n->From, expect);
    size_t count = LogLimits::kFrameOverhead;
    for (const auto& rec : n->Records) {
      count += rec.size() + 1;
      EXPECT_EQ(rec, stored[size_t(expect - 1)]);
      ++expect;
    }
    EXPECT_LE(count, LogLimits::kFrameSize);
    if (size_t(expect - 1) < stored.size()) {
      EXPECT_GT(count + stored[size_t(expect - 1)].size() + 1, LogLimits::kFrameSize);
    }
    l->Logged(l->queue(), expect - 1);
  }
  EXPECT_EQ(size_t(expect - 1), stored.size());
  EXPECT_GE(frames, 3);
}

TEST(Log, FrameAfterRemovalForSpaceStartsAtTheFirstKeptRecord) {
  Harness h;
  auto o = h.opts();
  o.fileSize = 2000;
  o.totalSize = 6000;
  auto l = h.open(o);
  for (int i = 0; i < 60; ++i) {
    Record r = session("cmd " + std::string(300, 'z') + std::to_string(i));
    ASSERT_TRUE(l->Append(r));
  }
  auto files = numbered(h.dir);
  ASSERT_GT(files.size(), 1u);
  EXPECT_GT(files.front(), 1);
  int64_t total = 0;
  for (auto f : files) total += int64_t(fs::file_size(h.dir + "/" + std::to_string(f)));
  EXPECT_LE(total, 6000);
  EXPECT_EQ(l->confirmed(), 0);
  auto n = l->next();
  ASSERT_TRUE(n.frame);
  EXPECT_EQ(n.frame->From, files.front());
  // numbering is unbroken over the kept files
  auto recs = h.all();
  for (size_t i = 0; i < recs.size(); ++i) EXPECT_EQ(recs[i].N, files.front() + int64_t(i));
}

TEST(Log, VisitsLeftOpenEndWithRestartOnTheNextOpening) {
  Harness h;
  { auto l = h.open(); }
  appendFile(h.dir + "/open.json", "");
  std::ofstream(h.dir + "/open.json", std::ios::trunc)
      << R"([{"id":"vis_0123456789abcdef0123456789abcdef","source":"dev_B"},{"id":"vis_2","source":"dev_C"}])"
      << "\n";
  fs::permissions(h.dir + "/open.json", fs::perms::owner_read | fs::perms::owner_write);
  h.now += std::chrono::seconds(5);
  auto l = h.open();
  auto recs = h.all();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1].Type, "boot");
  EXPECT_EQ(recs[2].Type, "disconnect");
  EXPECT_EQ(recs[2].Visit, "vis_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(recs[2].Source, "dev_B");
  EXPECT_EQ(recs[2].Reason, "restart");
  EXPECT_EQ(recs[2].Last, "2026-06-09T10:13:25.123Z");
  EXPECT_EQ(recs[3].Visit, "vis_2");
  EXPECT_EQ(slurp(h.dir + "/open.json"), "[]\n");
  l.reset();

  std::ofstream(h.dir + "/open.json", std::ios::trunc) << "{nonsense\n";
  l = h.open();
  EXPECT_EQ(h.all().size(), 5u);
  ASSERT_FALSE(h.logged.empty());
  EXPECT_TRUE(h.logged.back().starts_with("native: log: open.json: ")) << h.logged.back();
}

TEST(Log, ChangeSignalFiresOnEveryChange) {
  Harness h;
  auto l = h.open();
  auto n = l->next();
  EXPECT_FALSE(n.changed->fired());
  Record r = session("a");
  ASSERT_TRUE(l->Append(r));
  EXPECT_TRUE(n.changed->wait(Context::Background(), std::chrono::seconds(0)));
  auto m = l->next();
  EXPECT_FALSE(m.changed->fired());
  l->Logged(l->queue(), 1);
  EXPECT_TRUE(m.changed->fired());

  // The control session's view: the frame and a wait that ends at the next change.
  ActivityLog& uploader = *l;
  l->Logged(l->queue(), 2);
  auto up = uploader.Frame();
  EXPECT_FALSE(up.frame.has_value());  // everything is confirmed
  std::thread t([&] {
    Record later = session("b");
    ASSERT_TRUE(l->Append(later));
  });
  up.wait(Context::Background(), std::chrono::hours(1));
  t.join();
  auto again = uploader.Frame();
  ASSERT_TRUE(again.frame.has_value());
  EXPECT_EQ(again.frame->From, 3);
}

TEST(Log, ADirectoryThatIsNotOwnerOnlyKeepsTheLogClosed) {
  Harness h;
  ASSERT_EQ(::mkdir(h.dir.c_str(), 0755), 0);
  auto l = h.open();
  EXPECT_TRUE(l->started());
  EXPECT_FALSE(l->next().frame);
  Record r = session("x");
  EXPECT_FALSE(l->Append(r));
  ASSERT_FALSE(h.logged.empty());
  EXPECT_TRUE(h.logged.back().starts_with("native: log: ")) << h.logged.back();
  EXPECT_TRUE(numbered(h.dir).empty());
  // once the directory is fixed, the next append opens the log (boot first)
  ASSERT_EQ(::chmod(h.dir.c_str(), 0700), 0);
  ASSERT_TRUE(l->Append(r));
  EXPECT_EQ(r.N, 2);
  EXPECT_EQ(h.all()[0].Type, "boot");
}

TEST(Log, FailedWriteLeavesTheFileAsItWas) {
  Harness h;
  { auto l = h.open(); }
  auto before = fs::file_size(h.dir + "/1");
  // In a child: a file size limit makes the next write fail (EFBIG), as a full disk would.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    auto l = Log::OpenLog(h.dir, "dev_A", testKey(), LogOptions{});
    Record r = session(std::string(100, 'q'));
    auto size = fs::file_size(h.dir + "/1");
    struct rlimit lim {
      size + 50, size + 50
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto res = l->Append(r);
    ::_exit(res ? 1 : fs::file_size(h.dir + "/1") == size ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // the child's boot record is there, nothing after it; numbering goes on
  auto l = h.open();
  auto recs = h.all();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_GT(fs::file_size(h.dir + "/1"), before);
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].N, int64_t(i + 1));
    EXPECT_EQ(recs[i].Type, "boot");
  }
}

// Faults injected through the log's Env: a failed write, sync or cut keeps every record that was reported
// written, refuses the record that met the fault, and numbering goes on without a gap.
TEST(LogFaults, FailedWritesSyncsAndCutsKeepReportedRecordsAndRefuseTheRest) {
  struct Fault {
    FaultEnv::Op op;
    vel::testing::Fault how;
  };
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::string error;  // what the refused append returns (and logs after "native: log: ")
    bool closes;        // the cut failed too: the log closes and the next opening cuts (with a boot record)
    bool onDisk;        // with `closes`: the whole refused line is on disk until that opening
  } cases[] = {
      {"sync", {{FaultEnv::kSync, {}}}, "sync: Input/output error", false, false},
      {"write", {{FaultEnv::kWrite, {.partial = 20}}}, "write: Input/output error", false, false},
      {"sync and cut",
       {{FaultEnv::kSync, {}}, {FaultEnv::kTruncate, {}}},
       "sync: Input/output error",
       true,
       true},
      {"write and cut",
       {{FaultEnv::kWrite, {.partial = 20}}, {FaultEnv::kTruncate, {}}},
       "write: Input/output error",
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    FaultEnv env;
    auto o = h.opts();
    o.env = &env;
    auto l = h.open(o);
    for (int i = 0; i < 3; ++i) {
      Record r = session("before " + std::to_string(i));
      ASSERT_TRUE(l->Append(r));
      EXPECT_EQ(r.N, 2 + i);
    }
    const std::string file = h.dir + "/1";
    const std::string before = slurp(file);

    for (const auto& f : c.faults) env.Fail(f.op, EIO, f.how);
    Record bad = session("refused record");
    auto res = l->Append(bad);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.error);
    ASSERT_FALSE(h.logged.empty());
    EXPECT_EQ(h.logged.back(), "native: log: " + c.error);
    if (!c.closes) {
      EXPECT_EQ(slurp(file), before);  // cut back at once
    } else {
      EXPECT_GT(slurp(file).size(), before.size());
      EXPECT_EQ(slurp(file).find("refused record") != std::string::npos, c.onDisk);
    }
    // Frames never carry the refused record, nor anything not on disk.
    auto n = l->next();
    if (c.closes) {
      EXPECT_FALSE(n.frame);
    } else {
      ASSERT_TRUE(n.frame);
      EXPECT_EQ(n.frame->Records.size(), 4u);
    }

    env.Clear();
    Record after = session("after");
    ASSERT_TRUE(l->Append(after));
    auto recs = h.all();
    std::vector<std::string> types;
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(recs[i].N, int64_t(i + 1));
      EXPECT_TRUE(verifies(recs[i], h.pub));
      EXPECT_NE(recs[i].Command, "refused record");
      types.push_back(recs[i].Type);
    }
    std::vector<std::string> want = {"boot", "start", "start", "start"};
    if (c.closes) want.push_back("boot");  // the opening after the close
    want.push_back("start");
    EXPECT_EQ(types, want);
    EXPECT_EQ(after.N, int64_t(want.size()));
    EXPECT_TRUE(slurp(file).starts_with(before));
    auto all = l->next();
    ASSERT_TRUE(all.frame);
    EXPECT_EQ(all.frame->Records, lines(file));
  }
}

// A refused record that opened a new file leaves it empty; the next record takes its number, and so the file
// is still named by its first record.
TEST(LogFaults, ARefusedRecordThatOpenedAFileLeavesItToTheNext) {
  Harness h;
  FaultEnv env;
  auto o = h.opts();
  o.env = &env;
  o.fileSize = 1200;
  auto l = h.open(o);
  Record r = session(std::string(500, 'a'));
  ASSERT_TRUE(l->Append(r));
  env.Fail(FaultEnv::kSync, EIO);
  Record big = session(std::string(900, 'b'));
  auto res = l->Append(big);  // its own sync fails: refused
  ASSERT_FALSE(res);
  Record next = session(std::string(900, 'c'));
  ASSERT_TRUE(l->Append(next));
  EXPECT_EQ(next.N, 3);
  EXPECT_EQ(numbered(h.dir), (std::vector<int64_t>{1, 3}));
  auto recs = h.all();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].Command, std::string(900, 'c'));
  for (const auto& rec : recs) EXPECT_TRUE(verifies(rec, h.pub));
}

// What one appender saw: the number of each record reported written, by its session id, and the session ids
// of the records refused.
struct Appended {
  std::vector<std::pair<int64_t, std::string>> written;
  std::vector<std::string> refused;
};

// Runs `threads` appenders of `each` records at once; each record's session id is "ses_<thread>_<i>".
std::vector<Appended> appendAtOnce(Log& l, int threads, int each) {
  std::vector<Appended> out{size_t(threads)};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        Record r = session("cmd " + std::to_string(t) + " " + std::string(size_t(i % 7) * 40, 'x'));
        r.Session = "ses_" + std::to_string(t) + "_" + std::to_string(i);
        if (i % 5 == 0) r.Exit = 0;
        std::string id = r.Session;
        if (l.Append(r)) {
          EXPECT_EQ(r.Session, id);
          out[size_t(t)].written.emplace_back(r.N, id);
        } else {
          out[size_t(t)].refused.push_back(id);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  return out;
}

// Sixteen appenders at once while an uploader takes frames and confirms parts of them and visits begin and
// end: every record verifies, numbers are unique and without gaps, each reported number holds the record that
// got it, and the frames deliver every record once, in order, before its file goes.
TEST(LogConcurrency, SixteenAppendersWhileFramesAreTakenAndConfirmed) {
  Harness h;
  auto o = h.opts();
  o.fileSize = 16 << 10;  // many files, so that appends roll over and confirmations delete
  auto l = h.open(o);
  std::map<int64_t, std::string> delivered;  // number -> line, from confirmed frames
  std::atomic<bool> done{false};
  std::thread uploader([&] {
    std::mt19937 rng(7);
    for (bool last = false;;) {
      auto n = l->next();
      if (!n.frame) {
        if (last) return;
        last = done.load();  // one more look after the appenders ended
        n.changed->wait(Context::Background(), std::chrono::milliseconds(20));
        continue;
      }
      last = false;
      const LogFrame& f = *n.frame;
      EXPECT_EQ(f.From, l->confirmed() + 1);
      int64_t through = f.From + int64_t(f.Records.size()) - 1;
      if (!done.load()) through = f.From + int64_t(rng() % f.Records.size());  // part of it
      for (int64_t k = f.From; k <= through; ++k) {
        const std::string& line = f.Records[size_t(k - f.From)];
        EXPECT_TRUE(delivered.emplace(k, line).second) << "record " << k << " confirmed twice";
      }
      l->Logged(f.Queue, through);
    }
  });
  // Meanwhile visits begin and end: their records are written under the log's lock and take numbers that
  // appenders were counting on, which then number and sign their records again.
  std::atomic<int> visitRecords{0};
  std::thread visits([&] {
    VisitBinding vb{"workspace", "~", 1, 1, 1, ""};
    while (!done.load()) {
      auto v = l->Enter("dev_V", "Codex", &vb);
      l->Close("access", nullptr);
      visitRecords += 2;  // "connect" and "disconnect"
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto appended = appendAtOnce(*l, 16, 150);
  done = true;
  visits.join();
  uploader.join();

  std::map<int64_t, std::string> reported;  // number -> session id
  for (const auto& a : appended) {
    EXPECT_TRUE(a.refused.empty());
    for (const auto& [n, id] : a.written)
      EXPECT_TRUE(reported.emplace(n, id).second) << "number " << n << " twice";
  }
  ASSERT_EQ(reported.size(), 16u * 150u);
  EXPECT_GT(visitRecords.load(), 0);
  ASSERT_EQ(delivered.size(), reported.size() + 1 + size_t(visitRecords.load()));  // and the boot record
  EXPECT_EQ(delivered.begin()->first, 1);
  EXPECT_EQ(delivered.rbegin()->first, int64_t(delivered.size()));  // gapless
  for (const auto& [n, line] : delivered) {
    Record r = parse(line);
    ASSERT_EQ(r.N, n);
    ASSERT_TRUE(verifies(r, h.pub)) << line.substr(0, 120);
    if (r.Type == "start") {
      EXPECT_EQ(r.Session, reported.at(n));
    } else {
      EXPECT_FALSE(reported.contains(n));
    }
  }
  EXPECT_EQ(numbered(h.dir).size(), 1u);  // every file but the current one was confirmed and deleted
}

// Appenders while syncs and cuts fail now and then: a record reported written is kept under its number, a
// refused one is nowhere, and the numbering has no gap (openings after a failed cut add boot records).
TEST(LogConcurrency, AppendersWhileSyncsAndCutsFail) {
  Harness h;
  FaultEnv env;
  auto o = h.opts();
  o.env = &env;
  auto l = h.open(o);
  std::atomic<bool> done{false};
  std::thread faults([&] {
    for (int i = 0; !done.load(); ++i) {
      env.Fail(FaultEnv::kSync, EIO);
      if (i % 4 == 3) env.Fail(FaultEnv::kTruncate, EIO);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  auto appended = appendAtOnce(*l, 16, 60);
  done = true;
  faults.join();
  env.Clear();
  Record last = session("last");
  last.Session = "final";
  ASSERT_TRUE(l->Append(last));  // opens the log again if the last failure closed it

  auto recs = h.all();
  std::map<std::string, int64_t> stored;  // session id -> number
  size_t boots = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    ASSERT_EQ(recs[i].N, int64_t(i + 1)) << "gap or repeat";
    ASSERT_TRUE(verifies(recs[i], h.pub));
    if (recs[i].Type == "boot") ++boots;
    if (recs[i].Session.starts_with("ses_")) {
      EXPECT_TRUE(stored.emplace(recs[i].Session, recs[i].N).second);
    }
  }
  size_t written = 0, refused = 0;
  for (const auto& a : appended) {
    for (const auto& [n, id] : a.written) {
      ASSERT_TRUE(stored.contains(id)) << id << " was reported written and is lost";
      EXPECT_EQ(stored[id], n);
    }
    for (const auto& id : a.refused) EXPECT_FALSE(stored.contains(id)) << id << " was refused and is kept";
    written += a.written.size();
    refused += a.refused.size();
  }
  EXPECT_EQ(stored.size(), written);
  EXPECT_GT(refused, 0u) << "no fault hit an append";
  EXPECT_GT(written, 0u);
  EXPECT_GE(env.calls(FaultEnv::kTruncate), 1);
  EXPECT_GT(boots, 1u) << "no failed cut closed the log";
}

// Sixteen appenders on a disk whose syncs are slow: they share writes and syncs (each sync of the file
// follows one write of every line handed over since the last, and serves many records), and an append returns
// only after a sync that began with its line in the file has ended.
TEST(LogConcurrency, AppendersShareWritesAndSyncsAndReturnOnlySynced) {
  struct SlowSyncs : FaultEnv {
    ino_t file = 0;                   // the current numbered file
    std::atomic<int64_t> covered{0};  // the file length that the syncs ended so far began with
    int Sync(int fd) override {
      struct stat st {};
      const bool ours = ::fstat(fd, &st) == 0 && st.st_ino == file;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      int e = FaultEnv::Sync(fd);
      if (e == 0 && ours) {
        for (int64_t c = covered.load(); c < st.st_size && !covered.compare_exchange_weak(c, st.st_size);) {
        }
      }
      return e;
    }
  };
  Harness h;
  SlowSyncs env;
  auto o = h.opts();
  o.env = &env;
  auto l = h.open(o);
  struct stat st {};
  ASSERT_EQ(::stat((h.dir + "/1").c_str(), &st), 0);
  env.file = st.st_ino;
  const int writes = env.calls(FaultEnv::kWrite), syncs = env.calls(FaultEnv::kSync);

  constexpr int kThreads = 16, kEach = 12;
  std::atomic<int> late{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Record r = session("cmd");
        r.Session = "ses_" + std::to_string(t) + "_" + std::to_string(i);
        ASSERT_TRUE(l->Append(r));
        const int64_t covered = env.covered.load();
        const std::string data = slurp(h.dir + "/1");
        const size_t at = data.find("\"session\":\"" + r.Session + "\"");
        ASSERT_NE(at, std::string::npos) << r.Session;
        const size_t end = data.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        if (int64_t(end + 1) > covered) late += 1;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(late.load(), 0) << "appends returned before a sync covered their lines";
  const int records = kThreads * kEach;
  const int newWrites = env.calls(FaultEnv::kWrite) - writes, newSyncs = env.calls(FaultEnv::kSync) - syncs;
  EXPECT_EQ(newWrites, newSyncs);
  EXPECT_LT(newSyncs, records / 3) << "syncs were not shared";
  auto recs = h.all();
  ASSERT_EQ(recs.size(), size_t(records + 1));
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].N, int64_t(i + 1));
    EXPECT_TRUE(verifies(recs[i], h.pub));
  }
}

// The actlog-writer test tool; the build gives its path.
std::string writerPath() {
  return VEL_ACTLOG_WRITER;
}

// A running actlog-writer whose reported numbers are read line by line.
struct Writer {
  pid_t pid = -1;
  FILE* out = nullptr;
  Writer(const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out = ::fdopen(p[0], "r");
  }
  // The next reported number, or -1 at the end of output.
  int64_t next() {
    char line[64];
    if (!std::fgets(line, sizeof line, out)) return -1;
    return std::stoll(line);
  }
  // Kills the writer; returns the numbers it reported that were not read yet.
  std::vector<int64_t> kill() {
    if (pid > 0) ::kill(pid, SIGKILL);  // never -1: that would signal every process of the user
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<int64_t> rest;
    for (int64_t n; (n = next()) >= 0;) rest.push_back(n);
    return rest;
  }
  ~Writer() {
    if (out) std::fclose(out);
  }
};

// Writers killed at random points, each followed by an uploader that takes frames and confirms parts of them:
// no record is lost, repeated or left unverifiable, frames deliver every kept record once, in order, and a
// confirmation deletes exactly the files whose records it covers.
TEST(LogCrash, FramesAndConfirmationsAcrossKilledWriters) {
  Harness h;
  std::string seedPath = h.tmp.path + "/seed";
  std::ofstream(seedPath, std::ios::binary) << kSeed;
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("VEL_TEST_SEED")) seed = unsigned(std::stoul(s));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  // Confirmations live in memory: after a reopening, the records of files still kept are sent again (the
  // cloud answers with what it already has). Within one opening each record is confirmed once.
  std::set<int64_t> delivered;  // every record number that was part of a confirmed frame
  std::set<int64_t> reported;   // numbers the writers reported as written
  int deletions = 0;            // confirmations that deleted a file
  for (int it = 0; it < 30; ++it) {
    SCOPED_TRACE("iteration " + std::to_string(it));
    std::vector<std::string> args = {writerPath(), "--dir", h.dir,     "--key",  seedPath,
                                     "--device",   "dev_A", "--count", "1000000"};
    bool big = uniform(0, 1) == 0;  // large scripts make the files roll over
    if (big) args.insert(args.end(), {"--script-bytes", std::to_string(uniform(30000, 70000))});
    Writer w(args);
    int want = uniform(0, big ? 16 : 6);
    for (int i = 0; i < want; ++i) {
      int64_t n = w.next();
      ASSERT_GT(n, 0);
      EXPECT_TRUE(reported.insert(n).second) << "number " << n << " reported twice";
    }
    ::usleep(useconds_t(uniform(0, 3000)));
    for (int64_t n : w.kill()) EXPECT_TRUE(reported.insert(n).second) << "number " << n << " reported twice";

    // The uploader's turn: the opening cuts a half-written line and adds a boot record.
    auto l = h.open(LogOptions{});
    auto files = numbered(h.dir);
    ASSERT_FALSE(files.empty());
    auto recs = h.all();
    std::vector<std::string> stored;
    for (auto f : files)
      for (auto& line : lines(h.dir + "/" + std::to_string(f))) stored.push_back(line);
    ASSERT_EQ(stored.size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      ASSERT_EQ(recs[i].N, files.front() + int64_t(i)) << "gap or repeat in the numbering";
      ASSERT_TRUE(verifies(recs[i], h.pub)) << stored[i].substr(0, 120);
    }
    for (int64_t n : reported) {
      if (n >= files.front()) {
        ASSERT_LT(size_t(n - files.front()), recs.size()) << "reported record " << n << " lost";
        EXPECT_EQ(recs[size_t(n - files.front())].Type, "session");
      }
    }
    EXPECT_EQ(l->confirmed(), files.front() - 1);
    const int64_t base = files.front();  // the number of stored[0]

    std::set<int64_t> session;  // confirmed in this opening
    int rounds = uniform(0, 60);
    for (int r = 0; r < rounds; ++r) {
      auto next = l->next();
      if (!next.frame) break;
      const LogFrame& f = *next.frame;
      ASSERT_EQ(f.From, l->confirmed() + 1);
      ASSERT_EQ(f.Queue, l->queue());
      for (size_t i = 0; i < f.Records.size(); ++i) {
        size_t at = size_t(f.From - base) + i;
        ASSERT_LT(at, stored.size());
        ASSERT_TRUE(f.Records[i] == stored[at])
            << "frame from " << f.From << " record " << i << ": " << f.Records[i].substr(0, 100) << " stored "
            << stored[at].substr(0, 100);
      }
      if (uniform(0, 3) == 0) continue;  // not confirmed: the same frame comes again
      int64_t through = f.From + uniform(1, int(f.Records.size())) - 1;
      for (int64_t n = f.From; n <= through; ++n) {
        ASSERT_TRUE(session.insert(n).second) << "record " << n << " confirmed twice";
        delivered.insert(n);
      }
      l->Logged(f.Queue, through);
      ASSERT_EQ(l->confirmed(), through);
      // exactly the files whose every record is confirmed are gone (never the current one)
      auto after = numbered(h.dir);
      std::vector<int64_t> expect;
      for (size_t i = 0; i < files.size(); ++i) {
        bool allConfirmed = i + 1 < files.size() && files[i + 1] - 1 <= through;
        if (!allConfirmed) expect.push_back(files[i]);
      }
      ASSERT_EQ(after, expect);
      deletions += after.size() < files.size();
      files = after;
    }
  }
  // Drain what is left, in one opening: every kept record comes exactly once, in order.
  auto l = h.open(LogOptions{});
  auto first = numbered(h.dir).front();
  int64_t expect = first;
  while (auto f = l->next().frame) {
    ASSERT_EQ(f->From, expect);
    expect += int64_t(f->Records.size());
    for (int64_t n = f->From; n < expect; ++n) delivered.insert(n);
    l->Logged(f->Queue, expect - 1);
  }
  auto last = h.all().back().N;
  EXPECT_EQ(expect, last + 1);
  // over all openings, every record ever written reached a confirmed frame
  ASSERT_EQ(delivered.size(), size_t(last));
  EXPECT_EQ(*delivered.begin(), 1);
  EXPECT_EQ(numbered(h.dir).size(), 1u);
  EXPECT_GT(deletions, 0) << "no confirmation crossed a file";
}

VisitBinding binding(int64_t grant = 3) {
  return VisitBinding{"workspace", "/home/ana/proj", grant, 7, 11, "allow=git"};
}

// Records of the log that belong to visits, in order.
std::vector<Record> visitRecords(Harness& h) {
  std::vector<Record> out;
  for (auto& r : h.all())
    if (r.Type != "boot") out.push_back(r);
  return out;
}

TEST(Visits, ConnectionsOfOneDeviceAndAppShareAVisitThatExpires) {
  Harness h;
  auto l = h.open();
  auto b = binding();
  auto v1 = l->Enter("dev_B", "Codex", &b);
  auto v2 = l->Enter("dev_B", "Codex", &b);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1, v2);
  EXPECT_EQ(v1->ID().size(), 36u);
  EXPECT_TRUE(v1->ID().starts_with("vis_"));
  EXPECT_EQ(slurp(h.dir + "/open.json"), "[{\"id\":\"" + v1->ID() + "\",\"source\":\"dev_B\"}]\n");
  auto recs = visitRecords(h);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Type, "connect");
  EXPECT_EQ(recs[0].Visit, v1->ID());
  EXPECT_EQ(recs[0].Source, "dev_B");
  EXPECT_EQ(recs[0].App, "Codex");
  EXPECT_EQ(recs[0].Access, "workspace");
  EXPECT_EQ(recs[0].Folder, "/home/ana/proj");
  EXPECT_EQ(recs[0].Grant, 3);
  EXPECT_EQ(recs[0].SourceGrant, 7);
  EXPECT_EQ(recs[0].Policy, 11);
  EXPECT_TRUE(verifies(recs[0], h.pub));

  h.now += std::chrono::seconds(1);
  Leave(v1);
  l->Expire(h.now + std::chrono::hours(1));  // one connection still live: nothing ends
  EXPECT_EQ(visitRecords(h).size(), 1u);
  h.now += std::chrono::seconds(1);
  auto lastLeft = h.now;
  Leave(v2);
  l->Expire(lastLeft + kVisitIdle - std::chrono::nanoseconds(1));
  EXPECT_EQ(visitRecords(h).size(), 1u);
  l->Expire(lastLeft + kVisitIdle);
  recs = visitRecords(h);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].Type, "disconnect");
  EXPECT_EQ(recs[1].Reason, "done");
  EXPECT_EQ(recs[1].Last, RecordTime(lastLeft));
  EXPECT_EQ(recs[1].Visit, v1->ID());
  EXPECT_EQ(slurp(h.dir + "/open.json"), "[]\n");
  // a later connection is a new visit
  auto v3 = l->Enter("dev_B", "Codex", &b);
  EXPECT_NE(v3->ID(), v1->ID());
  EXPECT_EQ(visitRecords(h).back().Type, "connect");
}

TEST(Visits, AChangedBindingEndsTheVisitWithAccess) {
  Harness h;
  auto l = h.open();
  auto b3 = binding(3), b4 = binding(4);
  auto v = l->Enter("dev_B", "", &b3);
  auto w = l->Enter("dev_B", "", &b4);
  ASSERT_TRUE(v && w);
  EXPECT_NE(v->ID(), w->ID());
  auto recs = visitRecords(h);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].Type, "disconnect");
  EXPECT_EQ(recs[1].Reason, "access");
  EXPECT_EQ(recs[1].Visit, v->ID());
  EXPECT_EQ(recs[1].Last, RecordTime(h.now));  // still live: the moment of ending
  EXPECT_EQ(recs[2].Type, "connect");
  EXPECT_EQ(recs[2].Grant, 4);
  // lease application: only the visits the new lease does not permit end
  auto other = l->Enter("dev_C", "Zed", &b3);
  l->Close("access", [](const VisitBinding& b) { return b.Grant == 4; });
  recs = visitRecords(h);
  EXPECT_EQ(recs.back().Visit, other->ID());
  EXPECT_EQ(recs.back().Reason, "access");
  // offline: every visit with a binding ends
  l->CloseVisits("offline");
  recs = visitRecords(h);
  EXPECT_EQ(recs.back().Visit, w->ID());
  EXPECT_EQ(recs.back().Reason, "offline");
  EXPECT_EQ(slurp(h.dir + "/open.json"), "[]\n");
  // nothing without a binding or before the log is started
  EXPECT_FALSE(l->Enter("dev_B", "", nullptr));
  Harness cold;
  auto idle = Log::OpenLog(cold.dir, "dev_A", testKey(), cold.opts());
  EXPECT_FALSE(idle->Enter("dev_B", "", &b3));
  idle->Refuse("dev_B", "", "user", "no");
  EXPECT_FALSE(fs::exists(cold.dir));
}

TEST(Visits, RefusalsAreRecordedOncePerStageAndReason) {
  Harness h;
  auto l = h.open();
  l->Refuse("dev_B", "Terminal", "unavailable", "vel: this computer is offline");
  l->Refuse("dev_B", "Terminal", "unavailable", "vel: this computer is offline");
  l->Refuse("dev_B", "Terminal", "user", "vel: wrong user");
  l->Refuse("", "Terminal", "user", "nobody");
  auto recs = visitRecords(h);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Type, "refuse");
  EXPECT_EQ(recs[0].Stage, "transport");
  EXPECT_EQ(recs[0].Reason, "unavailable");
  EXPECT_EQ(recs[0].App, "Terminal");
  EXPECT_EQ(recs[0].Message, "vel: this computer is offline");
  EXPECT_EQ(recs[1].Reason, "user");
  EXPECT_EQ(recs[0].Visit, recs[1].Visit);
  // a visit with refusals only is not ended by Close, and expires ten minutes after its last refusal
  l->CloseVisits("offline");
  EXPECT_EQ(visitRecords(h).size(), 2u);
  l->Expire(h.now + kVisitIdle);
  EXPECT_EQ(visitRecords(h).back().Reason, "done");
  EXPECT_EQ(visitRecords(h).back().Last, RecordTime(h.now));

  auto b = binding();
  auto v = l->Enter("dev_B", "Codex", &b);
  Refuse(v, "channel", "error", std::string(300, 'e') + "é");
  Refuse(v, "channel", "error", "again");
  recs = visitRecords(h);
  EXPECT_EQ(recs.back().Stage, "channel");
  EXPECT_EQ(recs.back().Message, std::string(200, 'e'));
  EXPECT_EQ(recs.back().App, "Codex");
}

TEST(Visits, NoticesForShellsExecAndSftp) {
  Harness h;
  auto l = h.open();
  auto b = binding();
  auto v = l->Enter("dev_B", "", &b);
  EXPECT_EQ(Notice(v, "shell", "Be careful"), "Be careful\r\n");
  EXPECT_EQ(Notice(v, "shell", "Be careful"), "Be careful\r\n");
  EXPECT_EQ(Notice(v, "exec", "Be careful"), "");  // already shown in this visit
  EXPECT_EQ(Notice(v, "exec", "Other"), "Other\r\n");
  EXPECT_EQ(Notice(v, "exec", "Other"), "");
  EXPECT_EQ(Notice(v, "sftp", "Third"), "");
  EXPECT_EQ(Notice(v, "exec", ""), "");
  EXPECT_EQ(Notice(nullptr, "shell", "x"), "");
  EXPECT_EQ(ID(nullptr), "");
  Record r;
  EXPECT_TRUE(Write(nullptr, r));  // no visit: nothing recorded, nothing to report
}

TEST(Visits, RecordedCommandsHideSecretsAndAreCut) {
  Harness h;
  auto l = h.open();
  auto b = binding();
  auto v = l->Enter("dev_B", "", &b);
  Record r = session("mysql --password hunter2 -e 'select 1'; curl https://ana:pw@x.example/");
  r.Type = "start";
  ASSERT_TRUE(Write(v, r));
  Record back = visitRecords(h).back();
  EXPECT_EQ(back.Command, "mysql --password [hidden] -e 'select 1'; curl https://ana:[hidden]@x.example/");
  EXPECT_EQ(back.Cut, 0);
  EXPECT_EQ(back.Visit, v->ID());
  EXPECT_EQ(back.Source, "dev_B");
  EXPECT_TRUE(verifies(back, h.pub));

  // 5,000 bytes: cut to at most 4,096 at a character start
  std::string longCmd = "echo ";
  while (longCmd.size() < 5000) longCmd += "ж";
  ASSERT_TRUE(Write(v, session(longCmd)));
  back = visitRecords(h).back();
  EXPECT_EQ(back.Cut, 1);
  EXPECT_LE(back.Command.size(), 4096u);
  EXPECT_GE(back.Command.size(), 4095u);
  EXPECT_TRUE(longCmd.starts_with(back.Command));

  // the cut applies after hiding: a long secret shrinks the command under the limit
  std::string secret = "TOKEN=" + std::string(4200, 'a') + " make";
  ASSERT_TRUE(Write(v, session(secret)));
  back = visitRecords(h).back();
  EXPECT_EQ(back.Command, "TOKEN=[hidden] make");
  EXPECT_EQ(back.Cut, 0);

  // scripts: 16,384 bytes; invalid bytes replaced first
  Record s = session("bash");
  s.Script = "\xff" + std::string(20000, 's');
  ASSERT_TRUE(Write(v, s));
  back = visitRecords(h).back();
  EXPECT_EQ(back.Script.size(), 16384u);
  EXPECT_TRUE(back.Script.starts_with("\xEF\xBF\xBDsss"));
  EXPECT_EQ(back.Cut, 1);

  // forward hosts: 255 bytes
  Record f;
  f.Type = "forward";
  f.Host = std::string(300, 'h');
  f.Port = 8080;
  ASSERT_TRUE(Write(v, f));
  back = visitRecords(h).back();
  EXPECT_EQ(back.Host.size(), 255u);
  EXPECT_EQ(back.Port, 8080);
}

TEST(Visits, OpenVisitsEndWithRestartAfterAKill) {
  Harness h;
  std::string id;
  {
    auto l = h.open();
    auto b = binding();
    id = l->Enter("dev_B", "Codex", &b)->ID();
  }  // the daemon stops without ending the visit
  h.now += std::chrono::minutes(3);
  auto l = h.open();
  auto recs = h.all();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs.back().Type, "disconnect");
  EXPECT_EQ(recs.back().Visit, id);
  EXPECT_EQ(recs.back().Reason, "restart");
  EXPECT_EQ(recs.back().Last, RecordTime(h.now));
  EXPECT_EQ(slurp(h.dir + "/open.json"), "[]\n");
}

// The signed text rebuilt from a stored line alone: its members in the order written, "sig" left out,
// strings as decoded and numbers as written.
std::string signedTextOfLine(const std::string& line) {
  auto v = json::Parse(line);
  EXPECT_TRUE(v);
  std::string out = "vel-log-v1\n";
  for (const auto& m : v->members()) {
    if (m.name == "sig") continue;
    std::string t = m.value.is_string() ? m.value.str() : std::string(m.value.raw());
    if ((t.empty() || t == "0") && m.name != "exit") continue;
    out += m.name + ":" + std::to_string(t.size()) + ":" + t + "\n";
  }
  return out;
}

TEST(Log, EveryKindOfRecordVerifiesWithTheOpensslTool) {
  Harness h;
  auto l = h.open();
  std::vector<Record> recs(4);
  recs[0].Type = "connect";
  recs[0].App = "Claude Code";
  recs[0].Access = "full";
  recs[0].Folder = "~/Проекты";
  recs[0].Grant = -3;
  recs[0].SourceGrant = 9007199254740993;
  recs[0].Policy = 1;
  recs[1].Type = "end";
  recs[1].Session = "ses_1";
  recs[1].Exit = 0;
  recs[2].Type = "block";
  recs[2].Kind = "forward";
  recs[2].Rule = "lock";
  recs[2].Host = "example.com";
  recs[2].Port = 5432;
  recs[2].Terminal = 1;
  recs[3].Type = "refuse";
  recs[3].Stage = "channel";
  recs[3].Reason = "error";
  recs[3].Message = "vel: “quoted” \t tab \x01 control \u2028 line <&>";
  recs[3].Signal = "SEGV";
  recs[3].Error = "launch";
  for (auto& r : recs) ASSERT_TRUE(l->Append(r));

  std::string pem = h.tmp.path + "/pub.pem", der = h.tmp.path + "/pub.der";
  std::ofstream(der, std::ios::binary)
      << std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) << h.pub;
  ASSERT_EQ(std::system(("openssl pkey -pubin -inform DER -in " + der + " -out " + pem).c_str()), 0);
  auto stored = lines(h.dir + "/1");
  ASSERT_EQ(stored.size(), 5u);
  int i = 0;
  for (const auto& line : stored) {
    std::string text = signedTextOfLine(line);
    EXPECT_EQ(text, SignedText(parse(line)));
    std::string tp = h.tmp.path + "/t" + std::to_string(i), sp = h.tmp.path + "/s" + std::to_string(i);
    std::ofstream(tp, std::ios::binary) << text;
    std::ofstream(sp, std::ios::binary) << *crypto::Base64UrlDecode(parse(line).Sig);
    std::string cmd = "openssl pkeyutl -verify -pubin -inkey " + pem + " -rawin -in " + tp + " -sigfile " +
                      sp + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << line;
    // and a changed text does not verify
    std::ofstream(tp, std::ios::binary | std::ios::app) << "x";
    EXPECT_NE(std::system(cmd.c_str()), 0);
    ++i;
  }
  EXPECT_NE(stored[2].find("\"exit\":0"), std::string::npos);
  EXPECT_NE(stored[1].find("\"grant\":-3"), std::string::npos);
}

TEST(Log, TextHelpers) {
  EXPECT_EQ(ToValidUTF8("ok"), "ok");
  EXPECT_EQ(ToValidUTF8("a\xff\xfe\xfd"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\xEF\xBF\xBD");  // a surrogate half
  EXPECT_EQ(CutUTF8("héllo", 2), "h");
  EXPECT_EQ(CutUTF8("héllo", 3), "hé");
  EXPECT_EQ(CutUTF8("abc", 5), "abc");
  EXPECT_EQ(RecordTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(1999))),
            "1970-01-01T00:00:01.999Z");
}

}  // namespace
}  // namespace vel::daemon
