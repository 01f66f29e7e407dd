// The local web gateway: the entry port, the page ports and the page table.
//
// One HTTP server serves every listener with one handler: the two entry listeners (127.0.0.1 and [::1] at the
// entry port) and one listener per page port on 127.0.0.1. Each listener is served on a thread of its own; a
// page's listener is closed on its own when the page gives way to another.
#include "daemon/local.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "daemon/daemonlog.h"
#include "lib/net/server.h"

namespace vel::daemon {

namespace {

// The page path: one DNS label (optionally followed by one more), then the remote port without a leading
// zero, and at most one trailing slash. Applied to the lower-cased path.
constexpr std::string_view kPagePath =
    R"(^/([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)?)/([1-9][0-9]{0,4})/?$)";

constexpr std::string_view kCSP =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; form-action 'self'; frame-ancestors "
    "'none'";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void SetHeader(net::Headers& h, std::string_view name, std::string value) {
  std::erase_if(h, [&](const net::Header& x) { return Lower(x.name) == Lower(name); });
  h.push_back({std::string(name), std::move(value)});
}

// Canonical decimal: digits only, no leading zero.
std::optional<int> Canonical(std::string_view text, int lo, int hi) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
  int v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v < lo || v > hi) return std::nullopt;
  return v;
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

}  // namespace

struct Local::Impl {
  Opener& o;
  std::string device;
  std::string entry;        // the entry port as given
  std::optional<int> E;     // the entry port, when it is one
  int first = 1, last = 0;  // the page-port range; empty without an entry port
  LocalTimes times;
  RE2 path{kPagePath};

  // Guards everything below.
  std::mutex mu;
  std::optional<std::vector<Page>> table;  // most recently used first
  std::optional<Context> serving;
  std::shared_ptr<net::Server> server;
  std::map<int, std::vector<std::shared_ptr<net::Listener>>> bound;
  std::map<std::string, std::map<std::string, std::string>> set;  // page → script-visible cookies
  std::vector<std::thread> serveThreads;                          // joined when Serve ends

  Impl(Opener& opener, std::string dev, std::string port, LocalTimes t)
      : o(opener), device(std::move(dev)), entry(std::move(port)), E(EntryPort(entry)), times(t) {
    if (E) {
      first = *E + 1;
      last = *E + kPagePorts;
    }
  }

  ~Impl() {
    for (auto& t : serveThreads) t.join();
  }

  bool pagePath(const std::string& lowerPath, std::string* alias, std::string* port) {
    std::string a, skip1, skip2, p;
    if (!RE2::FullMatch(lowerPath, path, &a, &skip1, &skip2, &p)) return false;
    if (alias) *alias = a;
    if (port) *port = p;
    return true;
  }

  // Loads the table once; rows that do not fit (page, range, duplicates) are dropped. Under mu.
  Result<void> read() {
    if (table) return {};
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
    bound[port].push_back(sl);
    serveThreads.emplace_back([srv = server, sl, ctx = *serving] { (void)srv->Serve(ctx, *sl); });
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
    if (entryHost && r.path.size() > 3 && r.path.starts_with("/v1/") &&
        !pagePath(Lower(r.path), nullptr, nullptr)) {
      return PlainText(w, 501, "vel: the models API is not part of this build");
    }
    if (host == "localhost:" + e) return enter(w, r);
    if (host == "127.0.0.1:" + e && r.path == "/" && r.method == "GET") {
      return PlainText(w, 501, "vel: the chat page is not part of this build");
    }
    std::string page;
    if (host.starts_with("127.0.0.1:")) {
      if (auto p = Canonical(std::string_view(host).substr(10), first, last)) page = pageAt(*p);
    }
    if (page.empty()) return PlainText(w, 404, "Not found.");
    servePage(w, r, page);
  }

  void servePage(net::ResponseWriter& w, net::ServerRequest& r, const std::string& page);

  void Serve(const Context& ctx);
};

void Local::Impl::servePage(net::ResponseWriter& w, net::ServerRequest& r, const std::string& page) {
  (void)r;
  (void)page;
  PlainText(w, 501, "vel: opening pages of other machines is not part of this build");
}

void Local::Impl::Serve(const Context& ctx) {
  net::ServerOptions so;
  so.refusal = [](int status) {
    net::Refusal f;
    own(f.headers);
    f.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    f.headers.push_back({"X-Content-Type-Options", "nosniff"});
    f.body = status == 431 ? "Request headers too large.\n" : "Bad request.\n";
    return f;
  };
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
    if (!E) {
      logLine("native: serving pages on " + address + ": entry port " + entry +
              " is not a number from 1 to " + std::to_string(kMaxEntryPort));
      continue;
    }
    entries.emplace_back([this, srv, ctx, address] {
      bool logged = false;
      while (!ctx.done()) {
        std::optional<Error> failed;
        if (auto l = net::Listen(address); !l) {
          failed = l.error();
        } else {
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
  std::vector<std::thread> pages;
  {
    std::lock_guard lk(mu);
    pages.swap(serveThreads);
    serving.reset();
    for (auto& [_, ls] : bound) {
      for (auto& l : ls) l->Close();
    }
    bound.clear();
  }
  for (auto& t : pages) t.join();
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

void Discover(const Context& ctx, const std::function<void(std::vector<Service>)>& store) {
  (void)store;
  (void)ctx;
  logLine("native: local service discovery is not part of this build; no local services are reported");
}

}  // namespace vel::daemon
