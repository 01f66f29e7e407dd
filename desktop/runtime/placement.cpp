/*
 * Decides where the running bundle may run from and moves it there. `application_path` accepts a
 * bundle inside /Applications or the personal folder, and `misplaced_app` reports one outside
 * both. `installed_instead` finds an installed copy that should run instead, and `move_app`
 * copies, verifies and renames the bundle into the first writable folder. `relocate_at_launch`
 * chains these at start-up: it asks through a dialog before moving and relaunches the placed copy
 * once this process has exited. `trusted_app_at` checks a placed bundle's signature, remembering
 * success per bundle state, and `write_launcher_entry` writes a desktop entry and icon for it.
 */
#include "desktop/runtime/placement.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "desktop/runtime/path_text.h"
#include "desktop/runtime/runtime_bridge.h"
#include "lib/base/file.h"
#include "lib/base/process.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "platform/bundle/bundle.h"
#include "platform/desktop/paths.h"
#include "platform/executable.h"
#include "velmora_signing_key.h"

namespace vel::velmora::placement {

namespace {

std::optional<std::string> Canonical(const std::string& p) {
  char buf[PATH_MAX];
  // `realpath` resolves symbolic links, "." and "..", and fails when the path does not exist.
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::string Base(const std::string& p) {
  // With no slash, `rfind` gives npos, and npos + 1 wraps to 0, so the whole string is returned. A
  // path ending in "/" gives "", which callers refuse.
  return p.substr(p.rfind('/') + 1);
}

std::vector<std::string> Folders(const Places& p) {
  // Folders named in `Places` replace the defaults entirely. Otherwise the system folder comes
  // first and the personal one last, which is what `Personal` picks.
  if (!p.applications.empty()) return p.applications;
  return {"/Applications", p.home + "/Applications"};
}

std::string Personal(const Places& p) {
  return Folders(p).back();
}

std::string PublicKey(const Places& p) {
  if (!p.public_key.empty()) return p.public_key;
  // A key text that does not decode yields an empty key.
  return crypto::HexDecode(kSigningPublicKeyHex).value_or("");
}

// The bundle executable: Contents/MacOS/ and CFBundleExecutable, or the running executable's name.
std::string BundleExecutable(const std::string& bundle, const std::string& exe_name) {
  auto info = bundle::ReadInfo(bundle);
  // Without a readable CFBundleExecutable, the running executable's own file name is assumed.
  std::string name = info && info->executable ? *info->executable : exe_name;
  return bundle + "/Contents/MacOS/" + name;
}

bool Translocated(const std::string& bundle) {
  for (const auto& c : Components(bundle)) {
    if (c == "AppTranslocation") return true;
  }
  return false;
}

// Whether a process runs the executable at `exe` (compared by whole path components).
bool Running(const std::string& exe) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    // Only entries whose name starts with a digit are treated as processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    char buf[PATH_MAX];
    // `readlink` does not terminate its result, so one byte is held back for the terminator.
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    auto path = platform::UndeletedPath(buf);
    // Comparing components makes "/a//b" and "/a/b" match.
    if (path && Components(*path) == Components(exe)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// `_exit` runs no atexit handlers and no static destructors, so buffered standard output and error
// are flushed by hand first.
[[noreturn]] void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

constexpr uint64_t kIconLimit = 1 << 20;  // bytes of the bundle's icon copied
constexpr uint64_t kEntryLimit = 65536;   // bytes of an existing entry compared

std::string RandomName() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string r = crypto::RandomBytes(6), out;
  // 6 random bytes map to 6 of the 62 letters and digits.
  for (unsigned char c : r) out += kAlphabet[c % 62];
  return out;
}

}  // namespace

// Example: "/Applications/A.app/Contents/MacOS/a" has 5 components, so the bundle component is
// c[1] = "A.app" and the result is "/Applications/A.app". The result is rebuilt from components,
// so repeated slashes vanish.
std::optional<std::string> BundleOf(const std::string& canonical_exe) {
  auto c = Components(canonical_exe);
  if (c.size() < 4) return std::nullopt;
  const std::string& bundle = c[c.size() - 4];
  if (c[c.size() - 3] != "Contents" || c[c.size() - 2] != "MacOS") return std::nullopt;
  auto dot = bundle.rfind('.');
  if (dot == std::string::npos || bundle.substr(dot + 1) != "app") return std::nullopt;
  if (!ValidUtf8(bundle) || !ValidUtf8(c.back())) return std::nullopt;
  std::string out;
  for (size_t i = 0; i + 3 < c.size(); ++i) out += "/" + c[i];
  return out;
}

std::optional<std::string> BundleOfExecutable(const std::string& exe) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(exe, ec);
  if (ec) return std::nullopt;
  return BundleOf(canonical.string());
}

std::optional<std::string> RunningBundle() {
  auto exe = platform::ExecutablePath();
  if (!exe) return std::nullopt;
  return BundleOfExecutable(*exe);
}

Result<std::string> application_path(const std::string& exe, const std::string& personal) {
  auto canon = Canonical(exe);
  if (!canon) return fail(Error("app_location_unavailable"));
  // The personal folder is canonicalised when it exists so that it matches the canonical
  // executable path; "/Applications" is compared as written.
  std::string pers = Canonical(personal).value_or(personal);
  auto bundle = BundleOf(*canon);
  if (bundle && (StartsWithComponents(*bundle, "/Applications") || StartsWithComponents(*bundle, pers))) {
    return *bundle;
  }
  return fail(Error("move_to_applications"));
}

std::optional<std::string> misplaced_app(const std::string& exe, const std::string& personal) {
  auto canon = Canonical(exe);
  if (!canon) return std::nullopt;
  auto bundle = BundleOf(*canon);
  if (!bundle) return std::nullopt;
  // Misplaced means inside a bundle but outside both folders; an executable in no bundle is not
  // reported.
  if (application_path(exe, personal)) return std::nullopt;
  return bundle;
}

// Candidates are checked in folder order. One whose executable resolves outside the folders is
// skipped. A running one wins whatever its version. Otherwise the identifier must match, and a
// higher version wins, or an equal one unless this copy is translocated and the candidate
// quarantined.
std::optional<std::string> installed_instead(const std::string& bundle, const Places& p,
                                             const std::string& exe_name) {
  std::string name = Base(bundle);
  auto mine = bundle::ReadIdentity(bundle);
  if (name.empty() || !mine) return std::nullopt;
  bool translocated = Translocated(bundle);
  for (const auto& folder : Folders(p)) {
    std::string candidate = folder + "/" + name;
    std::string cexe = BundleExecutable(candidate, exe_name);
    // A candidate whose executable resolves outside the folders, for example through a link, is
    // not handed over to.
    if (misplaced_app(cexe, Personal(p))) continue;
    if (Running(cexe)) return candidate;
    auto theirs = bundle::ReadIdentity(candidate);
    if (!theirs || theirs->identifier != mine->identifier) continue;
    int c = theirs->version.compare(mine->version);
    if (c > 0) return candidate;
    if (c == 0 && !(translocated && bundle::Quarantined(candidate))) return candidate;
  }
  return std::nullopt;
}

Result<std::string> move_app(const std::string& bundle, const Places& p) {
  std::string name = Base(bundle);
  if (name.empty()) return fail(Error("move_to_applications"));
  auto mine = bundle::ReadIdentity(bundle);
  if (!mine) return fail(Error("app_identity_unavailable"));
  std::string folder, temp;
  // The first folder in which a private, randomly named temporary folder can be created becomes
  // the target; `mkdir` fails if the name already exists.
  for (const auto& f : Folders(p)) {
    std::error_code ec;
    std::filesystem::create_directories(f, ec);  // 0777 before the umask
    std::string t = f + "/.velmora-move-" + RandomName();
    if (::mkdir(t.c_str(), 0700) == 0) {
      folder = f;
      temp = t;
      break;
    }
  }
  if (temp.empty()) return fail(Error("applications_not_writable"));
  // The temporary tree is removed on every return, including after the final rename has taken the
  // copy out of it.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { bundle::RemoveTree(dir); }
  } cleanup{temp};

  std::string target = folder + "/" + name;
  struct stat st;
  // `lstat` counts a symbolic link at the target as an existing entry.
  bool existed = ::lstat(target.c_str(), &st) == 0;
  if (existed) {
    auto theirs = bundle::ReadIdentity(target);
    bool replace = false;
    if (theirs && theirs->identifier == mine->identifier) {
      int c = theirs->version.compare(mine->version);
      // This mirrors `installed_instead`. Only an older copy with the same identifier is replaced,
      // or an equal version when this copy is translocated and the installed one quarantined.
      replace = c < 0 || (c == 0 && Translocated(bundle) && bundle::Quarantined(target));
    }
    if (!replace) return fail(Error("installed_app_kept"));
  }
  std::string copy = temp + "/" + name;
  // The copy lies in the target's own folder, so the final rename stays on one file system.
  if (!bundle::CopyTree(bundle, copy)) return fail(Error("app_copy_failed"));
  bundle::Unquarantine(copy);
  if (bundle::Quarantined(copy)) return fail(Error("app_quarantined"));
  if (!bundle::Verify(copy, PublicKey(p))) return fail(Error("app_signature_unverified"));
  // The earlier copy goes to the Trash only after the new one has been verified, so a failed copy
  // or check leaves it installed.
  if (existed && !bundle::Trash(target, p.home)) return fail(Error("earlier_app_in_use"));
  if (::rename(copy.c_str(), target.c_str()) != 0) return fail(Error("app_copy_failed"));
  return target;
}

void open_after_exit(const std::string& bundle, const std::string& exe_name) {
  std::string exe = BundleExecutable(bundle, exe_name);
  // The shell polls `kill -0` on this process id every 0.2 s, then execs the executable. The id
  // and the path arrive as $1 and $2, so the path is never parsed as script text.
  auto proc = Spawn(Command{
      .argv = {"/bin/sh", "-c", "while /bin/kill -0 \"$1\" 2>/dev/null; do /bin/sleep 0.2; done; exec \"$2\"",
               "sh", std::to_string(::getpid()), exe},
      .new_session = true});
  if (proc) proc->Release();
}

Result<std::string> trusted_app(const Places& p) {
  if (p.home.empty()) return fail(Error("home_unavailable"));
  auto exe = platform::ExecutablePath();
  if (!exe) return fail(Error("app_location_unavailable"));
  return trusted_app_at(p, *exe);
}

namespace {

// The last bundle found validly signed, with the key and the stamp of its state it was verified in. Verifying
// reads and hashes every file of the bundle (seconds for a full one); a stamp is a walk of its entries.
struct Verified {
  std::mutex mu;
  std::string bundle, key, digest;
};

Verified& LastVerified() {
  static Verified v;
  return v;
}

// Verifies the bundle once per state: a stamp equal to the one of the last successful verification with the
// same key answers at once; otherwise the signature is checked, and remembered when the bundle stood still
// throughout (the same settled stamp before and after). Entries changed less than `settle` before the stamp
// leave it unremembered: the file system's clock ticks coarsely, and a second change in the tick of the first
// would leave the stamp as it was.
bool VerifiedOnce(const std::string& bundle, const std::string& key, std::chrono::milliseconds settle) {
  // Example: the first call stamps digest D, verifies, and, if D was settled and still reads D
  // afterwards, remembers it. A later call that stamps D with the same bundle and key returns at
  // once, and any change to the bundle produces a new digest and a full verification.
  Verified& last = LastVerified();
  auto before = bundle::StateStamp(bundle, settle);
  if (before) {
    std::lock_guard lk(last.mu);
    if (last.bundle == bundle && last.key == key && last.digest == before->digest) return true;
  }
  // A failed verification is never remembered and leaves the last success in place.
  if (!bundle::Verify(bundle, key)) return false;
  if (before && before->settled) {
    auto after = bundle::StateStamp(bundle, settle);
    // A bundle that changed while it was being verified still passes this time but is not
    // remembered.
    if (after && after->digest == before->digest) {
      std::lock_guard lk(last.mu);
      last.bundle = bundle;
      last.key = key;
      last.digest = before->digest;
    }
  }
  return true;
}

}  // namespace

Result<std::string> trusted_app_at(const Places& p, const std::string& exe) {
  if (p.home.empty()) return fail(Error("home_unavailable"));
  auto bundle = application_path(exe, Personal(p));
  if (!bundle) return bundle;
  if (!VerifiedOnce(*bundle, PublicKey(p), p.stamp_settle)) return fail(Error("app_signature_unverified"));
  return bundle;
}

Result<std::string> exec_value(const std::string& program) {
  // The terminator is given by an explicit length of 3, so a NUL byte inside the path is also
  // refused.
  if (program.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
    return fail(Error("the executable's path has a line break, which a desktop entry cannot hold"));
  if (!utf8::Valid(program))
    return fail(Error("the executable's path is not UTF-8, which a desktop entry cannot hold"));
  // Example: the path /a"b becomes "/a\"b" after quoting, then "/a\\"b" once every backslash is
  // doubled. Quoting happens first, so its own backslashes are doubled too; a "%" becomes "%%".
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

Result<std::string> write_launcher_entry(const std::string& bundle, const std::string& data_home) {
  auto info = bundle::ReadInfo(bundle);
  // The identifier becomes the file names id.svg and id.desktop, so an empty one, one containing
  // "/" or one starting with "." is refused.
  if (!info || !info->identifier || info->identifier->empty() ||
      info->identifier->find('/') != std::string::npos || info->identifier->front() == '.')
    return fail(Error("the bundle has no usable identifier"));
  const std::string& id = *info->identifier;
  auto exec = exec_value(BundleExecutable(bundle, "Velmora"));
  if (!exec) return fail(exec.error());
  std::string text =
      "[Desktop Entry]\nType=Application\nName=Velmora\nComment=" + std::string(kEntryComment) +
      "\nExec=" + *exec + "\n";
  // The icon, when the bundle has one: copied into the hicolor theme and named after the identifier.
  const std::string icons = JoinPath(data_home, kIconThemeDir);
  // The icon is read with a limit of kIconLimit, 1,048,576 bytes, and an entry without one simply
  // has no Icon line.
  if (auto icon = runtime_bridge::bounded_file(
          JoinPath(bundle, std::string("Contents/Resources/") + kBundleIcon), kIconLimit)) {
    if (auto r = MakeDirs(icons); !r) return fail(r.error());
    if (auto r = ReplaceFile(Env::Default(), icons, id + ".svg", *icon, 0644); !r) return fail(r.error());
    text += "Icon=" + id + "\n";
  }
  // The application's windows carry the identifier as their class, which ties them to this entry.
  text += "Categories=Network;\nStartupNotify=true\nStartupWMClass=" + id + "\n";
  const std::string dir = JoinPath(data_home, "applications");
  const std::string path = JoinPath(dir, id + ".desktop");
  // An identical entry is not rewritten; the icon above is still replaced on each call.
  if (auto old = runtime_bridge::bounded_file(path, kEntryLimit); old && *old == text) return path;
  if (auto r = MakeDirs(dir); !r) return fail(r.error());
  if (auto r = ReplaceFile(Env::Default(), dir, id + ".desktop", text, 0644); !r) return fail(r.error());
  return path;
}

namespace {

// The launcher entry of a placed bundle; a failure is said on standard error and changes nothing else.
void RefreshLauncherEntry(const std::string& bundle) {
  // Without a data folder nothing is written and nothing is said.
  auto data_home = desktop::PathResolver::FromEnvironment("").data_home();
  if (!data_home) return;
  if (auto r = write_launcher_entry(bundle, *data_home); !r)
    std::fprintf(stderr, "Velmora: the launcher entry was not written: %s\n", r.error().message().c_str());
}

}  // namespace

void relocate_at_launch(desktop::Dialogs& dialogs) {
  auto exe = platform::ExecutablePath();
  const char* home = std::getenv("HOME");
  // Without an executable path or HOME, the launch continues where it is.
  if (!exe || !home || !*home) return;
  Places p{.applications = {}, .home = home, .public_key = {}};
  auto bundle = misplaced_app(*exe, Personal(p));
  if (!bundle) {
    // A bundle already in place only gets its launcher entry refreshed, and the launch continues.
    if (auto placed = application_path(*exe, Personal(p))) RefreshLauncherEntry(*placed);
    return;
  }
  std::string exe_name = Base(*exe);
  // When another installed copy should run, it is started once this process has exited, without
  // asking.
  if (auto other = installed_instead(*bundle, p, exe_name)) {
    open_after_exit(*other, exe_name);
    Exit(0);
  }
  int answer = dialogs.message(
      {"Move Velmora to Applications?",
       "Velmora connects this computer only from ~/Applications or /Applications. An earlier version "
       "there moves to the Trash.",
       {"Move to Applications", "Quit"}});
  // Button 0 is "Move to Applications"; any other answer quits with 0.
  if (answer != 0) Exit(0);
  auto moved = move_app(*bundle, p);
  if (!moved) {
    dialogs.message({"Velmora couldn\u2019t move itself.",
                     "Put Velmora.app in ~/Applications, then open it there.",
                     {"OK"}});
    // A failed move is reported and the process ends with status 1, leaving the bundle where it
    // was.
    Exit(1);
  }
  RefreshLauncherEntry(*moved);
  open_after_exit(*moved, exe_name);
  Exit(0);
}

}  // namespace vel::velmora::placement
