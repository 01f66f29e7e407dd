// velmora-bundle: a bundle of this build's Velmora, laid out as X.app/Contents/MacOS/Velmora with its
// Info.plist, and signed with the build's code-signature key.
//
//   velmora-bundle --out=DIR/NAME.app [--version=V] [--identifier=ID] [--resources=DIR]
//                  [--update-origin=URL --update-key=KEY] [--unsigned]
//   velmora-bundle --sign=BUNDLE
//
// --update-origin and --update-key build the bundle for another update feed than the executable's own: the
// download origin its feed and releases lie under and the feed's signature key (base64 of a minisign public
// key file), written into Info.plist.
#include "platform/bundle/bundle.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "lib/crypto/crypto.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "velmora-bundle: %s\n", what.c_str());
  return 1;
}

std::optional<std::string> Seed() {
  std::ifstream in(VELMORA_SIGNING_KEY_FILE);
  std::string hex;
  std::getline(in, hex);
  auto seed = vel::crypto::HexDecode(hex);
  if (!seed || seed->size() != 32) return std::nullopt;
  return *seed;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> out, sign, resources, update_origin, update_key;
  std::string version = "0.3.2", identifier = "co.velmora.desktop.preview";
  bool unsigned_ = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](const char* p) -> std::optional<std::string> {
      std::string pre = std::string(p) + "=";
      if (a.rfind(pre, 0) == 0) return a.substr(pre.size());
      return std::nullopt;
    };
    if (auto v = val("--out")) {
      out = v;
    } else if (auto v2 = val("--sign")) {
      sign = v2;
    } else if (auto v3 = val("--version")) {
      version = *v3;
    } else if (auto v4 = val("--identifier")) {
      identifier = *v4;
    } else if (auto v5 = val("--resources")) {
      resources = v5;
    } else if (auto v6 = val("--update-origin")) {
      update_origin = v6;
    } else if (auto v7 = val("--update-key")) {
      update_key = v7;
    } else if (a == "--unsigned") {
      unsigned_ = true;
    } else {
      return Fail("unknown argument " + a);
    }
  }
  auto seed = Seed();
  if (sign) {
    if (!seed) return Fail("no signing key at " VELMORA_SIGNING_KEY_FILE);
    auto r = vel::bundle::Sign(*sign, *seed);
    return r ? 0 : Fail(r.error().message());
  }
  if (!out || !out->ends_with(".app")) return Fail("--out=DIR/NAME.app is required");
  if (update_origin.has_value() != update_key.has_value())
    return Fail("--update-origin and --update-key go together");
  const std::string& b = *out;
  for (const std::string& d : {b, b + "/Contents", b + "/Contents/MacOS"}) {
    if (::mkdir(d.c_str(), 0755) != 0) return Fail("cannot create " + d);
  }
  if (auto r = vel::bundle::CopyTree(VELMORA_EXE, b + "/Contents/MacOS/Velmora"); !r)
    return Fail(r.error().message());
  if (resources) {
    if (auto r = vel::bundle::CopyTree(*resources, b + "/Contents/Resources"); !r)
      return Fail(r.error().message());
  }
  // Every bundle carries the acknowledgements of the software it is built from, and its icon.
  struct stat st {};
  if (::stat((b + "/Contents/Resources").c_str(), &st) != 0 &&
      ::mkdir((b + "/Contents/Resources").c_str(), 0755) != 0)
    return Fail("cannot create " + b + "/Contents/Resources");
  for (const auto& [from, name] :
       {std::pair<const char*, const char*>{VELMORA_ACKNOWLEDGEMENTS, "Acknowledgements.txt"},
        std::pair<const char*, const char*>{VELMORA_ICON, "Velmora.svg"}}) {
    const std::string to = b + "/Contents/Resources/" + name;
    if (::stat(to.c_str(), &st) == 0) continue;
    if (auto r = vel::bundle::CopyTree(from, to); !r) return Fail(r.error().message());
  }
  vel::bundle::Info info{identifier, version, std::string("Velmora")};
  std::optional<vel::bundle::UpdateFeed> feed;
  if (update_origin) feed = vel::bundle::UpdateFeed{*update_origin, *update_key};
  if (auto r = vel::bundle::WriteInfo(b, info, feed); !r) return Fail(r.error().message());
  if (unsigned_) return 0;
  if (!seed) return Fail("no signing key at " VELMORA_SIGNING_KEY_FILE);
  auto r = vel::bundle::Sign(b, *seed);
  return r ? 0 : Fail(r.error().message());
}
