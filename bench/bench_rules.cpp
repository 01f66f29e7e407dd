// The command reader and rule check against `bash -n` over the same corpus: bytes and lines per second of
// each, and their ratio. The corpus is this machine's shell scripts (dpkg maintainer scripts, completion
// files, or the files and directories given as arguments) that bash itself parses without error.
//
// The reader is timed the way the daemon uses it: every line of the corpus is one exec line through Check
// (with a rule set that has command rules, file rules and a lock, so every command is matched). bash -n is
// timed over the same lines as one script, so its process start-up is paid once.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/rules/internal.h"
#include "lib/base/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs a program to its end with its output discarded; its exit code, or -1.
int run(const std::vector<std::string>& argv) {
  auto p = vel::Spawn({.argv = argv});
  if (!p) return -1;
  auto st = p->Wait(vel::Context::Background());
  return st ? st->code() : -1;
}

void collect(const std::string& path, std::vector<std::string>& files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    files.push_back(path);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (auto* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool dpkg = path == "/var/lib/dpkg/info";
    if (dpkg && !(n.ends_with(".postinst") || n.ends_with(".preinst") || n.ends_with(".postrm") ||
                  n.ends_with(".prerm") || n.ends_with(".config")))
      continue;
    names.push_back(path + "/" + n);
  }
  closedir(d);
  for (auto& n : names) {
    if (stat(n.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(n);
  }
}

vel::Rules benchRules() {
  vel::Rules r;
  r.head = "vel";
  r.foot = "Ask.";
  for (const char* name : {"rm", "curl", "dd", "shred", "mkfs*"}) {
    vel::CommandRule c;
    c.title = name;
    vel::Pattern p;
    p.w = {{name}, {"-r", "--force", "/**"}};
    c.match = {p};
    r.commands.push_back(c);
  }
  vel::CommandRule keys;
  keys.title = "keys";
  keys.paths = {"~/.ssh", "~/.gnupg", "!~/.ssh/*.pub"};
  r.commands.push_back(keys);
  vel::FileRule f;
  f.title = "secrets";
  f.level = "none";
  f.paths = {"~/secret", "/etc/shadow", "*.pem"};
  r.files.push_back(f);
  vel::Pattern cat;
  cat.w = {{"ls", "stat"}};
  r.uses = {cat};
  vel::Pattern tee;
  tee.w = {{"tee", "cp", "mv", "install"}};
  r.writes = {tee};
  r.copies = {"cp", "mv"};
  vel::Lock l;
  l.title = "lock";
  l.allow = {{"zzz-never"}};
  r.lock = l;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> roots;
  for (int i = 1; i < argc; i++) roots.push_back(argv[i]);
  if (roots.empty()) roots = {"/var/lib/dpkg/info", "/usr/share/bash-completion/completions"};
  std::vector<std::string> files;
  for (auto& r : roots) collect(r, files);

  // The corpus: files that bash parses, as lines.
  std::string script;
  std::vector<std::string> lines;
  std::size_t used = 0;
  for (auto& f : files) {
    if (run({"/bin/bash", "-n", f}) != 0) continue;
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (text.find('\0') != std::string::npos) continue;
    used++;
    script += text;
    if (!text.empty() && text.back() != '\n') script += '\n';
    std::size_t p = 0;
    while (p < text.size()) {
      auto e = text.find('\n', p);
      if (e == std::string::npos) e = text.size();
      lines.push_back(text.substr(p, e - p));
      p = e + 1;
    }
  }
  if (lines.empty()) {
    std::fprintf(stderr, "bench_rules: no corpus\n");
    return 1;
  }
  char tmpl[] = "/tmp/bench-rules-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0 || write(fd, script.data(), script.size()) != ssize_t(script.size())) return 1;
  close(fd);

  const vel::Rules rules = benchRules();
  const int rounds = 5;
  double best = 1e99, bestBash = 1e99, bestParse = 1e99;
  std::vector<double>
      ratios;  // per round: bash -n's time over reader+Check's, the two run one after the other
  std::size_t stops = 0;
  for (int r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    std::size_t s = 0;
    for (const auto& l : lines) s += vel::Check(&rules, "exec", l, "/home/u").has_value();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, took);
    stops = s;
    t0 = Clock::now();
    for (const auto& l : lines) s += vel::rules::parse(l).has_value();
    bestParse = std::min(bestParse, std::chrono::duration<double>(Clock::now() - t0).count());
    t0 = Clock::now();
    int rc = run({"/bin/bash", "-n", tmpl});
    const double bash = std::chrono::duration<double>(Clock::now() - t0).count();
    bestBash = std::min(bestBash, bash);
    ratios.push_back(bash / took);
    if (rc != 0) std::fprintf(stderr, "bench_rules: bash -n failed on the joined corpus\n");
  }
  unlink(tmpl);
  const double mb = double(script.size()) / (1 << 20);
  std::printf("corpus: %zu files, %zu lines, %.2f MiB (%zu lines stopped)\n", used, lines.size(), mb, stops);
  std::printf("reader+Check: %8.1f MiB/s %10.0f lines/s\n", mb / best, double(lines.size()) / best);
  std::printf("reader alone: %8.1f MiB/s %10.0f lines/s\n", mb / bestParse, double(lines.size()) / bestParse);
  std::printf("bash -n:      %8.1f MiB/s %10.0f lines/s\n", mb / bestBash, double(lines.size()) / bestBash);
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "ratio (reader+Check / bash -n): %.2fx of the best times; per round min %.2fx, median %.2fx, "
      "max %.2fx (goal >= 2x)\n",
      bestBash / best, ratios.front(), ratios[ratios.size() / 2], ratios.back());
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("machine load %.1f %.1f %.1f\n", load[0], load[1], load[2]);

  // Worst cases at the size of the largest exec line (64 KiB): each must be answered within 5 ms.
  const std::size_t big = 64 << 10;
  std::string words;
  for (std::size_t i = 0; words.size() + 2 < big; i++) words += "a ";
  const std::pair<const char*, std::string> worst[] = {
      {"nested $(",
       [&] {
         std::string t = "echo ";
         while (t.size() + 2 < big) t += "$(";
         return t;
       }()},
      {"nested ((", std::string(big, '(')},
      {"many ((",
       [&] {
         std::string t;
         while (t.size() + 8 < big) t += "((x)); ";
         return t;
       }()},
      {"words", words},
      {"braces",
       [&] {
         std::string t = "echo ";
         while (t.size() + 6 < big) t += "{a,b}";
         return t;
       }()},
      {"quotes", std::string(big, '"')},
      {"heredocs",
       [&] {
         std::string t;
         while (t.size() + 12 < big) t += "cat <<E\nE\n";
         return t;
       }()},
      {"one word", "cat /" + std::string(big, 'a')},
      {"closed $(",
       [&] {
         std::string open = "echo ", close;
         while (open.size() + close.size() + 4 < big) open += "$(", close += ")";
         return open + close;
       }()},
      {"quoted \"$(",
       [&] {
         std::string t = "echo ";
         while (t.size() + 3 < big) t += "\"$(";
         return t;
       }()},
      {"$( a; $(",
       [&] {
         std::string t = "echo ";
         while (t.size() + 7 < big) t += "$( a; ";
         return t;
       }()},
      {"nested <(",
       [&] {
         std::string t = "cat ";
         while (t.size() + 3 < big) t += "<( ";
         return t;
       }()},
  };
  // Each case five times: the first on this thread's state as the corpus left it, the others after it.
  for (const auto& [name, text] : worst) {
    std::vector<double> ms;
    bool stopped = false;
    for (int k = 0; k < 5; k++) {
      auto t0 = Clock::now();
      stopped = vel::Check(&rules, "exec", text, "/home/u").has_value();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const double first = ms.front();
    std::sort(ms.begin(), ms.end());
    std::printf("worst case %-12s %6zu bytes: %6.2f-%6.2f-%6.2f ms min-median-max, first %6.2f ms (%s)\n",
                name, text.size(), ms.front(), ms[ms.size() / 2], ms.back(), first,
                stopped ? "stop" : "pass");
  }
  return 0;
}
