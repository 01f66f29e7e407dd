// The daemon's files for the local gateway: open_key and pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/daemon.h"
#include "lib/base/scratch_testutil.h"

namespace vel::daemon {
namespace {

namespace fs = std::filesystem;

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    Identity id{"https://cloud.example", "dev_1", "prn_1", crypto::Ed25519Key::Generate(), dir_, {}, {}};
    d_ = std::make_shared<Daemon>(id, State{dir_, Fd()}, State{dir_, Fd()}, Core("/bin/false", {}, dir_),
                                  dir_, "u", DaemonTimes{});
  }
  std::string slurp(const std::string& name) { return vel::testing::slurp(dir_ + "/" + name); }
  vel::testing::ScratchDir scratch_{"/tmp/vsvc-XXXXXX"};
  // Declared after scratch_, so it is initialised from a directory that already exists.
  std::string dir_ = scratch_.path;
  std::shared_ptr<Daemon> d_;
};

TEST_F(ServicesTest, OpenKeyIsMadeOnceAndMustBe32Bytes) {
  Result<std::string> a = fail("unset"), b = fail("unset");
  // Two threads ask for the key at once; equal 32-byte results show it is made only once.
  std::thread t1([&] { a = d_->Key(); });
  std::thread t2([&] { b = d_->Key(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(slurp("open_key"), *a);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/open_key").c_str(), &st), 0);
  // Only the owner may read or write the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A later call reads the stored key back rather than making a new one.
  EXPECT_EQ(*d_->Key(), *a);

  // A short file is damaged, never a key; it is left as it is.
  ASSERT_TRUE(replace(dir_, "open_key", std::string(31, 'k'), 0600));
  EXPECT_FALSE(d_->Key());
  EXPECT_EQ(slurp("open_key"), std::string(31, 'k'));
  ASSERT_TRUE(replace(dir_, "open_key", std::string(33, 'k'), 0600));
  EXPECT_FALSE(d_->Key());
  // A 32-byte file is still refused when its mode is 0644, so the mode is checked as well as the
  // length.
  ASSERT_TRUE(replace(dir_, "open_key", std::string(32, 'k'), 0644));
  EXPECT_FALSE(d_->Key());
}

TEST_F(ServicesTest, Pages) {
  auto none = d_->Pages();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(d_->SavePages({{"mac-b:3000", 11401}, {"a<b:1", 11402}}));
  EXPECT_EQ(slurp("pages"), R"([{"page":"mac-b:3000","port":11401},{"page":"a\u003cb:1","port":11402}])");
  auto back = d_->Pages();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Page>{{"mac-b:3000", 11401}, {"a<b:1", 11402}}));
  // Saving an empty list writes "[]" instead of removing the file.
  ASSERT_TRUE(d_->SavePages({}));
  EXPECT_EQ(slurp("pages"), "[]");
  // After the pages file is damaged, Pages and Folders fail and Services gives an empty result.
  ASSERT_TRUE(replace(dir_, "pages", "{", 0600));
  EXPECT_FALSE(d_->Pages());
  EXPECT_TRUE(d_->Services().empty());
  EXPECT_FALSE(d_->Folders(Lease{}));
}

}  // namespace
}  // namespace vel::daemon
