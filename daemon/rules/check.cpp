// The check: the rule set's JSON form, whether a rule set is well formed, the checking order and the stop
// texts, and whether an exec line feeds a script to a shell.
#include <algorithm>
#include <deque>
#include <string>

#include "daemon/rules/bytes.h"
#include "daemon/rules/internal.h"
#include "daemon/rules/match.h"
#include "daemon/rules/reader.h"
#include "daemon/rules/rules.h"
#include "lib/json/json.h"

namespace vel {
namespace rules {
namespace {

// The commands of one exec line, in a list whose blocks are reused from check to check.
class ParsedLine {
 public:
  explicit ParsedLine(std::string_view text) : ok_(parseInto(text, *list_)) {}
  ~ParsedLine() { list_->clear(); }
  ParsedLine(const ParsedLine&) = delete;
  ParsedLine& operator=(const ParsedLine&) = delete;

  explicit operator bool() const { return ok_; }
  Commands& operator*() { return *list_; }

 private:
  ThreadKept<Commands> list_;
  bool ok_;
};

Stop stopFor(const Rules& r, const std::string& title, const std::string& note, bool lock) {
  Stop s;
  s.Rule = title;
  s.Lock = lock;
  std::string& m = s.Message;
  m.reserve(r.head.size() + title.size() + note.size() + r.foot.size() + 9);
  m.append(r.head).append(": ").append(title).append(".\r\n");
  if (!note.empty()) m.append(note).append("\r\n");
  m.append(r.foot).append("\r\n");
  return s;
}

bool patternReadable(const Pattern& p) {
  if (p.w.empty()) return false;
  for (const auto& a : p.w)
    if (a.empty()) return false;
  return !(p.into && p.into->empty());
}

// Standard-input paths a shell can be given as its script.
bool readsStdin(const std::string& word) {
  if (starts(word, "<(")) return true;
  std::string t = tidy(word);
  if (t == "/dev/stdin" || t == "/dev/fd/0" || t == "/proc/self/fd/0" || t == "/proc/thread-self/fd/0")
    return true;
  auto p = pieces(t);
  return starts(t, "/") && p.size() == 4 && p[0] == "proc" && p[2] == "fd" && p[3] == "0";
}

}  // namespace
}  // namespace rules

// The rule set's JSON form. Decoded strictly: an unknown member anywhere fails.
void JsonFields(auto& f, Pattern& p) {
  f("w", p.w);
  f("into", p.into);
  f("not", p.Not);
}
void JsonFields(auto& f, CommandRule& c) {
  f("title", c.title);
  f("note", c.note);
  f("match", c.match);
  f("paths", c.paths);
}
void JsonFields(auto& f, FileRule& c) {
  f("title", c.title);
  f("note", c.note);
  f("level", c.level);
  f("paths", c.paths);
}
void JsonFields(auto& f, Lock& l) {
  f("title", l.title);
  f("note", l.note);
  f("allow", l.allow);
}
void JsonFields(auto& f, Rules& r) {
  f("head", r.head);
  f("foot", r.foot);
  f("commands", r.commands);
  f("files", r.files);
  f("writes", r.writes);
  f("uses", r.uses);
  f("copies", r.copies);
  f("lock", r.lock);
}

Result<std::shared_ptr<const Rules>> DecodeRules(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return fail(v.error());
  if (v->is_null()) return std::shared_ptr<const Rules>();
  auto r = std::make_shared<Rules>();
  json::DecodeOptions o;
  o.strict = true;
  auto ok = json::DecodeValue(*v, *r, o);
  if (!ok) return fail(ok.error());
  return std::shared_ptr<const Rules>(std::move(r));
}

bool readable(const Rules* r) {
  if (!r) return true;
  for (const auto& p : r->writes)
    if (!rules::patternReadable(p)) return false;
  for (const auto& p : r->uses)
    if (!rules::patternReadable(p)) return false;
  for (const auto& c : r->commands)
    for (const auto& p : c.match)
      if (!rules::patternReadable(p)) return false;
  for (const auto& f : r->files)
    if (f.level != "none" && f.level != "read") return false;
  if (r->lock)
    for (const auto& a : r->lock->allow)
      if (a.empty()) return false;
  return true;
}

std::optional<Stop> Check(const Rules* r, std::string_view kind, std::string_view text,
                          std::string_view home) {
  using namespace rules;
  if (!r) return std::nullopt;
  if (kind != "exec") {
    if (r->lock) return stopFor(*r, r->lock->title, r->lock->note, true);
    return std::nullopt;
  }
  ParsedLine parsed(text);
  if (!parsed) {
    Stop s;
    s.Message =
        r->head + ": This line is too long or too nested to check.\r\nSend it as shorter commands.\r\n";
    return s;
  }
  auto& cmds = *parsed;
  CheckCache cache(home);
  cache.take(cmds);
  const auto& list = cache.commands();
  const auto& progs = cache.progs();
  // The rule set's own preparation; its paths serve checks for the home it was made with, others compile
  // theirs per thread.
  const auto prepared = r->compiled.get([&] {
    auto c = std::make_shared<Compiled>();
    c->home = std::string(home);
    for (const auto& rule : r->commands) {
      c->leads.emplace_back(rule.match);
      c->commandPaths.push_back(rule.paths.empty() ? nullptr : cache.compile(rule.paths));
    }
    for (const auto& rule : r->files)
      c->filePaths.push_back(rule.paths.empty() ? nullptr : cache.compile(rule.paths));
    return std::shared_ptr<const Compiled>(std::move(c));
  });
  const bool sameHome = prepared->home == home;
  for (std::size_t k = 0; k < r->commands.size(); k++) {
    const auto& rule = r->commands[k];
    // A rule without patterns or paths holds for no command.
    const CompiledPaths* ps =
        rule.paths.empty() ? nullptr : (sameHome ? prepared->commandPaths[k].get() : &cache.of(rule.paths));
    if (rule.match.empty() && !ps) continue;
    const ProgramLeads& leads = prepared->leads[k];
    for (std::size_t i = 0; i < list.size(); i++) {
      command& c = *list[i];
      const auto& into = receivers(c, cmds);
      if ((leads.may(progs[i]) && heldFor(rule.match, c, progs[i], into)) ||
          (ps && touches(*r, false, *ps, c, i, progs[i], into, cache)))
        return stopFor(*r, rule.title, rule.note, false);
    }
  }
  for (std::size_t k = 0; k < r->files.size(); k++) {
    const auto& rule = r->files[k];
    if (rule.paths.empty()) continue;
    const CompiledPaths& ps = sameHome ? *prepared->filePaths[k] : cache.of(rule.paths);
    const bool none = rule.level == "none";
    for (std::size_t i = 0; i < list.size(); i++)
      if (touches(*r, none, ps, *list[i], i, progs[i], receivers(*list[i], cmds), cache))
        return stopFor(*r, rule.title, rule.note, false);
  }
  if (r->lock) {
    for (const command* cp : list) {
      const command& c = *cp;
      // Commands without words are checked too when they assign variables or write to files: both
      // change what later commands (which the lock allows) do.
      if (c.part || (c.words.empty() && !c.env && c.outs.empty())) continue;
      bool ok = false;
      for (const auto& a : r->lock->allow)
        if (begins(a, c)) {
          ok = true;
          break;
        }
      if (!ok) return stopFor(*r, r->lock->title, r->lock->note, true);
    }
  }
  return std::nullopt;
}

bool SendsScript(std::string_view text) {
  using namespace rules;
  auto parsed = parse(text);
  if (!parsed) return false;
  for (const auto& c : *parsed) {
    const auto& w = c.words;
    if (w.empty()) continue;
    std::string prog = runs(w);
    struct ScriptWrapper {
      std::string_view name, letters;
    };
    static constexpr ScriptWrapper kScriptWrappers[] = {{"sudo", "is"}, {"doas", "s"},  {"systemd-run", "S"},
                                                        {"run0", ""},   {"pkexec", ""}, {"chroot", ""}};
    const ScriptWrapper* sw = nullptr;
    for (const auto& s : kScriptWrappers)
      if (s.name == prog) sw = &s;
    if (sw) {
      bool inner = std::any_of(c.skip.begin(), c.skip.end(), [](bool b) { return b; });
      if (inner) continue;
      if (sw->letters.empty()) return true;
      for (std::size_t i = 1; i < w.size(); i++) {
        const auto& a = w[i];
        if (a == "--shell" || a == "--login") return true;
        if (a.size() >= 2 && a[0] == '-' && a[1] != '-' &&
            a.find_first_of(sw->letters, 1) != std::string::npos)
          return true;
      }
      continue;
    }
    if (prog == "su") {
      if (!commandAt(w, 1)) return true;
      continue;
    }
    if (isShellName(prog)) {
      std::size_t k = operand(w, 1);
      auto at = commandAt(w, 1);
      if (at && *at < k) continue;
      // A script named by a path to standard input, or by a process substitution, is read from a stream
      // this check cannot see ahead of time: treated like no script operand at all.
      if (k >= w.size() || readsStdin(w[k])) return true;
      for (std::size_t i = 1; i < k; i++) {
        const auto& a = w[i];
        if (a.size() >= 2 && a[0] == '-' && a.find('s', 1) != std::string::npos &&
            std::all_of(a.begin() + 1, a.end(), [](char ch) { return isLetter(ch); }))
          return true;
      }
    }
  }
  return false;
}

}  // namespace vel
