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
  SSH_TRY(cookie, r.bytes(16));
  m.cookie = std::string(cookie);
  for (auto* list : {&m.kex, &m.host_key, &m.cipher_c2s, &m.cipher_s2c, &m.mac_c2s, &m.mac_s2c, &m.comp_c2s,
                     &m.comp_s2c, &m.lang_c2s, &m.lang_s2c}) {
    SSH_TRY(names, r.name_list());
    *list = std::move(names);
  }
  SSH_TRY(follows, r.boolean());
  m.first_kex_follows = follows;
  SSH_TRY(reserved, r.u32());
  (void)reserved;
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
  SSH_TRY(reason, r.u32());
  SSH_TRY(desc, r.string());
  m.reason = reason;
  m.description = std::string(desc);
  return m;
}

std::string DisconnectMsg::Encode() const {
  return Writer(kMsgDisconnect).u32(reason).string(description).string("").take();
}

Result<UserauthRequestMsg> UserauthRequestMsg::Parse(std::string_view payload) {
  Reader r(payload);
  SSH_CHECK(ExpectMsg(r, kMsgUserauthRequest));
  UserauthRequestMsg m;
  SSH_TRY(user, r.string());
  SSH_TRY(service, r.string());
  SSH_TRY(method, r.string());
  m.user = std::string(user);
  m.service = std::string(service);
  m.method = std::string(method);
  if (m.method == "publickey") {
    SSH_TRY(has_sig, r.boolean());
    SSH_TRY(alg, r.string());
    SSH_TRY(blob, r.string());
    m.has_signature = has_sig;
    m.algorithm = std::string(alg);
    m.key_blob = std::string(blob);
    if (has_sig) {
      SSH_TRY(sig, r.string());
      m.signature = std::string(sig);
    }
  }
  return m;
}

Result<ChannelOpenMsg> ChannelOpenMsg::Parse(std::string_view payload) {
  Reader r(payload);
  SSH_CHECK(ExpectMsg(r, kMsgChannelOpen));
  ChannelOpenMsg m;
  SSH_TRY(type, r.string());
  SSH_TRY(sender, r.u32());
  SSH_TRY(window, r.u32());
  SSH_TRY(max_packet, r.u32());
  m.type = std::string(type);
  m.sender = sender;
  m.window = window;
  m.max_packet = max_packet;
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
  SSH_TRY(recipient, r.u32());
  SSH_TRY(sender, r.u32());
  SSH_TRY(window, r.u32());
  SSH_TRY(max_packet, r.u32());
  m.recipient = recipient;
  m.sender = sender;
  m.window = window;
  m.max_packet = max_packet;
  return m;
}

std::string ChannelOpenConfirmMsg::Encode() const {
  return Writer(kMsgChannelOpenConfirmation).u32(recipient).u32(sender).u32(window).u32(max_packet).take();
}

Result<ChannelOpenFailureMsg> ChannelOpenFailureMsg::Parse(std::string_view payload) {
  Reader r(payload);
  SSH_CHECK(ExpectMsg(r, kMsgChannelOpenFailure));
  ChannelOpenFailureMsg m;
  SSH_TRY(recipient, r.u32());
  SSH_TRY(reason, r.u32());
  SSH_TRY(desc, r.string());
  m.recipient = recipient;
  m.reason = reason;
  m.description = std::string(desc);
  return m;
}

std::string ChannelOpenFailureMsg::Encode() const {
  return Writer(kMsgChannelOpenFailure).u32(recipient).u32(reason).string(description).string("").take();
}

Result<ChannelRequestMsg> ChannelRequestMsg::Parse(std::string_view payload) {
  Reader r(payload);
  SSH_CHECK(ExpectMsg(r, kMsgChannelRequest));
  ChannelRequestMsg m;
  SSH_TRY(recipient, r.u32());
  SSH_TRY(type, r.string());
  SSH_TRY(want, r.boolean());
  m.recipient = recipient;
  m.type = std::string(type);
  m.want_reply = want;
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
  SSH_TRY(name, r.string());
  SSH_TRY(want, r.boolean());
  m.name = std::string(name);
  m.want_reply = want;
  m.data = std::string(r.rest());
  return m;
}

std::string GlobalRequestMsg::Encode() const {
  return Writer(kMsgGlobalRequest).string(name).boolean(want_reply).raw(data).take();
}

Result<PtyRequest> PtyRequest::Parse(std::string_view data) {
  Reader r(data);
  PtyRequest p;
  SSH_TRY(term, r.string());
  SSH_TRY(cols, r.u32());
  SSH_TRY(rows, r.u32());
  SSH_TRY(w, r.u32());
  SSH_TRY(h, r.u32());
  SSH_TRY(modes, r.string());
  p.term = std::string(term);
  p.cols = cols;
  p.rows = rows;
  p.width_px = w;
  p.height_px = h;
  p.modes = std::string(modes);
  return p;
}

std::string PtyRequest::Encode() const {
  return Writer().string(term).u32(cols).u32(rows).u32(width_px).u32(height_px).string(modes).take();
}

Result<WindowChange> WindowChange::Parse(std::string_view data) {
  Reader r(data);
  WindowChange c;
  SSH_TRY(cols, r.u32());
  SSH_TRY(rows, r.u32());
  SSH_TRY(w, r.u32());
  SSH_TRY(h, r.u32());
  c.cols = cols;
  c.rows = rows;
  c.width_px = w;
  c.height_px = h;
  return c;
}

std::string WindowChange::Encode() const {
  return Writer().u32(cols).u32(rows).u32(width_px).u32(height_px).take();
}

Result<EnvRequest> EnvRequest::Parse(std::string_view data) {
  Reader r(data);
  SSH_TRY(name, r.string());
  SSH_TRY(value, r.string());
  return EnvRequest{std::string(name), std::string(value)};
}

std::string EnvRequest::Encode() const {
  return Writer().string(name).string(value).take();
}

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
  SSH_TRY(sig, r.string());
  SSH_TRY(core, r.boolean());
  SSH_TRY(msg, r.string());
  s.signal = std::string(sig);
  s.core_dumped = core;
  s.message = std::string(msg);
  if (!r.empty()) {
    SSH_TRY(lang, r.string());
    s.lang = std::string(lang);
  }
  return s;
}

std::string ExitSignal::Encode() const {
  return Writer().string(signal).boolean(core_dumped).string(message).string(lang).take();
}

Result<TcpipOpen> TcpipOpen::Parse(std::string_view data) {
  Reader r(data);
  TcpipOpen t;
  SSH_TRY(host, r.string());
  SSH_TRY(port, r.u32());
  SSH_TRY(ohost, r.string());
  SSH_TRY(oport, r.u32());
  t.host = std::string(host);
  t.port = port;
  t.origin_host = std::string(ohost);
  t.origin_port = oport;
  return t;
}

std::string TcpipOpen::Encode() const {
  return Writer().string(host).u32(port).string(origin_host).u32(origin_port).take();
}

}  // namespace vel::ssh
