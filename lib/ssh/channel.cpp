// The connection protocol (RFC 4254): channels with window flow control, channel and global requests, and
// channel opens in both directions.
#include <cstring>

#include "lib/ssh/connection_impl.h"

namespace vel::ssh {

namespace {
// With a 32768-byte max packet, one write queues at most 262144 bytes per loop.
constexpr uint64_t kPacketsPerBatch = 8;  // data packets a write queues at once

Error ChannelClosed() {
  return Error("ssh: channel closed", kClosed);
}
}  // namespace

// Maps the RFC 4254 open-failure reason codes to text for the refusal error built in open.
std::string OpenFailureText(uint32_t reason) {
  switch (reason) {
    case kOpenAdministrativelyProhibited:
      return "administratively prohibited";
    case kOpenConnectFailed:
      return "connect failed";
    case kOpenUnknownChannelType:
      return "unknown channel type";
    case kOpenResourceShortage:
      return "resource shortage";
    default:
      return "unknown reason " + std::to_string(reason);
  }
}

// ---- Channel ----

Channel::Channel(std::shared_ptr<ConnectionImpl> conn, std::string type, uint32_t local_id)
    : conn_(std::move(conn)), type_(std::move(type)), local_id_(local_id) {}

Channel::~Channel() = default;

bool Channel::peer_eof() const {
  std::lock_guard g(mu_);
  return peer_eof_;
}

// Unread bytes only: data_off_ and ext_off_ mark the already consumed prefix of each buffer.
size_t Channel::buffered() const {
  std::lock_guard g(mu_);
  return (data_.size() - data_off_) + (ext_.size() - ext_off_);
}

// Called with smu_ held, so the check and the send are ordered with the channel's other sends.
// Refuses once a close went out, so nothing follows CHANNEL_CLOSE for this channel.
Result<void> Channel::queue_locked(std::string_view payload) {
  {
    std::lock_guard g(mu_);
    if (dead_) return fail(Error::Of(kConnectionClosed));
    if (close_sent_) return fail(ChannelClosed());
  }
  return conn_->queue(payload);
}

// Sends deferred CHANNEL_FAILURE replies and a deferred CHANNEL_CLOSE. Failures go out only when
// the caller owes no replies, which keeps replies in request order. They are always sent before
// the close. Setting close_sent_ under mu_ makes a second call, or a later close(), do nothing.
// After the close goes out, the channel is taken out of the connection's map.
void Channel::flush_owed() {
  std::lock_guard s(smu_);
  bool send_close = false;
  size_t failures = 0;
  {
    std::lock_guard g(mu_);
    if (close_sent_ || dead_) return;
    if (replies_owed_ == 0) {
      failures = failures_owed_;
      failures_owed_ = 0;
    }
    send_close = close_owed_;
    if (send_close) close_sent_ = true;
  }
  for (size_t i = 0; i < failures; ++i) (void)conn_->queue(Writer(kMsgChannelFailure).u32(remote_id_).take());
  if (send_close) {
    (void)conn_->queue(Writer(kMsgChannelClose).u32(remote_id_).take());
    send_closed_.store(true);
    conn_->remove_channel(local_id_);
  }
}

Result<size_t> Channel::read(const Context& ctx, char* buf, size_t n) {
  return read_from(ctx, false, buf, n);
}
Result<size_t> Channel::read_stderr(const Context& ctx, char* buf, size_t n) {
  return read_from(ctx, true, buf, n);
}

// Buffered bytes are returned before any end state, so data that arrived before EOF can still be
// read. A return of 0 means the peer sent EOF or close, or this side closed. A dead connection is
// an error.
Result<size_t> Channel::read_from(const Context& ctx, bool ext, char* buf, size_t n) {
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock l(mu_);
  std::string& q = ext ? ext_ : data_;
  size_t& off = ext ? ext_off_ : data_off_;
  cv_.wait(l,
           [&] { return off < q.size() || peer_eof_ || peer_closed_ || close_sent_ || dead_ || ctx.done(); });
  if (off < q.size()) {
    size_t k = std::min(n, q.size() - off);
    memcpy(buf, q.data() + off, k);
    off += k;
    if (off == q.size()) {
      q.clear();
      off = 0;
    } else if (off > (1u << 20)) {
      q.erase(0, off);
      off = 0;
    }
    // Reading frees window on our side; this call may release and retake mu_ to send the
    // adjustment.
    consumed_locked(l, k);
    return k;
  }
  if (peer_eof_ || peer_closed_ || close_sent_) return size_t(0);
  if (dead_) return fail(Error::Of(kConnectionClosed));
  return fail(ContextError(ctx));
}

// Example: with a 2 MiB window, nothing is sent until 512 KiB have been consumed, and then one
// WINDOW_ADJUST returns all of it. No adjustment goes out after EOF or a close, since no more data
// is expected.
void Channel::consumed_locked(std::unique_lock<std::mutex>& l, size_t n) {
  unacked_ += uint32_t(n);
  uint32_t window = conn_->config_.limits.window;
  // Given back once a quarter of the window is consumed: on a long path the adjustment takes a while to
  // arrive, and the peer should not run out of window before it does.
  if (unacked_ < window / 4 || peer_eof_ || peer_closed_ || close_sent_) return;
  uint32_t add = unacked_;
  unacked_ = 0;
  local_window_ += add;
  // queue_locked needs smu_, and the lock order is smu_ then mu_, so mu_ is dropped first and
  // retaken before returning to read_from.
  l.unlock();  // smu_ comes before mu_
  {
    std::lock_guard s(smu_);
    (void)queue_locked(Writer(kMsgChannelWindowAdjust).u32(remote_id_).u32(add).take());
  }
  l.lock();
}

Result<void> Channel::write(const Context& ctx, std::string_view data) {
  return write_to(ctx, false, data);
}
Result<void> Channel::write_stderr(const Context& ctx, std::string_view data) {
  return write_to(ctx, true, data);
}

// Each loop waits first for peer window under mu_ and then for connection room with no lock held.
// It then retakes smu_ and mu_, checks again and claims a chunk. Example: 100 KB to send, 64 KB of
// window and a 32 KB max packet give k = 64 KB. The window drops to 0, and the next loop waits for
// a WINDOW_ADJUST.
Result<void> Channel::write_to(const Context& ctx, bool ext, std::string_view data) {
  auto reg = ctx.wake_on_done(mu_, window_cv_);
  while (!data.empty()) {
    {
      // The peer's window. Only mu_ is involved, and the wait releases it.
      std::unique_lock l(mu_);
      window_cv_.wait(l, [&] {
        return remote_window_ > 0 || eof_sent_ || close_sent_ || peer_closed_ || dead_ || ctx.done();
      });
      if (dead_) return fail(Error::Of(kConnectionClosed));
      if (eof_sent_ || close_sent_ || peer_closed_) return fail(ChannelClosed());
      if (ctx.done()) return fail(ContextError(ctx));
    }
    // Room on the connection: a key exchange in progress or a writer backlog (a peer that reads slower than
    // we send) holds us here, holding no lock, until there is room, ctx ends or this channel closes.
    SSH_CHECK(conn_->wait_room(ctx, &send_closed_));
    size_t k = 0;
    Result<void> r;
    {
      std::lock_guard s(smu_);
      uint32_t max_packet = 0;
      {
        std::lock_guard g(mu_);
        if (dead_) return fail(Error::Of(kConnectionClosed));
        if (eof_sent_ || close_sent_ || peer_closed_) return fail(ChannelClosed());
        // continue leaves both lock scopes, which releases the locks before the loop waits again.
        if (remote_window_ == 0) continue;  // another writer of this channel took it meanwhile
        // Several packets at once, as one batch for the writer; the room waited for above bounds it.
        k = std::min<uint64_t>(
            {data.size(), remote_window_, uint64_t(remote_max_packet_) * kPacketsPerBatch});
        remote_window_ -= k;
        max_packet = remote_max_packet_;
      }
      // queue_data splits the chunk into packets of at most max_packet bytes. It runs under smu_,
      // so the chunks of concurrent writers on one channel do not interleave.
      r = conn_->queue_data(remote_id_, ext, data.substr(0, k), max_packet);
    }
    SSH_CHECK(r);
    data.remove_prefix(k);
  }
  return {};
}

// EOF is sent at most once, and later calls succeed without sending. Waiting writers are woken so
// they fail with "channel closed".
Result<void> Channel::close_write() {
  std::lock_guard s(smu_);
  {
    std::lock_guard g(mu_);
    if (eof_sent_) return {};
    eof_sent_ = true;
    cv_.notify_all();
    window_cv_.notify_all();
  }
  return queue_locked(Writer(kMsgChannelEof).u32(remote_id_).take());
}

// Queues CHANNEL_CLOSE directly, because queue_locked refuses after close. close_sent_ is set only
// afterwards, under the same smu_. send_closed_ is the atomic copy that wait_room polls. The
// channel leaves the connection's map only if the peer has closed too; otherwise that happens when
// the peer's close arrives.
void Channel::close() {
  bool remove = false;
  {
    std::lock_guard s(smu_);
    {
      std::lock_guard g(mu_);
      if (close_sent_ || dead_) return;
    }
    (void)conn_->queue(Writer(kMsgChannelClose).u32(remote_id_).take());
    std::lock_guard g(mu_);
    close_sent_ = true;
    send_closed_.store(true);
    remove = peer_closed_;
    // Requests still queued can no longer be answered.
    requests_.clear();
    cv_.notify_all();
    window_cv_.notify_all();
  }
  // Wakes tasks parked in wait_room so that they see send_closed_.
  conn_->wake_senders();
  if (remove) conn_->remove_channel(local_id_);
}

// Succeeds only when both sides have sent CHANNEL_CLOSE.
Result<void> Channel::wait_closed(const Context& ctx) {
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return (peer_closed_ && close_sent_) || dead_ || ctx.done(); });
  if (peer_closed_ && close_sent_) return {};
  if (dead_) return fail(Error::Of(kConnectionClosed));
  return fail(ContextError(ctx));
}

Result<void> Channel::wait_peer_closed(const Context& ctx) {
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return peer_closed_ || dead_ || ctx.done(); });
  // A dead connection counts as closed here and returns success.
  if (peer_closed_ || dead_) return {};
  return fail(ContextError(ctx));
}

Result<ChannelRequest> Channel::next_request(const Context& ctx) {
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !requests_.empty() || peer_closed_ || close_sent_ || dead_ || ctx.done(); });
  if (!requests_.empty()) {
    ChannelRequest r = std::move(requests_.front());
    requests_.pop_front();
    // Each request that wants a reply adds to replies_owed_, and the caller must answer through
    // reply(), one call per such request, in order.
    if (r.want_reply) ++replies_owed_;
    return r;
  }
  if (peer_closed_ || close_sent_) return fail(Error::Of(kEOF));
  if (dead_) return fail(Error::Of(kConnectionClosed));
  return fail(ContextError(ctx));
}

Result<void> Channel::reply(bool ok) {
  Result<void> r;
  {
    std::lock_guard s(smu_);
    {
      std::lock_guard g(mu_);
      // reply() without a request that is owed an answer is an error.
      if (replies_owed_ == 0) return fail("ssh: no channel request is waiting for a reply");
      --replies_owed_;
    }
    r = queue_locked(Writer(ok ? kMsgChannelSuccess : kMsgChannelFailure).u32(remote_id_).take());
  }
  flush_owed();  // failures owed by refuse_requests() follow the last of the caller's replies
  return r;
}

// From now on every incoming request is refused. Requests still queued are dropped and counted as
// owed failures. These go out only after the replies the caller still owes, which keeps answers in
// the peer's request order.
void Channel::refuse_requests() {
  {
    std::lock_guard g(mu_);
    refusing_ = true;
    // Replies owed by the caller come first; the waiting requests are answered after them, in order.
    for (auto& r : requests_)
      if (r.want_reply) ++failures_owed_;
    requests_.clear();
    if (replies_owed_ > 0) return;  // reply() flushes them after the caller's last reply
  }
  flush_owed();
}

Result<bool> Channel::request(const Context& ctx, std::string_view type, bool want_reply,
                              std::string_view data) {
  SSH_CHECK(conn_->wait_room(ctx, &send_closed_));
  auto pending = std::make_shared<Pending>();
  Result<void> r;
  {
    std::lock_guard s(smu_);
    {
      std::lock_guard g(mu_);
      if (dead_) return fail(Error::Of(kConnectionClosed));
      if (close_sent_ || peer_closed_) return fail(ChannelClosed());
      // The pending entry is pushed under smu_ before the send, so outgoing_ keeps send order.
      // Replies carry no request id and are matched first-in, first-out.
      if (want_reply) outgoing_.push_back(pending);
    }
    r = conn_->queue(
        ChannelRequestMsg{remote_id_, std::string(type), want_reply, std::string(data)}.Encode());
  }
  SSH_CHECK(r);
  // A request without a reply returns false as soon as it is queued.
  if (!want_reply) return false;
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return pending->done || peer_closed_ || dead_ || ctx.done(); });
  if (pending->done) return pending->ok;
  if (peer_closed_) return fail(ChannelClosed());
  if (dead_) return fail(Error::Of(kConnectionClosed));
  return fail(ContextError(ctx));
}

// ---- NewChannel ----

NewChannel::NewChannel(NewChannel&& o) noexcept
    : conn_(std::move(o.conn_)),
      type_(std::move(o.type_)),
      extra_(std::move(o.extra_)),
      remote_id_(o.remote_id_),
      remote_window_(o.remote_window_),
      remote_max_packet_(o.remote_max_packet_) {}

// An open this object still holds unanswered is rejected before being replaced, so the peer gets
// exactly one answer.
NewChannel& NewChannel::operator=(NewChannel&& o) noexcept {
  if (this != &o) {
    if (conn_) (void)reject(kOpenAdministrativelyProhibited, "");
    conn_ = std::move(o.conn_);
    type_ = std::move(o.type_);
    extra_ = std::move(o.extra_);
    remote_id_ = o.remote_id_;
    remote_window_ = o.remote_window_;
    remote_max_packet_ = o.remote_max_packet_;
  }
  return *this;
}

NewChannel::~NewChannel() {
  // An open that is dropped unanswered is refused as administratively prohibited.
  if (conn_) (void)reject(kOpenAdministrativelyProhibited, "");
}

Result<std::shared_ptr<Channel>> NewChannel::accept() {
  if (!conn_) return fail("ssh: channel open already answered");
  // Moving conn_ out marks the open as answered, so a second accept or reject fails.
  auto conn = std::move(conn_);
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard g(conn->mu_);
    if (conn->dead_) return fail(*conn->dead_);
    uint32_t id = conn->next_id_++;
    ch = std::make_shared<Channel>(conn, type_, id);
    ch->remote_id_ = remote_id_;
    ch->remote_window_ = remote_window_;
    ch->remote_max_packet_ = std::min<uint32_t>(remote_max_packet_, kMaxPacketSize - 1024);
    ch->local_window_ = conn->config_.limits.window;
    // The channel is registered before the confirmation is queued, so data the peer sends right
    // after it finds the channel.
    conn->channels_[id] = ch;
  }
  const auto& lim = conn->config_.limits;
  SSH_CHECK(
      conn->queue(ChannelOpenConfirmMsg{remote_id_, ch->local_id_, lim.window, lim.max_packet}.Encode()));
  return ch;
}

Result<void> NewChannel::reject(uint32_t reason, std::string_view message) {
  if (!conn_) return fail("ssh: channel open already answered");
  auto conn = std::move(conn_);
  return conn->queue(ChannelOpenFailureMsg{remote_id_, reason, std::string(message)}.Encode());
}

// ---- ConnectionImpl: channels and global requests ----

std::shared_ptr<Channel> ConnectionImpl::channel(uint32_t local_id) {
  std::lock_guard g(mu_);
  auto it = channels_.find(local_id);
  return it == channels_.end() ? nullptr : it->second;
}

// The shared_ptr taken from the map keeps the channel alive while its waiters are woken outside
// the connection lock.
void ConnectionImpl::remove_channel(uint32_t local_id) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard g(mu_);
    auto it = channels_.find(local_id);
    if (it == channels_.end()) return;
    ch = std::move(it->second);
    channels_.erase(it);
  }
  std::lock_guard g(ch->mu_);
  ch->cv_.notify_all();
  ch->window_cv_.notify_all();
}

Result<NewChannel> ConnectionImpl::accept(const Context& ctx) {
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !opens_.empty() || dead_.has_value() || ctx.done(); });
  if (!opens_.empty()) {
    NewChannel n = std::move(opens_.front());
    opens_.pop_front();
    return n;
  }
  if (dead_) return fail(*dead_);
  return fail(ContextError(ctx));
}

// Registers the channel under its new local id in pending_opens_ and sends CHANNEL_OPEN.
// handle_channel_msg then fills in the peer side and wakes this wait. On refusal, the reason is
// copied to *refusal when that is non-null.
Result<std::shared_ptr<Channel>> ConnectionImpl::open(const Context& ctx, std::string_view type,
                                                      std::string_view extra, OpenRefusal* refusal) {
  SSH_CHECK(wait_room(ctx));
  auto pending = std::make_shared<PendingOpen>();
  uint32_t id;
  {
    std::lock_guard g(mu_);
    if (dead_) return fail(*dead_);
    id = next_id_++;
    pending->channel = std::make_shared<Channel>(shared_from_this(), std::string(type), id);
    pending->channel->local_window_ = config_.limits.window;
    pending_opens_[id] = pending;
  }
  SSH_CHECK(queue(ChannelOpenMsg{std::string(type), id, config_.limits.window, config_.limits.max_packet,
                                 std::string(extra)}
                      .Encode()));
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return pending->done || dead_.has_value() || ctx.done(); });
  if (pending->done && pending->ok) return pending->channel;
  if (pending->done && !dead_) {
    if (refusal) *refusal = pending->refusal;
    return fail(Error("ssh: channel open refused: " + OpenFailureText(pending->refusal.reason) + ": " +
                          pending->refusal.message,
                      kOpenRefused));
  }
  if (dead_) return fail(*dead_);
  // If ctx ends first, the channel is marked abandoned: a later confirmation sends CHANNEL_CLOSE
  // at once, and a refusal just completes the entry.
  pending->abandoned = true;  // the answer, when it comes, closes the channel
  return fail(ContextError(ctx));
}

Result<GlobalReply> ConnectionImpl::global_request(const Context& ctx, std::string_view name, bool want_reply,
                                                   std::string_view data) {
  SSH_CHECK(wait_room(ctx));
  auto pending = std::make_shared<PendingGlobal>();
  {
    // gmu_ keeps the order of pending_globals_ the same as the send order, because handle_global
    // matches replies first-in, first-out.
    std::lock_guard gm(gmu_);
    if (want_reply) {
      std::lock_guard g(mu_);
      if (dead_) return fail(*dead_);
      pending_globals_.push_back(pending);
    }
    SSH_CHECK(queue(GlobalRequestMsg{std::string(name), want_reply, std::string(data)}.Encode()));
  }
  if (!want_reply) return GlobalReply{};
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return pending->done || dead_.has_value() || ctx.done(); });
  if (pending->done && !dead_) return pending->reply;
  if (dead_) return fail(*dead_);
  return fail(ContextError(ctx));
}

Result<void> ConnectionImpl::handle_global(uint8_t msg, std::string_view payload) {
  if (msg == kMsgGlobalRequest) {
    SSH_TRY(req, GlobalRequestMsg::Parse(payload));
    GlobalReply reply;
    // Without a callback, the default GlobalReply is used to answer.
    if (config_.on_global_request)
      reply = config_.on_global_request(GlobalRequest{req.name, req.want_reply, req.data});
    if (!req.want_reply) return {};
    if (reply.ok) return queue(Writer(kMsgRequestSuccess).raw(reply.data).take());
    return queue(Writer(kMsgRequestFailure).take());
  }
  std::lock_guard g(mu_);
  if (pending_globals_.empty()) return fail(Error("ssh: reply to no global request", kMalformed));
  auto p = std::move(pending_globals_.front());
  pending_globals_.pop_front();
  p->done = true;
  p->reply.ok = msg == kMsgRequestSuccess;
  p->reply.data = std::string(payload.substr(1));
  cv_.notify_all();
  return {};
}

// Dispatches one channel-level packet from the connection's reader.
Result<void> ConnectionImpl::handle_channel_msg(uint8_t msg, std::string_view payload) {
  const auto& lim = config_.limits;
  if (msg == kMsgChannelOpen) {
    SSH_TRY(m, ChannelOpenMsg::Parse(payload));
    NewChannel n;
    n.type_ = m.type;
    n.extra_ = m.extra;
    n.remote_id_ = m.sender;
    n.remote_window_ = m.window;
    n.remote_max_packet_ = m.max_packet;
    {
      std::lock_guard g(mu_);
      // An open is queued only under the pending-open and channel limits. A max packet of 0 is
      // refused, since write_to would then claim 0 bytes per loop and never finish.
      if (opens_.size() < lim.max_pending_opens && channels_.size() < lim.max_channels && m.max_packet > 0) {
        n.conn_ = shared_from_this();
        opens_.push_back(std::move(n));
        cv_.notify_all();
        return {};
      }
    }
    return queue(ChannelOpenFailureMsg{m.sender, kOpenResourceShortage, "too many channels"}.Encode());
  }
  if (msg == kMsgChannelOpenConfirmation || msg == kMsgChannelOpenFailure) {
    Reader r(payload.substr(1));
    SSH_TRY(recipient, r.u32());
    std::shared_ptr<PendingOpen> p;
    {
      std::lock_guard g(mu_);
      auto it = pending_opens_.find(recipient);
      if (it == pending_opens_.end()) return fail(Error("ssh: answer to no channel open", kMalformed));
      p = std::move(it->second);
      pending_opens_.erase(it);
    }
    if (msg == kMsgChannelOpenFailure) {
      SSH_TRY(f, ChannelOpenFailureMsg::Parse(payload));
      std::lock_guard g(mu_);
      p->done = true;
      p->refusal = OpenRefusal{f.reason, f.description};
      cv_.notify_all();
      return {};
    }
    SSH_TRY(c, ChannelOpenConfirmMsg::Parse(payload));
    auto ch = p->channel;
    {
      std::lock_guard g(ch->mu_);
      ch->remote_id_ = c.sender;
      ch->remote_window_ = c.window;
      // Clamped to at least 1 for the same reason as the zero check on incoming opens.
      ch->remote_max_packet_ = std::max<uint32_t>(1, std::min<uint32_t>(c.max_packet, kMaxPacketSize - 1024));
    }
    bool abandoned;
    {
      std::lock_guard g(mu_);
      channels_[recipient] = ch;
      p->done = true;
      p->ok = true;
      abandoned = p->abandoned;
      cv_.notify_all();
    }
    // The opener gave up, so the channel is closed as soon as it exists.
    if (abandoned) {
      {
        std::lock_guard g(ch->mu_);
        ch->close_owed_ = true;
      }
      ch->flush_owed();
    }
    return {};
  }

  Reader r(payload.substr(1));
  SSH_TRY(recipient, r.u32());
  auto ch = channel(recipient);
  if (!ch) return fail(Error("ssh: message for an unknown channel", kMalformed));
  switch (msg) {
    case kMsgChannelData:
    case kMsgChannelExtendedData: {
      uint32_t code = 0;
      if (msg == kMsgChannelExtendedData) {
        SSH_TRY(c, r.u32());
        code = c;
      }
      SSH_TRY(data, r.string());
      std::lock_guard g(ch->mu_);
      // Checked before subtracting, so local_window_ cannot wrap. Bytes that are discarded below
      // still count against the window.
      if (data.size() > ch->local_window_ || data.size() > lim.max_packet)
        return fail(Error("ssh: peer exceeded the channel window", kMalformed));
      ch->local_window_ -= uint32_t(data.size());
      if (ch->peer_eof_) return fail(Error("ssh: channel data after EOF", kMalformed));
      // Extended data with any code but 1, and data after our close, is dropped. It goes into
      // unacked_ so the next window adjustment gives it back.
      if (ch->close_sent_ || (msg == kMsgChannelExtendedData && code != 1)) {
        ch->unacked_ += uint32_t(data.size());  // discarded, so consumed: given back with the next adjust
        return {};
      }
      (msg == kMsgChannelData ? ch->data_ : ch->ext_).append(data);
      // wake_owed_ keeps a channel from being listed in to_wake_ more than once before its waiters
      // are woken.
      if (!ch->wake_owed_) {
        ch->wake_owed_ = true;
        to_wake_.push_back(ch);
      }
      return {};
    }
    case kMsgChannelWindowAdjust: {
      SSH_TRY(add, r.u32());
      std::lock_guard g(ch->mu_);
      // Saturates at 2^32-1: a window of 0xfffffff0 plus an adjust of 0x20 gives 0xffffffff.
      ch->remote_window_ = std::min<uint64_t>(ch->remote_window_ + add, 0xffffffffu);
      ch->window_cv_.notify_all();  // only writers wait for the window
      return {};
    }
    case kMsgChannelEof: {
      std::lock_guard g(ch->mu_);
      ch->peer_eof_ = true;
      ch->cv_.notify_all();
      return {};
    }
    case kMsgChannelClose: {
      bool remove;
      {
        std::lock_guard g(ch->mu_);
        ch->peer_closed_ = true;
        ch->send_closed_.store(true);
        // We still owe a CHANNEL_CLOSE unless we sent one. If we already had, both sides are
        // closed and the channel is removed.
        ch->close_owed_ = !ch->close_sent_;
        remove = ch->close_sent_;
        ch->cv_.notify_all();
        ch->window_cv_.notify_all();
      }
      wake_senders();
      if (remove)
        remove_channel(recipient);
      else
        ch->flush_owed();
      return {};
    }
    case kMsgChannelRequest: {
      SSH_TRY(m, ChannelRequestMsg::Parse(payload));
      bool flush = false;
      {
        std::lock_guard g(ch->mu_);
        // Requests are refused while refusing or after our close. After our close no failure is
        // owed, since nothing more may be sent on the channel.
        if (ch->refusing_ || ch->close_sent_) {
          if (m.want_reply && !ch->close_sent_) ++ch->failures_owed_;
          flush = true;
        } else {
          // Too many unanswered requests is treated as a protocol error for the whole connection.
          if (ch->requests_.size() >= lim.max_pending_requests)
            return fail(Error("ssh: too many unanswered channel requests", kMalformed));
          ch->requests_.push_back(ChannelRequest{m.type, m.want_reply, m.data});
          ch->cv_.notify_all();
        }
      }
      if (flush) ch->flush_owed();
      return {};
    }
    case kMsgChannelSuccess:
    case kMsgChannelFailure: {
      std::lock_guard g(ch->mu_);
      // Replies are matched first-in, first-out to the entries request() pushed into outgoing_.
      if (ch->outgoing_.empty()) return fail(Error("ssh: reply to no channel request", kMalformed));
      auto p = std::move(ch->outgoing_.front());
      ch->outgoing_.pop_front();
      p->done = true;
      p->ok = msg == kMsgChannelSuccess;
      ch->cv_.notify_all();
      return {};
    }
    default:
      // Other message types for a known channel are ignored.
      return {};
  }
}

}  // namespace vel::ssh
