#include "desktop/runtime/placement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vel::velmora::placement {
namespace {

TEST(Placement, BundleLayout) {
  struct Case {
    const char* exe;
    std::optional<std::string> bundle;
  } cases[] = {
      {"/Applications/Velmora.app/Contents/MacOS/Velmora", "/Applications/Velmora.app"},
      {"/x/Velmora.app/Contents/MacOS/Other", "/x/Velmora.app"},
      {"/x/Velmora.App/Contents/MacOS/Velmora", std::nullopt},
      {"/x/Velmora.app/contents/MacOS/Velmora", std::nullopt},
      {"/x/Velmora.app/Contents/Resources/Velmora", std::nullopt},
      {"/x/Velmoraapp/Contents/MacOS/Velmora", std::nullopt},
      {"/x/build/desktop/Velmora", std::nullopt},
      {"/x/V\xff.app/Contents/MacOS/Velmora", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BundleOf(c.exe), c.bundle) << c.exe;
}

TEST(Placement, PlacedOnlyUnderWholeApplicationsComponents) {
  char tmpl[] = "/tmp/vplace-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  auto make = [&](const std::string& bundle) {
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::ofstream(bundle + "/Contents/MacOS/Velmora") << "x";
    return bundle + "/Contents/MacOS/Velmora";
  };
  std::string personal = home + "/Applications";
  std::string placed = make(personal + "/Velmora.app");
  std::string copy = make(home + "/Applications Copy/Velmora.app");
  std::string nested = make(personal + "/Tools/Velmora.app");
  std::string downloads = make(home + "/Downloads/Velmora.app");
  std::filesystem::create_directories(home + "/link-target");
  std::filesystem::create_symlink(personal + "/Velmora.app", home + "/Linked.app");

  EXPECT_EQ(application_path(placed, personal).value_or(""), personal + "/Velmora.app");
  EXPECT_EQ(application_path(nested, personal).value_or(""), personal + "/Tools/Velmora.app");
  EXPECT_EQ(application_path(copy, personal).error().message(), "move_to_applications");
  EXPECT_EQ(application_path(home + "/missing", personal).error().message(), "app_location_unavailable");
  EXPECT_EQ(misplaced_app(downloads, personal), home + "/Downloads/Velmora.app");
  EXPECT_EQ(misplaced_app(placed, personal), std::nullopt);
  // A link into the Applications folder resolves there: placed.
  EXPECT_EQ(misplaced_app(home + "/Linked.app/Contents/MacOS/Velmora", personal), std::nullopt);
  EXPECT_EQ(misplaced_app(home + "/not-a-bundle", personal), std::nullopt);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace vel::velmora::placement

namespace vel::velmora::placement {
namespace {

TEST(Placement, TrustedAppNeedsAHomeAndAPlacedBundle) {
  EXPECT_EQ(trusted_app(Places{}).error().message(), "home_unavailable");
  // This test program lies in the build folder, in no bundle.
  EXPECT_EQ(trusted_app(Places{.applications = {}, .home = "/tmp", .public_key = {}}).error().message(),
            "move_to_applications");
}

}  // namespace
}  // namespace vel::velmora::placement
