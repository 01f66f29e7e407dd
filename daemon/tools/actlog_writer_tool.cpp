// actlog-writer: appends records to an activity log through the log's own code, for crash and format tests.
//
//   actlog-writer --dir DIR --key SEEDFILE --device ID --count N [--script-bytes B]
//
// Opens the log in DIR with the 32-byte Ed25519 seed in SEEDFILE and the device id, starts it, and appends N
// records of type "session" (commands varied per record, with non-ASCII text and "<>&"; with --script-bytes a
// Script of B bytes too). Each record's number is printed on its own line as soon as its append has returned,
// when the record is on disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/actlog/log.h"

namespace {

int usage() {
  std::fputs("usage: actlog-writer --dir DIR --key SEEDFILE --device ID --count N [--script-bytes B]\n",
             stderr);
  return 2;
}

bool readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

bool number(const char* s, long long& out) {
  char* end = nullptr;
  out = std::strtoll(s, &end, 10);
  return end && *end == '\0' && end != s && out >= 0;
}

// Commands that differ per record and carry text a JSON encoder might alter.
std::string command(long long i) {
  static const char* const kinds[] = {
      "echo 'héllo wörld' > /tmp/out-%lld && cat </tmp/in-%lld",
      "grep -r \"naïve\" src | sort & wait # %lld %lld",
      "printf '日本語 \\t tab\\n' %lld | tee x <y >z %lld",
      "ls -la ~/Проекты/%lld 2>&1 | head -n %lld",
      "python3 -c 'print(\"<b>&amp;</b> ✓\")' # %lld/%lld",
  };
  char buf[256];
  std::snprintf(buf, sizeof buf, kinds[i % 5], i, i * 7);
  return buf;
}

// A script of exactly `bytes` bytes, mixing multi-byte characters and markup.
std::string script(long long i, long long bytes) {
  std::string pattern = "for f in *; do echo \"<$f> & ünïcödé ✓ " + std::to_string(i) + "\"; done\n";
  std::string s;
  s.reserve(static_cast<size_t>(bytes));
  while (static_cast<long long>(s.size()) < bytes) s += pattern;
  s.resize(static_cast<size_t>(bytes));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, keyFile, device;
  long long count = -1, scriptBytes = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--dir")
      dir = v;
    else if (a == "--key")
      keyFile = v;
    else if (a == "--device")
      device = v;
    else if (a == "--count") {
      if (!number(v, count)) return usage();
    } else if (a == "--script-bytes") {
      if (!number(v, scriptBytes)) return usage();
    } else {
      return usage();
    }
  }
  if (dir.empty() || keyFile.empty() || device.empty() || count < 0) return usage();

  std::string seed;
  if (!readFile(keyFile, seed)) {
    std::fprintf(stderr, "actlog-writer: cannot read %s\n", keyFile.c_str());
    return 1;
  }
  auto key = vel::crypto::Ed25519Key::FromSeed(seed);
  if (!key) {
    std::fprintf(stderr, "actlog-writer: %s\n", key.error().what());
    return 1;
  }
  vel::daemon::LogOptions opts;
  opts.logf = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", int(line.size()), line.data()); };
  auto log = vel::daemon::Log::OpenLog(dir, device, std::move(*key), opts);
  log->Start();
  for (long long i = 0; i < count; ++i) {
    vel::daemon::Record r;
    r.Type = "session";
    r.Session = "ses_" + std::to_string(i);
    r.Kind = "exec";
    r.Command = command(i);
    if (scriptBytes >= 0) r.Script = script(i, scriptBytes);
    if (i % 3 == 0) r.Exit = 0;
    if (auto res = log->Append(r); !res) {
      std::fprintf(stderr, "actlog-writer: %s\n", res.error().what());
      return 1;
    }
    std::printf("%lld\n", static_cast<long long>(r.N));
    std::fflush(stdout);
  }
  return 0;
}
