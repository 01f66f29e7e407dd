// The driver of bench/update_verify.sh: the update archive's checks timed in this process, the file read
// included (as the tools they are compared with read it): both stream the file in bounded pieces.
//   update-bench download ARCHIVE OFFER_JSON_FILE          verify_download of the archive for the offer
//   update-bench signature ARCHIVE SIGNATURE_B64 PUBKEY_B64 VERSION
//                                                          the minisign signature check of the archive
// Prints one line: "<seconds elapsed>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/updates/update_archive.h"
#include "desktop/updates/update_records.h"
#include "desktop/updates/update_signature.h"

namespace up = vel::velmora::updates;

namespace {

bool ReadAll(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  out.resize(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(out.size())));
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "download" && argc == 4) || (mode == "signature" && argc == 6))) {
    std::fprintf(stderr,
                 "usage: update-bench download ARCHIVE OFFER_JSON_FILE | "
                 "signature ARCHIVE SIGNATURE_B64 PUBKEY_B64 VERSION\n");
    return 2;
  }
  std::optional<up::Offer> offer;
  if (mode == "download") {
    std::string text;
    if (!ReadAll(argv[3], text)) return 1;
    auto r = up::parse_record("{\"offer\":" + text + "}");
    if (!r || !r->offer) {
      std::fprintf(stderr, "update-bench: the offer does not read\n");
      return 1;
    }
    offer = *r->offer;
  }
  auto began = std::chrono::steady_clock::now();
  vel::Fd archive = up::open_regular(argv[2]);
  if (!archive) return 1;
  vel::Result<void> ok = mode == "download"
                             ? up::verify_download_fd(archive.get(), *offer)
                             : vel::velmora::update_signature::verify_fd(archive.get(), argv[3], argv[4],
                                                                         argv[5], up::kArchiveLimit);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (!ok) {
    std::fprintf(stderr, "update-bench: %s refused: %s\n", mode.c_str(), ok.error().what());
    return 1;
  }
  std::printf("%.3f\n", s);
  return 0;
}
