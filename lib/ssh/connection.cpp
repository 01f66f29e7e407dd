// Connection, the handle applications hold, over ConnectionImpl; and the two handshake entry points.
#include "lib/ssh/connection.h"

#include "lib/ssh/connection_impl.h"

namespace vel::ssh {

Connection::Connection(std::shared_ptr<ConnectionImpl> impl) : impl_(std::move(impl)) {}

// Closing here ties the reader and writer threads to the last handle: dropping it ends the
// connection and joins them even while channels are still held. An earlier close() makes this a
// repeat call, which ConnectionImpl::close() allows.
Connection::~Connection() {
  impl_->close();
}

bool Connection::is_server() const {
  return impl_->server_;
}
const std::string& Connection::user() const {
  return impl_->user_;
}
const std::string& Connection::session_id() const {
  return impl_->session_id_;
}
const std::string& Connection::peer_version() const {
  return impl_->peer_version_;
}
const std::string& Connection::host_key_blob() const {
  return impl_->host_key_blob_;
}
Algorithms Connection::algorithms() const {
  return impl_->algorithms();
}
bool Connection::strict_kex() const {
  // strict_ is atomic, unlike the other fields read here, which are set during the handshake and
  // then fixed.
  return impl_->strict_.load();
}
uint64_t Connection::key_exchanges() const {
  return impl_->key_exchanges();
}
Result<NewChannel> Connection::accept(const Context& ctx) {
  return impl_->accept(ctx);
}
Result<std::shared_ptr<Channel>> Connection::open(const Context& ctx, std::string_view type,
                                                  std::string_view extra, OpenRefusal* refusal) {
  return impl_->open(ctx, type, extra, refusal);
}
Result<GlobalReply> Connection::global_request(const Context& ctx, std::string_view name, bool want_reply,
                                               std::string_view data) {
  return impl_->global_request(ctx, name, want_reply, data);
}
Result<void> Connection::rekey() {
  return impl_->rekey();
}
void Connection::close() {
  impl_->close();
}
Error Connection::wait(const Context& ctx) {
  return impl_->wait(ctx);
}
bool Connection::closed() const {
  return impl_->closed();
}

namespace {
// Cfg is ServerConfig or ClientConfig, and it picks the matching ConnectionImpl constructor, which
// fixes the side.
template <typename Cfg>
Result<std::shared_ptr<Connection>> Handshake(const Context& ctx, std::unique_ptr<Stream> stream,
                                              Cfg config) {
  auto impl = std::make_shared<ConnectionImpl>(std::move(stream), std::move(config));
  auto r = impl->handshake(ctx);
  if (!r) {
    // shutdown() ends the half-made connection without a DISCONNECT and joins any threads the
    // handshake started, so none outlives the failed call.
    impl->shutdown(r.error());
    return fail(r.error());
  }
  // From here on, the handle's close() or destructor is the teardown path.
  return std::make_shared<Connection>(std::move(impl));
}
}  // namespace

Result<std::shared_ptr<Connection>> ServerHandshake(const Context& ctx, std::unique_ptr<Stream> stream,
                                                    ServerConfig config) {
  // Checked before the stream is touched. A config missing either fails at once, and the unused
  // stream is destroyed with the parameter.
  if (!config.host_key || !config.authenticate)
    return fail("ssh: server needs a host key and an authenticate callback");
  return Handshake(ctx, std::move(stream), std::move(config));
}

Result<std::shared_ptr<Connection>> ClientHandshake(const Context& ctx, std::unique_ptr<Stream> stream,
                                                    ClientConfig config) {
  // The only client-side precondition: user and identity may be left empty.
  if (!config.verify_host_key) return fail("ssh: client needs a host key check");
  return Handshake(ctx, std::move(stream), std::move(config));
}

}  // namespace vel::ssh
