// The local web gateway: the entry port, the page ports and the page table.
//
// One HTTP server serves every listener with one handler: the two entry listeners (127.0.0.1 and [::1] at the
// entry port) and one listener per page port on 127.0.0.1. Each listener is served on a thread of its own; a
// page's listener is closed on its own when the page gives way to another.
#include "daemon/local/local.h"

#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/daemonlog.h"
#include "daemon/discovery/loopback.h"
#include "daemon/local/models_api.h"
#include "daemon/ssh/models.h"
#include "lib/base/tasks.h"
#include "lib/crypto/crypto.h"
#include "lib/crypto/openssh.h"
#include "lib/net/proxy.h"
#include "lib/net/server.h"
#include "lib/ssh/connection.h"
#include "lib/ssh/requests.h"
#include "lib/ssh/stream.h"
#include "platform/sockowner.h"

namespace vel::daemon {

namespace {

// The page path: one DNS label (optionally followed by one more), then the remote port without a leading
// zero, and at most one trailing slash. Applied to the lower-cased path.
constexpr std::string_view kPagePath =
    R"(^/([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)?)/([1-9][0-9]{0,4})/?$)";

constexpr std::string_view kCSP =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'; frame-ancestors "
    "'none'";

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

void SetHeader(net::Headers& h, std::string_view name, std::string value) {
  std::erase_if(h, [&](const net::Header& x) { return Lower(x.name) == Lower(name); });
  h.push_back({std::string(name), std::move(value)});
}

const Host* HostFor(const Lease& l, const std::string& alias) {
  for (const auto& h : l.Hosts) {
    if (std::find(h.Aliases.begin(), h.Aliases.end(), alias) != h.Aliases.end()) return &h;
  }
  return nullptr;
}

bool SameHost(const Host& a, const Host& b) {
  return a.NodeKey == b.NodeKey && a.Key == b.Key && a.User == b.User;
}

// Canonical decimal: digits only, no leading zero.
std::optional<int> Canonical(std::string_view text, int lo, int hi) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
  int v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Every gateway listener serves only the programs of the account the daemon runs as: any local account can
// connect to a loopback port, and behind these ports the gateway acts with this person's access (their
// peers' pages, their models, a confirmation a page could give itself). A connection whose other end belongs
// to another account, or whose owner cannot be found, is closed before a byte of it is read.
void ownPeers(net::Listener& l) {
  l.Admit([self = ::geteuid()](int fd) {
    auto owner = platform::PeerSocketOwner(fd);
    return owner && *owner == self;
  });
}

}  // namespace

// The gateway's own security headers, on every answer it makes itself.
void own(net::Headers& h) {
  SetHeader(h, "Content-Security-Policy", std::string(kCSP));
  SetHeader(h, "Cache-Control", "no-store");
  SetHeader(h, "Referrer-Policy", "same-origin");
}

namespace {}  // namespace

std::optional<int> EntryPort(std::string_view text) {
  return Canonical(text, 1, kMaxEntryPort);
}

namespace {

// A plain-text answer: the message and a line feed.
void PlainText(net::ResponseWriter& w, int status, std::string_view message) {
  own(w.headers());
  SetHeader(w.headers(), "Content-Type", "text/plain; charset=utf-8");
  SetHeader(w.headers(), "X-Content-Type-Options", "nosniff");
  std::string body = std::string(message) + "\n";
  SetHeader(w.headers(), "Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)w.Write(body);
}

// The answer to a request whose body broke its own framing: the client's fault, and the connection cannot
// carry another request.
void badRequest(net::ResponseWriter& w) {
  SetHeader(w.headers(), "Connection", "close");
  PlainText(w, 400, "Bad request.");
}

}  // namespace

// One SSH connection to a peer, shared by the streams of one page-connection key.
struct PageConn {
  Host host;  // the lease host it was made for
  // Connecting's outcome: `ready` once it has finished; `client` on success, `err` otherwise.
  std::mutex smu;
  std::condition_variable scv;
  bool ready = false;
  std::shared_ptr<ssh::Connection> client;
  std::optional<Error> err;
  int permits = 0;  // free slots, under smu
  // Under Local's mu.
  int streams = 0;
  std::optional<TimePoint> idleSince;  // when streams fell to 0 (the idle timer runs)

  bool ended() const { return client && client->closed(); }
};

struct Local::Impl {
  Opener& o;
  std::string device;
  std::string entry;        // the entry port as given
  std::optional<int> E;     // the entry port, when it is one
  int first = 1, last = 0;  // the page-port range; empty without an entry port
  LocalTimes times;
  RE2 path{kPagePath};
  std::unique_ptr<net::ProxyTransport> transport;  // the page transport; its dialler opens streams to peers
  std::unique_ptr<Models> models;                  // the models API, the chat page and the models transport
  Context life = Context::Background();            // ends with the gateway: its connection tasks stop
  Canceler endLife;
  TaskGroup openTasks;  // the connection tasks, joined at the end

  // Guards everything below.
  std::mutex mu;
  std::optional<std::vector<Page>> table;  // most recently used first
  std::optional<Context> serving;
  std::shared_ptr<net::Server> server;
  std::map<int, std::vector<std::shared_ptr<net::Listener>>> bound;
  std::map<std::string, std::map<std::string, std::string>> set;  // page → script-visible cookies
  std::map<std::string, std::shared_ptr<PageConn>> pages;  // SSH connections to peers by page-connection key
  TaskGroup serveTasks;  // the page listeners' serving, joined when Serve ends

  Impl(Opener& opener, std::string dev, std::string port, LocalTimes t)
      : o(opener), device(std::move(dev)), entry(std::move(port)), E(EntryPort(entry)), times(t) {
    if (E) {
      first = *E + 1;
      last = *E + kPagePorts;
    }
    net::ProxyDial dial = t.dial;
    if (!dial) {
      dial = [this](const Context& ctx, const std::string& address) { return stream(ctx, address); };
    }
    // A page on a peer shares its connection's stream permits, which cap it; a loopback dial (tests and
    // benchmarks) has nothing to share, and no cap of the pool's own.
    net::ProxyOptions po;
    if (t.dial) po.max_per_host = po.max_idle_per_host = SIZE_MAX;
    transport = std::make_unique<net::ProxyTransport>(std::move(dial), po);
    models = std::make_unique<Models>(
        o, device,
        [this](const Context& ctx, const std::string& key, bool listing) {
          return stream(ctx, key, listing);
        },
        ModelsTimes{.cache = t.model_cache});
    auto [c, cancel] = WithCancel(Context::Background());
    life = c;
    endLife = cancel;
  }

  ~Impl() {
    models.reset();
    endLife();
    std::vector<std::shared_ptr<PageConn>> all;
    {
      std::lock_guard lk(mu);
      for (auto& [_, pc] : pages) all.push_back(pc);
      pages.clear();
    }
    for (auto& pc : all) {
      std::lock_guard lk(pc->smu);
      if (pc->client) pc->client->close();
    }
    serveTasks.join();
    openTasks.join();
  }

  // Peer streams.
  // `listing`: a model-list fetch, which takes no permit (the listing marker).
  Result<std::unique_ptr<net::Conn>> stream(const Context& ctx, const std::string& address,
                                            bool listing = false);
  bool take(PageConn& pc, const Context& ctx);
  void open(const std::string& key, const std::string& alias, std::shared_ptr<PageConn> pc);
  Result<std::shared_ptr<ssh::Connection>> connect(const std::string& alias, const std::string& app,
                                                   const Host& h);
  void drop(const std::string& key, const std::shared_ptr<PageConn>& pc);
  void released(const std::shared_ptr<PageConn>& pc);

  bool pagePath(const std::string& lowerPath, std::string* alias, std::string* port) {
    std::string a, skip1, skip2, p;
    if (!RE2::FullMatch(lowerPath, path, &a, &skip1, &skip2, &p)) return false;
    if (alias) *alias = a;
    if (port) *port = p;
    return true;
  }

  // Why the gateway cannot serve: the entry port text is no usable port.
  std::string unusable() const {
    return "entry port " + entry + " is not a number from 1 to " + std::to_string(kMaxEntryPort);
  }

  // Loads the table once; rows that do not fit (page, range, duplicates) are dropped. Under mu. Without an
  // entry port there is no page-port range to fit the rows to, so none is loaded: the stored table stays for
  // a start with a usable port.
  Result<void> read() {
    if (table) return {};
    if (!E) return fail(Error(unusable()));
    auto stored = o.Pages();
    if (!stored) return fail(stored.error());
    std::vector<Page> t;
    std::set<std::string> pages;
    std::set<int64_t> ports;
    for (const auto& row : *stored) {
      std::string p = row.page;
      auto colon = p.find(':');
      if (colon != std::string::npos) p[colon] = '/';
      if (!pagePath("/" + p, nullptr, nullptr)) continue;
      if (row.port < first || row.port > last) continue;
      if (pages.contains(row.page) || ports.contains(row.port)) continue;
      pages.insert(row.page);
      ports.insert(row.port);
      t.push_back(row);
    }
    table = std::move(t);
    return {};
  }

  // Opens a page port's listener once serving has begun. Under mu.
  Result<void> listen(int port) {
    if (!serving || bound.contains(port)) return {};
    auto l = net::Listen("127.0.0.1:" + std::to_string(port));
    if (!l) return fail(l.error());
    std::shared_ptr<net::Listener> sl = std::move(*l);
    ownPeers(*sl);
    bound[port].push_back(sl);
    serveTasks.start([srv = server, sl, ctx = *serving] { (void)srv->Serve(ctx, *sl); });
    return {};
  }

  // Removes a page port's rows, their cookie records and its listeners. Under mu; does not save.
  void forget(int port) {
    if (table) {
      std::erase_if(*table, [&](const Page& p) {
        if (p.port != port) return false;
        set.erase(p.page);
        return true;
      });
    }
    if (auto it = bound.find(port); it != bound.end()) {
      for (auto& l : it->second) l->Close();
      bound.erase(it);
    }
  }

  Result<void> portOf(const std::string& page, int& port) {
    port = 0;
    std::lock_guard lk(mu);
    if (auto r = read(); !r) return r;
    auto& t = *table;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i].page == page) {
        Page row = t[i];
        t.erase(t.begin() + ptrdiff_t(i));
        t.insert(t.begin(), row);
        port = int(row.port);
        return o.SavePages(t);
      }
    }
    std::set<int> failed;
    for (;;) {
      int p = 0;
      for (int c = first; c <= last; ++c) {
        if (failed.contains(c)) continue;
        if (std::any_of(t.begin(), t.end(), [&](const Page& r) { return r.port == c; })) continue;
        p = c;
        break;
      }
      if (p == 0) {
        if (t.empty()) return fail(Error("no port is free for a page"));
        p = int(t.back().port);
        forget(p);
      }
      if (auto r = listen(p); !r) {
        failed.insert(p);
        continue;
      }
      t.insert(t.begin(), Page{page, p});
      port = p;
      return o.SavePages(t);
    }
  }

  std::string pageAt(int port) {
    std::lock_guard lk(mu);
    if (!read()) return "";
    for (const auto& r : *table) {
      if (r.port == port) return r.page;
    }
    return "";
  }

  // The entry route on localhost at the entry port.
  void enter(net::ResponseWriter& w, net::ServerRequest& r) {
    own(w.headers());
    std::string alias, port;
    if (!pagePath(Lower(r.path), &alias, &port) || !r.query.empty() ||
        r.target.find('?') != std::string::npos || (r.method != "GET" && r.method != "HEAD") ||
        (port.size() == 5 && port > "65535")) {
      return PlainText(w, 404, "Not found.");
    }
    std::string dest = net::HeaderValue(r.headers, "Sec-Fetch-Dest");
    bool hasDest = std::any_of(r.headers.begin(), r.headers.end(),
                               [](const net::Header& h) { return Lower(h.name) == "sec-fetch-dest"; });
    if (hasDest && dest != "document") return PlainText(w, 403, "Forbidden.");
    for (const auto& d : o.Devices()) {
      if (d.DeviceID == device) {
        if (d.Alias && *d.Alias == alias) return redirect(w, "http://localhost:" + port + "/");
        break;
      }
    }
    int pagePort = 0;
    if (auto res = portOf(alias + ":" + port, pagePort); !res) {
      return PlainText(w, 500, "vel: " + res.error().message());
    }
    redirect(w, "http://127.0.0.1:" + std::to_string(pagePort) + "/");
  }

  void redirect(net::ResponseWriter& w, const std::string& location) {
    SetHeader(w.headers(), "Location", location);
    w.WriteHeader(302);
  }

  // The one handler of every listener.
  void ServeHTTP(net::ResponseWriter& w, net::ServerRequest& r) {
    // A proxy passes on only what it can read one way: a target in origin form.
    if (r.target.empty() || r.target[0] != '/') {
      SetHeader(w.headers(), "Connection", "close");
      return PlainText(w, 400, "Bad request.");
    }
    std::string host = Lower(r.host);
    std::string e = E ? std::to_string(*E) : std::string();
    bool entryHost = host == "localhost:" + e || host == "127.0.0.1:" + e || host == "[::1]:" + e;
    // The models API and the entry route wait on peers' streams and the page table's file: on a thread.
    if (entryHost && r.path.size() > 3 && r.path.starts_with("/v1/") &&
        !pagePath(Lower(r.path), nullptr, nullptr)) {
      MayBlock();
      return models->serveModels(w, r);
    }
    if (host == "localhost:" + e) {
      MayBlock();
      return enter(w, r);
    }
    if (host == "127.0.0.1:" + e && r.path == "/" && r.method == "GET") {
      MayBlock();
      return models->try_(w, r);
    }
    std::string page;
    if (host.starts_with("127.0.0.1:")) {
      if (auto p = Canonical(std::string_view(host).substr(10), first, last)) page = pageAt(*p);
    }
    if (page.empty()) return PlainText(w, 404, "Not found.");
    servePage(w, r, page);
  }

  void servePage(net::ResponseWriter& w, net::ServerRequest& r, const std::string& page);
  bool confirming(net::ServerRequest& r, std::string& prefix, std::optional<Error>& bodyErr);
  void proxyError(net::ResponseWriter& w, const Error& err, const net::ProxyInfo& info,
                  const std::string& alias, const std::string& rport, const std::string& name,
                  const ViewDevice* device, bool noHost);

  void Serve(const Context& ctx);
};

// HTML escaping of names and texts taken from outside.
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The product's logo: a rounded mark, inlined so that the page needs nothing else.
const std::string_view kLogo =
    "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 28 28'%3E%3Crect width='28' "
    "height='28' rx='7' fill='%231f2937'/%3E%3Cpath d='M7 8l7 13 7-13' fill='none' stroke='%23fff' "
    "stroke-width='3' stroke-linecap='round' stroke-linejoin='round'/%3E%3C/svg%3E";

namespace {

constexpr std::string_view kTryAgain = "<a class=\"button\" href=\"\" autofocus>Try again</a>";

// The gateway's HTML message page.
void show(net::ResponseWriter& w, int status, std::string_view title, std::string_view message,
          std::string_view action) {
  own(w.headers());
  SetHeader(w.headers(), "Content-Type", "text/html; charset=utf-8");
  std::string page;
  page +=
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"color-scheme\" content=\"light dark\"><title>";
  page += title;
  page +=
      " · Velmora</title><style>"
      ":root{color-scheme:light dark;font-family:system-ui,-apple-system,sans-serif}"
      "body{margin:0;background:#f6f7f9;color:#111827}"
      "@media (prefers-color-scheme:dark){body{background:#111318;color:#e5e7eb}"
      ".primary{background:#e5e7eb!important;color:#111318!important}}"
      "header{display:flex;align-items:center;gap:10px;padding:16px 20px;font-weight:600}"
      "header img{width:28px;height:28px;border-radius:7px}"
      "main{max-width:400px;margin:48px auto;padding:0 20px}"
      "h1{font-size:22px;margin:0 0 12px}p{line-height:1.5;margin:0 0 20px}"
      ".button{display:block;box-sizing:border-box;width:100%;height:44px;line-height:44px;border-radius:"
      "10px;"
      "border:1px solid #9ca3af;text-align:center;text-decoration:none;color:inherit;font-size:16px;"
      "background:transparent;cursor:pointer}"
      ".primary{background:#111827;color:#fff;border:none}"
      ".why{font-size:13px;text-align:center;opacity:.7;margin-top:14px}"
      "</style></head><body><header><img src=\"";
  page += kLogo;
  page += "\" alt=\"\">Velmora</header><main><h1>";
  page += title;
  page += "</h1><p>";
  page += message;
  page += "</p>";
  page += action;
  page += "</main></body></html>\n";
  SetHeader(w.headers(), "Content-Length", std::to_string(page.size()));
  w.WriteHeader(status);
  (void)w.Write(page);
}

void notReady(net::ResponseWriter& w) {
  show(w, 503, "Velmora isn’t ready",
       "Check that Velmora is on and signed in on this computer, then try again.", kTryAgain);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// A Set-Cookie value's attributes: the pieces after the first ";", trimmed.
std::vector<std::string> attrs(std::string_view v) {
  std::vector<std::string> out;
  auto semi = v.find(';');
  if (semi == std::string_view::npos) return out;
  v.remove_prefix(semi + 1);
  for (;;) {
    auto next = v.find(';');
    out.emplace_back(TrimSpace(v.substr(0, next)));
    if (next == std::string_view::npos) break;
    v.remove_prefix(next + 1);
  }
  return out;
}

bool httpOnly(std::string_view v) {
  for (const auto& a : attrs(v)) {
    if (IEq(a, "HttpOnly")) return true;
  }
  return false;
}

// An HTTP date in any of its three forms (IMF-fixdate, the RFC 850 form, asctime).
std::optional<WallClock::time_point> ParseHTTPDate(std::string_view text) {
  std::string t(text);
  static const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                 "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kForms) {
    std::tm tm{};
    const char* end = ::strptime(t.c_str(), f, &tm);
    if (!end || *end != '\0') continue;
    return WallClock::from_time_t(::timegm(&tm));
  }
  return std::nullopt;
}

bool removes(std::string_view v, WallClock::time_point now) {
  for (const auto& a : attrs(v)) {
    auto eq = a.find('=');
    std::string_view name = TrimSpace(std::string_view(a).substr(0, eq));
    std::string_view val =
        eq == std::string::npos ? std::string_view() : TrimSpace(std::string_view(a).substr(eq + 1));
    if (IEq(name, "Max-Age")) {
      std::string_view digits = val;
      bool neg = !digits.empty() && digits[0] == '-';
      if (neg || (!digits.empty() && digits[0] == '+')) digits.remove_prefix(1);
      if (!digits.empty() &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        bool zero = std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; });
        if (neg || zero) return true;
      }
    } else if (IEq(name, "Expires")) {
      if (auto when = ParseHTTPDate(val); when && *when < now) return true;
    }
  }
  return false;
}

}  // namespace

bool Local::Impl::confirming(net::ServerRequest& r, std::string& prefix, std::optional<Error>& bodyErr) {
  static constexpr std::string_view kForm = "vel_open=1";
  if (r.method != "POST" ||
      net::HeaderValue(r.headers, "Content-Type") != "application/x-www-form-urlencoded" ||
      r.content_length != kForm.size()) {
    return false;
  }
  char buf[16];
  while (prefix.size() < kForm.size()) {
    auto n = r.Read(std::span<char>(buf, kForm.size() - prefix.size()));
    if (!n) bodyErr = n.error();
    if (!n || *n == 0) break;
    prefix.append(buf, *n);
  }
  return prefix == kForm;
}

void Local::Impl::servePage(net::ResponseWriter& w, net::ServerRequest& r, const std::string& page) {
  std::string host = Lower(r.host);
  std::string P = host.substr(10);
  auto colon = page.find(':');
  std::string alias = page.substr(0, colon), rport = page.substr(colon + 1);
  std::string pageOrigin = "http://" + host;
  std::string peerOrigin = "http://localhost:" + rport;

  auto devices = o.Devices();
  auto key = o.Key();
  if (!key) return PlainText(w, 500, "vel: " + key.error().message());
  std::string cookieName = "vel_open_" + P;
  std::string cookieValue = crypto::Base64UrlEncode(crypto::HmacSha256(*key, page + "@" + P));

  std::string prefixBody;
  std::optional<Error> bodyErr;
  bool confirm = confirming(r, prefixBody, bodyErr);
  if (bodyErr && is(*bodyErr, net::kBadBody)) return badRequest(w);
  if (confirm) {
    own(w.headers());
    if (net::HeaderValue(r.headers, "Origin") == pageOrigin) {
      w.headers().push_back({"Set-Cookie", cookieName + "=" + cookieValue +
                                               "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"});
      SetHeader(w.headers(), "Location", pageOrigin + r.target);
      w.WriteHeader(303);
      return;
    }
    return PlainText(w, 403, "Forbidden.");
  }

  auto lease = o.GetLease();
  const Host* leaseHost = nullptr;
  if (lease) {
    for (const auto& h : lease->Hosts) {
      if (std::find(h.Aliases.begin(), h.Aliases.end(), alias) != h.Aliases.end()) {
        leaseHost = &h;
        break;
      }
    }
  }
  const ViewDevice* device = nullptr;
  for (const auto& d : devices) {
    if ((d.Alias && *d.Alias == alias) || (leaseHost && d.DeviceID == leaseHost->DeviceID)) {
      device = &d;
      break;
    }
  }
  std::string name = Escape(device ? device->Name : alias);

  // The confirmation cookie, compared in constant time.
  bool confirmed = false;
  for (const auto& h : r.headers) {
    if (!IEq(h.name, "Cookie")) continue;
    std::string_view v = h.value;
    for (;;) {
      auto semi = v.find(';');
      std::string_view piece = TrimSpace(v.substr(0, semi));
      auto eq = piece.find('=');
      if (eq != std::string_view::npos && piece.substr(0, eq) == cookieName &&
          crypto::ConstantTimeEquals(piece.substr(eq + 1), cookieValue)) {
        confirmed = true;
      }
      if (semi == std::string_view::npos) break;
      v.remove_prefix(semi + 1);
    }
  }
  if (!confirmed) {
    if (r.method == "GET" || r.method == "HEAD") {
      if (!lease) return notReady(w);
      return show(
          w, 200, "Open port " + rport + "?", "It runs on " + name + ".",
          "<form method=\"post\"><input type=\"hidden\" name=\"vel_open\" value=\"1\">"
          "<button class=\"button primary\" type=\"submit\" autofocus>Open port " +
              rport +
              "</button></form><p class=\"why\">We ask once per page, so no other website can open it "
              "without you.</p>");
    }
    return PlainText(w, 403, "Forbidden.");
  }
  if (!lease) return notReady(w);
  bool hasOrigin = std::any_of(r.headers.begin(), r.headers.end(),
                               [](const net::Header& h) { return IEq(h.name, "Origin"); });
  std::string origin = net::HeaderValue(r.headers, "Origin");
  if (hasOrigin && origin != pageOrigin &&
      !(origin == "null" && net::HeaderValue(r.headers, "Sec-Fetch-Site") == "same-origin")) {
    return PlainText(w, 403, "Forbidden.");
  }
  std::string cookiePrefix =
      "vel" + P + "_" +
      crypto::HexEncode(crypto::HmacSha256(*key, "cookies " + page + "@" + P).substr(0, 4)) + "_";

  // The outgoing request.
  std::map<std::string, std::string> record;
  {
    std::lock_guard lk(mu);
    if (auto it = set.find(page); it != set.end()) record = it->second;
  }
  net::Headers out;
  std::vector<std::string> pieces;
  for (const auto& h : r.headers) {
    if (IEq(h.name, "Cookie")) {
      std::string_view v = h.value;
      for (;;) {
        auto semi = v.find(';');
        std::string_view piece = TrimSpace(v.substr(0, semi));
        if (piece.starts_with(cookiePrefix)) {
          pieces.emplace_back(piece.substr(cookiePrefix.size()));
        } else if (auto eq = piece.find('='); eq != std::string_view::npos) {
          auto it = record.find(std::string(piece.substr(0, eq)));
          if (it != record.end() && piece.substr(eq + 1) == it->second) pieces.emplace_back(piece);
        }
        if (semi == std::string_view::npos) break;
        v.remove_prefix(semi + 1);
      }
      continue;
    }
    if (IEq(h.name, "Forwarded") || IEq(h.name, "X-Forwarded-For") || IEq(h.name, "X-Forwarded-Host") ||
        IEq(h.name, "X-Forwarded-Proto") || IEq(h.name, "Host")) {
      continue;
    }
    if (IEq(h.name, "Origin") && h.value == pageOrigin) {
      out.push_back({h.name, peerOrigin});
      continue;
    }
    if (IEq(h.name, "Referer") && h.value.starts_with(pageOrigin + "/")) {
      out.push_back({h.name, peerOrigin + h.value.substr(pageOrigin.size())});
      continue;
    }
    out.push_back(h);
  }
  if (!pieces.empty()) {
    std::string joined;
    for (const auto& p : pieces) joined += (joined.empty() ? "" : "; ") + p;
    out.push_back({"Cookie", joined});
  }
  if (r.method == "GET" && r.target == "/" && net::HeaderValue(r.headers, "Sec-Fetch-Site") == "cross-site" &&
      net::HeaderValue(r.headers, "Sec-Fetch-Dest") == "document") {
    SetHeader(out, "Sec-Fetch-Site", "none");
  }
  // A connection made for another identity of the peer is not used again.
  std::shared_ptr<PageConn> stale;
  {
    std::lock_guard lk(mu);
    if (auto it = pages.find(page);
        it != pages.end() && (!leaseHost || !SameHost(*leaseHost, it->second->host))) {
      stale = it->second;
    }
  }
  if (stale) drop(page, stale);
  net::ProxyRequest req{.address = page,
                        .method = r.method,
                        .target = r.target,
                        .host = "localhost:" + rport,
                        .headers = std::move(out),
                        .body_prefix = std::move(prefixBody)};
  auto rewrite = [&](int, net::Headers& h) {
    std::vector<std::string> cookies;
    std::erase_if(h, [&](const net::Header& x) {
      if (!IEq(x.name, "Set-Cookie")) return false;
      cookies.push_back(x.value);
      return true;
    });
    auto now = WallClock::now();
    for (const auto& raw : cookies) {
      std::string_view v = TrimSpace(raw);
      auto eq = v.find('=');
      if (eq == std::string_view::npos) continue;
      std::string cname(TrimSpace(v.substr(0, eq)));
      if (cname.empty() || cname.starts_with("vel_open") || RE2::PartialMatch(cname, R"(^vel[0-9]+_)"))
        continue;
      std::string_view rest = v.substr(eq + 1);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      std::string cvalue(TrimSpace(rest.substr(0, rest.find(';'))));
      std::lock_guard lk(mu);
      auto& rec = set[page];
      if (removes(v, now)) {
        rec.erase(cname);
        h.push_back({"Set-Cookie", cookiePrefix + std::string(v)});
        h.push_back({"Set-Cookie", std::string(v)});
      } else if (httpOnly(v)) {
        h.push_back({"Set-Cookie", cookiePrefix + std::string(v)});
      } else {
        if (rec.contains(cname) || rec.size() < 64) rec[cname] = cvalue;
        h.push_back({"Set-Cookie", std::string(v)});
      }
    }
    for (auto& x : h) {
      if (!IEq(x.name, "Location")) continue;
      if (x.value.find("://") == std::string::npos || !here(x.value, rport)) continue;
      std::string_view rest = std::string_view(x.value).substr(x.value.find("://") + 3);
      auto slash = rest.find_first_of("/?#");
      x.value = "http://" + host + std::string(slash == std::string_view::npos ? "" : rest.substr(slash));
    }
  };
  net::ProxyInfo info;
  // A peer's stream waits on its SSH connection's threads, not on a socket: the exchange leaves the event
  // loop. A page reached by a plain socket (a loopback dial) stays on it.
  if (!times.dial) MayBlock();
  auto res = transport->Forward(r.context(), req, r, w, rewrite, &info);
  if (res || info.replied) return;
  // The body broke off on the client's side: the transport has closed the upstream connection before the
  // request was complete, so the page's program never sees it as one.
  if (is(res.error(), net::kBadBody)) return badRequest(w);
  proxyError(w, res.error(), info, alias, rport, name, device, leaseHost == nullptr);
}

void Local::Impl::proxyError(net::ResponseWriter& w, const Error& err, const net::ProxyInfo& info,
                             const std::string& alias, const std::string& rport, const std::string& name,
                             const ViewDevice* device, bool noHost) {
  std::string mode = device && device->Mode && *device->Mode == "workspace" ? "Workspace" : "Read only";
  if (const auto* why = err.payload<ssh::OpenRefusal>(); why && is(err, ssh::kOpenRefused)) {
    if (why->reason == 2) {
      return show(w, 502, "Nothing on port " + rport,
                  "Nothing on " + name + " is using this port. Check the number, or start the program first.",
                  kTryAgain);
    }
    if (why->reason == 1 && why->message == "vel: ports need Full access on this machine") {
      if (device && device->TeamOf) {
        return show(w, 403, "You can’t open this",
                    "You have " + mode + " on " + name + ". Ask an admin of " + Escape(device->TeamOf->Name) +
                        " for Full access.",
                    "");
      }
      return show(w, 403, "You can’t open this",
                  name + " is set to " + mode + ". Change it to Full access to open this.", "");
    }
    if (why->reason == 1 && !why->message.starts_with("vel: ")) {
      return show(w, 403, "You can’t open this", "A rule on " + name + " blocks it.", "");
    }
  }
  if (is(err, kOffline)) {
    return show(w, 502, "Can’t reach " + name, "It’s offline. Try again when it’s back.", kTryAgain);
  }
  bool refused = err.payload<ssh::OpenRefusal>() != nullptr;
  if (!refused && !info.reused && info.connected) {
    return show(
        w, 502, "This isn’t a web page",
        "Port " + rport + " on " + name + " doesn’t answer as a web page. Use it as a program instead.", "");
  }
  std::string message = "This computer can’t connect to it.";
  if (noHost) {
    if (auto a = o.GetApproval(); a && alias.ends_with("." + a->TeamOf.Slug)) {
      if (a->State == "blocked") {
        message = Escape(a->TeamOf.Name + " blocked this computer. Ask a team admin.");
      } else if (a->State == "waiting") {
        message =
            Escape(a->TeamOf.Name +
                   " hasn’t approved this computer yet. A team admin can approve it in the Console, under "
                   "Team › Personal machines.");
      }
    }
  }
  show(w, 502, "Can’t reach " + name, message, "");
}

// The socket's way, for streams that are not used directly (the descriptor may be non-blocking).
Result<size_t> Stream::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd(), buf, n);
    if (r >= 0) return size_t(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(Error::Sys("read", errno));
    pollfd p{fd(), POLLIN, 0};
    ::poll(&p, 1, 200);
  }
}

Result<void> Stream::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::send(fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd(), data.data(), data.size());
    if (r > 0) {
      data.remove_prefix(size_t(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN) return fail(Error::Sys("write", errno));
    pollfd p{fd(), POLLOUT, 0};
    ::poll(&p, 1, 200);
  }
  return {};
}

Result<size_t> Stream::WriteNow(std::string_view data) {
  return ssh::SendWithoutWaiting(fd(), data);
}

void Stream::Shutdown() {
  ::shutdown(fd(), SHUT_RDWR);
}

namespace {

constexpr auto kIdleClose = std::chrono::seconds(300);
constexpr auto kHandshake = std::chrono::seconds(20);
constexpr std::string_view kAuthorityChanged = "vel: Code authority changed; reconnect";

// The daemon's stream to a peer's SSH port as the SSH client's byte stream; closing it is the daemon's.
class DialedStream : public ssh::Stream {
 public:
  explicit DialedStream(std::shared_ptr<daemon::Stream> s) : s_(std::move(s)) {}
  ~DialedStream() override { s_->Close(); }
  Result<size_t> read(char* buf, size_t n) override {
    if (down_) return size_t(0);
    return s_->Read(buf, n);
  }
  Result<void> write(std::string_view data) override {
    if (down_) return fail(Error::Of(kClosed));
    return s_->Write(data);
  }
  Result<size_t> write_now(std::string_view data) override {
    if (down_) return fail(Error::Of(kClosed));
    return s_->WriteNow(data);
  }
  bool pending() const override { return s_->Pending(); }
  void shutdown() override {
    down_ = true;
    s_->Shutdown();
  }

 private:
  std::shared_ptr<daemon::Stream> s_;
  std::atomic<bool> down_{false};
};

// A stream on a peer's SSH connection, handed to the page transport: closing it closes the channel and then
// gives its slot back, once.
class PageStream : public net::Conn {
 public:
  PageStream(std::shared_ptr<ssh::Connection> conn, std::shared_ptr<ssh::Channel> ch,
             std::function<void()> release)
      : conn_(std::move(conn)), ch_(std::move(ch)), release_(std::move(release)) {}
  ~PageStream() override { Close(); }
  Result<size_t> Read(const Context& ctx, std::span<char> buf) override {
    auto n = ch_->read(ctx, buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) return fail(Error::Of(kEOF));
    return *n;
  }
  Result<void> Write(const Context& ctx, std::string_view data) override { return ch_->write(ctx, data); }
  void Close() override {
    ch_->close();
    std::call_once(once_, [this] { release_(); });
  }

 private:
  std::shared_ptr<ssh::Connection> conn_;
  std::shared_ptr<ssh::Channel> ch_;
  std::function<void()> release_;
  std::once_flag once_;
};

}  // namespace

Result<std::shared_ptr<ssh::Connection>> Local::Impl::connect(const std::string& alias,
                                                              const std::string& app, const Host& h) {
  auto key = crypto::ParseSshPublicKeyLine(h.Key);
  if (!key) return fail(key.error());
  std::string blob = crypto::SshPublicKeyBlob(key->pub);
  auto s = o.Dial(alias, app);
  if (!s) return fail(s.error());
  auto [ctx, cancel] = WithTimeout(life, kHandshake);
  ssh::ClientConfig cfg;
  cfg.user = h.User;
  cfg.verify_host_key = [blob](std::string_view got) -> Result<void> {
    if (got != blob) return fail(Error("ssh: handshake failed: the host key is not the one the lease lists"));
    return {};
  };
  auto c = ssh::ClientHandshake(ctx, std::make_unique<DialedStream>(*s), std::move(cfg));
  cancel();
  if (!c) return fail(c.error());
  return *c;
}

void Local::Impl::drop(const std::string& key, const std::shared_ptr<PageConn>& pc) {
  MayBlock();  // waits for the connection's set-up to end
  {
    std::lock_guard lk(mu);
    if (auto it = pages.find(key); it != pages.end() && it->second == pc) pages.erase(it);
  }
  std::unique_lock lk(pc->smu);
  pc->scv.wait(lk, [&] { return pc->ready; });
  if (pc->client) pc->client->close();
  pc->scv.notify_all();
}

void Local::Impl::open(const std::string& key, const std::string& alias, std::shared_ptr<PageConn> pc) {
  std::string app = key.ends_with(":models") ? "Models" : "Browser";
  auto c = connect(alias, app, pc->host);
  {
    std::lock_guard lk(pc->smu);
    if (c)
      pc->client = *c;
    else
      pc->err = c.error();
    pc->ready = true;
    pc->scv.notify_all();
  }
  if (!c) return drop(key, pc);
  for (;;) {
    if (life.wait_for(std::chrono::seconds(1))) return;
    if (pc->ended()) return drop(key, pc);
    if (auto l = o.GetLease(); l) {
      const Host* h = HostFor(*l, alias);
      if (!h || !SameHost(*h, pc->host)) return drop(key, pc);
    }
    bool idleOut = false;
    {
      std::lock_guard lk(mu);
      if (pc->streams == 0 && pc->idleSince && Clock::now() - *pc->idleSince >= kIdleClose) {
        if (auto it = pages.find(key); it != pages.end() && it->second == pc) pages.erase(it);
        idleOut = true;
      }
    }
    if (idleOut) {
      pc->client->close();
      return;
    }
  }
}

bool Local::Impl::take(PageConn& pc, const Context& ctx) {
  std::unique_lock lk(pc.smu);
  for (;;) {
    if (pc.permits > 0) {
      --pc.permits;
      return true;
    }
    if (pc.ended() || ctx.done()) return false;
    lk.unlock();
    transport->CloseIdle();  // each idle pooled connection holds a slot through its stream
    lk.lock();
    if (pc.permits > 0) continue;
    pc.scv.wait_for(lk, std::chrono::milliseconds(100));
  }
}

void Local::Impl::released(const std::shared_ptr<PageConn>& pc) {
  std::lock_guard lk(mu);
  if (--pc->streams == 0 && pc->client) pc->idleSince = Clock::now();
}

Result<std::unique_ptr<net::Conn>> Local::Impl::stream(const Context& ctx, const std::string& address,
                                                       bool listing) {
  // A peer's streams wait on their SSH connection's threads, not on a socket of their own: what follows runs
  // on a thread of its own.
  MayBlock();
  auto colon = address.rfind(':');
  std::string alias = address.substr(0, colon), port = address.substr(colon + 1);
  bool models = colon != std::string::npos && port == "models";
  auto remote = colon == std::string::npos ? std::nullopt : Canonical(port, 1, 65535);
  if (!remote && !models) return fail(Error("vel: " + address + " is not a page"));
  for (int attempt = 0;; ++attempt) {
    auto lease = o.GetLease();
    if (!lease) return fail(lease.error());
    const Host* h = HostFor(*lease, alias);
    if (!h) return fail(Error(alias + " is not a machine this computer can use"));
    std::shared_ptr<PageConn> pc;
    {
      std::lock_guard lk(mu);
      auto& slot = pages[address];
      if (!slot) {
        slot = std::make_shared<PageConn>();
        slot->host = *h;
        slot->permits = port == "models" ? 29 : 30;
        openTasks.start([this, address, alias, c = slot] { open(address, alias, c); });
      }
      pc = slot;
      ++pc->streams;
      pc->idleSince.reset();
    }
    std::shared_ptr<ssh::Connection> client;
    std::optional<Error> connectErr;
    {
      auto wake = ctx.wake_on_done(pc->smu, pc->scv);
      std::unique_lock lk(pc->smu);
      pc->scv.wait(lk, [&] { return pc->ready || ctx.done(); });
      if (!pc->ready)
        connectErr = ContextError(ctx);
      else if (pc->err)
        connectErr = *pc->err;
      else
        client = pc->client;
    }
    Error e;
    bool refusal = false;
    if (!connectErr) {
      if (!listing && !take(*pc, ctx)) {
        e = ctx.done() ? ContextError(ctx) : Error("the page's connection ended");
      } else {
        // A models key opens the peer's models channel (no extra data; its requests are all refused), a
        // page key a forwarded TCP stream to the port on the peer's own loopback.
        ssh::OpenRefusal why;
        auto ch = models ? client->open(ctx, kModelsChannel, {}, &why)
                         : client->open(
                               ctx, "direct-tcpip",
                               ssh::TcpipOpen{"localhost", uint32_t(*remote), "127.0.0.1", 0}.Encode(), &why);
        if (ch && models) (*ch)->refuse_requests();
        auto giveBack = [pc, listing] {
          if (listing) return;
          std::lock_guard lk(pc->smu);
          ++pc->permits;
          pc->scv.notify_all();
        };
        if (ch) {
          return std::make_unique<PageStream>(client, *ch, [this, pc, giveBack] {
            giveBack();
            released(pc);
          });
        }
        giveBack();
        e = ch.error();
        if (is(e, ssh::kOpenRefused)) {
          refusal = true;
          e.with_payload(why);
        }
        if (refusal && why.message == kAuthorityChanged) refusal = false;  // retried like a lost connection
      }
    } else {
      e = *connectErr;
    }
    released(pc);
    if (attempt == 0 && !connectErr && !refusal && !ctx.done()) {
      drop(address, pc);
      continue;
    }
    return fail(e);
  }
}

void Local::Impl::Serve(const Context& ctx) {
  net::ServerOptions so;
  // Connections run on one event loop per CPU; a request that goes to a peer leaves its loop (MayBlock).
  so.loops = net::ServerOptions::kLoopPerCpu;
  so.refusal = [](int status) {
    net::Refusal f;
    own(f.headers);
    f.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    f.headers.push_back({"X-Content-Type-Options", "nosniff"});
    f.body = status == 431 ? "Request headers too large.\n" : "Bad request.\n";
    return f;
  };
  if (!E) {
    // Nothing is served and the stored page table is left as it is, byte for byte.
    for (std::string address : {"127.0.0.1:" + entry, "[::1]:" + entry}) {
      logLine("native: serving pages on " + address + ": " + unusable());
    }
    ctx.wait();
    return;
  }
  auto srv = std::make_shared<net::Server>(
      [this](net::ResponseWriter& w, net::ServerRequest& r) { ServeHTTP(w, r); }, so);
  {
    std::lock_guard lk(mu);
    serving = ctx;
    server = srv;
    // Only a table that was read is written back: an unreadable file is left for a person to look at.
    if (read()) {
      std::vector<Page> rows = *table;
      for (const auto& row : rows) {
        if (!listen(int(row.port))) forget(int(row.port));
      }
      (void)o.SavePages(*table);
    }
  }
  std::vector<std::thread> entries;
  for (std::string address : {"127.0.0.1:" + entry, "[::1]:" + entry}) {
    entries.emplace_back([this, srv, ctx, address] {
      bool logged = false;
      while (!ctx.done()) {
        std::optional<Error> failed;
        if (auto l = net::Listen(address); !l) {
          failed = l.error();
        } else {
          ownPeers(**l);
          auto served = srv->Serve(ctx, **l);
          failed = served ? Error(std::string(net::kServerClosed.name)) : served.error();
        }
        if (ctx.done()) break;
        if (!logged) {
          logged = true;
          logLine("native: serving pages on " + address + ": " + failed->message());
        }
        if (ctx.wait_for(times.entry_retry)) break;
      }
    });
  }
  ctx.wait();
  srv->Close();
  for (auto& t : entries) t.join();
  {
    std::lock_guard lk(mu);
    serving.reset();
    for (auto& [_, ls] : bound) {
      for (auto& l : ls) l->Close();
    }
    bound.clear();
  }
  serveTasks.join();
}

Local::Local(Opener& opener, std::string deviceID, std::string entry, LocalTimes times)
    : impl_(std::make_unique<Impl>(opener, std::move(deviceID), std::move(entry), times)) {}
Local::~Local() = default;

void Local::Serve(const Context& ctx, const std::string& port) {
  (void)port;  // the entry port was given at construction
  impl_->Serve(ctx);
}

Result<void> Local::portOf(const std::string& page, int& port) {
  return impl_->portOf(page, port);
}

std::string Local::pageAt(int port) {
  return impl_->pageAt(port);
}

std::optional<std::vector<Page>> Local::table() {
  std::lock_guard lk(impl_->mu);
  return impl_->table;
}

std::unique_ptr<Local> NewLocal(Opener& opener, const std::string& deviceID, const std::string& port) {
  return std::make_unique<Local>(opener, deviceID, port);
}

}  // namespace vel::daemon
