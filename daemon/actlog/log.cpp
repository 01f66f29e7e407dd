#include "daemon/actlog/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <set>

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

// Visits every member of a record but Sig in order, with its key and whether it is always written. The one
// list that signing, encoding and the UTF-8 clean-up all walk; `R` is Record or const Record.
template <class R, class F>
void eachMember(R& r, F&& f) {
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
  eachMember(r, [](std::string_view, auto& v, bool) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      if (!utf8::Valid(v)) v = ToValidUTF8(v);
    }
  });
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
  auto data = ReadAll(f.get(), 1 << 20);
  if (!data) return "unknown";
  auto v = json::Parse(*data);
  if (!v || !v->is_object()) return "unknown";
  const json::Value& ver = (*v)["version"];
  if (!ver.is_string()) return "unknown";
  return ver.str();
}

// ---- Log ----

namespace {

// A signature's length in a line: 64 bytes in base64url without padding.
constexpr size_t kSigChars = 86;

}  // namespace

Log::Log(std::string dir, std::string device, crypto::Ed25519Key key, LogOptions opts)
    : dir_(std::move(dir)),
      device_(std::move(device)),
      key_(std::move(key)),
      opts_(std::move(opts)),
      env_(opts_.env ? *opts_.env : Env::Default()) {}

std::unique_ptr<Log> Log::OpenLog(std::string dir, std::string device, crypto::Ed25519Key key,
                                  LogOptions opts) {
  std::unique_ptr<Log> l(new Log(std::move(dir), std::move(device), std::move(key), std::move(opts)));
  struct stat st;
  if (::lstat(joinPath(l->dir_, kQueueFile).c_str(), &st) == 0) l->Start();
  return l;
}

void Log::logError(std::string_view prefix, const Error& e) {
  std::string line = std::string(prefix) + e.message();
  std::lock_guard lk(logMu_);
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
  (void)syncAll(0);  // what was written settles first, so that its appenders learn their outcome
  {
    std::lock_guard s(syncMu_);
    file_.reset();
  }
  files_.clear();
  index_.clear();
  total_ = 0;
  renumbered();
}

Result<Fd> Log::create(int64_t n) {
  std::string path = joinPath(dir_, std::to_string(n));
  Fd f(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f) return fail(Error::Sys("open " + path, errno));
  if (auto r = syncDir(dir_, env_); !r) return fail(r.error());
  return f;
}

void Log::remove() {
  if (files_.empty()) return;
  std::string path = joinPath(dir_, std::to_string(files_.front()));
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) total_ -= st.st_size;
  ::unlink(path.c_str());
  index_.erase(files_.front());
  files_.erase(files_.begin());
}

Result<void> Log::writeQueue(const std::string& id) {
  QueueFile q{id};
  auto text = json::Encode(q);
  if (!text) return fail(text.error());
  return replace(dir_, kQueueFile, *text + "\n", 0600, env_);
}

Log::FileIndex Log::indexOf(std::string_view text) {
  FileIndex ix;
  ix.loaded = true;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    // A stored line is checked as JSON once, here; a line this log writes is valid by construction.
    if (!json::Parse(text.substr(start, nl - start))) ix.bad.push_back(static_cast<int64_t>(ix.ends.size()));
    ix.ends.push_back(static_cast<int64_t>(nl + 1));
  }
  return ix;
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
    index_.clear();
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
    auto file = std::make_shared<Fd>(std::move(*f));
    {
      auto data = ReadAll(file->get(), SIZE_MAX);
      if (!data) return fail(data.error());
      size_t keep = data->rfind('\n');
      keep = keep == std::string::npos ? 0 : keep + 1;
      // A file that could not be cut back after a failed write or sync ends at its last reported record.
      if (cutAt_ && cutAt_->first == files_.back() && static_cast<size_t>(cutAt_->second) < keep)
        keep = static_cast<size_t>(cutAt_->second);
      if (keep < data->size()) {
        if (int e = env_.Truncate(file->get(), static_cast<off_t>(keep)))
          return fail(Error::Sys("truncate", e));
        if (int e = env_.Sync(file->get())) return fail(Error::Sys("sync", e));
        total_ -= static_cast<int64_t>(data->size() - keep);
      }
      cutAt_.reset();
      FileIndex ix = indexOf(std::string_view(*data).substr(0, keep));
      size_ = static_cast<int64_t>(keep);
      lines_ = static_cast<int64_t>(ix.ends.size());
      index_[files_.back()] = std::move(ix);
    }

    queue_ = id;
    confirmed_ = files_.front() - 1;
    renumbered();
    {
      std::lock_guard s(syncMu_);
      file_ = std::move(file);
      queued_.size = size_;
      queued_.lines = lines_;
      durable_ = queued_;
    }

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
  if (auto r = replace(dir_, kOpenFile, data, 0600, env_); !r) {
    logError("native: log: ", r.error());
    return r;
  }
  return {};
}

void Log::wake() {
  std::lock_guard s(syncMu_);
  wakeLocked();
}

void Log::wakeLocked() {
  changed_->fire();
  changed_ = std::make_shared<ChangeSignal>();
}

void Log::stamp(Record& r, int64_t n) const {
  r.Queue = queue_;
  r.N = n;
  r.At = RecordTime(opts_.now());
  r.Device = device_;
}

Result<std::string> Log::seal(Record& r) const {
  SanitizeRecord(r);
  // The line's length does not depend on the signature's value: halve with a stand-in, sign once it fits.
  const std::string standIn(kSigChars, 'A');
  Result<std::string> enc;
  for (;;) {
    r.Sig = standIn;
    enc = EncodeRecord(r);
    if (!enc) return fail(enc.error());
    if (enc->size() + 1 < LogLimits::kHalveAt || (r.Script.empty() && r.Command.empty())) break;
    r.Cut = 1;
    std::string& t = r.Script.empty() ? r.Command : r.Script;
    t.resize(runeStartAtOrBelow(t, t.size() / 2));
  }
  r.Sig = crypto::Base64UrlEncode(key_.Sign(SignedText(r)));
  // The signature is the line's last member and base64url needs no escaping: it takes the stand-in's place
  // in the line encoded above (`..."sig":"<stand-in>"}`).
  const size_t at = enc->size() - 2 - kSigChars;
  if (r.Sig.size() != kSigChars || enc->compare(at, kSigChars, standIn) != 0) {
    enc = EncodeRecord(r);
    if (!enc) return fail(enc.error());
  } else {
    enc->replace(at, kSigChars, r.Sig);
  }
  *enc += '\n';
  return enc;
}

Result<void> Log::append(Record& r) {
  auto res = open();
  if (res) res = put(r);
  if (!res) logError("native: log: ", res.error());
  return res;
}

Result<void> Log::put(Record& r) {
  if (!file_) return fail(Error("log is closed"));
  stamp(r, nextNumber());
  auto line = seal(r);
  if (!line) return fail(line.error());
  auto seq = write(r, *line);
  if (!seq) return fail(seq.error());
  renumbered();  // a line outside the appenders' turns
  return syncAll(*seq);
}

Result<void> Log::Append(Record& r) {
  std::unique_lock lk(mu_);
  if (auto o = open(); !o) {
    logError("native: log: ", o.error());
    return o;
  }
  // The ticket fixes this record's place among the appenders, and with the records before it its number:
  // the next number plus the appenders ahead. The record is signed outside the lock and handed over; its
  // line joins the file's tail, in ticket order, by whichever appender holds the lock when the lines before
  // it are there. Whenever numbering moves otherwise (a visit's record, a refusal, a new queue), the record
  // is numbered and signed again, still outside the lock.
  const uint64_t ticket = ticketNext_++;
  Appender me;
  me.r = &r;
  appenders_[ticket] = &me;
  while (!me.written) {
    if (me.ready && me.signedAt != renumbered_ && !me.lastTry) me.ready = false;
    if (me.ready) {
      me.cv.wait(lk);  // woken when written, or when numbering moves
      continue;
    }
    me.lastTry = ticketTurn_ == ticket;  // signed again in its turn: then written as it is
    auto o = open();
    me.signedAt = renumbered_;
    if (o) {
      stamp(r, nextNumber() + static_cast<int64_t>(ticket - ticketTurn_));
      lk.unlock();
      auto sealed = seal(r);
      lk.lock();
      me.line = std::move(sealed);
    } else {
      me.line = fail(o.error());
    }
    me.ready = true;
    writeReady();
  }
  Result<uint64_t> seq = std::move(me.seq);
  lk.unlock();
  Result<void> res = seq ? waitDurable(*seq) : Result<void>(fail(seq.error()));
  if (!res) logError("native: log: ", res.error());
  return res;
}

void Log::writeReady() {
  for (auto it = appenders_.find(ticketTurn_); it != appenders_.end() && it->second->ready;
       it = appenders_.find(ticketTurn_)) {
    Appender& a = *it->second;
    if (a.signedAt != renumbered_ && !a.lastTry) {
      // Numbered before numbering moved: its appender signs it again first.
      a.ready = false;
      a.cv.notify_one();
      return;
    }
    a.seq = a.line ? write(*a.r, *a.line) : Result<uint64_t>(fail(a.line.error()));
    if (!a.seq) renumbered();  // the appenders behind counted on a line from this one
    a.written = true;
    appenders_.erase(it);
    ticketTurn_ += 1;
    a.cv.notify_one();
  }
}

void Log::renumbered() {
  renumbered_ += 1;
  for (auto& [ticket, a] : appenders_) a->cv.notify_one();
}

Result<uint64_t> Log::write(Record& r, std::string& line) {
  for (;;) {
    // A sync that failed outside the lock leaves lines to refuse before anything follows them.
    if (auto settled = settleBroken(); !settled) return fail(settled.error());
    if (!file_) return fail(Error("log is closed"));
    if (r.Queue != queue_ || r.N != nextNumber()) {
      stamp(r, nextNumber());
      auto l = seal(r);
      if (!l) return fail(l.error());
      line = std::move(*l);
    }
    const auto L = static_cast<int64_t>(line.size());

    if (size_ > 0 && size_ + L > opts_.fileSize) {
      bool unsettled;
      {
        std::lock_guard s(syncMu_);
        unsettled = syncing_ || queued_.seq > durable_.seq;
      }
      if (unsettled) {
        // The old file's lines settle before it stops being the current file; a refusal there renumbers.
        (void)syncAll(0);
        continue;
      }
      auto f = create(r.N);
      if (!f) return fail(f.error());
      {
        std::lock_guard s(syncMu_);
        file_ = std::make_shared<Fd>(std::move(*f));
        queued_.size = 0;
        queued_.lines = 0;
        durable_ = queued_;
      }
      files_.push_back(r.N);
      index_[r.N].loaded = true;
      lines_ = 0;
      size_ = 0;
    }
    while (total_ + L > opts_.totalSize && files_.size() > 1) remove();

    // The line joins the file's unwritten tail; the next sync writes the whole tail with one write.
    lines_ += 1;
    size_ += L;
    total_ += L;
    index_[files_.back()].ends.push_back(size_);
    std::lock_guard s(syncMu_);
    tail_ += line;
    queued_ = {queued_.seq + 1, size_, lines_};
    return queued_.seq;
  }
}

Result<void> Log::outcome(uint64_t seq) const {
  for (auto it = refused_.rbegin(); it != refused_.rend(); ++it) {
    if (seq >= it->from && seq <= it->through) return fail(it->err);
  }
  return {};
}

bool Log::refuseLocked() {
  Error err = std::move(*broken_);
  broken_.reset();
  bool cut = true;
  if (queued_.seq > durable_.seq) {
    refused_.push_back({durable_.seq + 1, queued_.seq, err});
    tail_.clear();
    if (env_.Truncate(file_->get(), static_cast<off_t>(durable_.size)) != 0) {
      cutAt_ = {files_.back(), durable_.size};
      cut = false;
    }
    total_ -= size_ - durable_.size;
    size_ = durable_.size;
    lines_ = durable_.lines;
    index_[files_.back()].ends.resize(static_cast<size_t>(lines_));
    durable_.seq = queued_.seq;
    queued_ = durable_;
    renumbered();
  }
  synced_.notify_all();
  for (Waiter* w : release()) wakeWaiter(*w);
  return cut;
}

std::vector<Log::Waiter*> Log::release() {
  std::vector<Waiter*> out;
  Waiter* lead = nullptr;
  std::erase_if(waiters_, [&](Waiter* w) {
    if (w->seq <= durable_.seq) {
      w->next = Waiter::kSettled;
      w->out = outcome(w->seq);
      out.push_back(w);
      return true;
    }
    if (!lead || w->seq < lead->seq) lead = w;
    return false;
  });
  // Lines wait for a sync that nobody runs: the first of their appenders leads it. After a failed sync its
  // own leader refuses the lines first.
  if (lead && !syncing_ && !broken_ && queued_.seq > durable_.seq) {
    std::erase(waiters_, lead);
    lead->next = Waiter::kLead;
    out.insert(out.begin(), lead);  // woken first: the disk waits for it
  }
  return out;
}

void Log::wakeWaiter(Waiter& w) {
  // The waiter leaves (and its state goes) once it sees the new state, so it is set and signalled under the
  // waiter's own mutex.
  std::lock_guard g(w.m);
  w.state = w.next;
  w.cv.notify_one();
}

Result<void> Log::settleBroken() {
  std::unique_lock s(syncMu_);
  if (!broken_) return {};  // a failed sync sets it after it ended, so none is running now
  Error err = *broken_;
  bool cut = refuseLocked();
  s.unlock();
  if (cut) return {};
  closeLocked();
  return fail(err);
}

void Log::runSync(std::unique_lock<std::mutex>& s) {
  syncing_ = true;
  const Mark target = queued_;
  const std::shared_ptr<Fd> f = file_;
  // The tail moves to the sync's own buffer, whose spent capacity the next tail takes over.
  writing_.clear();
  writing_.swap(tail_);
  s.unlock();
  std::string_view step = "write";
  int e = env_.Write(f->get(), writing_);
  if (e == 0) {
    step = "sync";
    e = env_.Sync(f->get());
  }
  s.lock();
  syncing_ = false;
  if (e == 0) {
    durable_ = target;
    wakeLocked();
  } else {
    broken_ = Error::Sys(step, e);
  }
  synced_.notify_all();
  // Only the appenders whose lines settled, and the one that leads the next sync, are woken; the wake-ups
  // happen outside syncMu_ so that appenders handing lines over are not held up by them.
  std::vector<Waiter*> wake = release();
  if (!wake.empty()) {
    s.unlock();
    for (Waiter* w : wake) wakeWaiter(*w);
    s.lock();
  }
}

Result<void> Log::syncAll(uint64_t seq) {
  std::unique_lock s(syncMu_);
  synced_.wait(s, [&] { return !syncing_; });
  bool cut = true;
  if (broken_) cut = refuseLocked();
  if (cut && queued_.seq > durable_.seq) {
    runSync(s);
    if (broken_) cut = refuseLocked();
  }
  auto out = outcome(seq);
  s.unlock();
  if (!cut) closeLocked();
  return out;
}

Result<void> Log::waitDurable(uint64_t seq) {
  std::unique_lock s(syncMu_);
  for (;;) {
    if (durable_.seq >= seq) return outcome(seq);
    if (syncing_) {
      // Asleep until the line settles, or until this appender is to lead the next sync.
      Waiter me;
      me.seq = seq;
      waiters_.push_back(&me);
      s.unlock();
      {
        std::unique_lock g(me.m);
        me.cv.wait(g, [&] { return me.state != Waiter::kWaiting; });
      }
      if (me.state == Waiter::kSettled) return std::move(me.out);
      s.lock();
    } else if (broken_) {
      // Refusing cuts the file and renumbers, which needs the log's own lock.
      s.unlock();
      {
        std::lock_guard lk(mu_);
        (void)settleBroken();
      }
      s.lock();
    } else {
      // Lead a sync for every line written so far; the appenders that wrote them wait for it.
      runSync(s);
    }
  }
}

Log::~Log() = default;

ActivityLog::Next Log::Frame() {
  auto p = next();
  ActivityLog::Next out;
  out.frame = std::move(p.frame);
  out.wait = [changed = p.changed](const Context& ctx, Duration timeout) { changed->wait(ctx, timeout); };
  return out;
}

Result<Log::FileIndex> Log::indexFile(int64_t name) const {
  std::string path = joinPath(dir_, std::to_string(name));
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return fail(Error::Sys("open " + path, errno));
  auto data = ReadAll(f.get(), SIZE_MAX);
  if (!data) return fail(data.error());
  return indexOf(*data);
}

std::optional<Log::FramePlan> Log::plan(int64_t name, int64_t b, const FileIndex& ix, int64_t lines) const {
  const int64_t first = b - name;
  if (first < 0 || first >= lines) return std::nullopt;
  FramePlan p;
  p.name = name;
  p.from = b;
  p.offset = first == 0 ? 0 : ix.ends[static_cast<size_t>(first - 1)];
  size_t count = LogLimits::kFrameOverhead;
  auto bad = std::lower_bound(ix.bad.begin(), ix.bad.end(), first);
  for (int64_t j = first; j < lines; ++j) {
    const int64_t start = j == 0 ? 0 : ix.ends[static_cast<size_t>(j - 1)];
    const int64_t length = ix.ends[static_cast<size_t>(j)] - start - 1;
    while (bad != ix.bad.end() && *bad < j) ++bad;
    const bool usable =
        length <= static_cast<int64_t>(LogLimits::kFrameLine) && (bad == ix.bad.end() || *bad != j);
    const size_t added = usable ? static_cast<size_t>(length) : 4;  // "null"
    if (count + added + 1 > LogLimits::kFrameSize) break;
    count += added + 1;
    p.lengths.push_back(length);
    p.usable.push_back(usable);
  }
  if (p.lengths.empty()) return std::nullopt;
  return p;
}

namespace {

// Reads `n` bytes at `offset` in full.
bool preadFull(int fd, std::string& out, int64_t offset, size_t n) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

std::optional<LogFrame> Log::read(const FramePlan& p, const std::string& queue) {
  Fd own;
  int fd = p.file ? p.file->get() : -1;
  if (!p.file) {
    own.reset(::open(joinPath(dir_, std::to_string(p.name)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!own) return std::nullopt;
    fd = own.get();
  }
  LogFrame frame{queue, p.from, {}};
  frame.Records.reserve(p.lengths.size());
  int64_t offset = p.offset;
  std::string run;
  for (size_t j = 0; j < p.lengths.size();) {
    if (!p.usable[j]) {
      frame.Records.emplace_back("null");
      offset += p.lengths[j] + 1;
      ++j;
      continue;
    }
    // One read for each run of usable lines.
    size_t k = j;
    int64_t bytes = 0;
    while (k < p.lengths.size() && p.usable[k]) bytes += p.lengths[k++] + 1;
    if (!preadFull(fd, run, offset, static_cast<size_t>(bytes))) return std::nullopt;
    size_t at = 0;
    for (; j < k; ++j) {
      const auto length = static_cast<size_t>(p.lengths[j]);
      if (run[at + length] != '\n') return std::nullopt;  // not the file these offsets describe
      frame.Records.emplace_back(run, at, length);
      at += length + 1;
    }
    offset += bytes;
  }
  return frame;
}

Log::Pending Log::next() {
  std::set<int64_t> unreadable;  // files that could not be read for this frame: they contribute nothing
  std::unique_lock lk(mu_);
  for (;;) {
    std::shared_ptr<ChangeSignal> changed;
    int64_t durableLines = 0;
    {
      std::lock_guard s(syncMu_);
      changed = changed_;
      durableLines = durable_.lines;
    }
    if (!file_) return {std::nullopt, changed};

    std::optional<FramePlan> p;
    std::optional<int64_t> unindexed;
    int64_t b = confirmed_ + 1;
    for (size_t i = 0; i < files_.size(); ++i) {
      const bool last = i + 1 == files_.size();
      if (!last && b >= files_[i + 1]) continue;
      const int64_t name = files_[i];
      if (b < name) b = name;  // the records before it were removed unconfirmed
      if (!unreadable.contains(name)) {
        auto it = index_.find(name);
        if (it == index_.end() || !it->second.loaded) {
          unindexed = name;
          break;
        }
        // Only lines already on disk travel.
        p = plan(name, b, it->second, last ? durableLines : static_cast<int64_t>(it->second.ends.size()));
        if (p) {
          if (last) p->file = file_;
          break;
        }
      }
      if (!last) b = files_[i + 1];
    }

    if (unindexed) {
      // An older file found at the opening: its lines are indexed once, outside the lock.
      lk.unlock();
      auto ix = indexFile(*unindexed);
      lk.lock();
      if (!ix) {
        unreadable.insert(*unindexed);
      } else if (std::find(files_.begin(), files_.end(), *unindexed) != files_.end()) {
        FileIndex& slot = index_[*unindexed];
        if (!slot.loaded) slot = std::move(*ix);
      }
      continue;
    }
    if (!p) return {std::nullopt, changed};
    const std::string queue = queue_;
    lk.unlock();
    if (auto frame = read(*p, queue)) return {std::move(frame), changed};
    lk.lock();
    unreadable.insert(p->name);
  }
}

void Log::Logged(const std::string& queue, int64_t through) {
  std::lock_guard lk(mu_);
  if (!file_ || queue != queue_ || through <= confirmed_) return;
  if (through < nextNumber()) {
    confirmed_ = through;
    while (files_.size() > 1 && through >= files_[1] - 1) remove();
  } else if (auto r = renew(); !r) {
    logError("native: log: ", r.error());
  }
  wake();
}

Result<void> Log::renew() {
  // The lines written so far settle first: they belong to the queue that ends here.
  (void)syncAll(0);
  if (!file_) return fail(Error("log is closed"));
  {
    std::lock_guard s(syncMu_);
    file_.reset();
  }
  while (!files_.empty()) remove();
  index_.clear();
  total_ = 0;
  std::string id = randomHex();
  if (auto r = writeQueue(id); !r) return r;
  auto f = create(1);
  if (!f) return fail(f.error());
  files_ = {1};
  index_[1].loaded = true;
  lines_ = 0;
  size_ = 0;
  confirmed_ = 0;
  queue_ = id;
  cutAt_.reset();
  renumbered();
  std::lock_guard s(syncMu_);
  file_ = std::make_shared<Fd>(std::move(*f));
  queued_.size = 0;
  queued_.lines = 0;
  durable_ = queued_;
  return {};
}

}  // namespace vel::daemon
