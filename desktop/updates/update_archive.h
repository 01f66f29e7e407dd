// The application archive: a gzip-compressed tar holding exactly one application bundle, and the walk every
// archive passes before the application will ever put its content in place of itself.
//
// The walk reads the entries in order and refuses anything but plain names under one "*.app" folder, anything
// but regular files, folders and symbolic links, set-id and sticky bits, links whose target leaves the
// bundle, entries below a link, duplicates, and archives above the size and entry limits. It captures the few
// files whose content is checked against the offer: the executable's header (a 64-bit little-endian x86-64
// ELF file with an execute bit), Info.plist, the sealed release manifest and the two runtime manifests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/updates/update_records.h"
#include "lib/base/error.h"
#include "lib/base/fd.h"

namespace vel::velmora::updates {

inline constexpr uint64_t kArchiveLimit = 2147483648ull;  // bytes of the compressed archive
inline constexpr uint64_t kContentLimit = 4294967296ull;  // sum of the entries' declared sizes
inline constexpr uint64_t kEntryLimit = 100000;           // distinct entry paths
inline constexpr uint64_t kCapturedLimit = 4194304;       // bytes of each captured file

// Success, or "update_payload_mismatch" ("update_compatibility_missing" when the pair has no connector).
Result<void> verify_download(std::string_view archive, const Offer& offer);
// The same over an open file, read from its current offset in bounded pieces (one pass; only the captured
// files are kept); more than kArchiveLimit bytes, or a read error, is "update_payload_mismatch".
Result<void> verify_download_fd(int fd, const Offer& offer);
// A file to read an archive from: a regular file (links followed), opened without blocking and
// close-on-exec; an invalid Fd otherwise.
Fd open_regular(const std::string& path);
// Success, or "update_payload_mismatch".
Result<void> verify_sealed_release(std::string_view manifest, const Offer& offer);
// The check of a bundle's Info.plist (any form libplist reads) against the offer: success, or
// "update_payload_mismatch".
Result<void> verify_info_plist(std::string_view plist, const Offer& offer);

// Puts the bundle of an archive that passed `verify_download` in place of the bundle at `bundle`: the
// entries are written (modes without set-id bits, no owners or extended attributes) into a new folder beside
// it, flushed to disk, exchanged with the installed bundle in one rename, and the old tree is removed. Any
// failure leaves the installed bundle as it was. "desktop_update_unverified" on failure.
Result<void> install_bundle(std::string_view archive, const std::string& bundle);

}  // namespace vel::velmora::updates
