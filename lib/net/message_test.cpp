/*
 * Tests MessageReader over in-memory sources that hand out a few bytes per read, so heads,
 * chunk-size lines and bodies are split across reads. It covers request bodies framed by length
 * and by chunks, bodies cut short by the source ending or failing, malformed or unfinished heads,
 * and response framing with interim replies skipped. It also checks that a body read returns what
 * has already arrived without asking the source again, and that StatusText maps known and unknown
 * codes.
 */
#include "lib/net/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vel::net {
namespace {

// A source over fixed bytes, handing out at most `step` bytes per read; optionally failing at its end.
ReadSome bytes(std::string data, size_t step = 7, bool failAtEnd = false) {
  // The position is shared through a pointer, so every copy of the returned std::function reads on
  // from the same place.
  auto pos = std::make_shared<size_t>(0);
  return [data, step, pos, failAtEnd](char* b, size_t n) -> Result<size_t> {
    // k is the smallest of the request, the step and what remains: asking for 4096 of 20 unread
    // bytes with step 7 gives 7. At the end k is 0, which is the source's end unless failAtEnd
    // makes it an error.
    size_t k = std::min({n, step, data.size() - *pos});
    if (k == 0 && failAtEnd) return fail(Error("source broke"));
    std::memcpy(b, data.data() + *pos, k);
    *pos += k;
    return k;
  };
}

Result<std::string> body(MessageReader& r) {
  std::string out;
  // A 5-byte buffer forces the body out in pieces: "hello world" comes back as 5, 5 and 1 bytes,
  // then 0.
  char buf[5];
  for (;;) {
    auto n = r.ReadBody(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(MessageReader, RequestsWithLengthOrChunks) {
  struct Case {
    std::string wire, body;
  };
  const Case cases[] = {
      {"POST /v1/x?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\nX-A: b\r\n\r\nhello world",
       "hello world"},
      {"POST /v1/x?q=1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-A: b\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world"},
  };
  for (const auto& c : cases) {
    MessageReader r(bytes(c.wire));
    auto h = r.ReadRequestHead();
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->method, "POST");
    EXPECT_EQ(h->target, "/v1/x?q=1");
    EXPECT_EQ(HeaderValue(h->headers, "x-a"), "b");
    auto b = body(r);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(*b, c.body);
  }
}

// Content-Length 100 with only 9 bytes sent. When the source just ends, the error is kEOF; when
// the source fails, its own message is carried through failure() instead.
TEST(MessageReader, ABodyCutShortIsAnError) {
  for (bool broken : {false, true}) {
    MessageReader r(bytes("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly this", 7, broken));
    ASSERT_TRUE(r.ReadRequestHead());
    auto b = body(r);
    ASSERT_FALSE(b);
    if (!broken) {
      EXPECT_TRUE(is(b.error(), kEOF)) << b.error().message();
    } else {
      EXPECT_NE(b.error().message().find("source broke"), std::string::npos) << b.error().message();
    }
  }
}

TEST(MessageReader, MalformedOrEndedHeads) {
  // The four inputs are an empty source, a head that ends before its blank line, a start line that
  // is not HTTP, and a header line without a colon.
  for (std::string wire :
       {"", "GET / HTTP/1.1\r\nHost: a", "NOT HTTP\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    MessageReader r(bytes(wire));
    EXPECT_FALSE(r.ReadRequestHead()) << wire;
  }
}

TEST(MessageReader, ResponsesSkipInterimAndReportTheirFraming) {
  MessageReader r(
      bytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Made It\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n0\r\n\r\n"));
  auto h = r.ReadResponseHead();
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, 201);
  EXPECT_EQ(h->reason, "Made It");
  EXPECT_TRUE(h->chunked);
  EXPECT_EQ(*body(r), "abc");

  MessageReader u(bytes("HTTP/1.0 200 OK\r\nX: y\r\n\r\nuntil the end"));
  auto hu = u.ReadResponseHead();
  ASSERT_TRUE(hu);
  EXPECT_FALSE(hu->chunked);
  EXPECT_FALSE(hu->contentLength);
  EXPECT_EQ(*body(u), "until the end");

  // Content-Length 2 ends the body after "no"; the bytes after it are not returned as body.
  MessageReader l(bytes("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nnoextra"));
  auto hl = l.ReadResponseHead();
  ASSERT_TRUE(hl);
  EXPECT_EQ(hl->contentLength, 2u);
  EXPECT_EQ(*body(l), "no");
}

// A streamed answer is handed out piece by piece: a body read returns what has arrived and does not ask the
// source for more (which would wait for the next piece of a live stream).
TEST(MessageReader, BodyPiecesAreHandedOutAsTheyArrive) {
  // The two framings are one chunk with no terminating chunk, and a body with no length that runs
  // to the end of the connection. The source answers once and fails on any second read, so a
  // ReadBody that waited for more would fail the test.
  for (std::string framing : {"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "\r\nhello"}) {
    std::string first = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n" + framing;
    int reads = 0;
    MessageReader r(
        [&](char* b, size_t n) -> Result<size_t> {
          if (++reads > 1) return fail(Error("the source was asked again before the piece was handed out"));
          // The reader was made with chunk 4096, so its first request is large enough for the
          // whole piece.
          EXPECT_GE(n, first.size());
          std::memcpy(b, first.data(), first.size());
          return first.size();
        },
        4096);
    ASSERT_TRUE(r.ReadResponseHead());
    char buf[4096];
    auto n = r.ReadBody(buf, sizeof buf);
    ASSERT_TRUE(n) << framing << n.error().message();
    EXPECT_EQ(std::string(buf, *n), "hello");
  }
}

TEST(StatusText, StandardPhrases) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(502), "Bad Gateway");
  // 799 has no standard phrase, so the result is empty.
  EXPECT_EQ(StatusText(799), "");
}

}  // namespace
}  // namespace vel::net
