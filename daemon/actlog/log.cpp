#include "daemon/actlog/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "daemon/actlog/app.h"
#include "daemon/daemonlog.h"
#include "daemon/state.h"
#include "lib/base/utf8.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "platform/executable.h"

namespace vel::daemon {

namespace {

constexpr std::string_view kQueueFile = "queue.json";
constexpr std::string_view kOpenFile = "open.json";
constexpr std::string_view kSignedHeader = "vel-log-v1\n";

// Visits every member of a record in order, with its key and whether it is always written.
template <class F>
void eachMember(const Record& r, F&& f) {
  f("queue", r.Queue, true);
  f("n", r.N, true);
  f("at", r.At, true);
  f("type", r.Type, true);
  f("device", r.Device, true);
  f("visit", r.Visit, false);
  f("source", r.Source, false);
  f("session", r.Session, false);
  f("app", r.App, false);
  f("access", r.Access, false);
  f("folder", r.Folder, false);
  f("grant", r.Grant, false);
  f("source_grant", r.SourceGrant, false);
  f("policy", r.Policy, false);
  f("reason", r.Reason, false);
  f("last", r.Last, false);
  f("stage", r.Stage, false);
  f("message", r.Message, false);
  f("kind", r.Kind, false);
  f("terminal", r.Terminal, false);
  f("command", r.Command, false);
  f("script", r.Script, false);
  f("cut", r.Cut, false);
  f("exit", r.Exit, false);
  f("signal", r.Signal, false);
  f("error", r.Error, false);
  f("rule", r.Rule, false);
  f("host", r.Host, false);
  f("port", r.Port, false);
  f("version", r.Version, false);
}

template <class T>
bool present(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return !v.empty();
  else if constexpr (std::is_same_v<T, std::optional<int>>)
    return v.has_value();
  else
    return v != 0;
}

template <class T>
std::string text(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v;
  else if constexpr (std::is_same_v<T, std::optional<int>>)
    return std::to_string(*v);
  else
    return std::to_string(v);
}

// The largest n <= cut such that s[n] starts a UTF-8 character (0 at worst).
size_t runeStartAtOrBelow(std::string_view s, size_t cut) {
  while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Writes all of data at the end of fd.
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Sys("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads a whole file from offset 0.
Result<std::string> readWhole(int fd) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Sys("read", errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

// A numbered file's name: the canonical decimal form of a signed 64-bit integer (the form `create` writes).
std::optional<int64_t> fileNumber(std::string_view name) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || p != name.data() + name.size()) return std::nullopt;
  if (std::to_string(n) != name) return std::nullopt;
  return n;
}

std::string randomHex() {
  return crypto::HexEncode(crypto::RandomBytes(16));
}

struct QueueFile {
  std::string queue;
};
void JsonFields(auto& f, QueueFile& q) {
  f("queue", q.queue);
}

}  // namespace

void JsonFields(auto& f, OpenVisit& v) {
  f("id", v.id);
  f("source", v.source);
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  while (!s.empty()) {
    utf8::Rune r = utf8::Decode(s);
    if (r.valid) {
      out.append(s.substr(0, r.width));
      inBad = false;
    } else if (!inBad) {
      out.append("\xEF\xBF\xBD");
      inBad = true;
    }
    s.remove_prefix(r.width);
  }
  return out;
}

std::string CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, runeStartAtOrBelow(s, max)));
}

std::string RecordTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  ::gmtime_r(&tt, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(milli));
  return buf;
}

std::string SignedText(const Record& r) {
  std::string out(kSignedHeader);
  eachMember(r, [&](std::string_view key, const auto& v, bool) {
    if (!present(v)) return;
    std::string t = text(v);
    out.append(key);
    out += ':';
    out += std::to_string(t.size());
    out += ':';
    out += t;
    out += '\n';
  });
  return out;
}

Result<std::string> EncodeRecord(const Record& r) {
  json::Writer w({.escape_html = false});
  w.begin_object();
  eachMember(r, [&](std::string_view key, const auto& v, bool always) {
    if (!always && !present(v)) return;
    w.key(key);
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, std::optional<int>>)
      w.value(static_cast<int64_t>(*v));
    else
      w.value(v);
  });
  w.key("sig").value(r.Sig);
  w.end_object();
  return w.finish();
}

void SanitizeRecord(Record& r) {
  for (std::string* s :
       {&r.Queue,  &r.At,     &r.Type,   &r.Device, &r.Visit, &r.Source,  &r.Session, &r.App,
        &r.Access, &r.Folder, &r.Reason, &r.Last,   &r.Stage, &r.Message, &r.Kind,    &r.Command,
        &r.Script, &r.Signal, &r.Error,  &r.Rule,   &r.Host,  &r.Version}) {
    if (!utf8::Valid(*s)) *s = ToValidUTF8(*s);
  }
}

std::string version() {
  auto path = platform::ExecutablePath();
  if (!path) return "unknown";
  const std::string& exe = *path;
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return "unknown";
  std::string manifest = exe.substr(0, slash + 1) + "manifest.json";
  Fd f(::open(manifest.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return "unknown";
  std::string data;
  char chunk[4096];
  for (;;) {
    ssize_t r = ::read(f.get(), chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return "unknown";
    if (r == 0) break;
    data.append(chunk, static_cast<size_t>(r));
    if (data.size() > (1u << 20)) return "unknown";
  }
  auto v = json::Parse(data);
  if (!v || !v->is_object()) return "unknown";
  const json::Value& ver = (*v)["version"];
  if (!ver.is_string()) return "unknown";
  return ver.str();
}

// ---- Log ----

Log::Log(std::string dir, std::string device, crypto::Ed25519Key key, LogOptions opts)
    : dir_(std::move(dir)), device_(std::move(device)), key_(std::move(key)), opts_(std::move(opts)) {}

std::unique_ptr<Log> Log::OpenLog(std::string dir, std::string device, crypto::Ed25519Key key,
                                  LogOptions opts) {
  std::unique_ptr<Log> l(new Log(std::move(dir), std::move(device), std::move(key), std::move(opts)));
  struct stat st;
  if (::lstat(joinPath(l->dir_, kQueueFile).c_str(), &st) == 0) l->Start();
  return l;
}

void Log::logError(std::string_view prefix, const Error& e) {
  std::string line = std::string(prefix) + e.message();
  if (opts_.logf)
    opts_.logf(line);
  else
    logLine(line);
}

void Log::Start() {
  std::lock_guard lk(mu_);
  started_ = true;
  if (auto r = open(); !r) logError("native: log: ", r.error());
}

bool Log::started() const {
  std::lock_guard lk(mu_);
  return started_;
}

std::string Log::queue() const {
  std::lock_guard lk(mu_);
  return queue_;
}

int64_t Log::confirmed() const {
  std::lock_guard lk(mu_);
  return confirmed_;
}

void Log::closeLocked() {
  file_.reset();
  files_.clear();
  total_ = 0;
}

Result<Fd> Log::create(int64_t n) {
  std::string path = joinPath(dir_, std::to_string(n));
  Fd f(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return fail(Error::Sys("open " + path, errno));
  if (auto r = syncDir(dir_); !r) return fail(r.error());
  return f;
}

void Log::remove() {
  if (files_.empty()) return;
  std::string path = joinPath(dir_, std::to_string(files_.front()));
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) total_ -= st.st_size;
  ::unlink(path.c_str());
  files_.erase(files_.begin());
}

Result<void> Log::writeQueue(const std::string& id) {
  QueueFile q{id};
  auto text = json::Encode(q);
  if (!text) return fail(text.error());
  return replace(dir_, kQueueFile, *text + "\n", 0600);
}

Result<void> Log::open() {
  if (file_) return {};
  auto result = [&]() -> Result<void> {
    if (auto r = private_(dir_); !r) return fail(r.error());

    std::string id;
    auto q = readPrivate(dir_, kQueueFile, LogLimits::kQueueFile);
    if (q) {
      QueueFile qf;
      if (auto d = json::Decode(*q, qf); !d) return fail(Error::Wrap("queue.json: ", d.error()));
      id = qf.queue;
    } else if (!is_errno(q.error(), ENOENT)) {
      return fail(q.error());
    }

    files_.clear();
    total_ = 0;
    {
      DIR* d = ::opendir(dir_.c_str());
      if (!d) return fail(Error::Sys("open " + dir_, errno));
      while (struct dirent* e = ::readdir(d)) {
        auto n = fileNumber(e->d_name);
        if (!n) continue;
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) total_ += st.st_size;
        files_.push_back(*n);
      }
      ::closedir(d);
    }
    std::sort(files_.begin(), files_.end());

    if (id.empty() || files_.empty()) {
      // Numbered files of a queue whose id is lost can no longer be numbered or confirmed: they go, so
      // the new queue does not serve another queue's records under its own numbers.
      while (!files_.empty()) remove();
      total_ = 0;
      id = randomHex();
      files_ = {1};
      if (auto r = writeQueue(id); !r) return fail(r.error());
    }

    auto f = create(files_.back());
    if (!f) return fail(f.error());
    file_ = std::move(*f);

    auto data = readWhole(file_.get());
    if (!data) return fail(data.error());
    size_t keep = data->rfind('\n');
    keep = keep == std::string::npos ? 0 : keep + 1;
    if (keep < data->size()) {
      if (::ftruncate(file_.get(), static_cast<off_t>(keep)) != 0) return fail(Error::Sys("truncate", errno));
      if (::fsync(file_.get()) != 0) return fail(Error::Sys("sync", errno));
      total_ -= static_cast<int64_t>(data->size() - keep);
    }
    size_ = static_cast<int64_t>(keep);
    lines_ = std::count(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(keep), '\n');

    queue_ = id;
    confirmed_ = files_.front() - 1;

    std::vector<OpenVisit> left;
    auto o = readPrivate(dir_, kOpenFile, LogLimits::kOpenFile);
    if (o) {
      // The whole file is one document: as large, and with as many values, as its read limit allows.
      if (auto d = json::Decode(*o, left,
                                {.max_size = LogLimits::kOpenFile, .max_values = LogLimits::kOpenFile / 2});
          !d) {
        logError("native: log: open.json: ", d.error());
        left.clear();
      }
    } else if (!is_errno(o.error(), ENOENT)) {
      logError("native: log: open.json: ", o.error());
    }

    Record boot;
    boot.Type = "boot";
    boot.Version = version();
    if (auto r = put(boot); !r) return r;

    std::string now = RecordTime(opts_.now());
    for (const auto& v : left) {
      Record d;
      d.Type = "disconnect";
      d.Visit = v.id;
      d.Source = v.source;
      d.Reason = "restart";
      d.Last = now;
      if (auto r = put(d); !r) return r;
    }
    return save();
  }();
  if (!result) closeLocked();
  return result;
}

Result<void> Log::save() {
  if (!file_) return {};
  std::vector<OpenVisit> open;
  for (const auto& v : visits_) open.push_back({v->ID(), v->source()});
  auto text = json::Encode(open);
  if (!text) return fail(text.error());
  std::string data = *text == "null" ? "[]" : *text;
  data += '\n';
  if (auto r = replace(dir_, kOpenFile, data, 0600); !r) {
    logError("native: log: ", r.error());
    return r;
  }
  return {};
}

void Log::wake() {
  changed_->fire();
  changed_ = std::make_shared<ChangeSignal>();
}

Result<void> Log::append(Record& r) {
  auto res = open();
  if (res) res = put(r);
  if (!res) logError("native: log: ", res.error());
  return res;
}

Result<void> Log::Append(Record& r) {
  std::lock_guard lk(mu_);
  return append(r);
}

Result<void> Log::put(Record& r) {
  if (!file_) return fail(Error("log is closed"));
  r.Queue = queue_;
  r.N = files_.back() + lines_;
  r.At = RecordTime(opts_.now());
  r.Device = device_;
  SanitizeRecord(r);

  std::string line;
  for (;;) {
    r.Sig = crypto::Base64UrlEncode(key_.Sign(SignedText(r)));
    auto enc = EncodeRecord(r);
    if (!enc) return fail(enc.error());
    line = std::move(*enc);
    line += '\n';
    if (line.size() < LogLimits::kHalveAt || (r.Script.empty() && r.Command.empty())) break;
    r.Cut = 1;
    std::string& t = r.Script.empty() ? r.Command : r.Script;
    t.resize(runeStartAtOrBelow(t, t.size() / 2));
  }
  const auto L = static_cast<int64_t>(line.size());

  if (size_ > 0 && size_ + L > opts_.fileSize) {
    auto f = create(r.N);
    if (!f) return fail(f.error());
    file_ = std::move(*f);
    files_.push_back(r.N);
    lines_ = 0;
    size_ = 0;
  }
  while (total_ + L > opts_.totalSize && files_.size() > 1) remove();

  auto w = writeAll(file_.get(), line);
  if (w && ::fsync(file_.get()) != 0) w = fail(Error::Sys("sync", errno));
  if (!w) {
    // Cut the file back so the record leaves no trace. When even that fails, close the log: the next append
    // opens it again, and the opening removes the half-written line before anything follows it.
    if (::ftruncate(file_.get(), static_cast<off_t>(size_)) != 0) closeLocked();
    return w;
  }
  lines_ += 1;
  size_ += L;
  total_ += L;
  wake();
  return {};
}

Log::~Log() = default;

ActivityLog::Next Log::Frame() {
  auto p = next();
  ActivityLog::Next out;
  out.frame = std::move(p.frame);
  out.wait = [changed = p.changed](const Context& ctx, Duration timeout) { changed->wait(ctx, timeout); };
  return out;
}

Log::Pending Log::next() {
  std::lock_guard lk(mu_);
  if (!file_) return {std::nullopt, changed_};
  int64_t b = confirmed_ + 1;
  for (size_t i = 0; i < files_.size(); ++i) {
    const bool last = i + 1 == files_.size();
    if (!last && b >= files_[i + 1]) continue;
    const int64_t name = files_[i];
    if (b < name) b = name;
    Fd f(::open(joinPath(dir_, std::to_string(name)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f) continue;
    auto data = readWhole(f.get());
    if (!data) continue;

    LogFrame frame{queue_, b, {}};
    size_t count = LogLimits::kFrameOverhead;
    std::string_view rest(*data);
    int64_t index = 0;
    while (true) {
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) break;  // the piece after the last newline is not a record
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (index++ < b - name) continue;
      std::string_view added = line;
      if (line.size() > LogLimits::kFrameLine || !json::Parse(line)) added = "null";
      if (count + added.size() + 1 > LogLimits::kFrameSize) break;
      count += added.size() + 1;
      frame.Records.emplace_back(added);
    }
    if (!frame.Records.empty()) return {std::move(frame), changed_};
    if (!last) b = files_[i + 1];
  }
  return {std::nullopt, changed_};
}

void Log::Logged(const std::string& queue, int64_t through) {
  std::lock_guard lk(mu_);
  if (!file_ || queue != queue_ || through <= confirmed_) return;
  const int64_t next = files_.back() + lines_;
  if (through < next) {
    confirmed_ = through;
    while (files_.size() > 1 && through >= files_[1] - 1) remove();
  } else if (auto r = renew(); !r) {
    logError("native: log: ", r.error());
  }
  wake();
}

Result<void> Log::renew() {
  file_.reset();
  while (!files_.empty()) remove();
  total_ = 0;
  std::string id = randomHex();
  if (auto r = writeQueue(id); !r) return r;
  auto f = create(1);
  if (!f) return fail(f.error());
  file_ = std::move(*f);
  files_ = {1};
  lines_ = 0;
  size_ = 0;
  confirmed_ = 0;
  queue_ = id;
  return {};
}

}  // namespace vel::daemon
