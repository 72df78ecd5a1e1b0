// Strict conversion between UTF-8 text and the 8-bit encodings that COBOL
// programs and their runtime write, chosen by encoding name. Used for exit
// messages, program responses and the test runner. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vnl {

// Encoding names compare case-insensitively, with "-", "_" and " " alike.
// Known without iconv, under their canonical name (first of each row):
//   utf-8   utf8 u8
//   latin-1 latin1 iso-8859-1 iso8859-1 l1
//   cp1252  windows-1252
//   cp850   ibm850
//   ascii   us-ascii
// Any other name made of letters, digits and "-_ .:" goes to iconv (so
// "iso-8859-15" works) and is then canonically lower case with "-" for the
// separators. A name that neither knows fails with "LookupError", message
// "unknown encoding: <name as given>", even when there is nothing to convert.

// Returns `bytes`, written in `encoding`, as UTF-8. Fails with
// "UnicodeDecodeError" on the first byte sequence that the encoding does not
// define, naming the byte and its offset in `bytes`:
//   '<canonical name>' codec can't decode byte 0x81 in position 3: <reason>
// where <reason> is "character maps to <undefined>" (cp1252), "ordinal not in
// range(128)" (ascii), "invalid start byte", "invalid continuation byte" or
// "unexpected end of data" (utf-8, which rejects surrogates, overlong forms
// and code points beyond U+10FFFF), and for iconv "illegal multibyte
// sequence" or "incomplete multibyte sequence".
std::string decode_text(std::string_view bytes, std::string_view encoding);

// Returns the UTF-8 text `utf8` written in `encoding`. Fails with
// "UnicodeEncodeError" on the first character that the encoding cannot hold,
// naming the character and its index among the characters of `utf8`:
//   '<canonical name>' codec can't encode character '\u20ac' in position 2: <reason>
// (the character as \xHH, \uHHHH or \UHHHHHHHH; <reason> "ordinal not in
// range(128)" for ascii, "ordinal not in range(256)" for latin-1, "character
// maps to <undefined>" otherwise). Input that is not well-formed UTF-8 fails
// as decode_text(utf8, "utf-8") does.
std::string encode_text(std::string_view utf8, std::string_view encoding);

}  // namespace vnl
