/*
 * Encodes and decodes SSH message payloads, and the typed data carried inside channel requests and
 * channel opens, using Reader and Writer. Each message Parse first checks the leading message
 * number with ExpectMsg and then reads fields in wire order. A field that is short or malformed
 * makes the whole Parse fail. Request-data types such as PtyRequest have no message number,
 * because their bytes sit in a ChannelRequestMsg's data or a ChannelOpenMsg's extra. Each Encode
 * writes its fields in the order Parse reads them.
 */
#include "lib/ssh/messages.h"

namespace vel::ssh {

namespace {
Result<void> ExpectMsg(Reader& r, uint8_t msg) {
  SSH_TRY(m, r.u8());
  if (m != msg) return fail(Malformed("unexpected message number"));
  return {};
}
}  // namespace

Result<KexInitMsg> KexInitMsg::Parse(std::string_view payload) {
  Reader r(payload);
  SSH_CHECK(ExpectMsg(r, kMsgKexInit));
  KexInitMsg m;
  // The cookie is 16 raw bytes with no length prefix, matching Encode's raw write.
  SSH_TRY_ASSIGN(m.cookie, r.bytes(16));
  // The ten name-lists are read in a fixed order; any failure ends the Parse.
  for (auto* list : {&m.kex, &m.host_key, &m.cipher_c2s, &m.cipher_s2c, &m.mac_c2s, &m.mac_s2c, &m.comp_c2s,
                     &m.comp_s2c, &m.lang_c2s, &m.lang_s2c})
    SSH_TRY_ASSIGN(*list, r.name_list());
  SSH_TRY_ASSIGN(m.first_kex_follows, r.boolean());
  // The reserved word must be present, but its value is ignored.
  SSH_CHECK(r.u32());  // reserved
  return m;
}

std::string KexInitMsg::Encode() const {
  Writer w(kMsgKexInit);
  w.raw(cookie);
  for (auto* list : {&kex, &host_key, &cipher_c2s, &cipher_s2c, &mac_c2s, &mac_s2c, &comp_c2s, &comp_s2c,
                     &lang_c2s, &lang_s2c})
    w.name_list(*list);
  w.boolean(first_kex_follows).u32(0);
  return w.take();
}

Result<DisconnectMsg> DisconnectMsg::Parse(std::string_view payload) {
  Reader r(payload);
  SSH_CHECK(ExpectMsg(r, kMsgDisconnect));
  DisconnectMsg m;
  SSH_TRY_ASSIGN(m.reason, r.u32());
  SSH_TRY_ASSIGN(m.description, r.string());
  return m;
}

std::string DisconnectMsg::Encode() const {
  // An empty language tag is written last; Parse reads only the reason and the description.
  return Writer(kMsgDisconnect).u32(reason).string(description).string("").take();
}

Result<UserauthRequestMsg> UserauthRequestMsg::Parse(std::string_view payload) {
  Reader r(payload);
  SSH_CHECK(ExpectMsg(r, kMsgUserauthRequest));
  UserauthRequestMsg m;
  SSH_TRY_ASSIGN(m.user, r.string());
  SSH_TRY_ASSIGN(m.service, r.string());
  SSH_TRY_ASSIGN(m.method, r.string());
  // Only the publickey method reads more fields. For other methods these stay default, and the
  // signature is read only when has_signature is true.
  if (m.method == "publickey") {
    SSH_TRY_ASSIGN(m.has_signature, r.boolean());
    SSH_TRY_ASSIGN(m.algorithm, r.string());
    SSH_TRY_ASSIGN(m.key_blob, r.string());
    if (m.has_signature) SSH_TRY_ASSIGN(m.signature, r.string());
  }
  return m;
}

Result<ChannelOpenMsg> ChannelOpenMsg::Parse(std::string_view payload) {
  Reader r(payload);
  SSH_CHECK(ExpectMsg(r, kMsgChannelOpen));
  ChannelOpenMsg m;
  SSH_TRY_ASSIGN(m.type, r.string());
  SSH_TRY_ASSIGN(m.sender, r.u32());
  SSH_TRY_ASSIGN(m.window, r.u32());
  SSH_TRY_ASSIGN(m.max_packet, r.u32());
  // Whatever follows the fixed fields is kept unparsed for the type's own parser, such as
  // TcpipOpen for direct-tcpip.
  m.extra = std::string(r.rest());
  return m;
}

std::string ChannelOpenMsg::Encode() const {
  return Writer(kMsgChannelOpen).string(type).u32(sender).u32(window).u32(max_packet).raw(extra).take();
}

Result<ChannelOpenConfirmMsg> ChannelOpenConfirmMsg::Parse(std::string_view payload) {
  Reader r(payload);
  SSH_CHECK(ExpectMsg(r, kMsgChannelOpenConfirmation));
  ChannelOpenConfirmMsg m;
  SSH_TRY_ASSIGN(m.recipient, r.u32());
  SSH_TRY_ASSIGN(m.sender, r.u32());
  SSH_TRY_ASSIGN(m.window, r.u32());
  SSH_TRY_ASSIGN(m.max_packet, r.u32());
  return m;
}

std::string ChannelOpenConfirmMsg::Encode() const {
  return Writer(kMsgChannelOpenConfirmation).u32(recipient).u32(sender).u32(window).u32(max_packet).take();
}

Result<ChannelOpenFailureMsg> ChannelOpenFailureMsg::Parse(std::string_view payload) {
  Reader r(payload);
  SSH_CHECK(ExpectMsg(r, kMsgChannelOpenFailure));
  ChannelOpenFailureMsg m;
  SSH_TRY_ASSIGN(m.recipient, r.u32());
  SSH_TRY_ASSIGN(m.reason, r.u32());
  SSH_TRY_ASSIGN(m.description, r.string());
  return m;
}

std::string ChannelOpenFailureMsg::Encode() const {
  return Writer(kMsgChannelOpenFailure).u32(recipient).u32(reason).string(description).string("").take();
}

Result<ChannelRequestMsg> ChannelRequestMsg::Parse(std::string_view payload) {
  Reader r(payload);
  SSH_CHECK(ExpectMsg(r, kMsgChannelRequest));
  ChannelRequestMsg m;
  SSH_TRY_ASSIGN(m.recipient, r.u32());
  SSH_TRY_ASSIGN(m.type, r.string());
  SSH_TRY_ASSIGN(m.want_reply, r.boolean());
  // The rest of the payload is kept raw; the per-type parsers below decode it.
  m.data = std::string(r.rest());
  return m;
}

std::string ChannelRequestMsg::Encode() const {
  return Writer(kMsgChannelRequest).u32(recipient).string(type).boolean(want_reply).raw(data).take();
}

Result<GlobalRequestMsg> GlobalRequestMsg::Parse(std::string_view payload) {
  Reader r(payload);
  SSH_CHECK(ExpectMsg(r, kMsgGlobalRequest));
  GlobalRequestMsg m;
  SSH_TRY_ASSIGN(m.name, r.string());
  SSH_TRY_ASSIGN(m.want_reply, r.boolean());
  m.data = std::string(r.rest());
  return m;
}

std::string GlobalRequestMsg::Encode() const {
  return Writer(kMsgGlobalRequest).string(name).boolean(want_reply).raw(data).take();
}

Result<PtyRequest> PtyRequest::Parse(std::string_view data) {
  Reader r(data);
  PtyRequest p;
  SSH_TRY_ASSIGN(p.term, r.string());
  SSH_TRY_ASSIGN(p.cols, r.u32());
  SSH_TRY_ASSIGN(p.rows, r.u32());
  SSH_TRY_ASSIGN(p.width_px, r.u32());
  SSH_TRY_ASSIGN(p.height_px, r.u32());
  // The terminal modes stay one opaque encoded string.
  SSH_TRY_ASSIGN(p.modes, r.string());
  return p;
}

std::string PtyRequest::Encode() const {
  return Writer().string(term).u32(cols).u32(rows).u32(width_px).u32(height_px).string(modes).take();
}

Result<WindowChange> WindowChange::Parse(std::string_view data) {
  Reader r(data);
  WindowChange c;
  SSH_TRY_ASSIGN(c.cols, r.u32());
  SSH_TRY_ASSIGN(c.rows, r.u32());
  SSH_TRY_ASSIGN(c.width_px, r.u32());
  SSH_TRY_ASSIGN(c.height_px, r.u32());
  return c;
}

std::string WindowChange::Encode() const {
  return Writer().u32(cols).u32(rows).u32(width_px).u32(height_px).take();
}

Result<EnvRequest> EnvRequest::Parse(std::string_view data) {
  Reader r(data);
  SSH_TRY(name, r.string());
  SSH_TRY(value, r.string());
  // The views are copied into owned strings, so the result does not point into data.
  return EnvRequest{std::string(name), std::string(value)};
}

std::string EnvRequest::Encode() const {
  return Writer().string(name).string(value).take();
}

// Used for requests whose data is a single string: the exec command, the subsystem name and the
// signal name.
Result<std::string> ParseStringRequest(std::string_view data) {
  Reader r(data);
  SSH_TRY(s, r.string());
  return std::string(s);
}

std::string EncodeStringRequest(std::string_view s) {
  return Writer().string(s).take();
}

Result<ExitStatus> ExitStatus::Parse(std::string_view data) {
  Reader r(data);
  SSH_TRY(status, r.u32());
  return ExitStatus{status};
}

std::string ExitStatus::Encode() const {
  return Writer().u32(status).take();
}

Result<ExitSignal> ExitSignal::Parse(std::string_view data) {
  Reader r(data);
  ExitSignal s;
  SSH_TRY_ASSIGN(s.signal, r.string());
  SSH_TRY_ASSIGN(s.core_dumped, r.boolean());
  SSH_TRY_ASSIGN(s.message, r.string());
  // The language tag is optional when parsing, but Encode always writes it.
  if (!r.empty()) SSH_TRY_ASSIGN(s.lang, r.string());
  return s;
}

std::string ExitSignal::Encode() const {
  return Writer().string(signal).boolean(core_dumped).string(message).string(lang).take();
}

Result<TcpipOpen> TcpipOpen::Parse(std::string_view data) {
  Reader r(data);
  TcpipOpen t;
  SSH_TRY_ASSIGN(t.host, r.string());
  // The port is read as a full u32, with no check against 65535.
  SSH_TRY_ASSIGN(t.port, r.u32());
  SSH_TRY_ASSIGN(t.origin_host, r.string());
  SSH_TRY_ASSIGN(t.origin_port, r.u32());
  return t;
}

std::string TcpipOpen::Encode() const {
  return Writer().string(host).u32(port).string(origin_host).u32(origin_port).take();
}

}  // namespace vel::ssh
