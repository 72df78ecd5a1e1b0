/*
 * Checks quoted_bytes and quoted_bytes_prefix against exact expected texts. The tests cover
 * escaping of every byte value in one run, the choice of quote character, and how a prefix limit
 * cuts long input and appends its byte count.
 */
#include "common/bytes_literal.h"

#include <gtest/gtest.h>

namespace vnl {
namespace {

// Expected texts are Python's repr() of the same bytes.
TEST(QuotedBytes, EveryByteValueMatchesTheReference) {
  // All 256 byte values in order, so one comparison covers every escape form: named escapes, hex
  // escapes for control and high bytes, and the backslash and single quote escaped inside single
  // quotes.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(
      quoted_bytes(all),
      R"~(b'\x00\x01\x02\x03\x04\x05\x06\x07\x08\t\n\x0b\x0c\r\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f !"#$%&\'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~\x7f\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f\x90\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f\xa0\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf\xb0\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xbb\xbc\xbd\xbe\xbf\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0\xd1\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xdb\xdc\xdd\xde\xdf\xe0\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff')~");
}

TEST(QuotedBytes, TheQuoteIsDoubleOnlyWhenTheBytesHoldASingleQuoteAndNoDouble) {
  // The empty case shows that no bytes still give the b'' wrapper, and the last case shows that a
  // backslash is doubled, so text that looks like an escape stays unambiguous.
  const std::pair<std::string, std::string> cases[] = {
      {"it's", R"(b"it's")"},
      {"say \"hi\"", R"(b'say "hi"')"},
      {"both ' and \"", R"(b'both \' and "')"},
      {"", "b''"},
      {"\\x", R"(b'\\x')"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(quoted_bytes(bytes), text);
}

TEST(QuotedBytes, APrefixShowsTheWholeOfShortBytesAndTheLengthOfLongOnes) {
  // With a limit of 4, five 'a' bytes give the first four plus the total count. The explicit
  // length 8 in the last case keeps the embedded zero byte, which a plain C string literal would
  // end at.
  const std::pair<std::string, std::string> cases[] = {
      {"", "b''"},
      {std::string(4, 'a'), "b'aaaa'"},
      {std::string(5, 'a'), "b'aaaa' ... (5 bytes)"},
      {std::string("'\xff\x00\x01tail", 8), R"(b"'\xff\x00\x01" ... (8 bytes))"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(quoted_bytes_prefix(bytes, 4), text);
}

}  // namespace
}  // namespace vnl
