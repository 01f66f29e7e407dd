// Application bundles on Linux, the stand-ins for the system tools placement needs: a bundle's identity from
// its Info.plist, a copy that keeps modes and links (ditto), the quarantine attribute
// (`user.com.apple.quarantine`), the FreeDesktop trash, and a code signature: an Ed25519 signature over a
// manifest of every entry of the bundle, kept in `Contents/_CodeSignature`. Verification rebuilds the
// manifest from the bundle, so an unlisted, missing or changed entry fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace vel::bundle {

// A semantic version: major.minor.patch, an optional pre-release and build part.
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  static std::optional<SemVer> Parse(std::string_view text);
  // Order over major, minor, patch, pre-release (SemVer 2.0.0 precedence), then build metadata (by bytes).
  int compare(const SemVer& o) const;
};

struct Info {
  std::optional<std::string> identifier;  // CFBundleIdentifier
  std::optional<std::string> version;     // CFBundleShortVersionString
  std::optional<std::string> executable;  // CFBundleExecutable
};

// The update feed a bundle was built for, in its Info.plist: the download origin its feed and releases lie
// under (VelmoraUpdateOrigin) and the update-signature public key (VelmoraUpdatePublicKey). A bundle without
// them uses its executable's built-in ones.
struct UpdateFeed {
  std::string origin;
  std::string key;
};
// Both, when the Info.plist names both.
std::optional<UpdateFeed> ReadUpdateFeed(const std::string& bundle);

// Contents/Info.plist of a bundle (XML or binary); none when it is missing or unreadable.
std::optional<Info> ReadInfo(const std::string& bundle);
// The bundle's identity: its identifier and parsed version, both required.
struct Identity {
  std::string identifier;
  SemVer version;
};
std::optional<Identity> ReadIdentity(const std::string& bundle);
// Writes Contents/Info.plist (XML), with the update feed when given.
Result<void> WriteInfo(const std::string& bundle, const Info& info,
                       const std::optional<UpdateFeed>& feed = std::nullopt);

// Recursive copy of `from` to `to` (which must not exist) keeping modes and symbolic links.
Result<void> CopyTree(const std::string& from, const std::string& to);
// Removes a tree (not following links); errors ignored.
void RemoveTree(const std::string& path);

inline constexpr const char* kQuarantine = "user.com.apple.quarantine";
bool Quarantined(const std::string& path);
// Removes the quarantine attribute from every entry of the tree.
void Unquarantine(const std::string& path);

// Moves `path` into the FreeDesktop trash of `home` ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash):
// files/<name> and info/<name>.trashinfo. False when it could not be moved.
bool Trash(const std::string& path, const std::string& home);

// The manifest of a bundle: compact JSON, one entry per file, folder and link except those under
// Contents/_CodeSignature, sorted by path: [path, kind, mode, digest or link target].
Result<std::string> Manifest(const std::string& bundle);
// Signs: writes Contents/_CodeSignature/CodeResources (the manifest) and CodeSignature (base64 of the
// Ed25519 signature over it) with the 32-byte seed.
Result<void> Sign(const std::string& bundle, std::string_view seed);
// Verifies against the 32-byte public key.
Result<void> Verify(const std::string& bundle, std::string_view public_key);

// What identifies a bundle's state on disk without reading its contents: a digest over every entry (the
// signature folder included), sorted by path, of its path, device, inode, type and mode, owner, size, link
// target and modification and change times. Writing, replacing, adding, removing or renaming an entry changes
// it, since the kernel sets an entry's change time (which no program can set back) on every such change.
// `settled` tells whether every entry's change time lies at least `settle` before the stamp was taken: a
// stamp taken in the same tick of the file system's clock as a change can miss a second change in that tick.
struct Stamp {
  std::string digest;
  bool settled = false;
};
Result<Stamp> StateStamp(const std::string& bundle, std::chrono::milliseconds settle);

}  // namespace vel::bundle
