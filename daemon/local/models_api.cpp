/*
 * Serves an OpenAI-style models API and a chat page over the models this computer can reach: the
 * local services' models and each leased peer's list, which is fetched as a raw GET /v1/models
 * over the peer stream. Models::reach builds that list and caches it. listing_ lets only one
 * rebuild run at a time, and mu_ guards the cached copy. serveModels checks the browser Origin and
 * answers the listing itself. Any other request is parsed by modelRequest, matched to an entry by
 * find, has its model name replaced by the entry's id, and is forwarded through a ProxyTransport.
 * The transport's dialer sends ".vel" hosts to a peer's models channel and IP:port addresses to a
 * local server. try_ fills the built-in chat page with one option per chat model, and chatPolicy
 * pins that page's script by its digest.
 */
#include "daemon/local/models_api.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <thread>

#include "daemon/discovery/loopback.h"
#include "daemon/ssh/models.h"
#include "lib/base/text.h"
#include "lib/crypto/crypto.h"
#include "lib/json/json.h"
#include "lib/net/conn_internal.h"
#include "lib/net/message.h"
#include "lib/ssh/channel.h"
#include "lib/ssh/connection.h"

namespace vel::daemon {

namespace chat {
// The page as built into the program (chat_page.cpp, generated from daemon/local/chat/): the markup with the
// typeface inlined, and the script. The markup holds the places "{{logo}}", "{{options}}" and "{{script}}".
extern const std::string_view kTemplate;
extern const std::string_view kScript;
}  // namespace chat

namespace {

// Texts for JSON errors: the first for a browser origin refused with 403, the second for a 502
// when forwarding fails without an SSH open refusal to relay.
constexpr std::string_view kWebsites = "Websites can’t use the models here.";
constexpr std::string_view kUnreachable = "This computer can’t reach the model’s machine.";
// Marks a peer host. dialer strips it case-insensitively, and peerModels and serveModels append it
// to an alias.
constexpr std::string_view kPeerSuffix = ".vel";

// The cast to unsigned char keeps tolower defined for bytes above 127. Only ASCII letters change.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool HasHeader(const net::Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const net::Header& x) { return Lower(x.name) == Lower(name); });
}

// Every header with this name is removed, whatever its case, before the new one is appended, so
// exactly one copy remains.
void SetHeader(net::Headers& h, std::string_view name, std::string value) {
  std::erase_if(h, [&](const net::Header& x) { return Lower(x.name) == Lower(name); });
  h.push_back({std::string(name), std::move(value)});
}

void DelHeader(net::Headers& h, std::string_view name) {
  std::erase_if(h, [&](const net::Header& x) { return Lower(x.name) == Lower(name); });
}

// The answer to every error of the API: {"error":{"message":…}} and a line feed.
void JsonError(net::ResponseWriter& w, int status, std::string_view message) {
  std::string body = modelsError(message) + "\n";
  SetHeader(w.headers(), "Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// "ip:port" or "[ip6]:port" cut into host (without brackets) and port; nullopt when it is not that.
std::optional<std::pair<std::string, int>> SplitHostPort(std::string_view a) {
  // Cutting at the last colon keeps an IPv6 host whole: "[::1]:8080" gives host "::1" and port
  // 8080.
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = a.substr(0, colon), port = a.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  int p = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  // A port with trailing characters fails, as does one out of range: "80x" stops the parse early,
  // and "70000" is above 65535.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p < 0 || p > 65535) {
    return std::nullopt;
  }
  return std::pair{std::string(host), p};
}

// Only literal IPv4 or IPv6 text passes. Host names fail, so dialer never resolves a name for a
// local server.
bool IsIP(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The team approval's explanation for a 404: empty unless the team blocked this computer or has not yet
// approved it.
std::string ApprovalText(const std::optional<Approval>& a) {
  if (!a) return "";
  if (a->State == "blocked") return a->TeamOf.Name + " blocked this computer. Ask a team admin.";
  if (a->State == "waiting") {
    return a->TeamOf.Name +
           " hasn’t approved this computer yet. A team admin can approve it in the Console, under Team › "
           "Personal machines.";
  }
  return "";
}

// Trims ASCII spaces only. It removes the trailing space left when ApprovalText is empty.
std::string TrimSpaces(std::string s) {
  auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// One member of a peer's model list.
struct ListedModel {
  std::string id;
  bool chat = false;
  std::string owned_by;
};
// Field visitor for json::Decode, mapping each member to the peer's JSON key. An entry without
// "chat" keeps false, as the test's model "e" shows.
void JsonFields(auto& f, ListedModel& m) {
  f("id", m.id);
  f("chat", m.chat);
  f("owned_by", m.owned_by);
}
struct ListedModels {
  std::vector<ListedModel> data;
};
void JsonFields(auto& f, ListedModels& l) {
  f("data", l.data);
}

// Returns -1 for any non-hex character, which QueryUnescape treats as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component decoded as a form does: "+" is a space, %XX a byte; nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two characters must follow '%'. For "%4", i+2 is 2, which is not below the size 2, so
      // decoding fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example, "%2F" gives 2*16+15 = 47, which is '/'.
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in a query; empty when there is none.
std::string QueryValue(std::string_view query, std::string_view key) {
  // Pairs are cut at '&'. A pair holding ';' is skipped whole, and so is a pair whose key or value
  // fails to unescape; the search then goes on. "a=1&model=x%40b" gives "x@b", and a key with no
  // '=' gives an empty value.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!v) continue;
    return *v;
  }
  return "";
}

}  // namespace

// The first entry with an id keeps the bare id, and later ones get "@alias", so list order decides
// which entry owns the bare name. seen holds views into list, which outlives the loop.
std::vector<std::string> listedNames(const std::vector<reached>& list) {
  std::vector<std::string> out;
  std::vector<std::string_view> seen;
  for (const auto& e : list) {
    bool again = std::find(seen.begin(), seen.end(), e.model.ID) != seen.end();
    out.push_back(again ? e.model.ID + "@" + e.alias : e.model.ID);
    seen.push_back(e.model.ID);
  }
  return out;
}

// The whole list is tried strictly before any loose match. A strict match late in the list
// therefore beats a loose match earlier in it.
const reached* find(const std::vector<reached>& list, std::string_view name) {
  for (bool loose : {false, true}) {
    for (const auto& e : list) {
      if (answers(e.model.ID, name, loose)) return &e;
      std::string tail = "@" + e.alias;
      // The name must be longer than "@alias", so "@b" alone never matches: the id part cannot be
      // empty.
      if (name.size() > tail.size() && name.ends_with(tail) &&
          answers(e.model.ID, name.substr(0, name.size() - tail.size()), loose)) {
        return &e;
      }
    }
  }
  return nullptr;
}

// transport_ is a member, so the dialer lambda, which captures this, lives no longer than this
// object.
Models::Models(Opener& o, std::string device, PeerStream stream, ModelsTimes t)
    : o_(o), device_(std::move(device)), stream_(std::move(stream)), times_(t) {
  net::ProxyOptions po;
  po.max_per_host = SIZE_MAX;  // every request has a connection of its own, however many there are
  po.max_idle_per_host = 0;
  transport_ = std::make_unique<net::ProxyTransport>(
      [this](const Context& ctx, const std::string& address) { return dialer(ctx, address); }, po);
}

Models::~Models() = default;

// For "bob.vel:80", the host is "bob.vel" and the stream opens "bob:models" with listing false.
// The suffix test ignores case, but the alias keeps its original case. An address without a port
// is taken whole as the host.
Result<std::unique_ptr<net::Conn>> Models::dialer(const Context& ctx, const std::string& address) {
  auto hp = SplitHostPort(address);
  std::string host = hp ? hp->first : address;
  if (Lower(host).ends_with(kPeerSuffix)) {
    return stream_(ctx, host.substr(0, host.size() - kPeerSuffix.size()) + ":models", false);
  }
  // Anything that is not a peer host must be a literal IP with a port. It is dialled through
  // loopbacks() within times_.dial.
  if (!hp || !IsIP(hp->first)) return fail(Error("address " + address + ": not an IP address and port"));
  auto fd = dial(ctx, loopbacks(hp->first), hp->second, times_.dial);
  if (!fd) return fail(fd.error());
  // The socket is made non-blocking before TCPStream wraps it, the same step the test's Answering
  // takes.
  int fl = ::fcntl(fd->get(), F_GETFL);
  ::fcntl(fd->get(), F_SETFL, fl | O_NONBLOCK);
  return net::internal::TCPStream(std::move(*fd));
}

// Every failure gives an empty list, so a broken, slow or refusing peer just adds no models. One
// context bounds the whole exchange by times_.listing.
std::vector<reached> Models::peerModels(const std::string& alias) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), times_.listing);
  auto c = stream_(ctx, alias + ":models", true);
  if (!c) return {};
  std::unique_ptr<net::Conn> conn = std::move(*c);
  // Closes the connection on every return path, including the early ones.
  struct closeAtEnd {
    net::Conn& c;
    ~closeAtEnd() { c.Close(); }
  } closer{*conn};
  std::string req = "GET /v1/models HTTP/1.1\r\nHost: " + alias + std::string(kPeerSuffix) +
                    "\r\nConnection: close\r\n\r\n";
  if (!conn->Write(ctx, req)) return {};
  // An EOF error becomes a zero-byte read, which MessageReader takes as the end of the stream.
  net::MessageReader in([&](char* b, size_t n) -> Result<size_t> {
    auto k = conn->Read(ctx, std::span<char>(b, n));
    if (!k && is(k.error(), kEOF)) return size_t(0);
    return k;
  });
  auto head = in.ReadResponseHead();
  // Any status but 200 counts as no models; a 302 is not followed.
  if (!head || head->status != 200) return {};
  std::string body;
  char buf[16384];
  // At most list_limit bytes are read. With 1 MiB and a 16 KiB buffer, that is 64 full reads, and
  // min keeps the last read from going past the limit. A longer body is cut off and then fails to
  // decode.
  while (body.size() < times_.list_limit) {
    auto n = in.ReadBody(buf, std::min(sizeof buf, times_.list_limit - body.size()));
    if (!n) return {};
    if (*n == 0) break;
    body.append(buf, *n);
  }
  ListedModels listed;
  if (!json::Decode(body, listed)) return {};
  std::vector<reached> out;
  // addr stays empty, which makes serveModels route requests for this entry through the peer's
  // channel.
  for (const auto& m : listed.data) out.push_back({Model{m.id, m.chat}, m.owned_by, alias, ""});
  return out;
}

// Double-checked: a fast check under mu_, then listing_ so that only one rebuild runs, then a
// second check. The second check matters because a rebuild that finished while this caller waited
// may already satisfy it.
std::vector<reached> Models::reach(bool refresh) {
  TimePoint began = Clock::now();
  auto current = [&]() -> bool {
    if (!listed_) return false;
    // With refresh, only a list whose building began after this call counts. A list begun earlier,
    // even 1 ms earlier, forces another rebuild.
    if (refresh) return *listed_ > began;
    return Clock::now() - *listed_ < times_.cache;
  };
  {
    std::lock_guard lk(mu_);
    if (current()) return list_;
  }
  // mu_ is not held while building, so callers with a current list are served during a rebuild.
  std::lock_guard one(listing_);
  {
    std::lock_guard lk(mu_);
    if (current()) return list_;
  }
  // The age is counted from when building began, not from when it ended, which is what makes the
  // refresh test above hold.
  TimePoint building = Clock::now();
  std::string self;
  for (const auto& d : o_.Devices()) {
    if (d.DeviceID == device_) {
      self = d.Alias.value_or("");
      break;
    }
  }
  std::vector<reached> list;
  for (const auto& s : o_.Services()) {
    // Services with no model list are skipped. Local models get this computer's alias (empty if it
    // has none) and the service's address.
    if (!s.Models) continue;
    for (const auto& m : *s.Models) list.push_back({m, s.Name, self, s.Addr});
  }
  if (auto lease = o_.GetLease(); lease) {
    std::vector<std::string> aliases;
    for (const auto& h : lease->Hosts) {
      // Only each host's last alias is asked, and hosts without aliases are not asked at all.
      if (!h.Aliases.empty()) aliases.push_back(h.Aliases.back());
    }
    // Each thread writes only its own slot, and all threads are joined before got is read, so no
    // lock is needed.
    std::vector<std::vector<reached>> got(aliases.size());
    MayBlock();  // the asks are joined below
    std::vector<std::thread> asks;
    for (size_t i = 0; i < aliases.size(); ++i) {
      asks.emplace_back([this, &got, &aliases, i] { got[i] = peerModels(aliases[i]); });
    }
    for (auto& t : asks) t.join();
    for (auto& g : got) list.insert(list.end(), g.begin(), g.end());
  }
  // stable_sort keeps each source's own order among entries with the same alias. This order
  // decides the names listedNames gives.
  std::stable_sort(list.begin(), list.end(),
                   [](const reached& a, const reached& b) { return a.alias < b.alias; });
  std::lock_guard lk(mu_);
  list_ = list;
  listed_ = building;
  return list;
}

void Models::serveModels(net::ResponseWriter& w, net::ServerRequest& r) {
  SetHeader(w.headers(), "Content-Type", "application/json");

  // Browsers send Origin; only this page's own origin and programs that are no web site (editor extensions,
  // desktop applications) may use the models. Tools that send no Origin are not browsers.
  std::optional<std::string> allowed;
  if (HasHeader(r.headers, "Origin")) {
    std::string origin = net::HeaderValue(r.headers, "Origin");
    bool pass = origin == "http://" + r.host;
    if (auto sep = origin.find("://"); !pass && sep != std::string::npos && sep > 0) {
      std::string scheme = Lower(origin.substr(0, sep));
      pass = scheme != "http" && scheme != "https";
    }
    if (!pass) return JsonError(w, 403, kWebsites);
    allowed = origin;
    SetHeader(w.headers(), "Access-Control-Allow-Origin", origin);
    SetHeader(w.headers(), "Vary", "Origin");
    // Preflight reached only with an accepted Origin: it echoes the requested methods and headers
    // and answers 204 with no body.
    if (r.method == "OPTIONS") {
      SetHeader(w.headers(), "Access-Control-Allow-Methods",
                net::HeaderValue(r.headers, "Access-Control-Request-Method"));
      SetHeader(w.headers(), "Access-Control-Allow-Headers",
                net::HeaderValue(r.headers, "Access-Control-Request-Headers"));
      DelHeader(w.headers(), "Content-Type");
      w.WriteHeader(204);
      return;
    }
  }

  // Clients that add /v1 to a base URL that already ends in it.
  std::string path = r.path;
  // "/v1/v1/models" becomes "/v1/models".
  if (path.starts_with("/v1/v1/")) path = path.substr(3);

  if (r.method == "GET" && path == "/v1/models") {
    auto list = reach(false);
    auto names = listedNames(list);
    json::Writer j;
    j.begin_object().key("object").value("list").key("data").begin_array();
    for (size_t i = 0; i < list.size(); ++i) {
      j.begin_object();
      j.key("id").value(names[i]);
      j.key("object").value("model");
      j.key("owned_by").value(list[i].server);
      j.key("chat").value(list[i].model.Chat);
      j.end_object();
    }
    j.end_array().end_object();
    std::string body = j.finish().value_or("{}") + "\n";
    SetHeader(w.headers(), "Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    (void)w.Write(body);
    return;
  }

  // The head carries the normalised path and the original query. It is used both for parsing and
  // as the target that is forwarded.
  net::RequestHead head{.method = r.method,
                        .target = path + (r.query.empty() ? "" : "?" + r.query),
                        .version = r.version,
                        .headers = r.headers};
  ModelRequest mr = modelRequest(head, [&](char* b, size_t n) { return r.Read(std::span<char>(b, n)); });
  if (mr.unreadable) return w.Abort();
  if (mr.status != 0) return JsonError(w, mr.status, mr.message);

  const reached* found = nullptr;
  // A name missing from the cached list triggers one forced rebuild. A model that appeared since
  // the last build is then found without waiting for the cache to expire.
  auto list = reach(false);
  found = find(list, mr.name);
  if (!found) {
    list = reach(true);
    found = find(list, mr.name);
  }
  if (!found) {
    // TrimSpaces removes the space after the first sentence when there is no approval text.
    return JsonError(w, 404,
                     TrimSpaces("No machine this computer reaches has the model " + Quote(mr.name) + ". " +
                                ApprovalText(o_.GetApproval())));
  }

  // The server gets its own id, whatever name the request used; the rest of the body stays as it was.
  json::Writer id;
  // The id is JSON-encoded, so quotes and escapes in it stay valid. It replaces body bytes
  // mr.start up to mr.end.
  id.value(found->model.ID);
  std::string body = mr.body.substr(0, mr.start) + id.finish().value_or("\"\"") + mr.body.substr(mr.end);

  net::ProxyRequest out;
  if (found->addr.empty()) {
    out.address = found->alias + std::string(kPeerSuffix) + ":80";
    out.host = found->alias + std::string(kPeerSuffix);
  } else {
    auto hp = SplitHostPort(found->addr);
    out.address = found->addr;
    out.host = "localhost:" + (hp ? std::to_string(hp->second) : std::string());
  }
  out.method = r.method;
  out.target = head.target;
  for (const auto& h : r.headers) {
    std::string n = Lower(h.name);
    if (n == "origin" || n == "referer" || n == "expect") continue;  // the body has been read already
    out.headers.push_back(h);
  }
  out.body = std::move(body);

  // The status is ignored. Any upstream Access-Control-Allow-Origin is dropped, and only an Origin
  // accepted above is put back.
  auto rewrite = [&](int, net::Headers& h) {
    DelHeader(h, "Access-Control-Allow-Origin");
    if (allowed) {
      h.push_back({"Access-Control-Allow-Origin", *allowed});
      h.push_back({"Vary", "Origin"});
    }
  };
  net::ProxyInfo info;
  auto res = transport_->Forward(r.context(), out, r, w, rewrite, &info);
  // When the transport has already replied, no error body is written.
  if (res || info.replied) return;
  const Error& err = res.error();
  // A peer's SSH open refusal is relayed as its own message, minus a leading "vel: ".
  if (const auto* why = err.payload<ssh::OpenRefusal>(); why && is(err, ssh::kOpenRefused)) {
    std::string_view m = why->message;
    if (m.starts_with("vel: ")) m.remove_prefix(5);
    return JsonError(w, 502, m);
  }
  JsonError(w, 502, kUnreachable);
}

// Options come only from chat models. A model named in ?model= that none of them matches is still
// shown, as a selected option at the top. All outside text goes through Escape.
void Models::try_(net::ResponseWriter& w, net::ServerRequest& r) {
  // Machine names by alias; the empty alias (and this computer's own) name this computer.
  std::map<std::string, std::string> machines;
  std::string selfName;
  for (const auto& d : o_.Devices()) {
    if (d.Alias) machines[*d.Alias] = d.Name;
    if (d.DeviceID == device_) selfName = d.Name;
  }
  machines[""] = selfName;

  auto list = reach(false);
  auto names = listedNames(list);
  std::string requested = QueryValue(r.query, "model");

  std::string options;
  bool selected = false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].model.Chat) continue;
    auto m = machines.find(list[i].alias);
    // Falls back to the alias when the alias has no known machine name or the name is empty.
    std::string machine = m != machines.end() && !m->second.empty() ? m->second : list[i].alias;
    bool chosen = !requested.empty() && names[i] == requested;
    selected = selected || chosen;
    options += "<option value=\"" + Escape(names[i]) + "\" data-machine=\"" + Escape(machine) + "\"" +
               (chosen ? " selected" : "") + ">" + Escape(names[i]) + "</option>";
  }
  if (!requested.empty() && !selected) {
    options =
        "<option value=\"" + Escape(requested) + "\" selected>" + Escape(requested) + "</option>" + options;
  }

  // Built once per process: the logo and script fill the first occurrence of their places, and the
  // markup is split around "{{options}}".
  static const std::pair<std::string, std::string> page = [] {
    std::string t(chat::kTemplate);
    auto put = [&t](std::string_view place, std::string_view what) {
      auto at = t.find(place);
      if (at != std::string::npos) t.replace(at, place.size(), what);
    };
    put("{{logo}}", kLogo);
    put("{{script}}", chat::kScript);
    auto at = t.find("{{options}}");
    return std::pair{t.substr(0, at), t.substr(at + std::string_view("{{options}}").size())};
  }();

  own(w.headers());
  SetHeader(w.headers(), "Content-Security-Policy", chatPolicy());
  SetHeader(w.headers(), "Content-Type", "text/html; charset=utf-8");
  std::string body = page.first + options + page.second;
  SetHeader(w.headers(), "Content-Length", std::to_string(body.size()));
  w.WriteHeader(200);
  (void)w.Write(body);
}

std::string_view chatScript() {
  return chat::kScript;
}

// Computed once. It is the base64 SHA-256 of exactly the script the page carries, so the page
// admits that script alone.
std::string chatPolicy() {
  static const std::string policy =
      "default-src 'none'; style-src 'unsafe-inline'; img-src data:; script-src 'sha256-" +
      crypto::Base64Encode(crypto::Sha256(chat::kScript)) +
      "'; font-src data:; connect-src 'self'; frame-ancestors 'none'";
  return policy;
}

}  // namespace vel::daemon
