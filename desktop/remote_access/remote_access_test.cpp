// Remote access's records and published state in process: the record readers, concurrent writers of the
// intent against concurrent readers, publications racing `expire`, and the clocks every time rule reads.
// The file checks, requests and presentation rows are tested end to end through velmora-runtime
// (testkit/tests/desktop/test_runtime_remote.py).
#include "desktop/remote_access/remote_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "desktop/remote_access/connection_state.h"
#include "desktop/runtime/clock.h"
#include "lib/base/scratch_testutil.h"

namespace vel::velmora::remote_access {
namespace {

namespace cs = connection_state;

// Exercises the intent record's parser and encoder, canonical JSON sorting, the intent file under
// concurrent writers and an unlocked reader, the published connection snapshot under racing
// `publish` and `expire` calls, the snapshot's encoding and state words, and the manual clocks
// with the freshness rule. Each test builds its own objects, so the only state they share is the
// process-wide clock slot, which the clock test restores when its `Installed` goes out of scope.
// The intent cases form a table: every accepted text must also survive `encode` and a second parse
// unchanged, and every rejected one must fail with the single message
// remote_access_intent_invalid.
TEST(RemoteAccess, IntentTexts) {
  struct Case {
    std::string_view text;
    std::optional<Intent> want;
  };
  // The table probes the edges. Format 255 is accepted and 256 is not. Revision UINT64_MAX is
  // accepted and one more overflows. Non-integer spellings of 7 (-0, 7.0, 7E0) are rejected, as
  // are a string or null `enabled`, a repeated key, trailing text and a non-object. Spaces around
  // the object pass while a trailing form feed does not.
  const Case cases[] = {
      {R"({"format":1,"enabled":true,"revision":7})", Intent{1, true, 7}},
      {R"( {"revision":7,"enabled":false,"format":1} )", Intent{1, false, 7}},
      {R"({"format":255,"enabled":true,"revision":18446744073709551615})", Intent{255, true, UINT64_MAX}},
      {R"({"format":256,"enabled":true,"revision":7})", std::nullopt},
      {R"({"format":1,"enabled":true,"revision":18446744073709551616})", std::nullopt},
      {R"({"format":1,"enabled":true,"revision":-0})", std::nullopt},
      {R"({"format":1,"enabled":true,"revision":7.0})", std::nullopt},
      {R"({"format":1,"enabled":true,"revision":7E0})", std::nullopt},
      {R"({"format":1,"enabled":"true","revision":7})", std::nullopt},
      {R"({"format":1,"enabled":null,"revision":7})", std::nullopt},
      {R"({"format":1,"enabled":true,"enabled":true,"revision":7})", std::nullopt},
      {R"({"format":1,"enabled":true,"revision":7}{})", std::nullopt},
      {R"({"format":1,"enabled":true,"revision":7})"
       "\f",
       std::nullopt},
      {R"([1,true,7])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_intent(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
      EXPECT_EQ(*parse_intent(encode(*got)), *got);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), "remote_access_intent_invalid") << c.text;
    }
  }
  // Parsing takes any 64-bit revision, but the encoding of kMaxRevision shows the stored limit is
  // 9007199254740991. `stored_form` accepts format 1 with a revision from 1 up to that limit, so
  // 0, kMaxRevision + 1 and format 2 all fail.
  EXPECT_EQ(encode(Intent{1, true, kMaxRevision}),
            R"({"format":1,"enabled":true,"revision":9007199254740991})");
  EXPECT_TRUE(stored_form(Intent{1, false, kMaxRevision}));
  EXPECT_FALSE(stored_form(Intent{1, false, kMaxRevision + 1}));
  EXPECT_FALSE(stored_form(Intent{1, false, 0}));
  EXPECT_FALSE(stored_form(Intent{2, false, 1}));
}

// Keys are ordered bytewise, so "B" sorts before "a". Whitespace outside strings disappears, the
// number keeps its spelling 1.50, nested objects are sorted too, and a duplicated key makes the
// whole text rejected.
TEST(RemoteAccess, SortedJson) {
  EXPECT_EQ(*sorted_json(R"( {"b": [ {"d":1, "c":"x y"} ], "a": null, "B": 1.50} )"),
            R"({"B":1.50,"a":null,"b":[{"c":"x y","d":1}]})");
  EXPECT_FALSE(sorted_json(R"({"a":1,"a":2})"));
}

// Writers serialised by the intent lock never reuse a revision, and readers without the lock only ever see
// a whole intent (or notice that the file was replaced while they checked it).
TEST(RemoteAccess, ConcurrentWritersAndReaders) {
  testing::ScratchDir dir("/tmp/vra-XXXXXX");
  ASSERT_FALSE(dir.path.empty());
  RemoteAccess access(dir / "companion/remote-access.json");
  constexpr int kWriters = 4, kEach = 40;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0}, replaced{0};
  // The reader loops until the writers are done and it has read at least once, so it runs even if
  // every writer finishes first. A revision that goes down counts as bad, while a file replaced
  // mid-check is only counted.
  std::thread reader([&] {
    uint64_t last = 0;
    while (!done.load() || reads.load() == 0) {
      auto i = access.intent();
      if (!i && i.error().message() == "remote_access_intent_changed")
        ++replaced;
      else if (!i || i->revision < last) {
        ++bad;
        if (!i) ADD_FAILURE() << i.error().message();
      }
      if (i) last = i->revision;
      ++reads;
    }
  });
  std::vector<std::vector<uint64_t>> seen(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int k = 0; k < kEach; ++k) {
        // The flag alternates from call to call, and the two parities of `w` make neighbouring
        // writers start on opposite values.
        auto n = access.change_intent_at((k + w) % 2 == 0, std::nullopt, true);
        if (n) seen[w].push_back(n->revision);
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  std::set<uint64_t> all;
  for (const auto& s : seen) {
    // Every one of a writer's 40 calls must succeed, not merely return eventually.
    EXPECT_EQ(s.size(), size_t{kEach});
    all.insert(s.begin(), s.end());
  }
  // 4 writers × 40 calls give 160 results. With 160 distinct values running from 1 to 160, the
  // revisions are exactly 1..160: no revision is reused and none is skipped.
  EXPECT_EQ(all.size(), size_t{kWriters * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), uint64_t{kWriters * kEach});
  EXPECT_EQ(access.intent()->revision, uint64_t{kWriters * kEach});
  // `replaced` is allowed to be non-zero; only out-of-order revisions or other read errors fail
  // the test.
  EXPECT_EQ(bad.load(), 0);
}

// Every notification carries the next sequence, however publications and `expire` interleave.
TEST(ConnectionState, SequenceFollowsEveryNotification) {
  cs::Published published;
  constexpr uint64_t kT0 = 1'700'000'000'000;
  std::atomic<bool> stop{false};
  // The receiver checks only when the version moves and a snapshot exists, since `borrow` can
  // return none before the first publication.
  std::thread receiver([&] {
    uint64_t seen = 0, last_sequence = 0;
    auto ctx = Context::Background();
    while (!stop.load()) {
      auto [snap, version] = published.borrow();
      if (version != seen && snap) {
        EXPECT_GT(snap->sequence, last_sequence);
        last_sequence = snap->sequence;
        seen = version;
      }
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 300; ++k) {
        // Thread 0 publishes the same connected status observed at kT0, while threads 1 and 2
        // expire at kT0 (fresh) and kT0 + 90001. The latter is 90,001 ms later and therefore stale
        // by `clock::fresh`.
        if (t == 0) {
          cs::Status s;
          s.enabled = true;
          s.revision = 1;
          s.state = cs::State::kConnected;
          s.connected = true;
          s.observed_at_ms = kT0;
          published.publish(s, kT0);
        } else {
          // Alternately stale and fresh: every call flips the presentation of a healthy snapshot.
          published.expire(kT0 + (k % 2 ? 90001 : 0));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  receiver.join();
  auto [snap, version] = published.borrow();
  ASSERT_TRUE(snap);
  // The final snapshot's sequence must equal the version. Since the 300 publications each advance
  // it, the version must be at least 300 whatever `expire` added.
  EXPECT_EQ(snap->sequence, version);
  EXPECT_GE(version, 300u);
}

TEST(ConnectionState, EncodeAndWords) {
  cs::Snapshot s;
  s.status.state = cs::State::kApprovalRequired;
  s.status.next_action = "approve_login";
  s.status.observed_at_ms = 5;
  s.sequence = 9;
  // The status observed at 5 is presented at 5. For approval_required the expected presentation is
  // "Disconnected", neither online nor actionable.
  s.presentation = cs::present(s.status, 5);
  // The encoding keeps a fixed field order rather than a sorted one and writes unset optional
  // fields as null.
  EXPECT_EQ(
      cs::encode(s),
      R"({"enabled":null,"revision":null,"state":"approval_required","connected":false,)"
      R"("admission_blocked":false,"connector_stopped":false,"next_action":"approve_login","error":null,)"
      R"("operation_id":null,"stopped":null,"observed_at_ms":5,"sequence":9,)"
      R"("presentation":{"text":"Disconnected","enabled":false,"online":false,"actionable":false}})");
  for (auto st : {cs::State::kOff, cs::State::kStarting, cs::State::kStopping, cs::State::kPairingRequired,
                  cs::State::kApprovalRequired, cs::State::kConnected, cs::State::kUpdating,
                  cs::State::kRecoveryNeeded, cs::State::kError}) {
    // Every state's word must parse back to the same state; parsing is case-sensitive, so
    // "Connected" is refused.
    EXPECT_EQ(cs::parse_state(cs::word(st)), st);
  }
  EXPECT_FALSE(cs::parse_state("Connected"));
}

TEST(Clock, ManualClocksAndFreshness) {
  clock::Manual manual;
  {
    clock::Installed use(&manual);
    // Freezing the wall clock does not touch the monotonic one, which keeps following the system's
    // plus the offset.
    manual.freeze(1000);
    EXPECT_EQ(clock::wall_ms(), 1000u);
    auto before = clock::mono();
    manual.set_mono_offset(std::chrono::seconds(60));
    // GE, not EQ, because real monotonic time also passes between the two reads.
    EXPECT_GE(clock::mono() - before, std::chrono::seconds(60));
    manual.thaw();
    EXPECT_GT(clock::wall_ms(), 1'600'000'000'000u);
  }
  // `use` has ended, so the system's clocks are current again and freezing `manual` no longer
  // shows.
  manual.freeze(1000);
  EXPECT_GT(clock::wall_ms(), 1'600'000'000'000u);  // the system's clocks again
  // 90001 − 1 = 90000 is within kFreshMs, so it is fresh, while 90002 − 1 = 90001 is stale. An
  // observation of 0, or one later than now (11 > 10), is never fresh.
  EXPECT_TRUE(clock::fresh(1, 90001));
  EXPECT_FALSE(clock::fresh(1, 90002));
  EXPECT_FALSE(clock::fresh(0, 10));
  EXPECT_FALSE(clock::fresh(11, 10));
}

}  // namespace
}  // namespace vel::velmora::remote_access
