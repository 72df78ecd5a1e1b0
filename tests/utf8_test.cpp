#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vnl {
namespace {

TEST(Utf8, FindInvalidUtf8GivesTheOffsetOfTheFirstBadByte) {
  EXPECT_EQ(find_invalid_utf8("plain"), std::string_view::npos);
  EXPECT_EQ(find_invalid_utf8("\xf0\x9f\x98\x80 ok"), std::string_view::npos);
  EXPECT_EQ(find_invalid_utf8("ab\xe2\x82"), 2u);        // truncated sequence
  EXPECT_EQ(find_invalid_utf8("\xf4\x90\x80\x80"), 0u);  // beyond U+10FFFF
  // Past, across and at the end of the eight-byte ASCII runs.
  EXPECT_EQ(find_invalid_utf8("0123456789\xff"), 10u);
  EXPECT_EQ(find_invalid_utf8("abcdefg\xc3\xa9hijklmnop\x80"), 18u);
  EXPECT_EQ(find_invalid_utf8("abcdefg\xc3\xa9hijklmnop\xc3\xa9"), std::string_view::npos);
  EXPECT_EQ(find_invalid_utf8("abcdefgh\xe2\x82"), 8u);
}

TEST(Utf8, EveryCodePointRoundTripsAndNothingElseDecodes) {
  std::string text;
  for (char32_t cp = 0; cp <= 0x10ffff; ++cp) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    text.clear();
    append_utf8(text, cp);
    char32_t back = 0;
    ASSERT_EQ(utf8_decode(text, 0, back), text.size())
        << std::hex << static_cast<std::uint32_t>(cp);
    ASSERT_EQ(static_cast<std::uint32_t>(back), static_cast<std::uint32_t>(cp));
    ASSERT_EQ(text.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
  }
  const char* malformed[] = {
      "\x80",              // a continuation byte first
      "\xc1\xbf",          // overlong U+007F
      "\xe0\x9f\xbf",      // overlong U+07FF
      "\xf0\x8f\xbf\xbf",  // overlong U+FFFF
      "\xed\xa0\x80",      // surrogate U+D800
      "\xed\xbf\xbf",      // surrogate U+DFFF
      "\xf4\x90\x80\x80",  // U+110000
      "\xf8\x88\x80\x80\x80",
      "\xe2\x82",      // cut short
      "\xe2\x28\xa1",  // a continuation byte missing
  };
  for (const std::string bytes : malformed) {
    char32_t cp = 0;
    EXPECT_EQ(utf8_decode(bytes, 0, cp), 0u) << bytes;
    EXPECT_EQ(find_invalid_utf8(bytes), 0u) << bytes;
  }
}

}  // namespace
}  // namespace vnl
