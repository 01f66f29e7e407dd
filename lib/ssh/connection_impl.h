// The state and the two threads behind a Connection (connection.h): transport (version exchange, key exchange
// and rekeying, packets), user authentication, and the channels and global requests of the connection
// protocol. Internal to lib/ssh; applications see Connection, NewChannel and Channel only.
//
// Threads. The reader thread reads and dispatches every packet; the writer thread puts encoded packets on the
// stream, so that the reader never waits for the peer to read. Both are started by the handshake and owned
// here: ConnectionImpl::close() ends the connection and joins them (the public Connection's close() and
// destructor call it); neither is ever left running on its own.
//
// Sending. Every message is encoded by the thread that sends it, under wmu_, into out_ for the writer. When
// no write is under way, the sending thread then writes out_ itself as far as the stream takes it without
// waiting (write_through), so that a short message costs no wake-up of the writer thread; the writer takes
// what is left, and every write that may wait. While
// a key exchange of ours runs (our KEXINIT sent, our NEWKEYS not yet) connection-layer messages may not go
// out: queue() holds them in deferred_ and our NEWKEYS releases them, in order. queue() never waits. Waiting
// is separate and comes first: callers that originate traffic (channel data, channel and global requests,
// channel opens, the client's authentication) wait in wait_room() for the key exchange to end and for the
// writer's backlog to drop below kMaxQueued, and that wait ends when their Context ends, the connection ends,
// or their channel closes. No lock is held across any wait, so a writer stalled by its peer keeps neither
// another channel's writes nor a close from running. Replies and other control messages (window adjustments,
// EOF, CLOSE, open confirmations and failures, request replies) are queued without waiting: each answers
// something the peer sent, and the reader stops reading while the writer's backlog is above
// kMaxQueuedFromReader, which bounds them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/ssh/connection.h"
#include "lib/ssh/kex.h"
#include "lib/ssh/messages.h"
#include "lib/ssh/packet.h"

namespace vel::ssh {

class ConnectionImpl : public std::enable_shared_from_this<ConnectionImpl> {
 public:
  ConnectionImpl(std::unique_ptr<Stream> stream, ServerConfig config);
  ConnectionImpl(std::unique_ptr<Stream> stream, ClientConfig config);
  ~ConnectionImpl();

  // Version exchange, first key exchange and authentication; starts the reader and writer threads. On
  // failure the caller ends the connection with shutdown().
  Result<void> handshake(const Context& ctx);

  // The operations of Connection.
  Algorithms algorithms() const;
  uint64_t key_exchanges() const { return kex_count_.load(); }
  Result<NewChannel> accept(const Context& ctx);
  Result<std::shared_ptr<Channel>> open(const Context& ctx, std::string_view type, std::string_view extra,
                                        OpenRefusal* refusal);
  Result<GlobalReply> global_request(const Context& ctx, std::string_view name, bool want_reply,
                                     std::string_view data);
  Result<void> rekey();
  // Sends DISCONNECT, ends the connection and joins both threads (except the calling one, when a callback
  // running on the reader thread closes its own connection).
  void close();
  // Ends the connection with err, without a DISCONNECT, and joins both threads.
  void shutdown(const Error& err);
  Error wait(const Context& ctx);
  bool closed() const { return dead_flag_.load(); }

  const bool server_;
  std::string user_, session_id_, peer_version_, host_key_blob_;  // set during the handshake, then fixed
  std::atomic<bool> strict_{false};

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // Fuzz build only: a server connection run by its caller, on the caller's thread, in place of its reader
  // and writer threads, so that a fuzz target can start many connections from one key exchange. Nothing is
  // written to the stream after the version line: the caller takes what is queued with fuzz_take_output(),
  // and an end never waits for a writer to drain it.
  //
  // What a finished first key exchange leaves behind, to put fresh connections in the same place.
  struct FuzzSession {
    std::string peer_version, session_id, peer_kexinit, k, h;
    Algorithms algs;
    bool strict = false, peer_ext_info = false;
  };
  // Sends the version line and the first KEXINIT, reads the peer's version line from the stream and
  // dispatches every complete packet read with it. An error has ended the connection.
  Result<void> fuzz_start();
  // Once the peer's ECDH_INIT has been dispatched (and before its NEWKEYS): the outcome of the exchange.
  Result<FuzzSession> fuzz_session() const;
  // Puts a connection that has not started where the one `s` was taken from stood after both NEWKEYS: the
  // keys in force, the next packet from the peer the first under them. Strict key exchanges only, whose
  // sequence numbers start again at NEWKEYS.
  Result<void> fuzz_resume(const FuzzSession& s);
  // Dispatches every packet `bytes` completes, as the reader thread does with what it reads. An error has
  // ended the connection.
  Result<void> fuzz_feed(std::string_view bytes);
  // The end of the peer's stream.
  void fuzz_eof();
  // The encoded packets queued for the peer since the last call.
  std::string fuzz_take_output();
  // Bytes a write on `ch` may queue now without waiting (for the peer's window, a key exchange, room).
  uint64_t fuzz_writable(Channel& ch);
#endif

 private:
  friend class Channel;
  friend class NewChannel;

  ConnectionImpl(bool server, std::unique_ptr<Stream> stream, Config config);

  void reader_loop();
  // Ends the connection after the reader stopped with err, telling the peer why when it sent garbage.
  void end_reading(const Error& err);
  void writer_loop();
  void join_threads();
  Result<void> read_version();
  // The next packet's payload, valid until the next call (it stays in the decoder's buffer).
  Result<std::string_view> read_packet();
  Result<void> dispatch(std::string_view payload);
  // Wakes the readers of the channels that received data since the last call (reader thread only).
  void wake_channels();
  Result<void> handle_kex(std::string_view payload);
  Result<void> handle_server_auth(std::string_view payload);
  Result<void> handle_channel_msg(uint8_t msg, std::string_view payload);
  Result<void> handle_global(uint8_t msg, std::string_view payload);
  Result<void> client_auth(const Context& ctx);
  Result<std::string> next_auth_message(const Context& ctx);

  // See "Sending" above. wait_room returns without error when *stop becomes true (the caller's channel can
  // send no more; the caller finds out why under its own locks) and without waiting when there is room.
  Result<void> wait_room(const Context& ctx, const std::atomic<bool>* stop = nullptr);
  Result<void> queue(std::string_view payload);
  // Queues `data` as channel data (extended data of type 1 with `ext`) for the peer's channel `remote_id`, in
  // packets of at most max_packet bytes, as one batch. Never waits, like queue().
  Result<void> queue_data(uint32_t remote_id, bool ext, std::string_view data, size_t max_packet);
  Result<void> send(const Context& ctx, std::string_view payload);  // wait_room, then queue
  // The reader's own flow control, before it reads each packet: waits while the writer's backlog is above
  // kMaxQueuedFromReader; fails when the messages held during a key exchange pass the same bound.
  Result<void> reader_wait_room();
  // Wakes the callers of wait_room (a channel's stop flag changed).
  void wake_senders();
  // Wakes the writer thread unless a write is under way. Caller holds wmu_.
  void wake_writer_locked();
  // Writes out_ on the calling thread when no write is under way and the stream takes the bytes without
  // waiting (Stream::write_now); the writer thread is woken for whatever is left. Caller holds wmu_ through
  // l, released during the write.
  void write_through(std::unique_lock<std::mutex>& l);
  // Sends a transport message (kex, DISCONNECT) regardless of a running key exchange. Caller holds wmu_.
  Result<void> send_locked(std::string_view payload);
  Result<void> queue_locked(std::string_view payload);
  Result<void> start_kex_locked(bool first);
  Result<void> send_newkeys_locked();
  Result<std::unique_ptr<PacketCipher>> make_cipher(bool c2s, bool encrypt);
  void maybe_rekey_locked();
  // Ends the connection with err: callers waiting on it fail, and the stream is shut. With flush, the writer
  // first gets up to a short deadline to send what is already queued.
  void die(const Error& err, bool flush = true);
  // Sends DISCONNECT (best effort); the caller then ends the connection.
  void disconnect(uint32_t reason, std::string_view text);
  std::shared_ptr<Channel> channel(uint32_t local_id);
  void remove_channel(uint32_t local_id);

  std::unique_ptr<Stream> stream_;
  Config config_;
  ServerConfig server_config_;
  ClientConfig client_config_;

  // Reader-thread state: touched by the reader thread only (and by handshake() before it starts).
  PacketDecoder decoder_;
  size_t read_size_;  // what the next read of the stream may take (see read_packet)
  std::string peer_kexinit_;
  X25519Pair ecdh_;
  Algorithms pending_algs_;
  std::string pending_h_, pending_k_;
  bool ignore_next_kex_packet_ = false;
  bool peer_ext_info_ = false;
  bool first_kex_ = true;  // until the peer's first NEWKEYS: only key exchange messages may arrive
  int auth_attempts_ = 0, auth_requests_ = 0;
  bool service_accepted_ = false;
  // Channels given data whose readers are not woken yet: the reader thread wakes them once it has dispatched
  // what it read, so that a batch of packets costs one wake-up instead of one per packet.
  std::vector<std::shared_ptr<Channel>> to_wake_;

  // Lock order: Channel::smu_ -> gmu_ -> wmu_ -> mu_; holding one of these, take only locks later in
  // this list. As used: a channel holds its smu_ around queueing (wmu_) and removing itself (mu_);
  // global_request holds gmu_ around registering the reply it waits for (mu_) and queueing (wmu_); wmu_ and
  // mu_ are never held together. A Channel::mu_ comes after that channel's smu_ and is never held together
  // with a lock of the connection. None of these is held across a wait for the peer (condition variable
  // waits release theirs), and the reader thread takes smu_ only to queue, which never waits, so it never
  // waits behind a stalled sender.

  std::mutex gmu_;  // orders our global requests with the replies they wait for (pending_globals_)

  // Writer state, under wmu_.
  std::mutex wmu_;
  std::condition_variable wcv_;      // out_ shrank, a write ended, a key exchange ended, the connection ended
  std::condition_variable work_cv_;  // the writer thread's: out_ grew, flush_owed_, the connection ended
  PacketEncoder encoder_;
  std::string our_kexinit_;
  KexInitMsg our_kexinit_msg_;  // our_kexinit_ before encoding
  std::string out_;             // encoded packets for the writer thread, in order
  bool writing_ = false;        // a batch is being written (by the writer thread or write_through)
  bool flush_owed_ = false;     // the stream kept bytes write_now took: the writer's next write sends them
  std::string now_;             // the batch write_through writes, while writing_
  bool writer_done_ = false;    // the writer thread has stopped: nothing queued goes out any more
  bool batching_ = false;       // queue_data is queueing a batch: the writer is woken at its end
  bool kex_running_ = false;    // our KEXINIT sent, our NEWKEYS not yet
  bool kex_active_ = false;     // a key exchange is running (until both NEWKEYS)
  std::deque<std::string> deferred_;  // messages held during our part of a key exchange
  size_t deferred_bytes_ = 0;
  std::chrono::steady_clock::time_point last_kex_ = std::chrono::steady_clock::now();
  std::atomic<bool> dead_flag_{false};
  std::atomic<uint64_t> recv_bytes_{0};
  std::atomic<uint64_t> kex_count_{0};  // completed key exchanges; changed under mu_, so cv_ waiters see it

  // Shared state, under mu_.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> dead_;
  bool authenticated_ = false;
  Algorithms algs_;
  std::deque<std::string> auth_inbox_;
  std::deque<NewChannel> opens_;
  std::map<uint32_t, std::shared_ptr<Channel>> channels_;
  uint32_t next_id_ = 0;
  struct PendingOpen {
    bool done = false, ok = false, abandoned = false;
    std::shared_ptr<Channel> channel;
    OpenRefusal refusal;
  };
  std::map<uint32_t, std::shared_ptr<PendingOpen>> pending_opens_;
  struct PendingGlobal {
    bool done = false;
    GlobalReply reply;
  };
  std::deque<std::shared_ptr<PendingGlobal>> pending_globals_;

  // The threads, joined under join_mu_ (close() may run on several threads at once).
  std::mutex join_mu_;
  std::thread reader_, writer_;
};

}  // namespace vel::ssh
