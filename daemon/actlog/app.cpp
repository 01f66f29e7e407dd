#include "daemon/actlog/app.h"

#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "lib/crypto/crypto.h"

namespace vel::daemon {

namespace {

// W: a name that contains one of the secret words, in any case.
#define VEL_W R"([\w-]*(?i:PASS|PWD|SECRET|TOKEN|KEY|CREDENTIAL|AUTH|COOKIE|SESSION|PRIVATE|SIGNATURE)[\w-]*)"
// One element of a shell word: a single-quoted string, a double-quoted string, a backslash escape, or one
// character that is not white space, an operator, a quote or a backslash.
#define VEL_V_ELEM R"((?:'[^']*'|"(?:[^"\\]|\\.)*"|\\.|[^\s;|&<>'"\\]))"
// V: a shell word (possibly empty).
#define VEL_V VEL_V_ELEM "*"

// Token prefixes: the system's own, then twelve of other services (source hosting tokens of several kinds,
// chat workspace tokens, cloud access key ids, AI service keys, payment live keys, a cloud API key prefix and
// package-registry tokens).
#define VEL_TOKEN_PREFIXES \
  "velkey_|velinv_|velmove_|ghp_|gho_|ghu_|ghs_|github_pat_|xoxb-|xoxp-|AKIA|sk-|sk_live_|AIza|npm_"

const char* const kSecretPatterns[] = {
    // 1. A PEM private key block, through its end line or to the end of the text.
    R"(-----BEGIN [A-Z ]*PRIVATE KEY-----(?s:.*?)(?:-----END [A-Z ]*PRIVATE KEY-----|$))",
    // 2. name: value, after a single quote, a double quote, or at the start / after white space or "=".
    "('" VEL_W R"(:[ \t]*)[^'\n]*)"
    "|(\"" VEL_W R"(:[ \t]*)[^"\n]*)"
    R"(|((?:^|[\s=]))" VEL_W R"(:[ \t]*)[^'"\n;|&]*)",
    // 3. An assignment name=value.
    R"(\b()" VEL_W "=)" VEL_V,
    // 4. A long option and its value; a value starting with "-" is the next option, not a value.
    "(--" VEL_W R"re([ \t]+)(?:'[^']*'|"(?:[^"\\]|\\.)*"|\\.|[^\s;|&<>'"\\-]))re" VEL_V,
    // 5. The password of a URL's user information; the user name and the at sign stay.
    R"((://[^/\s:@'"]*:)()()[^/\s@'"]+(@))",
    // 6. An access token with a known prefix.
    "(^|[^A-Za-z0-9_-])(?:" VEL_TOKEN_PREFIXES ")[A-Za-z0-9_-]{16,}",
    // 7. A JSON Web Token.
    R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)",
};

#undef VEL_W
#undef VEL_V_ELEM
#undef VEL_V
#undef VEL_TOKEN_PREFIXES

const std::vector<std::unique_ptr<RE2>>& secretPatterns() {
  static const auto* patterns = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>();
    for (const char* p : kSecretPatterns) {
      auto re = std::make_unique<RE2>(p);
      if (!re->ok()) std::abort();  // a programming error in the table above
      v->push_back(std::move(re));
    }
    return v;
  }();
  return *patterns;
}

// Replaces every match of `re` in `text` with "${1}${2}${3}[hidden]${4}". A group the pattern lacks, or that
// did not take part in the match, contributes nothing.
std::string replaceHidden(const RE2& re, std::string_view text) {
  const int groups = std::min(re.NumberOfCapturingGroups(), 4);
  std::array<re2::StringPiece, 5> m;
  std::string out;
  size_t pos = 0;     // where the next search starts
  size_t copied = 0;  // text before this is already in `out`
  size_t lastEnd = std::string_view::npos;
  re2::StringPiece whole(text.data(), text.size());
  while (pos <= text.size()) {
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, m.data(), groups + 1)) break;
    size_t start = m[0].data() - text.data();
    size_t end = start + m[0].size();
    if (m[0].empty() && start == lastEnd) {
      // An empty match right after the previous match is not a new match.
      pos = start + 1;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    for (int g = 1; g <= std::min(groups, 3); ++g) {
      if (m[g].data() != nullptr) out.append(m[g].data(), m[g].size());
    }
    out.append("[hidden]");
    if (groups >= 4 && m[4].data() != nullptr) out.append(m[4].data(), m[4].size());
    copied = end;
    lastEnd = end;
    pos = m[0].empty() ? end + 1 : end;
  }
  out.append(text.substr(std::min(copied, text.size())));
  return out;
}

}  // namespace

std::string HideSecrets(std::string_view text) {
  std::string s(text);
  for (const auto& re : secretPatterns()) s = replaceHidden(*re, s);
  return s;
}

std::string PrefaceLine(std::string_view app) {
  std::string line(kPrefacePrefix);
  line.append(app);
  line.append("\r\n");
  return line;
}

std::string ParsePreface(std::string_view line) {
  static const RE2 preface(R"(^VEL-APP ([A-Za-z0-9 .+_-]{1,40})\r?\n$)");
  std::string name;
  if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), preface, &name)) return "";
  return name;
}

std::string ReadApp(const Context& ctx, int fd) {
  std::array<char, kPrefaceBuffer> buf;
  size_t have = 0;
  bool ended = false;  // the peer has shut its side: what is there now is all there will be
  // Peek until the prefix is decided, then (for a preface) until a newline, a full buffer or the end.
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return "";
    } else {
      have = static_cast<size_t>(n);
    }
    std::string_view seen(buf.data(), have);
    size_t cmp = std::min(seen.size(), kPrefacePrefix.size());
    if (seen.substr(0, cmp) != kPrefacePrefix.substr(0, cmp)) return "";  // an ordinary SSH stream
    if (seen.size() >= kPrefacePrefix.size()) {
      if (seen.find('\n') != std::string_view::npos || have == buf.size()) break;
    }
    if (n == 0 || ended) {
      if (seen.size() < kPrefacePrefix.size()) return "";  // ended before the prefix: consume nothing
      break;
    }
    auto r = ctx.poll(fd, POLLIN | POLLRDHUP);
    if (!r) return "";
    if (*r & (POLLRDHUP | POLLHUP | POLLERR)) ended = true;
  }
  std::string_view seen(buf.data(), have);
  size_t nl = seen.find('\n');
  size_t take = nl == std::string_view::npos ? have : nl + 1;
  std::string line;
  while (line.size() < take) {
    ssize_t n = ::recv(fd, buf.data(), take - line.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    line.append(buf.data(), static_cast<size_t>(n));
  }
  if (nl == std::string_view::npos) return "";
  return ParsePreface(line);
}

Preface ReadAppFrom(const std::function<Result<size_t>(char*, size_t)>& read) {
  std::string got;
  char buf[kPrefaceBuffer];
  // Read until the prefix is decided, then (for a preface) until a newline, a full buffer or the end.
  for (;;) {
    size_t cmp = std::min(got.size(), kPrefacePrefix.size());
    if (std::string_view(got).substr(0, cmp) != kPrefacePrefix.substr(0, cmp)) return {"", got};
    if (got.size() >= kPrefacePrefix.size()) {
      std::string_view seen = std::string_view(got).substr(0, kPrefaceBuffer);
      if (seen.find('\n') != std::string_view::npos || seen.size() == kPrefaceBuffer) break;
    }
    auto n = read(buf, sizeof buf);
    if (!n || *n == 0) {
      if (got.size() < kPrefacePrefix.size()) return {"", got};  // ended before the prefix
      break;
    }
    got.append(buf, *n);
  }
  std::string_view seen = std::string_view(got).substr(0, kPrefaceBuffer);
  size_t nl = seen.find('\n');
  size_t take = nl == std::string_view::npos ? seen.size() : nl + 1;
  std::string app = nl == std::string_view::npos ? "" : ParsePreface(got.substr(0, take));
  return {app, got.substr(take)};
}

namespace {

struct AppRow {
  std::string_view app;
  std::vector<std::string_view> patterns;
};

const std::vector<AppRow>& appTable() {
  static const std::vector<AppRow> table = {
      {"Claude Code", {"claude", "claude-code"}},
      {"Codex", {"codex"}},
      {"Cursor", {"Cursor", "Cursor Helper*", "cursor", "cursor-agent"}},
      {"Windsurf", {"Windsurf", "Windsurf Helper*", "windsurf"}},
      {"VS Code", {"Code", "Code Helper*", "code", "code-insiders"}},
      {"Zed", {"Zed", "zed"}},
      {"Gemini CLI", {"gemini"}},
      {"OpenCode", {"opencode"}},
      {"Aider", {"aider"}},
      {"Goose", {"goose"}},
      {"Amp", {"amp"}},
      {"GitHub Copilot", {"copilot"}},
  };
  return table;
}

bool matches(std::string_view pattern, std::string_view name) {
  if (!pattern.empty() && pattern.back() == '*')
    return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

// The last element of a path, as a path library gives it ("a/b/" -> "b", "/" -> "/", "" -> ".").
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace

std::string App(int pid, const ProcessLookup& lookup) {
  int next = lookup(pid).ppid;
  for (int i = 0; i < kAppAncestors && next > 0; ++i) {
    ProcessInfo p = lookup(next);
    std::vector<std::string> names{p.name};
    for (size_t a = 0; a < 2 && a < p.args.size(); ++a) names.push_back(baseName(p.args[a]));
    for (const auto& row : appTable()) {
      for (auto pattern : row.patterns) {
        for (const auto& n : names) {
          if (matches(pattern, n)) return std::string(row.app);
        }
      }
    }
    next = p.ppid;
  }
  return std::string(kDefaultApp);
}

}  // namespace vel::daemon

// ---- visits ----

namespace vel::daemon {

void RedactRecord(Record& r) {
  bool cut = false;
  auto clean = [&](std::string& text, size_t limit) {
    text = HideSecrets(ToValidUTF8(text));
    if (text.size() > limit) {
      text = CutUTF8(text, limit);
      cut = true;
    }
  };
  clean(r.Command, RecordCuts::kCommand);
  clean(r.Script, RecordCuts::kScript);
  if (cut) r.Cut = 1;
  r.Message = CutUTF8(ToValidUTF8(r.Message), RecordCuts::kMessage);
  r.Host = CutUTF8(ToValidUTF8(r.Host), RecordCuts::kHost);
}

std::shared_ptr<Visit> Log::visit(const std::string& source, const std::string& app) {
  for (const auto& v : visits_) {
    if (v->source_ == source && v->app_ == app) return v;
  }
  auto v = std::make_shared<Visit>(this, "vis_" + crypto::HexEncode(crypto::RandomBytes(16)), source, app,
                                   opts_.now());
  visits_.push_back(v);
  (void)save();
  return v;
}

void Log::end(const std::shared_ptr<Visit>& v, const std::string& reason) {
  Record r;
  r.Type = "disconnect";
  r.Reason = reason;
  r.Last = RecordTime(v->open_ > 0 ? opts_.now() : v->closed_);
  (void)v->write(std::move(r));
  std::erase(visits_, v);
  (void)save();
}

std::shared_ptr<Visit> Log::Enter(const std::string& source, const std::string& app,
                                  const VisitBinding* binding) {
  if (!binding) return nullptr;
  std::lock_guard lk(mu_);
  if (!started_) return nullptr;
  auto v = visit(source, app);
  if (v->binding_ && *v->binding_ != *binding) {
    end(v, "access");
    v = visit(source, app);
  }
  v->open_ += 1;
  if (!v->binding_) {
    v->binding_ = *binding;
    Record r;
    r.Type = "connect";
    r.App = app;
    r.Access = binding->Access;
    r.Folder = binding->Folder;
    r.Grant = binding->Grant;
    r.SourceGrant = binding->SourceGrant;
    r.Policy = binding->Policy;
    (void)v->write(std::move(r));
  }
  return v;
}

void Log::Refuse(const std::string& source, const std::string& app, const std::string& reason,
                 const std::string& message) {
  std::lock_guard lk(mu_);
  if (!started_ || source.empty()) return;
  visit(source, app)->refuse("transport", reason, message);
}

void Log::Close(const std::string& reason, const std::function<bool(const VisitBinding&)>& permits) {
  std::lock_guard lk(mu_);
  auto copy = visits_;
  for (const auto& v : copy) {
    if (v->binding_ && (!permits || !permits(*v->binding_))) end(v, reason);
  }
}

void Log::CloseVisits(std::string_view reason) {
  Close(std::string(reason), nullptr);
}

void Log::Expire(WallClock::time_point now) {
  std::lock_guard lk(mu_);
  auto copy = visits_;
  for (const auto& v : copy) {
    if (v->open_ == 0 && now - v->closed_ >= kVisitIdle) end(v, "done");
  }
}

void Visit::Leave() {
  std::lock_guard lk(l_->mu_);
  if (open_ > 0) open_ -= 1;
  closed_ = l_->opts_.now();
}

void Visit::refuse(const std::string& stage, const std::string& reason, const std::string& message) {
  if (open_ == 0) closed_ = l_->opts_.now();
  if (!refused_.insert({stage, reason}).second) return;
  Record r;
  r.Type = "refuse";
  r.App = app_;
  r.Stage = stage;
  r.Reason = reason;
  r.Message = message;
  (void)write(std::move(r));
}

void Visit::Refuse(const std::string& stage, const std::string& reason, const std::string& message) {
  std::lock_guard lk(l_->mu_);
  refuse(stage, reason, message);
}

std::string Visit::Notice(const std::string& kind, const std::string& text) {
  std::lock_guard lk(l_->mu_);
  if (text.empty() || kind == "sftp") return "";
  bool first = noticed_.insert(text).second;
  if (kind == "exec" && !first) return "";
  return text + "\r\n";
}

Result<void> Visit::write(Record r) {
  RedactRecord(r);
  r.Visit = id_;
  r.Source = source_;
  return l_->append(r);
}

Result<void> Visit::Write(Record r) {
  // A session's record needs nothing of the visit that can change: it is appended without the log's lock
  // held, so that sessions sign and write their records in parallel.
  RedactRecord(r);
  r.Visit = id_;
  r.Source = source_;
  return l_->Append(r);
}

void Leave(const std::shared_ptr<Visit>& v) {
  if (v) v->Leave();
}
void Refuse(const std::shared_ptr<Visit>& v, const std::string& stage, const std::string& reason,
            const std::string& message) {
  if (v) v->Refuse(stage, reason, message);
}
std::string Notice(const std::shared_ptr<Visit>& v, const std::string& kind, const std::string& text) {
  return v ? v->Notice(kind, text) : std::string();
}
Result<void> Write(const std::shared_ptr<Visit>& v, Record r) {
  if (!v) return {};
  return v->Write(std::move(r));
}
std::string ID(const std::shared_ptr<Visit>& v) {
  return v ? v->ID() : std::string();
}

}  // namespace vel::daemon
