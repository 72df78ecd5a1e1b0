/*
 * Checks decode_text and encode_text against the results and messages Python gives. It walks every
 * byte of two built-in code pages against reference tables, then round-trips one case of each kind
 * of encoding, then tries name spellings and unknown names. Last it checks the exact text of
 * decode and encode failures. The helpers turn a thrown Error into "<kind>: <message>", so a
 * successful result and a failure fit in the same string comparison.
 */
#include "common/text_encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace vnl {
namespace {

using namespace std::string_view_literals;

// The converted text, or "<kind>: <message>" of the failure, so that one
// table column holds either.
std::string decoded(std::string_view bytes, std::string_view encoding) {
  // Only Error is caught, so any other exception escapes the helper and fails the test as an
  // unexpected throw.
  try {
    return decode_text(bytes, encoding);
  } catch (const Error& e) {
    return e.kind() + ": " + e.what();
  }
}

// Mirrors decoded for the other direction; the input is taken as UTF-8 text.
std::string encoded(std::string_view utf8, std::string_view encoding) {
  try {
    return encode_text(utf8, encoding);
  } catch (const Error& e) {
    return e.kind() + ": " + e.what();
  }
}

// The UTF-8 of bytes 0x80-0xff as Python 3 decodes them, nullptr where it
// fails with "character maps to <undefined>"; bytes 0x00-0x7f decode to
// themselves in both code pages.
const char* const kPythonCp1252High[128] = {
    "\xe2\x82\xac", nullptr,        "\xe2\x80\x9a", "\xc6\x92",      // 0x80
    "\xe2\x80\x9e", "\xe2\x80\xa6", "\xe2\x80\xa0", "\xe2\x80\xa1",  // 0x84
    "\xcb\x86",     "\xe2\x80\xb0", "\xc5\xa0",     "\xe2\x80\xb9",  // 0x88
    "\xc5\x92",     nullptr,        "\xc5\xbd",     nullptr,         // 0x8c
    nullptr,        "\xe2\x80\x98", "\xe2\x80\x99", "\xe2\x80\x9c",  // 0x90
    "\xe2\x80\x9d", "\xe2\x80\xa2", "\xe2\x80\x93", "\xe2\x80\x94",  // 0x94
    "\xcb\x9c",     "\xe2\x84\xa2", "\xc5\xa1",     "\xe2\x80\xba",  // 0x98
    "\xc5\x93",     nullptr,        "\xc5\xbe",     "\xc5\xb8",      // 0x9c
    "\xc2\xa0",     "\xc2\xa1",     "\xc2\xa2",     "\xc2\xa3",      // 0xa0
    "\xc2\xa4",     "\xc2\xa5",     "\xc2\xa6",     "\xc2\xa7",      // 0xa4
    "\xc2\xa8",     "\xc2\xa9",     "\xc2\xaa",     "\xc2\xab",      // 0xa8
    "\xc2\xac",     "\xc2\xad",     "\xc2\xae",     "\xc2\xaf",      // 0xac
    "\xc2\xb0",     "\xc2\xb1",     "\xc2\xb2",     "\xc2\xb3",      // 0xb0
    "\xc2\xb4",     "\xc2\xb5",     "\xc2\xb6",     "\xc2\xb7",      // 0xb4
    "\xc2\xb8",     "\xc2\xb9",     "\xc2\xba",     "\xc2\xbb",      // 0xb8
    "\xc2\xbc",     "\xc2\xbd",     "\xc2\xbe",     "\xc2\xbf",      // 0xbc
    "\xc3\x80",     "\xc3\x81",     "\xc3\x82",     "\xc3\x83",      // 0xc0
    "\xc3\x84",     "\xc3\x85",     "\xc3\x86",     "\xc3\x87",      // 0xc4
    "\xc3\x88",     "\xc3\x89",     "\xc3\x8a",     "\xc3\x8b",      // 0xc8
    "\xc3\x8c",     "\xc3\x8d",     "\xc3\x8e",     "\xc3\x8f",      // 0xcc
    "\xc3\x90",     "\xc3\x91",     "\xc3\x92",     "\xc3\x93",      // 0xd0
    "\xc3\x94",     "\xc3\x95",     "\xc3\x96",     "\xc3\x97",      // 0xd4
    "\xc3\x98",     "\xc3\x99",     "\xc3\x9a",     "\xc3\x9b",      // 0xd8
    "\xc3\x9c",     "\xc3\x9d",     "\xc3\x9e",     "\xc3\x9f",      // 0xdc
    "\xc3\xa0",     "\xc3\xa1",     "\xc3\xa2",     "\xc3\xa3",      // 0xe0
    "\xc3\xa4",     "\xc3\xa5",     "\xc3\xa6",     "\xc3\xa7",      // 0xe4
    "\xc3\xa8",     "\xc3\xa9",     "\xc3\xaa",     "\xc3\xab",      // 0xe8
    "\xc3\xac",     "\xc3\xad",     "\xc3\xae",     "\xc3\xaf",      // 0xec
    "\xc3\xb0",     "\xc3\xb1",     "\xc3\xb2",     "\xc3\xb3",      // 0xf0
    "\xc3\xb4",     "\xc3\xb5",     "\xc3\xb6",     "\xc3\xb7",      // 0xf4
    "\xc3\xb8",     "\xc3\xb9",     "\xc3\xba",     "\xc3\xbb",      // 0xf8
    "\xc3\xbc",     "\xc3\xbd",     "\xc3\xbe",     "\xc3\xbf",      // 0xfc
};

// Indexed like the cp1252 table, by byte minus 0x80, but every entry is set, so each cp850 byte
// has a defined decoding and no entry takes the failure branch below.
const char* const kPythonCp850High[128] = {
    "\xc3\x87",     "\xc3\xbc",     "\xc3\xa9",     "\xc3\xa2",      // 0x80
    "\xc3\xa4",     "\xc3\xa0",     "\xc3\xa5",     "\xc3\xa7",      // 0x84
    "\xc3\xaa",     "\xc3\xab",     "\xc3\xa8",     "\xc3\xaf",      // 0x88
    "\xc3\xae",     "\xc3\xac",     "\xc3\x84",     "\xc3\x85",      // 0x8c
    "\xc3\x89",     "\xc3\xa6",     "\xc3\x86",     "\xc3\xb4",      // 0x90
    "\xc3\xb6",     "\xc3\xb2",     "\xc3\xbb",     "\xc3\xb9",      // 0x94
    "\xc3\xbf",     "\xc3\x96",     "\xc3\x9c",     "\xc3\xb8",      // 0x98
    "\xc2\xa3",     "\xc3\x98",     "\xc3\x97",     "\xc6\x92",      // 0x9c
    "\xc3\xa1",     "\xc3\xad",     "\xc3\xb3",     "\xc3\xba",      // 0xa0
    "\xc3\xb1",     "\xc3\x91",     "\xc2\xaa",     "\xc2\xba",      // 0xa4
    "\xc2\xbf",     "\xc2\xae",     "\xc2\xac",     "\xc2\xbd",      // 0xa8
    "\xc2\xbc",     "\xc2\xa1",     "\xc2\xab",     "\xc2\xbb",      // 0xac
    "\xe2\x96\x91", "\xe2\x96\x92", "\xe2\x96\x93", "\xe2\x94\x82",  // 0xb0
    "\xe2\x94\xa4", "\xc3\x81",     "\xc3\x82",     "\xc3\x80",      // 0xb4
    "\xc2\xa9",     "\xe2\x95\xa3", "\xe2\x95\x91", "\xe2\x95\x97",  // 0xb8
    "\xe2\x95\x9d", "\xc2\xa2",     "\xc2\xa5",     "\xe2\x94\x90",  // 0xbc
    "\xe2\x94\x94", "\xe2\x94\xb4", "\xe2\x94\xac", "\xe2\x94\x9c",  // 0xc0
    "\xe2\x94\x80", "\xe2\x94\xbc", "\xc3\xa3",     "\xc3\x83",      // 0xc4
    "\xe2\x95\x9a", "\xe2\x95\x94", "\xe2\x95\xa9", "\xe2\x95\xa6",  // 0xc8
    "\xe2\x95\xa0", "\xe2\x95\x90", "\xe2\x95\xac", "\xc2\xa4",      // 0xcc
    "\xc3\xb0",     "\xc3\x90",     "\xc3\x8a",     "\xc3\x8b",      // 0xd0
    "\xc3\x88",     "\xc4\xb1",     "\xc3\x8d",     "\xc3\x8e",      // 0xd4
    "\xc3\x8f",     "\xe2\x94\x98", "\xe2\x94\x8c", "\xe2\x96\x88",  // 0xd8
    "\xe2\x96\x84", "\xc2\xa6",     "\xc3\x8c",     "\xe2\x96\x80",  // 0xdc
    "\xc3\x93",     "\xc3\x9f",     "\xc3\x94",     "\xc3\x92",      // 0xe0
    "\xc3\xb5",     "\xc3\x95",     "\xc2\xb5",     "\xc3\xbe",      // 0xe4
    "\xc3\x9e",     "\xc3\x9a",     "\xc3\x9b",     "\xc3\x99",      // 0xe8
    "\xc3\xbd",     "\xc3\x9d",     "\xc2\xaf",     "\xc2\xb4",      // 0xec
    "\xc2\xad",     "\xc2\xb1",     "\xe2\x80\x97", "\xc2\xbe",      // 0xf0
    "\xc2\xb6",     "\xc2\xa7",     "\xc3\xb7",     "\xc2\xb8",      // 0xf4
    "\xc2\xb0",     "\xc2\xa8",     "\xc2\xb7",     "\xc2\xb9",      // 0xf8
    "\xc2\xb3",     "\xc2\xb2",     "\xe2\x96\xa0", "\xc2\xa0",      // 0xfc
};

TEST(TextEncoding, CodePagesDecodeEveryByteAsPythonDoesAndEncodeItBack) {
  // Both tables decay to pointers of the same type, so the braced list deduces a single pair type
  // and one loop covers both code pages.
  for (const auto& [codec, high] :
       {std::pair{"cp1252", kPythonCp1252High}, std::pair{"cp850", kPythonCp850High}}) {
    for (unsigned b = 0; b < 256; ++b) {
      SCOPED_TRACE(std::string(codec) + " byte " + std::to_string(b));
      const std::string byte(1, static_cast<char>(b));
      // b - 0x80 maps bytes 0x80..0xff to indexes 0..127; for example byte 0x9d reads index 29. A
      // null entry means the byte must fail to decode.
      if (b >= 0x80 && high[b - 0x80] == nullptr) {
        // 128 bytes is enough, because the longest codec name here is six characters and %02x of a
        // value below 256 prints exactly two digits.
        char message[128];
        std::snprintf(message, sizeof message,
                      "UnicodeDecodeError: '%s' codec can't decode byte 0x%02x in position 0: "
                      "character maps to <undefined>",
                      codec, b);
        EXPECT_EQ(decoded(byte, codec), message);
      } else {
        // Bytes below 0x80 are expected to decode to themselves, which is why the tables hold only
        // the high half.
        const std::string expected = b < 0x80 ? byte : high[b - 0x80];
        EXPECT_EQ(decoded(byte, codec), expected);
        // Encoding the expected text must give back the single original byte, so the mapping is
        // checked in both directions for every defined byte.
        EXPECT_EQ(encoded(expected, codec), byte);
      }
    }
  }
}

// Each case is checked both ways, so `bytes` must be the only encoding of `utf8` in that encoding
// for the round trip to hold.
TEST(TextEncoding, DecodesAndEncodesEachKindOfEncoding) {
  const struct {
    std::string_view encoding;
    // Cases with an embedded zero byte use the sv suffix. Without it the view would be built by
    // strlen and would stop at the zero.
    std::string_view bytes;
    std::string_view utf8;
  } cases[] = {
      {"ascii", "Hi\x00\x7f"sv, "Hi\x00\x7f"sv},
      {"latin-1", "\x00\x80\xe9\xff"sv, "\x00\xc2\x80\xc3\xa9\xc3\xbf"sv},
      {"cp1252", "caf\xe9 \x80 \x9f", "caf\xc3\xa9 \xe2\x82\xac \xc5\xb8"},
      {"cp850", "\x82t\xe0", "\xc3\xa9t\xc3\x93"},
      // Valid UTF-8 up to the edges of the surrogate range and of Unicode.
      {"utf-8", "\xed\x9f\xbf\xee\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       "\xed\x9f\xbf\xee\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      // Through iconv: single- and multi-byte.
      {"iso-8859-15", "\xa4\xbd", "\xe2\x82\xac\xc5\x93"},
      {"shift_jis", "a\x82\xa0", "a\xe3\x81\x82"},
      {"utf-8", "", ""},
      {"cp1252", "", ""},
      {"iso-8859-15", "", ""},
  };
  // The three empty cases require empty output in both directions, for the built-in encodings and
  // for names handled through iconv alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    EXPECT_EQ(decode_text(c.bytes, c.encoding), c.utf8);
    EXPECT_EQ(encode_text(c.utf8, c.encoding), c.bytes);
  }
}

TEST(TextEncoding, SpellingsOfANameSelectTheSameEncoding) {
  // Byte 0x81 tells the five built-in encodings apart.
  const std::string utf8 =
      "UnicodeDecodeError: 'utf-8' codec can't decode byte 0x81 in position 0: invalid start byte";
  // Each expected outcome differs from the others, so a spelling that mapped to the wrong family
  // would show up as a mismatch.
  const std::string cp1252 =
      "UnicodeDecodeError: 'cp1252' codec can't decode byte 0x81 in position 0: character maps "
      "to <undefined>";
  const std::string ascii =
      "UnicodeDecodeError: 'ascii' codec can't decode byte 0x81 in position 0: ordinal not in "
      "range(128)";
  // latin-1 decodes each byte to the code point of the same value, so 0x81 comes back as the
  // two-byte UTF-8 form of that code point.
  const std::string latin1 = "\xc2\x81";
  // Equal to entry 1 of kPythonCp850High, the table's value for byte 0x81.
  const std::string cp850 = "\xc3\xbc";
  const struct {
    std::string_view name;
    // Held by reference to the locals above, which stay alive for as long as the array does.
    const std::string& outcome;
  } cases[] = {
      {"utf-8", utf8},          {"UTF-8", utf8},        {"utf8", utf8},
      {"Utf_8", utf8},          {"utf 8", utf8},        {"U8", utf8},
      {"latin-1", latin1},      {"LATIN_1", latin1},    {"latin1", latin1},
      {"latin 1", latin1},      {"iso-8859-1", latin1}, {"ISO_8859_1", latin1},
      {"iso8859-1", latin1},    {"iso8859_1", latin1},  {"L1", latin1},
      {"cp1252", cp1252},       {"CP1252", cp1252},     {"windows-1252", cp1252},
      {"Windows_1252", cp1252}, {"cp850", cp850},       {"CP850", cp850},
      {"ibm850", cp850},        {"IBM850", cp850},      {"ascii", ascii},
      {"ASCII", ascii},         {"us-ascii", ascii},    {"US_ASCII", ascii},
  };
  // Streaming the name after the check reports which spelling failed.
  for (const auto& c : cases) {
    EXPECT_EQ(decoded("\x81", c.name), c.outcome) << c.name;
  }

  // Names left to iconv get the same tolerance; messages use the lower-case
  // "-" form.
  for (const std::string_view name :
       {"iso-8859-15", "ISO-8859-15", "iso_8859_15", "iso8859_15", "ISO 8859 15", "latin-9"}) {
    // The spellings vary case, separator and spacing and include an alias, and all must reach the
    // same iconv encoding.
    EXPECT_EQ(decoded("\xa4", name), "\xe2\x82\xac") << name;
  }
  // The call spells the name ISO_8859_15, but the message must show the normalised 'iso-8859-15'.
  EXPECT_EQ(encoded("\xc2\xa4", "ISO_8859_15"),
            "UnicodeEncodeError: 'iso-8859-15' codec can't encode character '\\xa4' in position "
            "0: character maps to <undefined>");
}

// Empty input takes the same failure as non-empty input in both directions, so the name must be
// looked up before any conversion starts, and an unknown name never yields an empty success.
TEST(TextEncoding, UnknownNamesFailWithLookupErrorEvenWithNothingToConvert) {
  const std::string_view names[] = {
      "utf-9",
      "cp1253x",
      "",
      " ",
      "-",
      "!",
      // iconv would take these for the locale's charset, or for leave to
      // transliterate or skip what the encoding lacks.
      "//",
      "ascii//TRANSLIT",
      "iso-8859-15//IGNORE",
      "utf-8//",
      "latin1,IGNORE",
  };
  for (const std::string_view name : names) {
    // The message repeats the name exactly as given, not a normalised form.
    const std::string expected = "LookupError: unknown encoding: " + std::string(name);
    EXPECT_EQ(decoded("", name), expected) << name;
    EXPECT_EQ(decoded("abc", name), expected) << name;
    EXPECT_EQ(encoded("", name), expected) << name;
    EXPECT_EQ(encoded("abc\xe2\x82\xac", name), expected) << name;
  }
  // A known name followed by a zero byte is not that name.
  for (const std::string_view name : {"utf-8\0"sv, "cp1252\0x"sv, "iso-8859-15\0"sv}) {
    // The sv literals keep the zero byte inside the name's length, so lookup must compare the
    // whole view rather than stop at the zero. Only the prefix is compared, because the message
    // carries the name, zero byte included.
    EXPECT_TRUE(decoded("abc", name).starts_with("LookupError: ")) << name;
    EXPECT_TRUE(encoded("abc", name).starts_with("LookupError: ")) << name;
  }
}

// Each message names the encoding in its normalised form (Windows-1252 becomes cp1252, shift_jis
// becomes shift-jis), the first byte that fails, and its byte offset. In "abc\x8d\x8f" only 0x8d
// at position 3 is reported, and the second bad byte is never reached.
TEST(TextEncoding, DecodeFailureNamesEncodingByteAndOffset) {
  const struct {
    std::string_view encoding;
    std::string_view bytes;
    std::string_view message;
  } cases[] = {
      {"cp1252", "OK \x81",
       "'cp1252' codec can't decode byte 0x81 in position 3: character maps to <undefined>"},
      {"Windows-1252", "abc\x8d\x8f",
       "'cp1252' codec can't decode byte 0x8d in position 3: character maps to <undefined>"},
      {"cp1252", "\x80\x90",
       "'cp1252' codec can't decode byte 0x90 in position 1: character maps to <undefined>"},
      {"ascii", "a\x00\x80"sv,
       "'ascii' codec can't decode byte 0x80 in position 2: ordinal not in range(128)"},
      {"iso-8859-3", "xy\xa5",
       "'iso-8859-3' codec can't decode byte 0xa5 in position 2: illegal multibyte sequence"},
      {"shift_jis", "ab\x82 ",
       "'shift-jis' codec can't decode byte 0x82 in position 2: illegal multibyte sequence"},
      {"shift_jis", "ab\x82",
       "'shift-jis' codec can't decode byte 0x82 in position 2: incomplete multibyte sequence"},
  };
  // The expected string is the kind prefix plus the table message, which matches what decoded
  // builds from kind() and what().
  for (const auto& c : cases) {
    EXPECT_EQ(decoded(c.bytes, c.encoding), "UnicodeDecodeError: " + std::string(c.message))
        << c.encoding;
  }
}

// Python's reasons; it gives a truncated sequence as a range of positions
// ("bytes in position 2-3"), where we name its first byte.
TEST(TextEncoding, MalformedUtf8FailsAtTheFirstByteOfTheSequence) {
  // Each bad sequence starts at offset 2, after "ab", and the message always names its first byte
  // and position 2, whether the fault is truncation, a bad continuation, an overlong form, a
  // surrogate or a value beyond the range.
  const struct {
    std::string_view bytes;
    std::string_view message;
  } cases[] = {
      {"ab\x80", "byte 0x80 in position 2: invalid start byte"},
      {"ab\xff", "byte 0xff in position 2: invalid start byte"},
      {"ab\xe2\x82", "byte 0xe2 in position 2: unexpected end of data"},
      {"ab\xf0\x9f\x98", "byte 0xf0 in position 2: unexpected end of data"},
      {"ab\xe2\x82"
       "A",
       "byte 0xe2 in position 2: invalid continuation byte"},
      // Overlong forms.
      {"ab\xc0\xaf", "byte 0xc0 in position 2: invalid start byte"},
      {"ab\xc1\xbf", "byte 0xc1 in position 2: invalid start byte"},
      {"ab\xe0\x80\xaf", "byte 0xe0 in position 2: invalid continuation byte"},
      {"ab\xf0\x8f\xbf\xbf", "byte 0xf0 in position 2: invalid continuation byte"},
      // Surrogate U+D800.
      {"ab\xed\xa0\x80", "byte 0xed in position 2: invalid continuation byte"},
      // Beyond U+10FFFF.
      {"ab\xf4\x90\x80\x80", "byte 0xf4 in position 2: invalid continuation byte"},
      {"ab\xf5\x80\x80\x80", "byte 0xf5 in position 2: invalid start byte"},
  };
  for (const auto& c : cases) {
    // encode_text reports the same 'utf-8' decode failure as decode_text, so malformed input text
    // is detected before any target encoding is applied.
    const std::string expected =
        "UnicodeDecodeError: 'utf-8' codec can't decode " + std::string(c.message);
    EXPECT_EQ(decoded(c.bytes, "utf-8"), expected) << c.message;
    // Text to encode must be UTF-8, whatever the target.
    EXPECT_EQ(encoded(c.bytes, "utf-8"), expected) << c.message;
    // latin-1 is a built-in encoding and iso-8859-15 goes through iconv, so both paths must check
    // the input the same way.
    EXPECT_EQ(encoded(c.bytes, "latin-1"), expected) << c.message;
    EXPECT_EQ(encoded(c.bytes, "iso-8859-15"), expected) << c.message;
  }
}

// The position counts characters, not bytes, as in Python.
TEST(TextEncoding, EncodeFailureNamesCharacterAndItsIndex) {
  const struct {
    std::string_view encoding;
    std::string_view utf8;
    std::string_view message;
  } cases[] = {
      {"latin-1", "a\xc3\xa9\xe2\x82\xac",
       "'latin-1' codec can't encode character '\\u20ac' in position 2: ordinal not in "
       "range(256)"},
      {"latin-1", "\xf0\x9f\x98\x80",
       "'latin-1' codec can't encode character '\\U0001f600' in position 0: ordinal not in "
       "range(256)"},
      {"ascii", "a\xc3\xa9\xe2\x82\xac",
       "'ascii' codec can't encode character '\\xe9' in position 1: ordinal not in range(128)"},
      {"cp1252", "x\xc4\x80",
       "'cp1252' codec can't encode character '\\u0100' in position 1: character maps to "
       "<undefined>"},
      // The code point of an undefined byte has no byte either.
      {"cp1252", "\xc2\x81",
       "'cp1252' codec can't encode character '\\x81' in position 0: character maps to "
       "<undefined>"},
      {"cp850", "\xc3\xa9\xe2\x82\xac",
       "'cp850' codec can't encode character '\\u20ac' in position 1: character maps to "
       "<undefined>"},
      {"iso-8859-15", "\xe2\x82\xac\xc3\xa9\xc2\xa4",
       "'iso-8859-15' codec can't encode character '\\xa4' in position 2: character maps to "
       "<undefined>"},
  };
  // Only the first character that cannot be encoded is reported. In the iso-8859-15 case the first
  // two characters encode, so the failure falls at position 2.
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.utf8, c.encoding), "UnicodeEncodeError: " + std::string(c.message))
        << c.message;
  }
}

}  // namespace
}  // namespace vnl
