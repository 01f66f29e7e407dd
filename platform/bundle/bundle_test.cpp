/*
 * Tests the bundle helpers against a small bundle that SetUp builds afresh in a temporary folder
 * for each fixture test. The tests cover version parsing and order, reading back the Info.plist
 * SetUp writes, copying with modes and links, the quarantine attribute, the update feed, signing
 * and verification, and moving into the trash. The signature test applies one change at a time to
 * the same signed bundle. Each change must fail verification, and its undo must let verification
 * pass again before the next change runs.
 */
#include "platform/bundle/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>

#include "lib/crypto/ed25519.h"

namespace vel::bundle {
namespace {

TEST(SemVer, ParseAndOrder) {
  // Refused are too few or too many parts, a leading zero in a number or a numeric pre-release
  // part, an empty pre-release, build or dot-separated part, letters in place of numbers, and the
  // empty string.
  for (const char* bad :
       {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "a.b.c", "1.2.3-a..b", ""}) {
    EXPECT_FALSE(SemVer::Parse(bad)) << bad;
  }
  // Each is older than the next.
  const char* order[] = {"0.3.1",         "0.3.2-alpha",   "0.3.2-alpha.1", "0.3.2-alpha.beta",
                         "0.3.2-beta.2",  "0.3.2-beta.11", "0.3.2-rc.1",    "0.3.2",
                         "0.3.2+build.1", "0.4.0",         "1.0.0"};
  // Only neighbours are compared. The list shows that a pre-release is older than its release
  // (rc.1 before 0.3.2), that a shorter pre-release is older (alpha before alpha.1), that numeric
  // parts compare as numbers (beta.2 before beta.11), that a numeric part is older than a word
  // (alpha.1 before alpha.beta), and that build metadata sorts after the bare version.
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    auto a = SemVer::Parse(order[i]), b = SemVer::Parse(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i];
    EXPECT_LT(a->compare(*b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(b->compare(*a), 0);
    EXPECT_EQ(a->compare(*a), 0);
  }
}

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in tmpl itself, so the buffer must be writable and not a
    // literal.
    char tmpl[] = "/tmp/vbundle-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    app_ = dir_ + "/Velmora.app";
    // Parents come before their children in this list; mkdir would fail on a missing parent.
    for (const auto& d : {app_, app_ + "/Contents", app_ + "/Contents/MacOS", app_ + "/Contents/Resources"}) {
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    }
    // The executable gets mode 0755 so the copy test can check that CopyTree keeps execute bits.
    std::ofstream(app_ + "/Contents/MacOS/Velmora") << "program";
    ::chmod((app_ + "/Contents/MacOS/Velmora").c_str(), 0755);
    std::ofstream(app_ + "/Contents/Resources/data") << "data";
    // The link target is relative, so it resolves inside whichever copy holds it; the copy test
    // reads it back and the signature test swaps it.
    ASSERT_EQ(::symlink("data", (app_ + "/Contents/Resources/link").c_str()), 0);
    // The Info fields are identifier, version and executable in that order; "0.3.2" parses, so
    // ReadIdentity succeeds.
    ASSERT_TRUE(WriteInfo(app_, Info{"co.velmora.desktop.preview", "0.3.2", "Velmora"}));
  }
  void TearDown() override { RemoveTree(dir_); }
  std::string dir_, app_;
};

TEST_F(BundleTest, InfoCopyAndQuarantine) {
  auto id = ReadIdentity(app_);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->identifier, "co.velmora.desktop.preview");
  EXPECT_EQ(ReadInfo(app_)->executable, "Velmora");
  ASSERT_TRUE(CopyTree(app_, dir_ + "/Copy.app"));
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/Copy.app/Contents/MacOS/Velmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  char target[64] = {};
  ASSERT_GT(::readlink((dir_ + "/Copy.app/Contents/Resources/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "data");
  EXPECT_FALSE(CopyTree(app_, dir_ + "/Copy.app"));  // the target must not exist
  // The attribute is set only on Contents. Quarantined then reads only the named entry, since the
  // bundle root reads false, while Unquarantine clears the whole tree.
  ASSERT_EQ(::lsetxattr((dir_ + "/Copy.app/Contents").c_str(), kQuarantine, "1", 1, 0), 0);
  EXPECT_FALSE(Quarantined(dir_ + "/Copy.app"));
  EXPECT_TRUE(Quarantined(dir_ + "/Copy.app/Contents"));
  Unquarantine(dir_ + "/Copy.app");
  EXPECT_FALSE(Quarantined(dir_ + "/Copy.app/Contents"));
}

TEST_F(BundleTest, AnUpdateFeedGoesWithBothOfItsParts) {
  // The Info.plist from SetUp names no feed, so none is read.
  EXPECT_FALSE(ReadUpdateFeed(app_));
  ASSERT_TRUE(WriteInfo(app_, Info{"co.velmora.desktop.preview", "0.3.2", "Velmora"},
                        UpdateFeed{"https://127.0.0.1:4711", "a2V5"}));
  auto feed = ReadUpdateFeed(app_);
  ASSERT_TRUE(feed);
  EXPECT_EQ(std::make_pair(feed->origin, feed->key),
            std::make_pair(std::string("https://127.0.0.1:4711"), std::string("a2V5")));
  // Rewriting the Info.plist with a feed keeps the identity readable.
  EXPECT_EQ(ReadIdentity(app_)->identifier, "co.velmora.desktop.preview");
}

TEST_F(BundleTest, SignatureCoversEveryEntry) {
  auto key = crypto::Ed25519Key::Generate();
  auto other = crypto::Ed25519Key::Generate();
  // Before Sign there is no signature folder, so verification fails.
  EXPECT_FALSE(Verify(app_, key.PublicKey()));  // not signed
  ASSERT_TRUE(Sign(app_, key.Seed()));
  EXPECT_TRUE(Verify(app_, key.PublicKey()));
  EXPECT_FALSE(Verify(app_, other.PublicKey()));
  struct Change {
    const char* what;
    std::function<void()> apply, undo;
  };
  std::string res = app_ + "/Contents/Resources";
  // Each undo must leave the bundle as it was signed, or later cases would fail for the wrong
  // reason.
  std::vector<Change> changes = {
      {"unlisted file", [&] { std::ofstream(res + "/new") << "x"; },
       [&] { ::unlink((res + "/new").c_str()); }},
      {"changed file", [&] { std::ofstream(res + "/data") << "DATA"; },
       [&] { std::ofstream(res + "/data") << "data"; }},
      {"missing file", [&] { ::rename((res + "/data").c_str(), (dir_ + "/data").c_str()); },
       [&] { ::rename((dir_ + "/data").c_str(), (res + "/data").c_str()); }},
      {"changed mode", [&] { ::chmod((res + "/data").c_str(), 0600); },
       [&] { ::chmod((res + "/data").c_str(), 0644); }},
      {"changed link",
       [&] {
         ::unlink((res + "/link").c_str());
         (void)::symlink("/etc/passwd", (res + "/link").c_str());
       },
       [&] {
         ::unlink((res + "/link").c_str());
         (void)::symlink("data", (res + "/link").c_str());
       }},
  };
  // The file's first mode comes from the umask, so it is saved here and set back after every undo;
  // the 0644 in one undo may not match it.
  struct stat st;
  ASSERT_EQ(::stat((res + "/data").c_str(), &st), 0);
  for (auto& c : changes) {
    c.apply();
    EXPECT_FALSE(Verify(app_, key.PublicKey())) << c.what;
    c.undo();
    ::chmod((res + "/data").c_str(), st.st_mode & 0777);
    EXPECT_TRUE(Verify(app_, key.PublicKey())) << "after undoing " << c.what;
  }
}

TEST_F(BundleTest, TrashKeepsTheItemAndItsOrigin) {
  // With XDG_DATA_HOME unset, Trash falls back to home/.local/share/Trash.
  std::string home = dir_ + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(CopyTree(app_, dir_ + "/Second.app"));
  EXPECT_TRUE(Trash(app_, home));
  EXPECT_TRUE(Trash(dir_ + "/Second.app", home));
  struct stat st;
  EXPECT_NE(::lstat(app_.c_str(), &st), 0);
  // The trashed bundle lands under files/ by its base name, whole.
  EXPECT_EQ(::lstat((home + "/.local/share/Trash/files/Velmora.app/Contents/Info.plist").c_str(), &st), 0);
  std::ifstream info(home + "/.local/share/Trash/info/Velmora.app.trashinfo");
  std::string first, second;
  std::getline(info, first);
  std::getline(info, second);
  EXPECT_EQ(first, "[Trash Info]");
  // The second line of the .trashinfo records the absolute path the item was moved from.
  EXPECT_EQ(second, "Path=" + app_);
}

}  // namespace
}  // namespace vel::bundle
