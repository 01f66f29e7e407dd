// The reverse-proxy transport: requests are written by hand (the server has already checked their framing),
// replies parsed by Beast over our own Conn so deadlines and cancellation come from the request's Context.
#include "lib/net/proxy.h"

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/net/conn_stream.h"
#include "lib/net/upstream_pool.h"

namespace vel::net {
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr size_t kChunk = 32 * 1024;
constexpr size_t kMaxReplyHead = 64 * 1024;

using internal::ConnStream;
using internal::StreamError;

// The reply buffer of every exchange is kChunk bytes, taken and given back once a request. Blocks of that
// size are kept per thread for the next request: allocated afresh each time, they grow the thread's heap and
// the heap gives the pages back when they are freed, which costs page faults, a madvise and the other CPUs'
// TLB flushes per request.
class ChunkCache {
 public:
  ~ChunkCache() {
    for (void* p : free_) ::operator delete(p);
  }
  void* take() {
    if (free_.empty()) return ::operator new(kChunk);
    void* p = free_.back();
    free_.pop_back();
    return p;
  }
  void give(void* p) {
    if (free_.size() < kKept) {
      free_.push_back(p);
    } else {
      ::operator delete(p);
    }
  }

 private:
  static constexpr size_t kKept = 256;  // 8 MiB at most per thread
  std::vector<void*> free_;
};

thread_local ChunkCache t_chunks;

// Allocates blocks of exactly kChunk from the cache, others as usual.
template <class T>
struct ChunkAllocator {
  using value_type = T;
  ChunkAllocator() = default;
  template <class U>
  ChunkAllocator(const ChunkAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n * sizeof(T) == kChunk) return static_cast<T*>(t_chunks.take());
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) == kChunk) return t_chunks.give(p);
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const ChunkAllocator<U>&) const noexcept {
    return true;
  }
};

using ReplyBuffer = beast::basic_flat_buffer<ChunkAllocator<char>>;

// ASCII only, as header names are (and without the C library's locale lookup per character).
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated tokens of every `name` header, trimmed and lower-cased.
std::vector<std::string> Tokens(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& x : h) {
    if (!IEquals(x.name, name)) continue;
    std::string_view v = x.value;
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view t = Trim(v.substr(0, comma));
      if (!t.empty()) {
        std::string low(t);
        for (char& c : low) c = Lower(c);
        out.push_back(std::move(low));
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool SafeHeader(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool SafeLine(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) { return c <= ' ' || c == 0x7f; });
}

}  // namespace

bool WantsUpgrade(const Headers& h) {
  auto conn = Tokens(h, "Connection");
  return !HeaderValue(h, "Upgrade").empty() && std::find(conn.begin(), conn.end(), "upgrade") != conn.end();
}

void RemoveHopHeaders(Headers& h, bool upgrade) {
  static constexpr std::string_view kHop[] = {
      "Connection", "Keep-Alive", "Proxy-Connection",    "Proxy-Authenticate",
      "TE",         "Trailer",    "Proxy-Authorization", "Transfer-Encoding"};
  std::vector<std::string> named = Tokens(h, "Connection");
  std::erase_if(h, [&](const Header& x) {
    if (upgrade && IEquals(x.name, "Upgrade")) return false;
    if (IEquals(x.name, "Upgrade")) return true;
    for (auto n : kHop) {
      if (IEquals(x.name, n)) return true;
    }
    for (const auto& n : named) {
      if (IEquals(x.name, n)) return true;
    }
    return false;
  });
  if (upgrade) h.push_back({"Connection", "Upgrade"});
}

// ---- the pool ----

struct ProxyTransport::Impl {
  Impl(ProxyDial dial, ProxyOptions opts) : pool(std::move(dial), opts) {}
  internal::UpstreamPool pool;
};

ProxyTransport::ProxyTransport(ProxyDial dial, ProxyOptions opts)
    : impl_(std::make_shared<Impl>(std::move(dial), opts)) {}

ProxyTransport::~ProxyTransport() = default;

void ProxyTransport::CloseIdle() {
  impl_->pool.CloseIdle();
}

size_t ProxyTransport::idle(const std::string& address) const {
  return impl_->pool.idle(address);
}

size_t ProxyTransport::open(const std::string& address) const {
  return impl_->pool.open(address);
}

// ---- one request ----

namespace {

// Copies one direction of an upgraded connection until either side ends.
void Pipe(const Context& ctx, Conn& from, Conn& to) {
  char buf[kChunk];
  for (;;) {
    auto n = from.Read(ctx, buf);
    if (!n || *n == 0) break;
    if (!to.Write(ctx, std::string_view(buf, *n))) break;
  }
}

}  // namespace

Result<void> ProxyTransport::Forward(const Context& ctx, const ProxyRequest& out, ServerRequest& in,
                                     ResponseWriter& w, const ProxyRewrite& rewrite, ProxyInfo* info) {
  ProxyInfo scratch;
  ProxyInfo& inf = info ? *info : scratch;
  inf = {};
  if (!SafeLine(out.method) || !SafeLine(out.target) || out.host.find_first_of("\r\n") != std::string::npos) {
    return fail(Error("proxy: invalid request line", kProtocol));
  }
  bool upgrade = WantsUpgrade(out.headers);
  // An upgraded connection is copied by two threads, each blocking in its own direction.
  if (upgrade) MayBlock();
  Headers hs = out.headers;
  RemoveHopHeaders(hs, upgrade);
  std::erase_if(hs, [](const Header& h) {
    return IEquals(h.name, "Host") || IEquals(h.name, "Content-Length") ||
           IEquals(h.name, "Transfer-Encoding");
  });
  std::string head;
  head.reserve(1024);
  head.append(out.method).append(" ").append(out.target).append(" HTTP/1.1\r\nHost: ");
  head.append(out.host).append("\r\n");
  for (const auto& h : hs) {
    if (!SafeHeader(h)) return fail(Error("proxy: invalid header " + h.name, kProtocol));
    head.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  bool chunked = !out.body && in.chunked;
  std::optional<uint64_t> length = out.body ? std::optional<uint64_t>(out.body->size()) : in.content_length;
  bool has_body = chunked || (length && *length > 0);
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (length) {
    head += "Content-Length: " + std::to_string(*length) + "\r\n";
  }
  head += "\r\n";
  bool head_request = out.method == "HEAD";

  // A pooled connection that the upstream has closed meanwhile fails before anything of the exchange is lost:
  // the request goes again on the next connection. Each such failure removes one idle connection from the
  // pool, so the retries end with a fresh connection at the latest.
  for (;;) {
    if (ctx.done()) return fail(ContextError(ctx));
    bool reused = false;
    auto acquired = impl_->pool.Acquire(ctx, out.address, reused);
    if (!acquired) return fail(acquired.error());
    std::unique_ptr<Conn> conn = std::move(*acquired);
    inf.connected = true;
    inf.reused = reused;
    Conn* raw = conn.get();
    // While the exchange is under way, the request's end (the client gone, the server closing) shuts the
    // upstream connection down, which wakes any blocked call on it; a connection that was shut down is not
    // pooled again. Once the reply has been read whole the exchange is settled: the upstream connection is
    // clean and goes back to the pool whatever then becomes of the client (which may close as soon as it has
    // the reply's last byte, before this thread has passed it on).
    enum : int { kExchanging, kSettled, kCut };
    auto phase = std::make_shared<std::atomic<int>>(kExchanging);
    auto stop = ctx.on_done([raw, phase] {
      int was = kExchanging;
      if (phase->compare_exchange_strong(was, kCut)) raw->Close();
    });
    auto settle = [&] {
      int was = kExchanging;
      return phase->compare_exchange_strong(was, kSettled) || was == kSettled;
    };
    auto give_up = [&](Error e) -> Result<void> {
      stop.reset();
      impl_->pool.Release(out.address, std::move(conn), false);
      if (inf.replied) w.Abort();
      if (ctx.done()) return fail(ContextError(ctx));
      return fail(std::move(e));
    };

    ConnStream s(*conn, ctx);
    // A small whole body goes with the head in one write (one segment): a server that reads the head
    // first would otherwise wake once for it and again for the body.
    bool whole = has_body && out.body && out.body->size() <= kChunk;
    if (auto r = conn->Write(ctx, whole ? head + *out.body : head); !r) {
      if (reused && !has_body) {
        stop.reset();
        impl_->pool.Release(out.address, std::move(conn), false);
        continue;
      }
      return give_up(r.error());
    }
    if (has_body && !whole && out.body) {
      if (auto r = conn->Write(ctx, *out.body); !r) return give_up(r.error());
    } else if (has_body && !whole) {
      char buf[kChunk];
      bool prefix = !out.body_prefix.empty();
      for (;;) {
        std::string_view piece;
        if (prefix) {
          piece = out.body_prefix;
          prefix = false;
        } else {
          auto n = in.Read(ctx, buf);
          if (!n) return give_up(n.error());
          if (*n == 0) break;
          piece = std::string_view(buf, *n);
        }
        Result<void> wr;
        if (chunked) {
          char size[24];
          int len = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          wr = conn->Write(ctx, std::string(size, size_t(len)) + std::string(piece) + "\r\n");
        } else {
          wr = conn->Write(ctx, piece);
        }
        if (!wr) return give_up(wr.error());
      }
      if (chunked) {
        if (auto r = conn->Write(ctx, "0\r\n\r\n"); !r) return give_up(r.error());
      }
    }

    // Beast reads as much as the buffer has room for, at least 512 bytes: without room reserved up front
    // every read (and so every write to the client) would be 512 bytes, two thousand system calls each way
    // for 1 MiB.
    ReplyBuffer buf;
    buf.reserve(kChunk);
    std::optional<bhttp::response_parser<bhttp::buffer_body>> p;
    error_code ec;
    for (;;) {
      p.emplace();
      p->header_limit(kMaxReplyHead);
      p->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (head_request) p->skip(true);
      bhttp::read_header(s, buf, *p, ec);
      if (ec) break;
      int code = p->get().result_int();
      if (code >= 100 && code < 200 && code != 101) continue;  // interim replies are the upstream's business
      break;
    }
    if (ec) {
      if (reused && !s.read_any && !has_body) {
        stop.reset();
        impl_->pool.Release(out.address, std::move(conn), false);
        continue;
      }
      return give_up(StreamError(s, ec, "proxy: read reply"));
    }
    int status = p->get().result_int();
    inf.status = status;
    Headers rh;
    for (const auto& h : p->get().base())
      rh.push_back({std::string(h.name_string()), std::string(h.value())});

    if (status == 101) {
      if (!upgrade) return give_up(Error("proxy: switching protocols without an upgrade request", kProtocol));
      RemoveHopHeaders(rh, true);
      if (rewrite) rewrite(status, rh);
      w.headers() = std::move(rh);
      auto up = w.Upgrade();
      if (!up) return give_up(up.error());
      inf.replied = true;
      stop.reset();
      Conn& client = *up->conn;
      auto [pctx, cancel] = WithCancel(ctx);
      auto close_both = pctx.on_done([&client, raw] {
        client.Close();
        raw->Close();
      });
      // Bytes each side sent beyond its head go first.
      bool ok = true;
      if (buf.size() > 0) {
        ok = client.Write(pctx, std::string_view(static_cast<const char*>(buf.data().data()), buf.size()))
                 .has_value();
      }
      if (ok && !up->pending.empty()) ok = raw->Write(pctx, up->pending).has_value();
      if (ok) {
        std::thread back([&, c = pctx, cancel = cancel] {
          Pipe(c, *raw, client);
          cancel();
        });
        Pipe(pctx, client, *raw);
        cancel();
        back.join();
      }
      cancel();
      close_both.reset();
      client.Close();
      impl_->pool.Release(out.address, std::move(conn), false);
      return {};
    }

    RemoveHopHeaders(rh, false);
    if (rewrite) rewrite(status, rh);
    w.headers() = std::move(rh);
    w.WriteHeader(status);
    if (p->is_done()) settle();  // a reply without a body
    // The upstream connection once the reply has been read whole: pooled when the exchange was settled
    // before the request ended and the upstream left it fit for another request.
    auto done = [&] {
      stop.reset();
      bool reusable = settle() && p->keep_alive() && buf.size() == 0 && in.body_done();
      impl_->pool.Release(out.address, std::move(conn), reusable);
    };
    // The head goes out at once unless body bytes came with it (they go together, in one write) or there is
    // no body to wait for (the server sends the head when the handler returns).
    if (buf.size() == 0 && !p->is_done()) {
      if (auto r = w.Flush(); !r) return give_up(r.error());
    }
    inf.replied = true;
    char chunk[kChunk];
    while (!p->is_done()) {
      p->get().body().data = chunk;
      p->get().body().size = sizeof chunk;
      bhttp::read_some(s, buf, *p, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return give_up(StreamError(s, ec, "proxy: read reply body"));
      if (p->is_done()) settle();  // before the last piece can reach the client
      size_t n = sizeof chunk - p->get().body().size;
      if (n > 0) {
        if (auto r = w.Write(ctx, std::string_view(chunk, n)); !r) {
          if (!p->is_done()) return give_up(r.error());
          done();
          w.Abort();
          return fail(ctx.done() ? ContextError(ctx) : r.error());
        }
      }
    }
    done();
    return {};
  }
}

}  // namespace vel::net
