// `vel github pr create|view|list ...` and `vel github ci [REF]`: a small pull-request and checks client for
// people and coding agents inside an SSH session. It finds the repository from the git remote, sends one call
// to the broker's POST /v1/github over the pinned broker connection, waits for a person's approval when the
// cloud asks for one, and prints the result as short lines or, with --json, as the raw result. It never talks
// to GitHub or the cloud itself.
#include "daemon/github/command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "daemon/github/broker.h"
#include "daemon/github/credential.h"
#include "lib/base/process.h"
#include "lib/json/json.h"

namespace vel::daemon {

namespace {

// Each broker call in githubCall gets this limit separately, so an approved create, which makes
// two calls, can take twice as long in all.
constexpr auto kCallTimeout = std::chrono::seconds(90);

// Printed by usage() for any command or flag it cannot read.
constexpr std::string_view kUsageText =
    "usage:\n"
    "  vel github pr create --title TITLE [--body TEXT | --body-file FILE] [--base BRANCH] [--head BRANCH] "
    "[--draft]\n"
    "  vel github pr view [NUMBER]\n"
    "  vel github pr list [--state open|closed|all] [--head BRANCH]\n"
    "  vel github ci [REF]\n"
    "Each takes --remote NAME (default origin) or --repo OWNER/NAME, and --json for the raw result.\n"
    "They use this computer's Velmora GitHub connection through the SSH session; nothing else is called.\n";

// An unset variable and one set to the empty string both come back as "", so callers test only for
// empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Exit status 2 marks a usage mistake, apart from the 1 that failWith returns for a failed
// command.
int usage(FILE* err) {
  std::fputs(std::string(kUsageText).c_str(), err);
  return 2;
}

// Every failure message gets the "vel: " prefix and exit status 1.
int failWith(FILE* err, const std::string& message) {
  std::fprintf(err, "vel: %s\n", message.c_str());
  return 1;
}

}  // namespace

// ---- flags ----

std::optional<commandFlags> parseCommandFlags(const std::vector<std::string>& args) {
  // true marks a switch, which never takes the next word as its value; false marks a text flag,
  // which does. Each name here must also be in exactly one of the text or switches maps below,
  // according to its kind.
  static const std::map<std::string, bool> kinds = {
      {"remote", false},    {"repo", false}, {"json", true},  {"title", false}, {"body", false},
      {"body-file", false}, {"base", false}, {"head", false}, {"state", false}, {"draft", true}};
  commandFlags f;
  // The pointers lead into f, so a value read for a flag lands straight in the result that is
  // returned.
  std::map<std::string, std::string*> text = {
      {"remote", &f.remote},      {"repo", &f.repo}, {"title", &f.title}, {"body", &f.body},
      {"body-file", &f.bodyFile}, {"base", &f.base}, {"head", &f.head},   {"state", &f.state}};
  std::map<std::string, bool*> switches = {{"json", &f.json}, {"draft", &f.draft}};
  // Flags and positional words may be mixed in any order. A flag given twice keeps its last value.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A single "-" is not taken as a flag and becomes positional.
    if (a.size() < 2 || a[0] != '-') {
      f.positional.push_back(a);  // parsing stops at a word that is not a flag, and goes on after it
      continue;
    }
    // Only the one word after "--" is protected. In {"--", "--json", "--draft"}, "--json" becomes
    // positional and "--draft" is still read as a flag.
    if (a == "--") {
      // The end of the flags as a flag parser reads it: the next word is taken as it is.
      if (i + 1 < args.size()) f.positional.push_back(args[++i]);
      continue;
    }
    // One dash and two dashes mean the same, so "-json" equals "--json".
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    // Refuses words such as "---x" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return std::nullopt;
    std::optional<std::string> value;
    // The split is at the first '=', so "--title=a=b" gives the title "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto kind = kinds.find(name);
    if (kind == kinds.end()) return std::nullopt;  // unknown, "-h" and "-help" included
    // A bare switch is on. "--json false" therefore turns json on and makes "false" positional;
    // only "--json=false" turns it off.
    if (kind->second) {
      bool on = true;
      if (value) {
        // Any other word, such as "yes", makes the whole parse fail.
        static const std::map<std::string, bool> words = {
            {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
            {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false}};
        auto w = words.find(*value);
        if (w == words.end()) return std::nullopt;
        on = w->second;
      }
      *switches[name] = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return std::nullopt;  // a text flag without its value
      // The next word is taken even when it looks like a flag: "--title --draft" sets the title to
      // "--draft".
      value = args[++i];
    }
    *text[name] = *value;
  }
  return f;
}

// ---- the repository ----

namespace {

// ASCII only, so it does not depend on the locale.
bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// OWNER "/" NAME, an optional ".git" and an optional "/", NAME as short as allowed.
std::optional<std::string> ownerName(std::string_view s) {
  // Only one trailing slash is removed. "o/r//" leaves the name "r/", and the character check
  // below refuses it.
  if (s.ends_with("/")) s.remove_suffix(1);
  // The first slash splits owner from name. Any later slash stays in the name and fails the name's
  // character check.
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = s.substr(0, slash), name = s.substr(slash + 1);
  // The owner is 1 to 39 characters and starts with a letter or digit.
  if (owner.empty() || owner.size() > 39 || !alnum(owner[0])) return std::nullopt;
  for (char c : owner) {
    if (!alnum(c) && c != '-') return std::nullopt;
  }
  // ".git" is removed only when something is left: "r.git" becomes "r", while a name of just
  // ".git" stays as it is.
  if (name.size() > 4 && name.ends_with(".git")) name.remove_suffix(4);
  if (name.empty() || name.size() > 100) return std::nullopt;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return std::nullopt;
  }
  // Case is kept here. The broker lower-cases its own key.
  return std::string(owner) + "/" + std::string(name);
}

}  // namespace

std::optional<std::string> remoteRepository(std::string_view url) {
  const std::string host(kCodeHost);
  // Once a prefix matches, its result is final, and the https form is not tried.
  for (const std::string& prefix : {"git@" + host + ":", "ssh://git@" + host + "/"}) {
    if (url.starts_with(prefix)) return ownerName(url.substr(prefix.size()));
  }
  if (!url.starts_with("https://")) return std::nullopt;
  std::string_view rest = url.substr(8);
  // An optional user name and "@" before the host.
  if (size_t at = rest.find('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    if (!user.empty() && user.find('/') == std::string_view::npos) rest.remove_prefix(at + 1);
  }
  // The host must match exactly and be followed by '/'. A port or any other host is refused.
  if (!rest.starts_with(host + "/")) return std::nullopt;
  return ownerName(rest.substr(host.size() + 1));
}

// git is found through PATH. Some callers use only .first: a failing command still yields its
// trimmed output, often empty, such as symbolic-ref on a detached HEAD. args must not be empty,
// because args[0] names the failure.
std::pair<std::string, std::optional<Error>> gitOutput(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCapture(Context::Background(), Command{.argv = argv, .search_path = true});
  if (!r) return {"", r.error()};
  std::string out = r->out;
  size_t b = out.find_first_not_of(" \t\r\n\v\f");
  size_t e = out.find_last_not_of(" \t\r\n\v\f");
  // b is npos only when the output is all whitespace, and then e is npos too.
  out = b == std::string::npos ? "" : out.substr(b, e - b + 1);
  if (!r->status.success()) return {out, Error("git " + args[0] + " failed")};
  return {out, std::nullopt};
}

// ---- results ----

struct refResult {
  std::string Ref;
  // Kept as unparsed JSON. The printers never read it.
  json::Raw Repository;
};
// Names the JSON members that json::Decode fills into each field. Members not listed here are not
// read into the struct.
void JsonFields(auto& f, refResult& r) {
  f("ref", r.Ref);
  f("repository", r.Repository);
}

struct pullResult {
  int64_t Number = 0;
  std::string URL, Title, State;
  bool Draft = false, Merged = false;
  // Kept as raw JSON and not interpreted. Printing uses MergeableState.
  json::Raw Mergeable;
  std::string MergeableState;
  refResult Head, Base;
  std::string Author, Body, UpdatedAt;

  // Merged takes the place of State. Number 12, State "open", Draft and Title "Fix" give "#12 open
  // (draft): Fix".
  std::string line() const {
    std::string word = Merged ? "merged" : State;
    if (Draft) word += " (draft)";
    return "#" + std::to_string(Number) + " " + word + ": " + Title;
  }
};
void JsonFields(auto& f, pullResult& p) {
  f("number", p.Number);
  f("url", p.URL);
  f("title", p.Title);
  f("state", p.State);
  f("draft", p.Draft);
  f("merged", p.Merged);
  f("mergeable", p.Mergeable);
  f("mergeable_state", p.MergeableState);
  f("head", p.Head);
  f("base", p.Base);
  f("author", p.Author);
  f("body", p.Body);
  f("updated_at", p.UpdatedAt);
}

struct checkRun {
  std::string Name, Status, Conclusion, URL;
};
void JsonFields(auto& f, checkRun& c) {
  f("name", c.Name);
  f("status", c.Status);
  f("conclusion", c.Conclusion);
  f("url", c.URL);
}
struct statusResult {
  std::string Context, State, Description, URL;
};
void JsonFields(auto& f, statusResult& s) {
  f("context", s.Context);
  f("state", s.State);
  f("description", s.Description);
  f("url", s.URL);
}
struct checksResult {
  std::string SHA, State;
  std::vector<checkRun> CheckRuns;
  std::vector<statusResult> Statuses;
};
void JsonFields(auto& f, checksResult& c) {
  f("sha", c.SHA);
  f("state", c.State);
  f("check_runs", c.CheckRuns);
  f("statuses", c.Statuses);
}

// Decode results are ignored, so a result that decodes only in part prints with empty strings and
// zeros. An operation not named here prints nothing.
void printResult(FILE* out, std::string_view operation, std::string_view raw) {
  auto print = [out](const std::string& s) { std::fputs(s.c_str(), out); };
  if (operation == "pull_create") {
    pullResult p;
    (void)json::Decode(raw, p);
    print(p.URL + "\n" + p.line() + "\n");
  } else if (operation == "pull_view") {
    pullResult p;
    (void)json::Decode(raw, p);
    print(p.line() + "\n" + p.Head.Ref + " -> " + p.Base.Ref +
          ", mergeable: " + (p.MergeableState.empty() ? "unknown" : p.MergeableState) + ", by " + p.Author +
          ", updated " + p.UpdatedAt + "\n" + p.URL + "\n");
    if (!p.Body.empty()) print("\n" + p.Body + "\n");
  } else if (operation == "pull_list") {
    std::vector<pullResult> list;
    (void)json::Decode(raw, list);
    for (const auto& p : list)
      print(p.line() + " (" + p.Head.Ref + " -> " + p.Base.Ref + ") " + p.URL + "\n");
    if (list.empty()) print("no pull requests\n");
  } else if (operation == "checks") {
    checksResult c;
    (void)json::Decode(raw, c);
    // An empty combined state prints as "none".
    print(c.SHA + " statuses: " + (c.State.empty() ? "none" : c.State) + "\n");
    for (const auto& r : c.CheckRuns)
      print("check " + r.Name + ": " + r.Status + " " + r.Conclusion + " " + r.URL + "\n");
    for (const auto& s : c.Statuses) {
      print("status " + s.Context + ": " + s.State + " " + s.Description + " " + s.URL + "\n");
    }
    if (c.CheckRuns.empty() && c.Statuses.empty()) print("no checks or statuses yet\n");
  }
}

// ---- calls ----

githubCallResult githubCall(const std::string& url, const std::string& request, FILE* err) {
  // out.exit is set only when this function has already printed the outcome. The caller then
  // returns that code.
  githubCallResult out;
  // The lambda is reused for the call after approval. It clears result first, so a failed second
  // call leaves no stale result.
  auto call = [&] {
    std::string raw;
    // brokerCall fills out.reply with the broker's answer fields and raw with the body. The result
    // is the body's "result" member, copied as raw JSON text.
    auto [status, callErr] = brokerCall(url, "/v1/github", request, out.reply, kCallTimeout, &raw);
    out.status = status;
    out.err = callErr;
    out.result.clear();
    if (!callErr) {
      if (auto doc = json::Parse(raw); doc && doc->is_object())
        out.result = std::string((*doc)["result"].raw());
    }
  };
  call();
  // Approval is tried only when the call itself went through and the answer names
  // github_approval_required.
  if (!out.err && out.reply.error == "github_approval_required") {
    // When err is not a terminal and the reply does not set again, nobody could approve. The
    // cloud's message is printed and the command exits with 1.
    if (!terminal(::fileno(err)) && !out.reply.again) {
      std::fprintf(err, "%s\n", out.reply.message.c_str());
      out.exit = 1;
      return out;
    }
    // An empty string means approval was given. Any other text is the refusal to print.
    std::string refusal = approve(url, out.reply.request, out.reply.number, out.reply.expires_in, err);
    if (!refusal.empty()) {
      out.exit = failWith(err, refusal);
      return out;
    }
    call();  // once more, now that it is approved
  }
  // The second call's answer is returned as it is, even if it asks for approval again.
  return out;
}

namespace {

// The call writer must already be closed by end_object. Its text goes in byte for byte under
// "call", because the broker forwards that member unchanged. If a writer cannot finish, "{}"
// stands in.
std::string encode(const std::string& repository, json::Writer& call) {
  auto c = call.finish();
  json::Writer w;
  w.begin_object()
      .member("repository", repository)
      .key("call")
      .value(json::Raw{c.value_or("{}")})
      .end_object();
  return w.finish().value_or("{}");
}

// The pull request of the current branch: its number, or 0.
std::pair<int64_t, std::optional<int>> openPull(const std::string& url, const std::string& repository,
                                                const std::string& branch, FILE* err) {
  // With no branch, as on a detached HEAD, there is no lookup and no call.
  if (branch.empty()) return {0, std::nullopt};
  json::Writer c;
  c.begin_object().member("operation", std::string("pull_list")).member("state", std::string("open"));
  c.member("head", branch).key("base").null().member("v", int64_t(1)).end_object();
  auto r = githubCall(url, encode(repository, c), err);
  // Approval was refused or could not be asked for, and the message is already printed, so only
  // the exit code goes up.
  if (r.exit) return {0, r.exit};
  if (r.err || r.status != 200) return {0, std::nullopt};
  std::vector<pullResult> list;
  // Exactly one open pull request must match. None or several give 0, and the caller then asks for
  // a number.
  if (!json::Decode(r.result, list) || list.size() != 1) return {0, std::nullopt};
  return {list[0].Number, std::nullopt};
}

}  // namespace

int GitHub(const std::vector<std::string>& args, FILE* out, FILE* err) {
  // 1-2. Inside a session whose GitHub goes through the broker.
  std::string url = env("VEL_BROKER");
  if (url.empty()) {
    std::fputs("vel: run vel github inside a Velmora SSH session\n", err);
    return 1;
  }
  // An empty answer from routed for this key is taken to mean the session does not send GitHub
  // traffic through the broker.
  if (routed("http." + url + ".pinnedPubkey").empty()) {
    return failWith(err, "GitHub does not go through Velmora in this session");
  }
  // 3. The command words.
  size_t words = !args.empty() && args[0] == "ci" ? 1 : 2;
  // "ci" is one word and every other command is two. "vel github pr" alone gets the usage text.
  if (args.size() < words) return usage(err);
  std::string command = words == 1 ? args[0] : args[0] + " " + args[1];
  // 4. Flags mixed with positional arguments.
  auto flags = parseCommandFlags(std::vector<std::string>(args.begin() + long(words), args.end()));
  // Unknown flags and missing values print usage.
  if (!flags) return usage(err);
  const auto& pos = flags->positional;
  // 5. The repository, before the command is checked.
  std::string repository = flags->repo;
  // --repo is sent as given and is not checked by ownerName. The broker's repository check
  // decides.
  if (repository.empty()) {
    auto [remoteURL, gitErr] = gitOutput({"config", "--get", "remote." + flags->remote + ".url"});
    // A missing remote and a remote that is not on the code host get the same message.
    auto repo = gitErr ? std::nullopt : remoteRepository(remoteURL);
    if (!repo) {
      return failWith(err, "remote " + flags->remote + " is not a " + std::string(kCodeHost) +
                               " repository; use --repo OWNER/NAME");
    }
    repository = *repo;
  }
  // 6. The call.
  json::Writer c;
  // Remembered so printResult knows how to read the result.
  std::string operation;
  // Also used by pr list as a filter and in the failure hint for pr create.
  std::string head = flags->head;
  // Positional words are not allowed here. With any, the command falls to the final else and
  // prints usage.
  if (command == "pr create" && pos.empty()) {
    std::string body = flags->body;
    if (!flags->bodyFile.empty()) {
      // The file is read byte for byte. When given, it replaces --body.
      std::ifstream in(flags->bodyFile, std::ios::binary);
      if (!in) return failWith(err, "open " + flags->bodyFile + ": " + std::strerror(errno));
      std::stringstream ss;
      ss << in.rdbuf();
      body = ss.str();
    }
    // The output is empty on a detached HEAD, which leads to the error below.
    if (head.empty()) head = gitOutput({"symbolic-ref", "--quiet", "--short", "HEAD"}).first;
    if (flags->title.empty() || head.empty()) {
      return failWith(err, "pr create needs --title, and --head unless a branch is checked out");
    }
    operation = "pull_create";
    c.begin_object().member("operation", operation).member("title", flags->title).member("body", body);
    c.member("head", head).key("base");
    // Without --base, "base" is sent as JSON null.
    if (flags->base.empty()) {
      c.null();
    } else {
      c.value(flags->base);
    }
    c.member("draft", flags->draft);
  } else if (command == "pr view" && pos.size() <= 1) {
    int64_t number = 0;
    if (pos.size() == 1) {
      const std::string& n = pos[0];
      // The limit of 18 digits keeps stoll within int64. "0", "abc" and a 19-digit number are all
      // refused by the check below.
      bool digits = !n.empty() && n.size() <= 18 &&
                    std::all_of(n.begin(), n.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      if (digits) number = std::stoll(n);
      if (number <= 0) return failWith(err, "pr view takes a pull request number");
    } else {
      // With no number, one extra broker call finds the pull request whose head is the current
      // branch.
      auto branch = gitOutput({"symbolic-ref", "--quiet", "--short", "HEAD"}).first;
      auto [n, code] = openPull(url, repository, branch, err);
      if (code) return *code;
      if (n == 0)
        return failWith(err, "no open pull request has the current branch as its head; give its number");
      number = n;
    }
    operation = "pull_view";
    c.begin_object().member("operation", operation).member("number", number);
  } else if (command == "pr list" && pos.empty()) {
    operation = "pull_list";
    // --state is sent as given, even when empty. Only the cloud checks it.
    c.begin_object().member("operation", operation).member("state", flags->state).key("head");
    if (head.empty()) {
      c.null();
    } else {
      c.value(head);
    }
    c.key("base").null();
  } else if (command == "ci" && pos.size() <= 1) {
    // The ref is resolved to a commit locally when possible. When that fails, as for a ref git
    // does not know here, the text is sent as typed.
    std::string ref = pos.empty() ? "HEAD" : pos[0];
    auto [sha, gitErr] = gitOutput({"rev-parse", "--verify", "--quiet", ref + "^{commit}"});
    operation = "checks";
    c.begin_object().member("operation", operation).member("ref", !gitErr && !sha.empty() ? sha : ref);
  } else {
    return usage(err);
  }
  // 7. The call, with "v": 1.
  c.member("v", int64_t(1)).end_object();
  // The caller returns whatever exit code githubCall set when it has already printed the outcome.
  auto r = githubCall(url, encode(repository, c), err);
  if (r.exit) return *r.exit;
  // 8. The result.
  if (!r.err && r.status == 200 && r.reply.error.empty()) {
    // --json prints the "result" member exactly as received.
    if (flags->json) {
      std::fprintf(out, "%s\n", r.result.c_str());
    } else {
      printResult(out, operation, r.result);
    }
    return 0;
  }
  // 9. The failure.
  std::string message = r.reply.message.empty() ? "the Velmora Code service did not answer" : r.reply.message;
  // A transport error is added after the broker's message, or after the default text when there is
  // none.
  if (r.err) message += ": " + r.err->message();
  // The broker marks a lost reply to a pull_request action as effect_unknown, and a transport
  // error leaves the outcome unknown too. In both cases the create may have happened, so the hint
  // points to the branch that was used.
  if (command == "pr create" && (r.err || r.reply.effect == "effect_unknown")) {
    message += "; the pull request may exist: check with vel github pr list --head " + head +
               " before creating it again";
  }
  // Every failure that reaches this line exits with status 1.
  return failWith(err, message);
}

}  // namespace vel::daemon
