// Channels of the connection protocol (RFC 4254): a channel the peer asks to open (NewChannel), and an open
// channel with its window flow control, data and extended data, EOF and close, and requests in both
// directions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"

namespace vel::ssh {

class Channel;
class ConnectionImpl;

// The code and message of a refused channel open.
struct OpenRefusal {
  uint32_t reason = 0;
  std::string message;
};

// A channel request from the peer.
struct ChannelRequest {
  std::string type;
  bool want_reply = false;
  std::string data;  // type-specific; parse with the structs of messages.h
};

// A channel the peer asked to open. accept() or reject() it; dropping it unanswered refuses it with code 1.
class NewChannel {
 public:
  NewChannel() = default;
  NewChannel(NewChannel&&) noexcept;
  NewChannel& operator=(NewChannel&&) noexcept;
  ~NewChannel();
  const std::string& type() const { return type_; }
  const std::string& extra() const { return extra_; }  // type-specific data (direct-tcpip: TcpipOpen)
  Result<std::shared_ptr<Channel>> accept();
  Result<void> reject(uint32_t reason, std::string_view message);

 private:
  friend class ConnectionImpl;
  std::shared_ptr<ConnectionImpl> conn_;
  std::string type_, extra_;
  uint32_t remote_id_ = 0, remote_window_ = 0, remote_max_packet_ = 0;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  const std::string& type() const { return type_; }

  // Reads up to n bytes of data (or of extended data type 1, "stderr"); 0 once the peer sent EOF or closed.
  Result<size_t> read(const Context& ctx, char* buf, size_t n);
  Result<size_t> read_stderr(const Context& ctx, char* buf, size_t n);
  // Writes all of data, waiting for the peer's window.
  Result<void> write(const Context& ctx, std::string_view data);
  Result<void> write_stderr(const Context& ctx, std::string_view data);
  // Sends EOF: no more data from this side.
  Result<void> close_write();
  // Sends CLOSE; reads then return 0 and writes fail. Idempotent.
  void close();
  // Waits until both sides have closed the channel.
  Result<void> wait_closed(const Context& ctx);
  // Waits until the peer has closed the channel (or the connection has ended): nothing sent on it from then
  // on reaches anyone.
  Result<void> wait_peer_closed(const Context& ctx);

  // The peer's next request; kEOF once the channel is closed. Answer each with reply() in arrival order.
  Result<ChannelRequest> next_request(const Context& ctx);
  // Answers the oldest request that wants a reply and has none yet.
  Result<void> reply(bool ok);
  // From now on every request from the peer (and every one waiting) is answered with failure at once.
  void refuse_requests();

  // Sends a request; with want_reply, waits for the peer's answer (true for success).
  Result<bool> request(const Context& ctx, std::string_view type, bool want_reply,
                       std::string_view data = {});

  bool peer_eof() const;
  size_t buffered() const;  // received bytes not yet read (tests)

  Channel(std::shared_ptr<ConnectionImpl> conn, std::string type,
          uint32_t local_id);  // made by the connection
  ~Channel();

 private:
  friend class ConnectionImpl;
  friend class NewChannel;
  Result<size_t> read_from(const Context& ctx, bool ext, char* buf, size_t n);
  Result<void> write_to(const Context& ctx, bool ext, std::string_view data);
  void consumed_locked(std::unique_lock<std::mutex>& l, size_t n);
  // Queues a message for this channel unless our CLOSE has gone or the connection has ended. Caller holds
  // smu_.
  Result<void> queue_locked(std::string_view payload);
  // Sends what the reader thread recorded as owed: automatic failure replies (once the caller's own replies
  // are done) and the CLOSE that answers the peer's.
  void flush_owed();

  std::shared_ptr<ConnectionImpl> conn_;
  std::string type_;
  uint32_t local_id_ = 0, remote_id_ = 0;

  // Lock order: smu_ before mu_, and both before the connection's locks (connection_impl.h). Neither is held
  // across a wait for the peer: a writer waits for the peer's window on window_cv_ (which releases mu_) and
  // for room on the connection holding no lock, so another thread's close(), reply() or close_write() on this
  // channel never waits behind a stalled write.
  //
  // smu_ orders what this channel sends: nothing may follow our CLOSE, so every message for the channel is
  // queued holding smu_, after checking close_sent_. Queueing never waits, so smu_ is held only briefly, and
  // the reader thread may take it to send what it owes (the CLOSE that answers the peer's, automatic failure
  // replies).
  std::mutex smu_;
  bool close_owed_ = false;   // under mu_
  size_t failures_owed_ = 0;  // under mu_

  // Channel state, under mu_; cv_ announces every change but the growth of the peer's window, window_cv_ the
  // growth and every end (EOF or CLOSE sent, the peer's CLOSE, the connection's end): writers wait on it
  // alone. A bulk download gets a window update every few packets; waking the channel's request and input
  // waiters for each would cost them and the writer a wake-up and a turn at mu_ every time.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable window_cv_;
  std::string data_, ext_;  // received and unread
  size_t data_off_ = 0, ext_off_ = 0;
  uint32_t local_window_ = 0;   // bytes the peer may still send
  uint32_t unacked_ = 0;        // consumed bytes not yet given back with WINDOW_ADJUST
  uint64_t remote_window_ = 0;  // bytes we may still send
  uint32_t remote_max_packet_ = 0;
  bool peer_eof_ = false, peer_closed_ = false, eof_sent_ = false, close_sent_ = false, dead_ = false;
  bool refusing_ = false;
  bool wake_owed_ = false;  // on the connection's list of channels whose readers it wakes after a batch
  std::deque<ChannelRequest> requests_;
  size_t replies_owed_ = 0;  // want-reply requests handed out but not answered
  struct Pending {
    bool done = false, ok = false;
  };
  std::deque<std::shared_ptr<Pending>> outgoing_;  // our want-reply requests awaiting answers
  // Set with close_sent_, peer_closed_ or dead_: nothing more can be sent on this channel. Read without a
  // lock by the connection's wait for room, which it ends.
  std::atomic<bool> send_closed_{false};
};

}  // namespace vel::ssh
