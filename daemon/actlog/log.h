// The activity log: a signed, numbered account of what other machines did on this device.
//
// Every record is signed on its own with the device's Ed25519 key, appended as one JSON line to numbered
// files in the device's log directory and forced to disk before `Append` returns. Files are named by the
// number of the first record they hold; the highest is the current file. The cloud session takes unconfirmed
// records in frames of at most 64 KiB (`Frame`) and the cloud's confirmation (`Logged`) deletes files that
// hold only confirmed records.
//
// Directory layout (all owner-only, mode 0600 files):
//   queue.json    {"queue":"<32 hex digits>"}\n   the id that numbers the records
//   1, 812, ...   JSON lines, one record each
//   open.json     [{"id":"vis_…","source":"…"}]\n   the visits open now, ended with "restart" on next start
//
// Crash safety: the lines handed over since the last sync are appended with one write by the appender that
// then syncs them, and a record is reported written only once such a sync covered its line; a line cut short
// by a crash is removed on the next opening, and its number is given to the next record. A failed write or
// sync cuts the file back to the last record already reported, refusing every record after it; when even the
// cut fails the log closes, and the next opening cuts there before it goes on.
//
// Concurrency: appenders sign and encode their records in parallel and take the lock only to be numbered (a
// ticket fixes the order, and with it each record's number, before signing) and to hand their line over;
// whoever holds the lock adds every handed-over line whose turn has come, in ticket order, to the current
// file's unwritten tail. No write or sync runs under the lock: one appender writes the whole tail and syncs
// it while the others sleep (group commit), so many appenders share one write and one sync and each record
// is still on disk before its `Append` returns. That appender then wakes only those whose lines it settled
// and, first, one whose line came later, to lead the next sync. A record whose number moved while it waited
// (a refused sync, a visit's record, which is written under the lock, a new queue) is numbered and signed
// again, outside the lock unless that happens twice in its turn. Frames are cut from kept line offsets of
// each file and read outside the lock; they hold only records already on disk.
//
// Confirmations are kept in memory: after a restart everything in the remaining files counts as unconfirmed
// and is sent again; the cloud answers with the highest number it already holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/activitylog.h"
#include "daemon/visitlog.h"
#include "lib/base/error.h"
#include "lib/base/fd.h"
#include "lib/base/file.h"
#include "lib/base/signal.h"
#include "lib/crypto/ed25519.h"

namespace vel::daemon {

// One line of a numbered file. Members are written in this order; every one but Queue, N, At, Type, Device
// and Sig is left out when empty or zero, Exit only when absent.
struct Record {
  std::string Queue;
  int64_t N = 0;
  std::string At;
  std::string Type;
  std::string Device;
  std::string Visit;
  std::string Source;
  std::string Session;
  std::string App;
  std::string Access;
  std::string Folder;
  int64_t Grant = 0;
  int64_t SourceGrant = 0;
  int64_t Policy = 0;
  std::string Reason;
  std::string Last;
  std::string Stage;
  std::string Message;
  std::string Kind;
  int Terminal = 0;
  std::string Command;
  std::string Script;
  int Cut = 0;
  std::optional<int> Exit;
  std::string Signal;
  std::string Error;
  std::string Rule;
  std::string Host;
  int Port = 0;
  std::string Version;
  std::string Sig;
};

// The text a record's signature covers: "vel-log-v1\n", then "key:length:value\n" for every member but Sig
// that is not empty or zero (a present Exit counts, even 0), in member order.
std::string SignedText(const Record& r);
// The record as one compact JSON object, <, > and & left as they are (no newline).
Result<std::string> EncodeRecord(const Record& r);
// Replaces each run of invalid UTF-8 bytes in every text member with U+FFFD. Signing covers the texts as
// they are while JSON can only carry valid UTF-8, so every record passes here before it is signed. It walks
// the same member list as SignedText and EncodeRecord, so no signed text escapes it.
void SanitizeRecord(Record& r);

// Text helpers shared with the visits.
std::string ToValidUTF8(std::string_view s);
// At most `max` bytes of s, cut at the start of a UTF-8 character.
std::string CutUTF8(std::string_view s, size_t max);
// "2006-01-02T15:04:05.000Z": UTC with milliseconds.
std::string RecordTime(std::chrono::system_clock::time_point t);

// Limits of the log's files and frames, in bytes.
struct LogLimits {
  static constexpr size_t kQueueFile = 64 << 10;  // queue.json read limit
  static constexpr size_t kOpenFile = 64 << 20;   // open.json read limit
  static constexpr size_t kHalveAt = 49153;       // a line this long or longer has its script halved
  static constexpr size_t kFrameLine = 49152;     // a longer stored line goes into a frame as null
  static constexpr size_t kFrameSize = 64 << 10;  // one frame
  static constexpr size_t kFrameOverhead = 256;   // what a frame's count starts at
};

// One upload message: "type" "log", "queue", "from" (the first record's number) and the records as stored,
// each one JSON text ("null" for a line that is not usable). The control session sends it.
using LogFrame = UploadFrame;

// A one-shot change signal: fired once, then replaced by a fresh one.
class ChangeSignal {
 public:
  void fire() { b_.notify_all(); }
  bool fired() const { return b_.generation() != 0; }
  // Waits until fired, `timeout` passed or the context ended; true when fired.
  bool wait(const Context& ctx, std::optional<Duration> timeout = std::nullopt) {
    return b_.wait(ctx, 0, timeout) != 0;
  }

 private:
  Broadcast b_;
};

struct LogOptions {
  // The wall clock that stamps records.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Where the log's own errors go ("native: log: ..."); the daemon log when empty.
  std::function<void(std::string_view)> logf;
  // Bytes: a numbered file rolls over before it would pass fileSize; all numbered files together stay within
  // totalSize (plus one record). Tests make them small.
  int64_t fileSize = 1 << 20;
  int64_t totalSize = 64 << 20;
  // Every write, sync and truncation of the log's files; tests pass a fault-injecting one.
  Env* env = &Env::Default();
};

// An open visit as open.json keeps it.
struct OpenVisit {
  std::string id;
  std::string source;
};

struct VisitBinding;
class Visit;

// The log is what the control session uploads (ActivityLog) and what the admission watch ends visits through
// (VisitLog). Visits, record types and the hiding of secrets are in daemon/actlog/app.
class Log : public ActivityLog, public VisitLog {
 public:
  // Makes the log object (not started, closed). When `queue.json` exists in `dir` the device has recorded
  // before, and the log is started at once.
  static std::unique_ptr<Log> OpenLog(std::string dir, std::string device, crypto::Ed25519Key key,
                                      LogOptions opts = {});

  ~Log() override;

  // Starts recording (for the rest of the process) and opens the log; an opening error is only logged.
  void Start() override;
  bool started() const;

  struct Pending {
    std::optional<LogFrame> frame;
    std::shared_ptr<ChangeSignal> changed;
  };
  // The next frame to upload (none when closed or nothing is unconfirmed) and the current change signal,
  // which fires at the next change that can make a new frame.
  Pending next();
  // The same for the control session: the wait is the change signal's.
  ActivityLog::Next Frame() override;
  // The cloud stored every record of `queue` through `through`.
  void Logged(const std::string& queue, int64_t through) override;

  // ---- visits (daemon/actlog/app.cpp) ----
  // Registers an admitted connection of `source` through `app` under `binding` (none when the binding could
  // not be worked out, which gives no visit). None as well while the log is not started.
  std::shared_ptr<Visit> Enter(const std::string& source, const std::string& app,
                               const VisitBinding* binding);
  // Records a transport refusal of a connection that has no visit.
  void Refuse(const std::string& source, const std::string& app, const std::string& reason,
              const std::string& message);
  // Ends the visits whose binding `permits` no longer allows (every visit with a binding when there is no
  // test: no lease).
  void Close(const std::string& reason, const std::function<bool(const VisitBinding&)>& permits);
  // Ends with "done" every visit without live connections whose last activity is ten minutes old.
  void Expire(WallClock::time_point now) override;
  void CloseVisits(std::string_view reason) override;

  // Records `r` (opening the log first when it is closed); fills in its number, time and signature. The
  // record is on disk when this returns. Errors are logged and returned. Safe to call from many threads: the
  // lock is held only to number the record and to hand its line over.
  Result<void> Append(Record& r);

  // For tests and tools: the directory, the current queue id and the highest confirmed number.
  const std::string& dir() const { return dir_; }
  std::string queue() const;
  int64_t confirmed() const;

 private:
  Log(std::string dir, std::string device, crypto::Ed25519Key key, LogOptions opts);
  friend class Visit;

  // A point in the current file: every record through `seq` (a count of lines handed over in this process) is
  // settled there, and the file has `size` bytes in `lines` lines.
  struct Mark {
    uint64_t seq = 0;
    int64_t size = 0;
    int64_t lines = 0;
  };
  // Records that a failed sync refused, by their seq: one entry per failed sync, kept so that each of their
  // appenders, whenever it looks, learns it was refused.
  struct Refusal {
    uint64_t from = 0, through = 0;
    Error err;
  };
  // The lines of one numbered file: where each ends (newline included) and which are not usable JSON.
  struct FileIndex {
    bool loaded = false;
    std::vector<int64_t> ends;
    std::vector<int64_t> bad;  // line indexes, ascending
  };
  // One appender's record from its ticket until its line is added to the tail ("written"). Under mu_.
  struct Appender {
    Record* r = nullptr;
    Result<std::string> line = std::string();  // signed for numbering `signedAt` (or why it could not be)
    uint64_t signedAt = 0;
    bool ready = false;    // `line` is handed over; it is not being signed
    bool lastTry = false;  // signed again in its turn: written as it is, numbered under the lock if need be
    bool written = false;  // `seq` holds the outcome of the write
    Result<uint64_t> seq = uint64_t(0);
    std::condition_variable cv;
  };
  // An appender asleep in waitDurable until its line settles (synced, or refused by a failed sync) or until
  // it is to lead the next sync. `seq`, `next` and `out` are under syncMu_, `state` under `m`.
  struct Waiter {
    enum State { kWaiting, kSettled, kLead };
    uint64_t seq = 0;
    State next = kWaiting;
    State state = kWaiting;
    Result<void> out;
    std::mutex m;
    std::condition_variable cv;
  };
  // The part of one file that a frame takes, worked out under the lock and read outside it.
  struct FramePlan {
    int64_t name = 0;
    int64_t from = 0;              // the first record's number
    int64_t offset = 0;            // where its line starts
    std::vector<int64_t> lengths;  // each line's length without its newline
    std::vector<bool> usable;      // false: the line goes as null
    std::shared_ptr<Fd> file;      // the current file's descriptor; none for an older file
  };

  // All of these run with mu_ held.
  Result<void> open();
  void closeLocked();
  Result<void> append(Record& r);
  Result<void> put(Record& r);
  void wake();
  Result<Fd> create(int64_t n);
  void remove();
  Result<void> renew();
  Result<void> save();
  Result<void> writeQueue(const std::string& id);
  int64_t nextNumber() const { return files_.empty() ? 1 : files_.back() + lines_; }
  // Numbering moved other than by an appender's line in its turn: the waiting appenders number and sign
  // their records again.
  void renumbered();
  // Adds the handed-over lines of the appenders whose turn has come to the tail, in ticket order.
  void writeReady();
  void stamp(Record& r, int64_t n) const;
  // Adds the line of `r` (numbered and signed again when its number is no longer the next one) to the
  // current file's tail, which the next sync writes; the record's seq, to wait on.
  Result<uint64_t> write(Record& r, std::string& line);
  // Refuses the lines a sync that failed outside the lock left, closing the log when they cannot be cut off
  // (that sync's error then).
  Result<void> settleBroken();
  // Settles every handed-over line (a sync, or the refusal a failed one left), waiting for a sync in flight;
  // the outcome of record `seq` (0: none).
  Result<void> syncAll(uint64_t seq);
  // Visits, with mu_ held.
  std::shared_ptr<Visit> visit(const std::string& source, const std::string& app);
  void end(const std::shared_ptr<Visit>& v, const std::string& reason);

  // Without the lock: the record's signature and its line (the script or command halved while too long).
  Result<std::string> seal(Record& r) const;
  // Without the lock: waits until record `seq` is settled, leading a sync when none is running.
  Result<void> waitDurable(uint64_t seq);
  void logError(std::string_view prefix, const Error& e);

  // With syncMu_ held.
  // Writes the tail with one write and syncs the file, with syncMu_ released meanwhile (no sync running,
  // lines unsettled), then wakes the waiters it settled and the next leader. A failure is left in broken_.
  void runSync(std::unique_lock<std::mutex>& s);
  Result<void> outcome(uint64_t seq) const;
  // Refuses the lines handed over after the last sync, after a write or sync failed: the tail is dropped and
  // the file cut back to `durable_`.
  // False when the cut itself failed (the caller closes the log).
  bool refuseLocked();
  void wakeLocked();
  // Takes out of waiters_ every waiter whose line is settled and, when lines wait for a sync that nobody
  // runs, the first of the others to lead it; the caller wakes them (wakeWaiter), with or without syncMu_.
  std::vector<Waiter*> release();
  static void wakeWaiter(Waiter& w);

  // Frames. The line index of stored text (complete lines only; each checked as JSON once).
  static FileIndex indexOf(std::string_view text);
  // The index of an older numbered file, read whole outside the lock (such a file no longer changes).
  Result<FileIndex> indexFile(int64_t name) const;
  // The lines of file `name` from record `b` that fit one frame, among its first `lines`; none when it has
  // no such line. Under mu_.
  std::optional<FramePlan> plan(int64_t name, int64_t b, const FileIndex& ix, int64_t lines) const;
  // The frame of a plan, read outside the lock; none when the file cannot be read as planned.
  std::optional<LogFrame> read(const FramePlan& p, const std::string& queue);

  const std::string dir_;
  const std::string device_;
  const crypto::Ed25519Key key_;
  const LogOptions opts_;
  Env& env_;

  // mu_ orders the records: numbering, the files and their structure, confirmations and the visits. It is
  // taken after the daemon's own lock, never before it, and before syncMu_.
  mutable std::mutex mu_;
  bool started_ = false;
  std::string queue_;
  std::shared_ptr<Fd> file_;    // the current file; none while the log is closed (changed under both locks)
  std::vector<int64_t> files_;  // numbered files, ascending; the last is the current file
  std::map<int64_t, FileIndex> index_;  // the lines of the numbered files, as far as they are known
  int64_t lines_ = 0;                   // records of the current file, its tail included
  int64_t size_ = 0;                    // bytes of the current file, its tail included
  int64_t total_ = 0;                   // bytes of all numbered files
  int64_t confirmed_ = 0;
  uint64_t ticketNext_ = 0;                  // appenders numbered so far
  uint64_t ticketTurn_ = 0;                  // the appender whose line is written next
  std::map<uint64_t, Appender*> appenders_;  // appenders whose line is not written yet, by ticket
  uint64_t renumbered_ = 0;  // counts the moves of numbering that appenders' own lines do not explain
  // A file that could not be cut back after a failed write or sync: its name and the length its records
  // reported written end at. The next opening cuts it there.
  std::optional<std::pair<int64_t, int64_t>> cutAt_;
  std::vector<std::shared_ptr<Visit>> visits_;  // the open visits, in the order they began

  // syncMu_ guards what the sync outside mu_ needs: the marks, the sync in flight and the refusals. Taken
  // after mu_ when both are held; mu_ is never taken while it is held.
  mutable std::mutex syncMu_;
  std::condition_variable synced_;  // a sync ended (for syncAll, which waits with mu_ held)
  std::vector<Waiter*> waiters_;    // appenders asleep in waitDurable
  Mark queued_;                     // through the last line handed over (in the file or in tail_)
  std::string tail_;                // the lines handed over since the last sync took the tail, unwritten
  std::string writing_;             // the tail the running sync writes (only that sync touches it)
  Mark durable_;                    // through the last line settled: synced, or refused by a failed sync
  bool syncing_ = false;            // a sync is running (with syncMu_ released)
  std::optional<Error> broken_;     // a failed sync whose lines are not yet refused
  std::vector<Refusal> refused_;
  std::shared_ptr<ChangeSignal> changed_ = std::make_shared<ChangeSignal>();

  // Keeps the log function's calls apart: appenders report their errors outside the other locks. Taken last.
  std::mutex logMu_;
};

// The program's version: "version" of manifest.json beside the running executable, or "unknown".
std::string version();

}  // namespace vel::daemon
