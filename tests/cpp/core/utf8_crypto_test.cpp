/*
 * Checks the UTF-8 helpers and the crypto helpers on small inputs, many of them spelled out byte
 * by byte. Cutting and trimming must keep well-formed characters whole; ill-formed bytes are
 * rejected by the validity check, left in place by trimming and replaced by the lossy conversion.
 * Digests are compared with fixed hex strings, random bytes only with each other.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/crypto.hpp"
#include "core/utf8.hpp"

using namespace velk::core;

TEST(Utf8, TruncateNeverSplitsACharacter) {
  struct Case { std::string in; size_t max; std::string want; };
  const std::string e2 = "\xC3\xA9";          // é
  const std::string e3 = "\xE2\x82\xAC";      // €
  const std::string e4 = "\xF0\x9F\x98\x80";  // 😀
  // The limit counts bytes, and a cut inside a character moves back to its start: "ab" plus the
  // three-byte euro sign is 5 bytes, so limits 3 and 4 both give "ab". If the first character does
  // not fit, the result is empty.
  Case cases[] = {
      {"abc", 5, "abc"},         {"abc", 3, "abc"},          {"abc", 0, ""},
      {"a" + e2, 2, "a"},        {"a" + e2, 3, "a" + e2},    {e2 + e2, 3, e2},
      {"ab" + e3, 3, "ab"},      {"ab" + e3, 4, "ab"},       {"ab" + e3, 5, "ab" + e3},
      {"a" + e4, 1, "a"},        {"a" + e4, 2, "a"},         {"a" + e4, 4, "a"},
      {"a" + e4, 5, "a" + e4},   {e4 + "z", 4, e4},          {e4, 3, ""},
  };
  for (const auto& c : cases) {
    auto got = truncate_utf8(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.in << " max " << c.max;
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

TEST(Utf8, ValidityAndLossyConversion) {
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  // In order: a lead byte with nothing after it, an overlong form of "/", the surrogate U+D800, a
  // code point above U+10FFFF, a byte that UTF-8 never uses, and a continuation byte without a
  // lead.
  for (std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  // Also past the first eight bytes, which are checked several at a time.
  for (std::size_t pad = 0; pad < 18; ++pad) {
    // Padding of 0 to 17 bytes puts the sequence at each offset within a group of eight and across
    // the borders between groups.
    const std::string head(pad, 'a');
    for (std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF", "\x80"})
      EXPECT_FALSE(is_valid_utf8(head + bad + "bbbbbbbbb")) << pad << " " << bad;
    EXPECT_TRUE(is_valid_utf8(head + "\xC3\xA9\xF0\x9F\x98\x80" + "bbbbbbbbb")) << pad;
  }
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(to_utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(to_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // one maximal subpart, one replacement
  EXPECT_EQ(to_utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case { std::string in; std::string both; std::string start; };
  // In the row with the lone lead bytes, the spaces stay too, since trimming stops at the first
  // byte that is not white space. The last row is white space throughout, so both trims leave
  // nothing.
  const Case cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y", "x y\r\n"},
      // U+00A0, U+3000 and U+205F around, U+2009 inside
      {"\xC2\xA0\xE3\x80\x80" "a\xE2\x80\x89" "b\xE2\x81\x9F", "a\xE2\x80\x89" "b", "a\xE2\x80\x89" "b\xE2\x81\x9F"},
      // U+200B (zero width) and U+00E9 are no white space
      {"\xE2\x80\x8Bx\xC3\xA9", "\xE2\x80\x8Bx\xC3\xA9", "\xE2\x80\x8Bx\xC3\xA9"},
      // an ill-formed encoding of U+00A0's bytes, or a lone lead byte, stays
      {"\xC2 x \xC2", "\xC2 x \xC2", "\xC2 x \xC2"},
      {" \xE2\x80\xA8\xC2\x85 ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_unicode_space_start(c.in), c.start) << c.in;
  }
}

TEST(Utf8, QuotedPeerBodiesAreCutToTheirStart) {
  using velk::core::quote_peer_body;
  EXPECT_EQ(quote_peer_body("short"), "short");
  EXPECT_EQ(quote_peer_body(std::string(4096, 'a')), std::string(4096, 'a'));
  // A body of exactly 4096 bytes passes unchanged; a longer one keeps at most 4096 and gets the
  // ellipsis on top of that limit.
  EXPECT_EQ(quote_peer_body(std::string(50'000'000, 'b')), std::string(4096, 'b') + "\u2026");
  // Cut back to a whole character; ill-formed bytes shown lossily.
  std::string euros;
  for (int i = 0; i < 2000; ++i) euros += "\u20ac";
  // Each euro sign takes 3 bytes, so the body has 6000. Byte 4096 falls inside the 1366th sign,
  // and the cut moves back to 1365 * 3 = 4095.
  EXPECT_EQ(quote_peer_body(euros), euros.substr(0, 4095) + "\u2026");
  EXPECT_EQ(quote_peer_body("a\xff"), "a\ufffd");
}

TEST(Crypto, KnownDigestsAndComparison) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto mac = hmac_sha256("key", "The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(to_hex(mac.data(), mac.size()),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // Different lengths compare unequal, even where one input is the start of the other.
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  // Both buffers start as zeros, so a random_bytes that wrote nothing would leave them equal and
  // fail the test. The strings are built with an explicit length because random data may contain a
  // zero byte.
  unsigned char a[16] = {}, b[16] = {};
  random_bytes(a, sizeof a);
  random_bytes(b, sizeof b);
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 16), std::string(reinterpret_cast<char*>(b), 16));
}
