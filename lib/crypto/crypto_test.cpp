/*
 * Tests for the byte helpers: hex and base64 round trips and strict refusals, known SHA-256,
 * BLAKE2b and HMAC vectors, streamed digests matching one-shot ones, constant-time comparison and
 * the length and variety of random output.
 */
#include "lib/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace vel::crypto {
namespace {

std::string Unhex(std::string_view h) {
  return HexDecode(h).value();
}

TEST(Hex, EncodeDecode) {
  struct Case {
    std::string bytes, hex;
  } cases[] = {
      {"", ""},
      {std::string("\x00\xff\x10", 3), "00ff10"},
      {"Az", "417a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(c.bytes), c.hex);
    auto back = HexDecode(c.hex);
    ASSERT_TRUE(back) << c.hex;
    EXPECT_EQ(*back, c.bytes);
  }
  // Decoding accepts upper case even though encoding always writes lower case.
  EXPECT_EQ(HexDecode("ABcd").value(), "\xab\xcd");
  // "a" and "abc" fail on odd length, while the others have even length with a non-hex character.
  for (std::string_view bad : {"a", "0g", "zz", "0 ", "abc"}) {
    auto r = HexDecode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(is(r.error(), kMalformed));
  }
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexEncode(Sha256(c.in)), c.hex);
}

// 200003 bytes in 65536-byte pieces leaves a final piece of 3395 bytes, so the last update is not
// a whole chunk.
TEST(Sha256Stream, PartsGiveTheOneShotDigest) {
  std::string data(200003, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Sha256Stream h;
  // substr clamps the count at the end of the data, so the last piece is simply shorter.
  for (size_t at = 0; at < data.size(); at += 65536) h.update(std::string_view(data).substr(at, 65536));
  EXPECT_EQ(h.finish(), Sha256(data));
  // The stream starts over after finish().
  EXPECT_EQ(h.finish(), Sha256(""));
  h.update("abc");
  EXPECT_EQ(HexEncode(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// With 1000 bytes and step 63, fifteen pieces cover 945 bytes and a 55-byte piece ends the data.
// Step 1000 passes everything in one update.
TEST(Sha256Stream, PiecesGiveTheWholeDigest) {
  // Pieces that split SHA-256's 64-byte blocks everywhere, and no pieces at all.
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 7 + 3);
  for (size_t step : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}}) {
    Sha256Stream s;
    for (size_t at = 0; at < data.size(); at += step) s.update(std::string_view(data).substr(at, step));
    EXPECT_EQ(s.finish(), Sha256(data)) << step;
  }
  Sha256Stream empty;
  // An empty update must leave the state as it was.
  empty.update("");
  EXPECT_EQ(HexEncode(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Blake2b512Stream, PiecesGiveTheOneShotDigest) {
  // Pieces that split BLAKE2b's 128-byte blocks everywhere (its last block is treated apart), and none.
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 11 + 5);
  // Steps sit on and around BLAKE2b's 128-byte block so that the last-block handling is exercised
  // from both sides.
  for (size_t step : {size_t{1}, size_t{127}, size_t{128}, size_t{129}, size_t{1000}}) {
    Blake2b512Stream s;
    for (size_t at = 0; at < data.size(); at += step) s.update(std::string_view(data).substr(at, step));
    EXPECT_EQ(s.finish(), Blake2b512(data)) << step;
  }
  Blake2b512Stream h;
  h.update("abc");
  EXPECT_EQ(HexEncode(h.finish()),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
            "18d38aa8dbf1925ab92386edd4009923");
  // The stream starts over after finish().
  EXPECT_EQ(h.finish(), Blake2b512(""));
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, data, hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  // The third key is 131 bytes, longer than the 64-byte block, so it takes the hash-the-key branch
  // of HmacSha256.
  for (const auto& c : cases) EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.hex);
  // Even with an empty key and empty data, the result is a full 32 bytes.
  EXPECT_EQ(HmacSha256("", "").size(), 32u);
}

TEST(ConstantTimeEquals, Compares) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // Different lengths are unequal without any byte comparison.
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
}

TEST(Random, LengthAndVariety) {
  EXPECT_EQ(RandomBytes(0), "");
  std::set<std::string> seen;
  // Eight 16-byte draws must all differ; a repeat would point to a fixed or reused output.
  for (int i = 0; i < 8; ++i) seen.insert(RandomBytes(16));
  EXPECT_EQ(seen.size(), 8u);
  // A large request checks that the filling loop returns the full count.
  EXPECT_EQ(RandomBytes(100000).size(), 100000u);
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  // The URL form is the standard text with '=' removed and '+' and '/' replaced by '-' and '_'.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64UrlEncode(c.in), c.url);
    auto s = Base64Decode(c.std);
    ASSERT_TRUE(s) << c.std;
    EXPECT_EQ(*s, c.in);
    auto u = Base64UrlDecode(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(*u, c.in);
  }
  // Raw encoding keeps the standard alphabet and only drops the padding.
  EXPECT_EQ(Base64RawEncode("\xfb\xff"), "+/8");
}

TEST(Base64, StrictDecodingRefuses) {
  // Among these, "Zh==" and "Zm9=" have nonzero leftover bits, "-_8=" uses URL characters, and
  // "Zg==Zg==" has padding in the middle, which reaches Value64 as '='.
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n",
                               "-_8=", "Z", "Zm9vY", "Zg==Zg==", "Zm8=Zm8"}) {
    auto r = Base64Decode(bad);
    EXPECT_FALSE(r) << "std accepted " << bad;
    if (!r) {
      EXPECT_TRUE(is(r.error(), kMalformed));
    }
  }
  // For the URL decoder, any '=' and the standard '+' and '/' are refused, as well as nonzero
  // leftover bits and impossible lengths.
  for (std::string_view bad : {"Zg==", "Zg=", "+/8", "Z", "Zh", "Zm9", "Zm9vY", "Zm 9v"}) {
    EXPECT_FALSE(Base64UrlDecode(bad)) << "url accepted " << bad;
  }
}

TEST(Base64, RoundTripsEveryLength) {
  for (size_t n = 0; n < 70; ++n) {
    std::string bytes = RandomBytes(n);
    EXPECT_EQ(Base64Decode(Base64Encode(bytes)).value(), bytes);
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(bytes)).value(), bytes);
    // An unpadded text has ceil(8n/6) characters: n = 1 gives 2, n = 2 gives 3 and n = 3 gives 4.
    EXPECT_EQ(Base64UrlEncode(bytes).size(), (n * 8 + 5) / 6);
  }
  (void)Unhex;
}

}  // namespace
}  // namespace vel::crypto
