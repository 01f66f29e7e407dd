/*
 * Tests the models channel: modelRequest's status table, body limit, value offsets and read
 * failures; the exact and loose matching of answers; loopbacks and dial; and ServeModels end to
 * end. bytes feeds modelRequest from fixed text, Listener stands up loopback servers, and
 * closedPort gives a port nothing listens on. Channel runs ServeModels on one end of a Unix socket
 * pair while the test plays the gateway on the other, reading until ServeModels closes its end.
 */
#include "daemon/ssh/models.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "lib/json/json.h"

namespace vel::daemon {
namespace {

// A source over fixed bytes; optionally failing once they are used up.
std::function<Result<size_t>(char*, size_t)> bytes(std::string data, bool failAtEnd = false) {
  // pos is shared, so every copy of the returned function advances the same position.
  auto pos = std::make_shared<size_t>(0);
  return [data, pos, failAtEnd](char* b, size_t n) -> Result<size_t> {
    size_t k = std::min(n, data.size() - *pos);
    // With failAtEnd an exhausted source fails instead of returning 0, which modelRequest reports
    // as unreadable.
    if (k == 0 && failAtEnd) return fail(Error("connection reset"));
    std::memcpy(b, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

net::RequestHead post(std::string target) {
  return net::RequestHead{"POST", std::move(target), 11, {}};
}

TEST(ModelRequest, StatusAndMessageTable) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string message;
  };
  const std::string bad = "Send a JSON object with one \"model\", a string.";
  // The query is stripped and %2F decoded before matching; the key must be exactly "model", at the
  // top level, once, with a string value; an empty or cut-off body is a 400, not unreadable.
  const Case cases[] = {
      {"GET", "/v1/chat/completions", "", 404, "Not found."},
      {"POST", "/v1/models", "{\"model\":\"a\"}", 404, "Not found."},
      {"POST", "/v1/chat/completion", "{\"model\":\"a\"}", 404, "Not found."},
      {"POST", "/v1/chat/completions?stream=1", "{\"model\":\"a\"}", 0, ""},
      {"POST", "/v1/chat%2Fcompletions", "{\"model\":\"a\"}", 0, ""},
      {"POST", "/v1/messages/count_tokens", "{\"model\":\"a\"}", 0, ""},
      {"POST", "/v1/embeddings", "[1]", 400, bad},
      {"POST", "/v1/embeddings", "{\"model\":\"a\"", 400, bad},
      {"POST", "/v1/embeddings", "{\"model\":1}", 400, bad},
      {"POST", "/v1/embeddings", "{\"model\":\"a\",\"model\":\"b\"}", 400, bad},
      {"POST", "/v1/embeddings", "{\"Model\":\"a\"}", 400, bad},
      {"POST", "/v1/embeddings", "{\"input\":{\"model\":\"a\"}}", 400, bad},
      {"POST", "/v1/embeddings", "", 400, bad},
  };
  for (const auto& c : cases) {
    auto r = modelRequest(net::RequestHead{c.method, c.target, 11, {}}, bytes(c.body));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.message, c.message) << c.body;
    EXPECT_FALSE(r.unreadable);
  }
}

TEST(ModelRequest, OffsetsCoverTheQuotedValue) {
  std::string body = "{ \"stream\": true, \"model\" : \"llama\\u00e9:latest\", \"x\": 1}";
  auto r = modelRequest(post("/v1/chat/completions"), bytes(body));
  ASSERT_EQ(r.status, 0) << r.message;
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.name, "llama\xc3\xa9:latest");
  EXPECT_EQ(body.substr(r.start, r.end - r.start), "\"llama\\u00e9:latest\"");
  // The swapped text parses only if start and end include both quotes.
  std::string swapped = body.substr(0, r.start) + "\"other\"" + body.substr(r.end);
  EXPECT_TRUE(json::Parse(swapped));
}

TEST(ModelRequest, BodyLimit) {
  std::string head = "{\"model\":\"m\",\"pad\":\"";
  // The padding makes the document exactly kModelsBodyLimit bytes: the head, the run of x, then
  // the closing quote and brace.
  std::string fits = head + std::string(kModelsBodyLimit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kModelsBodyLimit);
  auto ok = modelRequest(post("/v1/embeddings"), bytes(fits));
  EXPECT_EQ(ok.status, 0);
  // One trailing space is still valid JSON but one byte over, so the 413 shows the limit counts
  // bytes, not parse success.
  auto over = modelRequest(post("/v1/embeddings"), bytes(fits + " "));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.message, "A request can be at most 32 MiB.");
}

TEST(ModelRequest, ABodyCutShortByAReadErrorIsUnreadable) {
  // The whole object arrives, yet the source fails instead of ending, so the request is unreadable
  // rather than accepted.
  auto r = modelRequest(post("/v1/embeddings"), bytes("{\"model\":\"m\"}", true));
  EXPECT_TRUE(r.unreadable);
}

TEST(Answers, ExactAndLooseMatches) {
  struct Case {
    std::string served, requested;
    bool exact, loose;
  };
  // ":latest" against "" matches loosely because trimming leaves both empty; "latest" has no colon
  // and is not trimmed; a doubled suffix loses only one copy.
  const Case cases[] = {
      {"llama3", "llama3", true, true},
      {"Llama3", "llama3", false, true},
      {"llama3:latest", "llama3", false, true},
      {"llama3", "LLAMA3:latest", false, true},
      {"llama3:latest:latest", "llama3", false, false},
      {":latest", "", false, true},
      {"latest", "", false, false},
      {"llama3:8b", "llama3", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answers(c.served, c.requested, false), c.exact) << c.served << " / " << c.requested;
    EXPECT_EQ(answers(c.served, c.requested, true), c.loose) << c.served << " / " << c.requested;
  }
}

TEST(Loopbacks, UnspecifiedAddressesAndTheRest) {
  using V = std::vector<std::string>;
  // Unspecified addresses expand to both loopbacks, own family first; an IPv4-mapped one counts as
  // IPv4, and a specific address stays alone.
  EXPECT_EQ(loopbacks("0.0.0.0"), (V{"127.0.0.1", "::1"}));
  EXPECT_EQ(loopbacks("::"), (V{"::1", "127.0.0.1"}));
  EXPECT_EQ(loopbacks("::ffff:0.0.0.0"), (V{"127.0.0.1", "::1"}));
  EXPECT_EQ(loopbacks("::ffff:127.0.0.2"), (V{"127.0.0.2"}));
  EXPECT_EQ(loopbacks("127.0.0.1"), (V{"127.0.0.1"}));
  EXPECT_EQ(loopbacks("::1"), (V{"::1"}));
}

// A loopback listener; `serve` handles each accepted connection on its own thread.
struct Listener {
  Fd fd;
  int port = 0;
  std::thread t;
  // Binding port 0 lets the kernel choose; getsockname reads back the chosen port.
  explicit Listener(std::function<void(Fd)> serve) {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd.get(), 8);
    t = std::thread([this, serve] {
      for (;;) {
        int c = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor shuts the socket, which ends the thread.
        if (c < 0) return;
        serve(Fd(c));
      }
    });
  }
  ~Listener() {
    ::shutdown(fd.get(), SHUT_RDWR);
    t.join();
  }
};

int closedPort() {
  // The socket is bound but never listens and is closed on return, so connecting to its port is
  // expected to be refused.
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(Dial, FirstAnsweringAddressWins) {
  Listener l([](Fd) {});
  // The listener is IPv4 only, so success means dial went on to 127.0.0.1.
  auto c = dial(Context::Background(), {"::1", "127.0.0.1"}, l.port, std::chrono::seconds(5));
  ASSERT_TRUE(c) << c.error().message();
  // An empty list fails with "no address"; a refused connect gets the "dial tcp host:port" prefix.
  auto none = dial(Context::Background(), {}, l.port, std::chrono::seconds(5));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no address");
  int p = closedPort();
  auto refused = dial(Context::Background(), {"127.0.0.1"}, p, std::chrono::seconds(5));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(p) + ": connect: Connection refused");
}

// ServeModels over one end of a socket pair, the test playing the gateway on the other.
struct Channel {
  Fd mine, theirs;
  std::shared_ptr<ByteStream> stream;
  Channel() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    mine.reset(sv[0]);
    theirs.reset(sv[1]);
    stream = socketStream(theirs.get());
  }
  std::string exchange(const std::string& request, const std::vector<Service>& services,
                       std::vector<int>* reached, bool halfClose = false) {
    // ServeModels runs on its own thread because it blocks reading the request while the test is
    // still sending.
    std::thread server([&] {
      ServeModels(*stream, services, [reached](int port) {
        if (reached) reached->push_back(port);
      });
    });
    EXPECT_EQ(::send(mine.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Half-closing lets the server see the request's end; without it a cut-off request would leave
    // ServeModels waiting.
    if (halfClose) ::shutdown(mine.get(), SHUT_WR);
    std::string out;
    char buf[4096];
    // End of stream comes when ServeModels closes its side.
    for (;;) {
      ssize_t k = ::recv(mine.get(), buf, sizeof buf, 0);
      if (k <= 0) break;
      out.append(buf, static_cast<size_t>(k));
    }
    ::shutdown(mine.get(), SHUT_RDWR);
    server.join();
    return out;
  }
};

std::string body(const std::string& answer) {
  return answer.substr(answer.find("\r\n\r\n") + 4);
}

TEST(ServeModels, ListsEveryModelInOrder) {
  std::vector<Service> services = {
      {11434, "ollama", false, std::vector<Model>{{"llama3:latest", true}, {"nomic-embed", false}},
       "127.0.0.1:11434"},
      {8080, "web", true, std::nullopt, "0.0.0.0:8080"},
      {1234, "lms", false, std::vector<Model>{{"qwen<2>", true}}, "[::]:1234"},
  };
  Channel ch;
  std::string out = ch.exchange("GET /v1/models HTTP/1.1\r\nHost: x\r\n\r\n", services, nullptr);
  std::string want =
      "{\"data\":[{\"chat\":true,\"id\":\"llama3:latest\",\"object\":\"model\",\"owned_by\":\"ollama\"},"
      "{\"chat\":false,\"id\":\"nomic-embed\",\"object\":\"model\",\"owned_by\":\"ollama\"},"
      "{\"chat\":true,\"id\":\"qwen\\u003c2\\u003e\",\"object\":\"model\",\"owned_by\":\"lms\"}],\"object\":"
      "\"list\"}";
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(want.size()) + "\r\nConnection: close\r\n\r\n" + want);
}

TEST(ServeModels, AnUnreadableRequestGetsNoAnswer) {
  Channel cut;
  // A body shorter than its Content-Length and a non-HTTP head both yield an empty answer.
  EXPECT_EQ(cut.exchange("POST /v1/embeddings HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"model\":", {},
                         nullptr, true),
            "");
  Channel garbage;
  EXPECT_EQ(garbage.exchange("NOT HTTP\r\n\r\n", {}, nullptr, true), "");
}

TEST(ServeModels, ForwardsToTheServiceThatOffersTheModel) {
  struct Seen {
    std::mutex mu;
    std::string request;
  };
  auto seen = std::make_shared<Seen>();
  Listener server([seen](Fd c) {
    std::string got;
    char buf[4096];
    // Read the head and the body (Content-Length is the only framing the daemon sends).
    for (;;) {
      ssize_t k = ::recv(c.get(), buf, sizeof buf, 0);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
      size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t cl = got.find("Content-Length: ");
      // 16 is the length of "Content-Length: "; reading stops once head and body are both in.
      size_t len = std::stoul(got.substr(cl + 16));
      if (got.size() >= end + 4 + len) break;
    }
    {
      std::lock_guard lk(seen->mu);
      seen->request = got;
    }
    // The server answers chunked with keep-alive, so the test can see ServeModels rewrite
    // Connection and re-chunk.
    std::string resp =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: "
        "keep-alive\r\n"
        "\r\n5\r\ndata:\r\n4\r\n one\r\n0\r\n\r\n";
    ::send(c.get(), resp.data(), resp.size(), MSG_NOSIGNAL);
  });
  // early offers LLAMA3, a loose match, ahead of late's exact llama3; the exact pass wins, so only
  // late's port is reached.
  std::vector<Service> services = {
      {1, "early", false, std::vector<Model>{{"LLAMA3", true}}, "127.0.0.1:1"},
      {server.port, "late", false, std::vector<Model>{{"llama3", true}},
       "0.0.0.0:" + std::to_string(server.port)},
  };
  std::string req = "{\"model\":\"llama3\",\"messages\":[]}";
  Channel ch;
  std::vector<int> reached;
  // The client sends a chunked body of two 16-byte chunks plus headers that must be dropped; only
  // X-Keep should reach the server.
  std::string out = ch.exchange(
      "POST /v1/chat/completions?x=1 HTTP/1.1\r\nHost: peer\r\nOrigin: http://evil\r\n"
      "Referer: r\r\nConnection: keep-alive\r\nX-Keep: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "10\r\n{\"model\":\"llama3\r\n10\r\n\",\"messages\":[]}\r\n0\r\n\r\n",
      services, &reached);
  EXPECT_EQ(reached, std::vector<int>{server.port});
  // The answer keeps the server's head but its own connection handling, and the body as it arrives
  // (re-chunked).
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: "
      "close\r\n\r\n";
  ASSERT_EQ(out.substr(0, head.size()), head);
  size_t pos = 0;
  // The answer is decoded with the same reader, so the check does not depend on where chunk
  // boundaries fall.
  net::MessageReader r([&](char* b, size_t n) -> Result<size_t> {
    size_t k = std::min(n, out.size() - pos);
    std::memcpy(b, out.data() + pos, k);
    pos += k;
    return k;
  });
  ASSERT_TRUE(r.ReadResponseHead());
  std::string decoded;
  char buf[64];
  for (;;) {
    auto n = r.ReadBody(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    decoded.append(buf, *n);
  }
  EXPECT_EQ(decoded, "data: one");
  std::lock_guard lk(seen->mu);
  // The forwarded head has a new Host, no dropped headers, and Content-Length 32, the decoded
  // body's size.
  EXPECT_EQ(seen->request,
            "POST /v1/chat/completions?x=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(server.port) +
                "\r\nX-Keep: 1\r\nContent-Length: " + std::to_string(req.size()) +
                "\r\nConnection: close\r\n\r\n" + req);
}

TEST(ServeModels, ErrorsItAnswersItself) {
  int closed = closedPort();
  // Addr names port 1, but dialing uses Port, so the closed port is the one tried.
  std::vector<Service> services = {{closed, "gone", false, std::vector<Model>{{"m", true}}, "127.0.0.1:1"}};
  services[0].Port = closed;
  std::vector<int> reached;
  Channel a;
  std::string out = a.exchange("POST /v1/embeddings HTTP/1.1\r\nContent-Length: 13\r\n\r\n{\"model\":\"m\"}",
                               services, &reached);
  EXPECT_EQ(out.substr(0, 25), "HTTP/1.1 502 Bad Gateway\r");
  EXPECT_EQ(body(out),
            "{\"error\":{\"message\":\"The model\xe2\x80\x99s server can\xe2\x80\x99t be reached.\"}}");
  // reached stays empty because it is called only after a successful dial.
  EXPECT_TRUE(reached.empty());

  Channel b;
  out = b.exchange("POST /v1/embeddings HTTP/1.1\r\nContent-Length: 13\r\n\r\n{\"model\":\"x\"}", services,
                   &reached);
  EXPECT_EQ(body(out), "{\"error\":{\"message\":\"This machine has no model \\\"x\\\".\"}}");

  // This server closes without answering, so no head can be read and the 502 says no answer came,
  // though its port was reached.
  Listener silent([](Fd c) { ::shutdown(c.get(), SHUT_RDWR); });
  services[0].Port = silent.port;
  Channel c;
  out = c.exchange("POST /v1/embeddings HTTP/1.1\r\nContent-Length: 13\r\n\r\n{\"model\":\"m\"}", services,
                   &reached);
  EXPECT_EQ(body(out), "{\"error\":{\"message\":\"The model\xe2\x80\x99s server gave no answer.\"}}");
  EXPECT_EQ(reached, std::vector<int>{silent.port});
}

}  // namespace
}  // namespace vel::daemon
