/*
 * Tests the placement functions on bundles built in fresh temporary folders. They cover which
 * executable paths have the bundle layout, placement decided by whole Applications path
 * components, the errors trusted_app gives without a home or a bundle, how Exec values are quoted,
 * and the launcher entry written for a bundle, which is also checked by the external
 * desktop-file-validate. A last test shows that a signature check is remembered only while the
 * bundle's tree stays unchanged. Small helpers read files, run the validator, and wait for the
 * file system's change clock to move on, so that a change a test makes is seen as one.
 */
#include "desktop/runtime/placement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include "lib/base/utf8.h"
#include "lib/crypto/ed25519.h"
#include "platform/bundle/bundle.h"

namespace vel::velmora::placement {
namespace {

// Only the exact ".app/Contents/MacOS/<name>" layout counts, and the match is case-sensitive
// ("App" and "contents" fail). The dot before "app" is needed, a bundle name that is not valid
// UTF-8 gives none, and the executable's name may differ from the bundle's.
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
  // mkdtemp replaces the X's in place, so the template must be a writable array rather than a
  // string literal.
  char tmpl[] = "/tmp/vplace-XXXXXX";
  std::string home = ::mkdtemp(tmpl);
  // Creates the bundle's MacOS folder and a one-byte executable, and returns the executable's
  // path, which is the form the functions take.
  auto make = [&](const std::string& bundle) {
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::ofstream(bundle + "/Contents/MacOS/Velmora") << "x";
    return bundle + "/Contents/MacOS/Velmora";
  };
  std::string personal = home + "/Applications";
  std::string placed = make(personal + "/Velmora.app");
  // "Applications Copy" starts with "Applications" as text but is a different path component, so a
  // bundle there is not placed.
  std::string copy = make(home + "/Applications Copy/Velmora.app");
  std::string nested = make(personal + "/Tools/Velmora.app");
  std::string downloads = make(home + "/Downloads/Velmora.app");
  std::filesystem::create_directories(home + "/link-target");
  std::filesystem::create_symlink(personal + "/Velmora.app", home + "/Linked.app");

  EXPECT_EQ(application_path(placed, personal).value_or(""), personal + "/Velmora.app");
  // A bundle at any depth below an Applications folder counts as placed, here under Tools.
  EXPECT_EQ(application_path(nested, personal).value_or(""), personal + "/Tools/Velmora.app");
  EXPECT_EQ(application_path(copy, personal).error().message(), "move_to_applications");
  // A path that does not exist cannot be resolved, so it gives app_location_unavailable rather
  // than move_to_applications.
  EXPECT_EQ(application_path(home + "/missing", personal).error().message(), "app_location_unavailable");
  EXPECT_EQ(misplaced_app(downloads, personal), home + "/Downloads/Velmora.app");
  EXPECT_EQ(misplaced_app(placed, personal), std::nullopt);
  // A link into the Applications folder resolves there: placed.
  EXPECT_EQ(misplaced_app(home + "/Linked.app/Contents/MacOS/Velmora", personal), std::nullopt);
  // misplaced_app reports only bundles, so an executable outside any bundle gives none.
  EXPECT_EQ(misplaced_app(home + "/not-a-bundle", personal), std::nullopt);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace vel::velmora::placement

namespace vel::velmora::placement {
namespace {

// With an empty home, the check fails on the home before it looks for a bundle. With home "/tmp"
// it gets as far as the bundle lookup.
TEST(Placement, TrustedAppNeedsAHomeAndAPlacedBundle) {
  EXPECT_EQ(trusted_app(Places{}).error().message(), "home_unavailable");
  // This test program lies in the build folder, in no bundle.
  EXPECT_EQ(trusted_app(Places{.applications = {}, .home = "/tmp", .public_key = {}}).error().message(),
            "move_to_applications");
}

}  // namespace
}  // namespace vel::velmora::placement

namespace vel::velmora::placement {
namespace {

// A file that cannot be opened reads as the empty string, because the iterator is at its end at
// once.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// desktop-file-validate's verdict: its exit status and what it said.
std::pair<int, std::string> Validate(const std::string& path) {
  // Single quotes make the shell take `$`, double quotes and `%` in the test's bundle path
  // literally. 2>&1 returns the validator's warnings in the text.
  std::string cmd = "desktop-file-validate '" + path + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failure of popen itself reads as status -1, so it is never taken for a validator verdict.
  if (!p) return {-1, "popen"};
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  // pclose gives a wait status. A validator ended by a signal reads as -1, like a popen failure.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The escapes stack up. A `"` becomes `\"` under the Exec quoting, and then `\\"` once the
// backslash is doubled for the string value. A `\` ends up as four backslashes, and 100% becomes
// 100%%. A NUL is reported with the same message as a line break. The NUL case builds its string
// with an explicit length of 8, so the NUL is kept.
TEST(Placement, ExecValueQuotesAsTheDesktopEntryRulesSay) {
  struct Case {
    std::string program;
    std::string value;  // or, when there is none, what the error says
    bool ok = true;
  } cases[] = {
      {"/home/a/Applications/Velmora.app/Contents/MacOS/Velmora",
       "\"/home/a/Applications/Velmora.app/Contents/MacOS/Velmora\""},
      {"/home/a b/V", "\"/home/a b/V\""},
      {"/x/\"q\"/$HOME/`c`/100%/b\\s", "\"/x/\\\\\"q\\\\\"/\\\\$HOME/\\\\`c\\\\`/100%%/b\\\\\\\\s\""},
      {"/home/Zo\xc3\xab/V", "\"/home/Zo\xc3\xab/V\""},
      {"/x/line\nbreak", "has a line break", false},
      {std::string("/x/nul\0y", 8), "has a line break", false},
      {"/home/Zo\xeb/V", "is not UTF-8", false},
      {"/home/\xc3/V", "is not UTF-8", false},
  };
  for (const auto& c : cases) {
    auto v = exec_value(c.program);
    // Stops at the first case whose success differs from the expected one, since *v or error()
    // would then read the wrong alternative.
    ASSERT_EQ(v.has_value(), c.ok) << c.program;
    if (c.ok)
      EXPECT_EQ(*v, c.value) << c.program;
    else
      EXPECT_NE(v.error().message().find(c.value), std::string::npos) << v.error().message();
  }
}

TEST(Placement, LauncherEntryOfAPlacedBundleWithItsIcon) {
  // A missing validator fails the test; it does not skip it.
  if (::system("command -v desktop-file-validate >/dev/null 2>&1") != 0)
    FAIL() << "desktop-file-validate is missing (desktop-file-utils)";
  char tmpl[] = "/tmp/vlaunch-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string data = dir + "/share";
  // A bundle in a folder whose name needs quoting and escaping in Exec.
  const std::string bundle = dir + "/Apps $x \"q\" 100%/Velmora.app";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::create_directories(bundle + "/Contents/Resources");
  // The identifier given here names the entry file, the Icon and StartupWMClass. The name given
  // here becomes Name.
  ASSERT_TRUE(bundle::WriteInfo(bundle, {"co.example.app", "1.0.0", "Velmora"}));
  std::ofstream(bundle + "/Contents/Resources/" + kBundleIcon)
      << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

  auto path = write_launcher_entry(bundle, data);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, data + "/applications/co.example.app.desktop");
  const std::string text = ReadText(*path);
  // In the file, `$x` appears as `\\$x` and `"q"` as `\\"q\\"`. Each Exec escape has its backslash
  // doubled again as a string value, and `%` is doubled.
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Velmora\nComment=Reach this computer from your other "
            "machines\nExec=\"" +
                dir +
                "/Apps \\\\$x \\\\\"q\\\\\" 100%%/Velmora.app/Contents/MacOS/Velmora\"\nIcon=co.example.app\n"
                "Categories=Network;\nStartupNotify=true\nStartupWMClass=co.example.app\n");
  EXPECT_EQ(ReadText(data + "/" + kIconThemeDir + "/co.example.app.svg"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The entry is written with mode 0644 whatever the process umask is.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto [status, said] = Validate(*path);
  EXPECT_EQ(status, 0) << said;

  // A move rewrites it for the new place; a bundle without an icon gets an entry without one.
  const std::string moved = dir + "/Applications/Velmora.app";
  std::filesystem::create_directories(moved + "/Contents/MacOS");
  ASSERT_TRUE(bundle::WriteInfo(moved, {"co.example.app", "1.0.1", "Velmora"}));
  ASSERT_TRUE(write_launcher_entry(moved, data));
  EXPECT_EQ(ReadText(*path),
            "[Desktop Entry]\nType=Application\nName=Velmora\nComment=Reach this computer "
            "from your other machines\nExec=\"" +
                moved +
                "/Contents/MacOS/Velmora\"\nCategories=Network;\nStartupNotify=true\n"
                "StartupWMClass=co.example.app\n");
  EXPECT_EQ(Validate(*path).first, 0) << Validate(*path).second;

  // A home whose name is not UTF-8: no entry, since a desktop entry holds UTF-8 text only, and the error says
  // why; one whose name is UTF-8 beyond ASCII gets an entry that validates.
  for (const char* home : {"/Zo\xeb", "/Zo\xc3\xab"}) {
    const std::string odd = dir + home + "/Applications/Velmora.app";
    std::filesystem::create_directories(odd + "/Contents/MacOS");
    ASSERT_TRUE(bundle::WriteInfo(odd, {"co.example.odd", "1.0.0", "Velmora"}));
    auto written = write_launcher_entry(odd, data);
    const std::string entry = data + "/applications/co.example.odd.desktop";
    if (utf8::Valid(home)) {
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(Validate(entry).first, 0) << Validate(entry).second;
      std::filesystem::remove(entry);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().message(),
                "the executable's path is not UTF-8, which a desktop entry cannot hold");
      // A refused entry leaves no file behind.
      EXPECT_FALSE(std::filesystem::exists(entry));
    }
  }

  // No identifier, or one that would leave the folder: nothing written.
  ASSERT_TRUE(bundle::WriteInfo(moved, {std::nullopt, "1.0.1", "Velmora"}));
  EXPECT_FALSE(write_launcher_entry(moved, dir + "/other"));
  ASSERT_TRUE(bundle::WriteInfo(moved, {"../x", "1.0.1", "Velmora"}));
  EXPECT_FALSE(write_launcher_entry(moved, dir + "/other"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/other"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vel::velmora::placement

namespace vel::velmora::placement {
namespace {

// The latest change time of the tree's entries.
timespec NewestChange(const std::string& root) {
  // Starts at zero, so any real change time is later. Entries that vanish while the tree is walked
  // are skipped.
  timespec newest{};
  // Compares seconds first, then nanoseconds, and keeps the later change time.
  auto later = [&](const struct stat& st) {
    if (st.st_ctim.tv_sec > newest.tv_sec ||
        (st.st_ctim.tv_sec == newest.tv_sec && st.st_ctim.tv_nsec > newest.tv_nsec))
      newest = st.st_ctim;
  };
  struct stat st;
  // lstat is used so that a link's own change time counts, not its target's.
  if (::lstat(root.c_str(), &st) == 0) later(st);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (::lstat(e.path().c_str(), &st) == 0) later(st);
  }
  return newest;
}

// Returns once the file system's clock has moved past every change of the tree, so that a change made now
// reads as a change (its clock ticks coarsely).
void PastChangesOf(const std::string& root, const std::string& probe) {
  // The probe lies outside the bundle, so writing it does not change the tree being measured. A
  // failed ASSERT here returns only from this helper.
  const timespec newest = NewestChange(root);
  for (;;) {
    std::ofstream(probe) << "x";
    struct stat st;
    ASSERT_EQ(::lstat(probe.c_str(), &st), 0);
    // Returns once the probe's change time is later than the newest change in the tree. Otherwise
    // it rewrites the probe after 1 ms.
    if (st.st_ctim.tv_sec > newest.tv_sec ||
        (st.st_ctim.tv_sec == newest.tv_sec && st.st_ctim.tv_nsec > newest.tv_nsec))
      return;
    ::usleep(1000);
  }
}

void WriteFile(const std::string& path, const std::string& text) {
  // Binary mode and truncation make the file hold exactly `text`.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A bundle's signature is checked once per state of the bundle: an unchanged bundle answers from the check
// before, and every kind of change is checked again, also one that keeps sizes and modification times.
TEST(Placement, TrustedAppChecksAChangedBundleAgain) {
  // One fixed seed both signs each bundle and gives the public key placed in Places, so a freshly
  // signed bundle verifies.
  const std::string seed(32, '\x07');
  auto key = crypto::Ed25519Key::FromSeed(seed);
  ASSERT_TRUE(key);
  struct Case {
    const char* what;
    std::function<void(const std::string& bundle)> change;
  };
  const Case cases[] = {
      {"a resource rewritten with the same size and modification time",
       [](const std::string& b) {
         const std::string f = b + "/Contents/Resources/notes.txt";
         struct stat st;
         ASSERT_EQ(::stat(f.c_str(), &st), 0);
         WriteFile(f, "BBBB");
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       }},
      {"a file added", [](const std::string& b) { WriteFile(b + "/Contents/Resources/extra.txt", "extra"); }},
      {"the executable replaced by one of the same size",
       [](const std::string& b) {
         const std::string exe = b + "/Contents/MacOS/Velmora";
         WriteFile(exe + ".new", "#!/bin/false\n--\n");
         ASSERT_EQ(::chmod((exe + ".new").c_str(), 0755), 0);
         ASSERT_EQ(::rename((exe + ".new").c_str(), exe.c_str()), 0);
       }},
      {"the signature folder removed",
       [](const std::string& b) { std::filesystem::remove_all(b + "/Contents/_CodeSignature"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char tmpl[] = "/tmp/velmora-trusted-XXXXXX";
    const std::string home = ::mkdtemp(tmpl);
    const std::string bundle = home + "/Applications/Velmora.app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::create_directories(bundle + "/Contents/Resources");
    const std::string exe = bundle + "/Contents/MacOS/Velmora";
    WriteFile(exe, "#!/bin/true\n-\n-\n");
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    WriteFile(bundle + "/Contents/Resources/notes.txt", "AAAA");
    ASSERT_TRUE(bundle::WriteInfo(bundle, {"co.example.app", "1.0.0", "Velmora"}));
    ASSERT_TRUE(bundle::Sign(bundle, seed));
    // A stamp_settle of 0 makes the first verification count for the bundle's state at once, with
    // no waiting for entries to age.
    const Places places{.applications = {home + "/Applications"},
                        .home = home,
                        .public_key = key->PublicKey(),
                        .stamp_settle = std::chrono::milliseconds(0)};
    // Waits until the bundle's creation is in the past, so the state that is verified and
    // remembered is its final one.
    PastChangesOf(bundle, home + "/probe");
    ASSERT_EQ(trusted_app_at(places, exe).value_or("refused"), bundle);
    ASSERT_EQ(trusted_app_at(places, exe).value_or("refused"), bundle);  // from the check before
    // Waits again so the change below gets a change time later than any in the remembered state.
    PastChangesOf(bundle, home + "/probe");
    c.change(bundle);
    auto again = trusted_app_at(places, exe);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "app_signature_unverified");
    // Signed again in its new state, it is trusted again.
    ASSERT_TRUE(bundle::Sign(bundle, seed));
    // After signing again, the new state is checked and trusted.
    EXPECT_EQ(trusted_app_at(places, exe).value_or("refused"), bundle);
    std::filesystem::remove_all(home);
  }
}

}  // namespace
}  // namespace vel::velmora::placement
