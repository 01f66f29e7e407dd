// The transport side of a connection: version exchange, the reader and writer threads and the reader's
// dispatch, key exchange and rekeying, and the send path that holds connection messages back while a key
// exchange runs.
#include <openssl/crypto.h>

#include "lib/ssh/connection_impl.h"

namespace vel::ssh {

namespace {
constexpr size_t kMaxVersionPreamble = 8192;  // bytes of lines before the version line we skip
constexpr size_t kMaxVersionLine = 255;
constexpr size_t kReadChunk = 256 * 1024;   // as much as one read may take: a batch of packets
constexpr size_t kFirstRead = 16 * 1024;    // what the first read may take
constexpr size_t kMaxQueued = 1024 * 1024;  // encoded bytes waiting for the writer before senders wait
constexpr int kWriteThroughRounds =
    4;  // batches a sender writes itself before leaving the rest to the writer
constexpr size_t kMaxQueuedFromReader =
    4 * 1024 * 1024;  // the same for the reader thread, before it reads on
// How long the end of a connection waits for the writer to send what was already queued (DISCONNECT and what
// went before it).
constexpr auto kCloseFlush = std::chrono::milliseconds(500);

bool IsKexMessage(uint8_t m) {
  return m == kMsgKexInit || m == kMsgNewKeys || m == kMsgKexEcdhInit || m == kMsgKexEcdhReply;
}
}  // namespace

ConnectionImpl::ConnectionImpl(bool server, std::unique_ptr<Stream> stream, Config config)
    : server_(server), stream_(std::move(stream)), config_(std::move(config)), read_size_(kFirstRead) {}

ConnectionImpl::ConnectionImpl(std::unique_ptr<Stream> stream, ServerConfig config)
    : ConnectionImpl(true, std::move(stream), static_cast<Config>(config)) {
  server_config_ = std::move(config);
}

ConnectionImpl::ConnectionImpl(std::unique_ptr<Stream> stream, ClientConfig config)
    : ConnectionImpl(false, std::move(stream), static_cast<Config>(config)) {
  client_config_ = std::move(config);
}

ConnectionImpl::~ConnectionImpl() {
  stream_->shutdown();
  // Both threads have normally been joined by close(). They are still here only when the last reference
  // went away without one, which happens on one of these threads when a callback released the last handle:
  // that thread is finishing and cannot join itself.
  for (std::thread* t : {&reader_, &writer_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id())
      t->detach();
    else
      t->join();
  }
}

Algorithms ConnectionImpl::algorithms() const {
  std::lock_guard g(mu_);
  return algs_;
}

Error ConnectionImpl::wait(const Context& ctx) {
  auto reg = ctx.wake_on_done(mu_, cv_);
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return dead_.has_value() || ctx.done(); });
  if (dead_) return *dead_;
  return ContextError(ctx);
}

void ConnectionImpl::close() {
  if (!dead_flag_.load()) {
    disconnect(kDisconnectByApplication, "closed by application");
    die(Error("ssh: connection closed by application", kConnectionClosed));
  }
  join_threads();
}

void ConnectionImpl::shutdown(const Error& err) {
  die(err, false);
  join_threads();
}

void ConnectionImpl::join_threads() {
  std::lock_guard g(join_mu_);
  for (std::thread* t : {&reader_, &writer_})
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
}

void ConnectionImpl::disconnect(uint32_t reason, std::string_view text) {
  // A transport message: it may be sent even during a key exchange.
  std::lock_guard g(wmu_);
  auto r = send_locked(DisconnectMsg{reason, std::string(text)}.Encode());
  (void)r;
}

void ConnectionImpl::die(const Error& err, bool flush) {
  std::deque<NewChannel> opens;
  std::map<uint32_t, std::shared_ptr<Channel>> channels;
  {
    std::lock_guard g(mu_);
    if (dead_) return;
    dead_ = err.kind() == &kConnectionClosed ? err
                                             : Error::WrapAs(err.message(), err).with_kind(kConnectionClosed);
    dead_flag_.store(true);
    opens.swap(opens_);
    channels.swap(channels_);
    for (auto& [id, p] : pending_opens_) {
      p->done = true;
      if (p->channel) channels.emplace(id, p->channel);  // not yet in channels_: ids differ
    }
    pending_opens_.clear();  // their channels refer back to this connection
    for (auto& p : pending_globals_) p->done = true;
    cv_.notify_all();
  }
  {
    // What was queued before the end (a refusal's banner, the DISCONNECT that explains it) still goes out:
    // the writer drains out_ after the end, and the stream is shut only once it has, or after a short
    // deadline, so that a peer that stopped reading cannot hold the end back. shutdown() ends without this.
    std::unique_lock l(wmu_);
    wcv_.notify_all();
    work_cv_.notify_all();
    if (flush) {
      wcv_.wait_for(l, kCloseFlush,
                    [&] { return (out_.empty() && !flush_owed_ && !writing_) || writer_done_; });
    }
  }
  stream_->shutdown();
  for (auto& [id, ch] : channels) {
    std::lock_guard g(ch->mu_);
    ch->dead_ = true;
    ch->send_closed_.store(true);
    ch->cv_.notify_all();
    ch->window_cv_.notify_all();
  }
  for (auto& o : opens) o.conn_.reset();  // nothing to answer on a dead connection
}

Result<void> ConnectionImpl::handshake(const Context& ctx) {
  auto stop = ctx.on_done([this] { stream_->shutdown(); });
  SSH_CHECK(stream_->write(config_.version + "\r\n"));
  {
    std::lock_guard g(wmu_);
    SSH_CHECK(start_kex_locked(true));
  }
  // The threads keep the state alive while they run; close() joins them.
  reader_ = std::thread([self = shared_from_this()] { self->reader_loop(); });
  writer_ = std::thread([self = shared_from_this()] { self->writer_loop(); });
  auto wake = ctx.wake_on_done(mu_, cv_);
  auto failed = [&] { return ctx.done() ? Error::Wrap("ssh: handshake: ", ContextError(ctx)) : *dead_; };
  if (!server_) {
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return kex_count_.load() > 0 || dead_.has_value() || ctx.done(); });
      if (dead_ || ctx.done()) return fail(failed());
    }
    auto r = client_auth(ctx);
    if (!r) return fail(ctx.done() ? ContextError(ctx) : r.error());
  }
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return authenticated_ || dead_.has_value() || ctx.done(); });
  if (dead_ || ctx.done()) return fail(failed());
  return {};
}

void ConnectionImpl::reader_loop() {
  Result<void> r = read_version();
  while (r) {
    r = reader_wait_room();
    if (!r) break;
    auto p = read_packet();
    if (!p) {
      r = fail(p.error());
      break;
    }
    r = dispatch(*p);
  }
  end_reading(r.error());
}

void ConnectionImpl::end_reading(const Error& err) {
  wake_channels();
  if (is(err, kMalformed) || is(err, kMacError))
    disconnect(is(err, kMacError) ? kDisconnectMacError : kDisconnectProtocolError, err.message());
  die(err);
}

Result<void> ConnectionImpl::read_version() {
  std::string buf = server_ ? std::move(server_config_.initial_bytes) : std::string();
  size_t skipped = 0;
  char chunk[4096];
  while (true) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("SSH-")) {
        if (line.size() > kMaxVersionLine) return fail(Malformed("version line too long"));
        if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-"))
          return fail(Error("ssh: peer's protocol version is not 2.0: " + line, kConnectionClosed));
        peer_version_ = line;
        decoder_.feed(buf);
        return {};
      }
      skipped += line.size() + 1;
      if (skipped > kMaxVersionPreamble) return fail(Malformed("no version line"));
      continue;
    }
    if (buf.size() > kMaxVersionLine + 1) return fail(Malformed("no version line"));
    SSH_TRY(n, stream_->read(chunk, sizeof chunk));
    if (n == 0) return fail(Error("ssh: connection closed during version exchange", kConnectionClosed));
    buf.append(chunk, n);
  }
}

Result<std::string_view> ConnectionImpl::read_packet() {
  while (true) {
    SSH_TRY(p, decoder_.next_view());
    if (p) {
      recv_bytes_.store(decoder_.bytes);
      return *p;
    }
    // Everything read so far is dispatched: the channels that got data learn of it now, once per batch
    // rather than once per packet, and before the reader may block.
    wake_channels();
    // Reads start small and double, up to kReadChunk, each time one fills all the room it was given: a
    // connection that carries little keeps a small buffer, and a bulk one soon reads whole batches.
    char* room = decoder_.prepare(read_size_);
    SSH_TRY(n, stream_->read(room, read_size_));
    if (n == 0) return fail(Error("ssh: connection closed by peer", kConnectionClosed));
    decoder_.commit(n);
    if (n == read_size_ && read_size_ < kReadChunk) read_size_ *= 2;
  }
}

void ConnectionImpl::wake_channels() {
  for (auto& ch : to_wake_) {
    {
      std::lock_guard g(ch->mu_);
      ch->wake_owed_ = false;
    }
    ch->cv_.notify_all();
  }
  to_wake_.clear();
}

Result<void> ConnectionImpl::dispatch(std::string_view payload) {
  uint8_t msg = uint8_t(payload[0]);
  if (first_kex_ && strict_ && !IsKexMessage(msg))
    return fail(Error("ssh: unexpected message during strict key exchange", kMalformed));
  if (ignore_next_kex_packet_ && IsKexMessage(msg) && msg != kMsgKexInit && msg != kMsgNewKeys) {
    ignore_next_kex_packet_ = false;
    return {};
  }
  if (decoder_.bytes >= config_.limits.rekey_bytes || (decoder_.packets & 1023) == 0) {
    // A volume- or time-based rekey noticed by the receiving side.
    std::lock_guard g(wmu_);
    maybe_rekey_locked();
  }
  switch (msg) {
    case kMsgDisconnect: {
      SSH_TRY(d, DisconnectMsg::Parse(payload));
      return fail(Error("ssh: peer disconnected: " + d.description, kConnectionClosed));
    }
    case kMsgIgnore:
    case kMsgDebug:
    case kMsgUnimplemented:
    case kMsgExtInfo:
      return {};
    case kMsgKexInit:
    case kMsgNewKeys:
    case kMsgKexEcdhInit:
    case kMsgKexEcdhReply:
      return handle_kex(payload);
    default:
      break;
  }
  if (first_kex_) return fail(Error("ssh: unexpected message before key exchange completed", kMalformed));
  bool userauth = msg >= kMsgUserauthRequest && msg <= 79;  // the authentication protocol's numbers
  if (server_ && (userauth || msg == kMsgServiceRequest || msg == kMsgServiceAccept))
    return handle_server_auth(payload);
  if (!server_ && (userauth || msg == kMsgServiceAccept)) {
    if (msg == kMsgUserauthBanner) {
      Reader r(std::string_view(payload).substr(1));
      SSH_TRY(text, r.string());
      if (client_config_.on_banner) client_config_.on_banner(text);
      return {};
    }
    std::lock_guard g(mu_);
    if (authenticated_) return fail(Error("ssh: authentication message after success", kMalformed));
    if (auth_inbox_.size() > 16) return fail(Error("ssh: too many authentication messages", kMalformed));
    // Success is recorded here, on the reader thread, because the server may follow it at once with
    // connection messages (OpenSSH sends a host-keys global request) that must find the connection open.
    if (msg == kMsgUserauthSuccess) {
      authenticated_ = true;
      user_ = client_config_.user;
    }
    auth_inbox_.push_back(std::string(payload));
    cv_.notify_all();
    return {};
  }
  if (msg >= kMsgGlobalRequest && msg <= kMsgChannelFailure) {
    bool authed;
    {
      std::lock_guard g(mu_);
      authed = authenticated_;
    }
    if (!authed) return fail(Error("ssh: connection message before authentication", kMalformed));
    if (msg <= kMsgRequestFailure) return handle_global(msg, payload);
    return handle_channel_msg(msg, payload);
  }
  return queue(Writer(kMsgUnimplemented).u32(decoder_.sequence() - 1).take());
}

Result<std::unique_ptr<PacketCipher>> ConnectionImpl::make_cipher(bool c2s, bool encrypt) {
  const std::string& cipher = c2s ? pending_algs_.cipher_c2s : pending_algs_.cipher_s2c;
  const std::string& mac = c2s ? pending_algs_.mac_c2s : pending_algs_.mac_s2c;
  SSH_TRY(spec, SpecOf(cipher, mac));
  std::string iv = DeriveKey(pending_k_, pending_h_, c2s ? 'A' : 'B', session_id_, spec.iv_len);
  std::string key = DeriveKey(pending_k_, pending_h_, c2s ? 'C' : 'D', session_id_, spec.key_len);
  std::string mac_key = DeriveKey(pending_k_, pending_h_, c2s ? 'E' : 'F', session_id_, spec.mac_key_len);
  auto c = MakeCipher(cipher, mac, key, iv, mac_key, encrypt);
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(mac_key.data(), mac_key.size());
  return c;
}

Result<void> ConnectionImpl::start_kex_locked(bool first) {
  our_kexinit_msg_ = MakeKexInit(server_, first, config_.ciphers);
  our_kexinit_ = our_kexinit_msg_.Encode();
  SSH_CHECK(send_locked(our_kexinit_));
  kex_running_ = true;
  kex_active_ = true;
  return {};
}

void ConnectionImpl::maybe_rekey_locked() {
  if (kex_active_ || dead_flag_.load()) return;
  bool due = encoder_.bytes >= config_.limits.rekey_bytes ||
             recv_bytes_.load() >= config_.limits.rekey_bytes ||
             std::chrono::steady_clock::now() - last_kex_ >= config_.limits.rekey_interval;
  if (!due) return;
  if (kex_count_.load() == 0) return;
  auto r = start_kex_locked(false);
  if (!r) stream_->shutdown();
}

Result<void> ConnectionImpl::rekey() {
  std::lock_guard g(wmu_);
  if (dead_flag_.load()) return fail(Error::Of(kConnectionClosed));
  if (kex_active_) return {};
  return start_kex_locked(false);
}

Result<void> ConnectionImpl::send_newkeys_locked() {
  SSH_CHECK(send_locked(Writer(kMsgNewKeys).take()));
  SSH_TRY(c, make_cipher(!server_, true));
  encoder_.new_keys(std::move(c), strict_);
  last_kex_ = std::chrono::steady_clock::now();
  kex_running_ = false;
  if (server_ && first_kex_ && peer_ext_info_) {
    Writer w(kMsgExtInfo);
    w.u32(1).string("server-sig-algs").string(kHostKeyEd25519);
    SSH_CHECK(send_locked(w.data()));
  }
  while (!deferred_.empty()) {
    SSH_CHECK(send_locked(deferred_.front()));
    deferred_.pop_front();
  }
  deferred_bytes_ = 0;
  wcv_.notify_all();
  return {};
}

Result<void> ConnectionImpl::handle_kex(std::string_view payload) {
  uint8_t msg = uint8_t(payload[0]);
  if (msg == kMsgKexInit) {
    if (!peer_kexinit_.empty()) return fail(Error("ssh: KEXINIT during a key exchange", kMalformed));
    SSH_TRY(peer, KexInitMsg::Parse(payload));
    peer_kexinit_ = std::string(payload);
    KexInitMsg mine;
    {
      std::lock_guard g(wmu_);
      if (!kex_running_) SSH_CHECK(start_kex_locked(false));
      kex_active_ = true;
      mine = our_kexinit_msg_;
    }
    const KexInitMsg& client = server_ ? peer : mine;
    const KexInitMsg& srv = server_ ? mine : peer;
    auto algs = Negotiate(client, srv);
    if (!algs) {
      disconnect(kDisconnectKeyExchangeFailed, algs.error().message());
      return fail(algs.error());
    }
    pending_algs_ = *algs;
    if (first_kex_) {
      strict_ = HasName(peer.kex, server_ ? kStrictClient : kStrictServer) &&
                HasName(mine.kex, server_ ? kStrictServer : kStrictClient);
      if (strict_ && decoder_.sequence() != 1)
        return fail(Error("ssh: strict key exchange: KEXINIT was not the first packet", kMalformed));
      peer_ext_info_ = server_ && HasName(peer.kex, kExtInfoClient);
    }
    if (peer.first_kex_follows && (peer.kex.empty() || peer.kex[0] != pending_algs_.kex ||
                                   peer.host_key.empty() || peer.host_key[0] != pending_algs_.host_key))
      ignore_next_kex_packet_ = true;
    ecdh_ = X25519Generate();
    if (!server_) {
      std::lock_guard g(wmu_);
      SSH_CHECK(send_locked(Writer(kMsgKexEcdhInit).string(ecdh_.pub).take()));
    }
    return {};
  }
  if (peer_kexinit_.empty())
    return fail(Error("ssh: key exchange message outside a key exchange", kMalformed));
  std::string ours;
  {
    std::lock_guard g(wmu_);
    ours = our_kexinit_;
  }
  if (msg == kMsgKexEcdhInit) {
    if (!server_ || !pending_h_.empty()) return fail(Error("ssh: unexpected ECDH_INIT", kMalformed));
    Reader r(payload.substr(1));
    SSH_TRY(q_c, r.string());
    SSH_TRY(k, X25519Shared(ecdh_, q_c));
    std::string k_s = Writer().string(kHostKeyEd25519).string(server_config_.host_key->PublicKey()).take();
    std::string h =
        ExchangeHash({peer_version_, config_.version, peer_kexinit_, ours, k_s, q_c, ecdh_.pub, k});
    if (session_id_.empty()) session_id_ = h;
    pending_h_ = h;
    pending_k_ = k;
    std::string sig = server_config_.host_key->Sign(h);
    std::lock_guard g(wmu_);
    SSH_CHECK(send_locked(
        Writer(kMsgKexEcdhReply).string(k_s).string(ecdh_.pub).string(SignatureBlob(sig)).take()));
    return send_newkeys_locked();
  }
  if (msg == kMsgKexEcdhReply) {
    if (server_ || !pending_h_.empty()) return fail(Error("ssh: unexpected ECDH_REPLY", kMalformed));
    Reader r(payload.substr(1));
    SSH_TRY(k_s, r.string());
    SSH_TRY(q_s, r.string());
    SSH_TRY(sig, r.string());
    if (host_key_blob_.empty()) {
      auto ok = client_config_.verify_host_key(k_s);
      if (!ok) {
        disconnect(kDisconnectHostKeyNotVerifiable, "host key not accepted");
        return fail(Error::Wrap("ssh: host key rejected: ", ok.error()).with_kind(kHostKeyRejected));
      }
      host_key_blob_ = std::string(k_s);
    } else if (host_key_blob_ != k_s) {
      return fail(Error("ssh: host key changed during rekeying", kHostKeyRejected));
    }
    SSH_TRY(k, X25519Shared(ecdh_, q_s));
    std::string h =
        ExchangeHash({config_.version, peer_version_, ours, peer_kexinit_, k_s, ecdh_.pub, q_s, k});
    auto v = VerifySignature(k_s, h, sig);
    if (!v) return fail(Error::Wrap("ssh: host key signature: ", v.error()).with_kind(kHostKeyRejected));
    if (session_id_.empty()) session_id_ = h;
    pending_h_ = h;
    pending_k_ = k;
    std::lock_guard g(wmu_);
    return send_newkeys_locked();
  }
  // NEWKEYS: our own NEWKEYS has always been sent by now (the reader sends it before reading further).
  if (pending_h_.empty()) return fail(Error("ssh: NEWKEYS before the key exchange finished", kMalformed));
  SSH_TRY(c, make_cipher(server_, false));
  decoder_.new_keys(std::move(c), strict_);
  recv_bytes_.store(0);
  OPENSSL_cleanse(pending_k_.data(), pending_k_.size());
  pending_k_.clear();
  pending_h_.clear();
  peer_kexinit_.clear();
  first_kex_ = false;
  {
    std::lock_guard g(wmu_);
    kex_active_ = false;
    wcv_.notify_all();
  }
  std::lock_guard g(mu_);
  algs_ = pending_algs_;
  ++kex_count_;
  cv_.notify_all();
  return {};
}

Result<void> ConnectionImpl::send_locked(std::string_view payload) {
  if (dead_flag_.load()) return fail(Error::Of(kConnectionClosed));
  SSH_CHECK(encoder_.encode(payload, out_));
  if (!batching_) wake_writer_locked();
  return {};
}

void ConnectionImpl::wake_writer_locked() {
  // A write under way is followed by another look at out_ (the writer thread's loop, or write_through's):
  // no wake-up is needed then.
  if (!writing_) work_cv_.notify_one();
}

void ConnectionImpl::write_through(std::unique_lock<std::mutex>& l) {
  for (int round = 0; round < kWriteThroughRounds; ++round) {
    if (out_.empty() || writing_ || flush_owed_ || writer_done_ || dead_flag_.load()) break;
    writing_ = true;
    now_.swap(out_);
    l.unlock();
    auto r = stream_->write_now(now_);
    bool kept = r && stream_->pending();
    l.lock();
    writing_ = false;
    size_t took = r ? *r : 0;
    bool all = took == now_.size();
    // What the stream did not take goes back ahead of what was queued meanwhile.
    if (!all) out_.insert(0, now_, took);
    now_.clear();
    if (kept) flush_owed_ = true;
    wcv_.notify_all();        // out_ shrank: senders waiting for room (no system call when none waits)
    if (!all || kept) break;  // the peer is behind: the writer thread waits for it
  }
  if (!out_.empty() || flush_owed_ || dead_flag_.load()) wake_writer_locked();
}

void ConnectionImpl::writer_loop() {
  std::string buf;
  auto finished = [&] {
    std::lock_guard g(wmu_);
    writer_done_ = true;
    wcv_.notify_all();
  };
  while (true) {
    {
      std::unique_lock l(wmu_);
      work_cv_.wait(l, [&] { return !writing_ && (!out_.empty() || flush_owed_ || dead_flag_.load()); });
      if (out_.empty() && !flush_owed_) {
        writer_done_ = true;
        wcv_.notify_all();
        return;
      }
      buf.swap(out_);
      out_.clear();
      flush_owed_ = false;  // the write below sends what the stream kept first
      writing_ = true;
      wcv_.notify_all();
    }
    auto r = stream_->write(buf);
    buf.clear();
    {
      std::lock_guard g(wmu_);
      writing_ = false;
      wcv_.notify_all();
    }
    if (!r) {
      stream_->shutdown();
      finished();
      return;
    }
  }
}

Result<void> ConnectionImpl::wait_room(const Context& ctx, const std::atomic<bool>* stop) {
  auto wake = ctx.wake_on_done(wmu_, wcv_);
  std::unique_lock l(wmu_);
  wcv_.wait(l, [&] {
    return (!kex_running_ && out_.size() < kMaxQueued) || dead_flag_.load() || (stop && stop->load()) ||
           ctx.done();
  });
  if (dead_flag_.load()) return fail(Error::Of(kConnectionClosed));
  if ((!kex_running_ && out_.size() < kMaxQueued) || (stop && stop->load())) return {};
  return fail(ContextError(ctx));
}

void ConnectionImpl::wake_senders() {
  std::lock_guard g(wmu_);
  wcv_.notify_all();
}

Result<void> ConnectionImpl::queue_locked(std::string_view payload) {
  if (dead_flag_.load()) return fail(Error::Of(kConnectionClosed));
  maybe_rekey_locked();
  if (kex_running_) {
    deferred_bytes_ += payload.size();
    deferred_.emplace_back(payload);
    return {};
  }
  return send_locked(payload);
}

Result<void> ConnectionImpl::queue(std::string_view payload) {
  std::unique_lock l(wmu_);
  batching_ = true;
  auto r = queue_locked(payload);
  batching_ = false;
  write_through(l);
  return r;
}

Result<void> ConnectionImpl::queue_data(uint32_t remote_id, bool ext, std::string_view data,
                                        size_t max_packet) {
  std::unique_lock l(wmu_);
  // One batch: written at once by this thread when the stream takes it, else by the writer, woken once
  // after the last packet.
  batching_ = true;
  Result<void> r;
  Writer w;
  while (!data.empty() && r) {
    size_t n = std::min(data.size(), max_packet);
    w.reset(ext ? kMsgChannelExtendedData : kMsgChannelData);
    w.u32(remote_id);
    if (ext) w.u32(1);
    w.string(data.substr(0, n));
    r = queue_locked(w.data());
    data.remove_prefix(n);
  }
  batching_ = false;
  write_through(l);
  return r;
}

Result<void> ConnectionImpl::send(const Context& ctx, std::string_view payload) {
  SSH_CHECK(wait_room(ctx));
  return queue(payload);
}

Result<void> ConnectionImpl::reader_wait_room() {
  std::unique_lock l(wmu_);
  // Replies the reader owes pile up only when the peer sends requests without reading the answers; then the
  // reader stops reading too, rather than buffer without bound.
  auto room = [&] { return out_.size() < kMaxQueuedFromReader || dead_flag_.load(); };
  if (!room()) {
    l.unlock();
    wake_channels();  // data already dispatched is not held back while the reader waits
    l.lock();
  }
  wcv_.wait(l, room);
  if (dead_flag_.load()) return fail(Error::Of(kConnectionClosed));
  if (deferred_bytes_ > kMaxQueuedFromReader)
    return fail(Error("ssh: too many messages during a key exchange", kMalformed));
  return {};
}

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION

Result<void> ConnectionImpl::fuzz_start() {
  {
    std::lock_guard g(wmu_);
    writer_done_ = true;  // the caller takes the output
  }
  auto r = stream_->write(config_.version + "\r\n");
  if (r) {
    std::lock_guard g(wmu_);
    r = start_kex_locked(true);
  }
  if (r) r = read_version();
  if (!r) {
    end_reading(r.error());
    return r;
  }
  return fuzz_feed({});
}

Result<ConnectionImpl::FuzzSession> ConnectionImpl::fuzz_session() const {
  if (pending_k_.empty() || !first_kex_) return fail("ssh: no first key exchange waiting for NEWKEYS");
  return FuzzSession{peer_version_, session_id_,   peer_kexinit_,  pending_k_,
                     pending_h_,    pending_algs_, strict_.load(), peer_ext_info_};
}

Result<void> ConnectionImpl::fuzz_resume(const FuzzSession& s) {
  if (!s.strict) return fail("ssh: only a strict key exchange can be resumed");
  peer_version_ = s.peer_version;
  session_id_ = s.session_id;
  peer_kexinit_ = s.peer_kexinit;
  pending_k_ = s.k;
  pending_h_ = s.h;
  pending_algs_ = s.algs;
  strict_ = s.strict;
  peer_ext_info_ = s.peer_ext_info;
  {
    std::lock_guard g(wmu_);
    writer_done_ = true;  // the caller takes the output
    kex_running_ = kex_active_ = true;
    SSH_CHECK(send_newkeys_locked());  // ours, as after our ECDH_REPLY: the output starts with it
  }
  return handle_kex(Writer(kMsgNewKeys).take());  // the peer's
}

Result<void> ConnectionImpl::fuzz_feed(std::string_view bytes) {
  decoder_.feed(bytes);
  Result<void> r;
  while (true) {
    r = reader_wait_room();
    if (!r) break;
    auto p = decoder_.next_view();
    if (!p) {
      r = fail(p.error());
      break;
    }
    if (!*p) {
      wake_channels();
      return {};
    }
    recv_bytes_.store(decoder_.bytes);
    r = dispatch(**p);
    if (!r) break;
  }
  end_reading(r.error());
  return r;
}

void ConnectionImpl::fuzz_eof() {
  end_reading(Error("ssh: connection closed by peer", kConnectionClosed));
}

std::string ConnectionImpl::fuzz_take_output() {
  std::lock_guard g(wmu_);
  std::string out;
  out.swap(out_);
  return out;
}

uint64_t ConnectionImpl::fuzz_writable(Channel& ch) {
  {
    std::lock_guard g(wmu_);
    if (kex_running_ || out_.size() >= kMaxQueued || dead_flag_.load()) return 0;
  }
  std::lock_guard g(ch.mu_);
  return ch.remote_window_;
}

#endif

}  // namespace vel::ssh
