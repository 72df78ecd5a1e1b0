#include "common/text_encoding.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/utf8.h"

namespace vnl {
namespace {

// The encodings we convert without iconv: UTF-8, and single-byte encodings
// whose bytes 0x00 to 0x7f are ASCII. The upper half is either a table
// (`high`, 0 where the byte is undefined; no defined byte there maps to
// U+0000) or, without a table, the code points 0x80 up to `limit`.
struct Codec {
  std::string_view name;  // canonical, as messages give it
  bool utf8;
  const char16_t* high;
  char32_t limit;
};

// Bytes 0x80-0xff of Windows-1252: 0x81, 0x8d, 0x8f, 0x90 and 0x9d undefined.
constexpr char16_t kCp1252High[128] = {
    0x20ac, 0x0000, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021,  // 0x80
    0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x017d, 0x0000,  // 0x88
    0x0000, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,  // 0x90
    0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0x0000, 0x017e, 0x0178,  // 0x98
    0x00a0, 0x00a1, 0x00a2, 0x00a3, 0x00a4, 0x00a5, 0x00a6, 0x00a7,  // 0xa0
    0x00a8, 0x00a9, 0x00aa, 0x00ab, 0x00ac, 0x00ad, 0x00ae, 0x00af,  // 0xa8
    0x00b0, 0x00b1, 0x00b2, 0x00b3, 0x00b4, 0x00b5, 0x00b6, 0x00b7,  // 0xb0
    0x00b8, 0x00b9, 0x00ba, 0x00bb, 0x00bc, 0x00bd, 0x00be, 0x00bf,  // 0xb8
    0x00c0, 0x00c1, 0x00c2, 0x00c3, 0x00c4, 0x00c5, 0x00c6, 0x00c7,  // 0xc0
    0x00c8, 0x00c9, 0x00ca, 0x00cb, 0x00cc, 0x00cd, 0x00ce, 0x00cf,  // 0xc8
    0x00d0, 0x00d1, 0x00d2, 0x00d3, 0x00d4, 0x00d5, 0x00d6, 0x00d7,  // 0xd0
    0x00d8, 0x00d9, 0x00da, 0x00db, 0x00dc, 0x00dd, 0x00de, 0x00df,  // 0xd8
    0x00e0, 0x00e1, 0x00e2, 0x00e3, 0x00e4, 0x00e5, 0x00e6, 0x00e7,  // 0xe0
    0x00e8, 0x00e9, 0x00ea, 0x00eb, 0x00ec, 0x00ed, 0x00ee, 0x00ef,  // 0xe8
    0x00f0, 0x00f1, 0x00f2, 0x00f3, 0x00f4, 0x00f5, 0x00f6, 0x00f7,  // 0xf0
    0x00f8, 0x00f9, 0x00fa, 0x00fb, 0x00fc, 0x00fd, 0x00fe, 0x00ff,  // 0xf8
};

// Bytes 0x80-0xff of code page 850; all defined.
constexpr char16_t kCp850High[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7,  // 0x80
    0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee, 0x00ec, 0x00c4, 0x00c5,  // 0x88
    0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9,  // 0x90
    0x00ff, 0x00d6, 0x00dc, 0x00f8, 0x00a3, 0x00d8, 0x00d7, 0x0192,  // 0x98
    0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa, 0x00ba,  // 0xa0
    0x00bf, 0x00ae, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb,  // 0xa8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00c1, 0x00c2, 0x00c0,  // 0xb0
    0x00a9, 0x2563, 0x2551, 0x2557, 0x255d, 0x00a2, 0x00a5, 0x2510,  // 0xb8
    0x2514, 0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x00e3, 0x00c3,  // 0xc0
    0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256c, 0x00a4,  // 0xc8
    0x00f0, 0x00d0, 0x00ca, 0x00cb, 0x00c8, 0x0131, 0x00cd, 0x00ce,  // 0xd0
    0x00cf, 0x2518, 0x250c, 0x2588, 0x2584, 0x00a6, 0x00cc, 0x2580,  // 0xd8
    0x00d3, 0x00df, 0x00d4, 0x00d2, 0x00f5, 0x00d5, 0x00b5, 0x00fe,  // 0xe0
    0x00de, 0x00da, 0x00db, 0x00d9, 0x00fd, 0x00dd, 0x00af, 0x00b4,  // 0xe8
    0x00ad, 0x00b1, 0x2017, 0x00be, 0x00b6, 0x00a7, 0x00f7, 0x00b8,  // 0xf0
    0x00b0, 0x00a8, 0x00b7, 0x00b9, 0x00b3, 0x00b2, 0x25a0, 0x00a0,  // 0xf8
};

constexpr Codec kUtf8{"utf-8", true, nullptr, 0};
constexpr Codec kLatin1{"latin-1", false, nullptr, 0x100};
constexpr Codec kCp1252{"cp1252", false, kCp1252High, 0x80};
constexpr Codec kCp850{"cp850", false, kCp850High, 0x80};
constexpr Codec kAscii{"ascii", false, nullptr, 0x80};

// Spellings in normalised form (see normalise_name).
constexpr struct {
  std::string_view name;
  const Codec* codec;
} kNames[] = {
    {"utf-8", &kUtf8},          {"utf8", &kUtf8},      {"u8", &kUtf8},
    {"latin-1", &kLatin1},      {"latin1", &kLatin1},  {"iso-8859-1", &kLatin1},
    {"iso8859-1", &kLatin1},    {"l1", &kLatin1},      {"cp1252", &kCp1252},
    {"windows-1252", &kCp1252}, {"cp850", &kCp850},    {"ibm850", &kCp850},
    {"ascii", &kAscii},         {"us-ascii", &kAscii},
};

constexpr char32_t kNoCodePoint = 0xffffffff;

// Lower case, with "_" and " " written as "-".
std::string normalise_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_' || c == ' ') c = '-';
  }
  return out;
}

const Codec* find_codec(std::string_view normalised) {
  for (const auto& entry : kNames) {
    if (entry.name == normalised) return entry.codec;
  }
  return nullptr;
}

[[noreturn]] void throw_unknown(std::string_view name) {
  throw Error("LookupError", "unknown encoding: " + std::string(name));
}

[[noreturn]] void throw_decode(std::string_view codec, std::string_view bytes, std::size_t pos,
                               std::string_view reason) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0x%02x in position %zu: ", static_cast<unsigned char>(bytes[pos]),
                pos);
  throw unicode_decode_error("'" + std::string(codec) + "' codec can't decode byte " + buf +
                             std::string(reason));
}

[[noreturn]] void throw_encode(std::string_view codec, char32_t cp, std::size_t index,
                               std::string_view reason) {
  char buf[80];
  const char* form = cp <= 0xff     ? "'\\x%02x' in position %zu: "
                     : cp <= 0xffff ? "'\\u%04x' in position %zu: "
                                    : "'\\U%08x' in position %zu: ";
  std::snprintf(buf, sizeof buf, form, static_cast<unsigned>(cp), index);
  throw Error("UnicodeEncodeError", "'" + std::string(codec) + "' codec can't encode character " +
                                        buf + std::string(reason));
}

void check_utf8(std::string_view s) {
  if (const std::size_t bad = find_invalid_utf8(s); bad != std::string_view::npos) {
    throw_decode(kUtf8.name, s, bad, utf8_fault(s, bad));
  }
}

char32_t single_byte_decode(const Codec& codec, unsigned char b) {
  if (b < 0x80) return b;
  if (codec.high != nullptr) return codec.high[b - 0x80] != 0 ? codec.high[b - 0x80] : kNoCodePoint;
  return b < codec.limit ? b : kNoCodePoint;
}

std::optional<unsigned char> single_byte_encode(const Codec& codec, char32_t cp) {
  if (cp < 0x80) return static_cast<unsigned char>(cp);
  if (codec.high == nullptr) {
    if (cp < codec.limit) return static_cast<unsigned char>(cp);
    return std::nullopt;
  }
  for (unsigned k = 0; k < 128; ++k) {
    if (codec.high[k] == cp) return static_cast<unsigned char>(0x80 + k);
  }
  return std::nullopt;
}

std::string single_byte_reason(const Codec& codec) {
  if (codec.high != nullptr) return "character maps to <undefined>";
  return "ordinal not in range(" + std::to_string(codec.limit) + ")";
}

// ------------------------------------------------------------------ iconv

// Spellings of `name` for iconv_open: glibc knows some names only with "-",
// others only with "_" or without separators ("iso8859-15", "shift_jis",
// "iso885915"). None for a name outside letters, digits and "-_ .:", since
// glibc reads "" as the locale's charset and "//..." suffixes as leave to
// transliterate or skip, neither of which is strict.
std::vector<std::string> iconv_spellings(std::string_view name) {
  bool has_alnum = false;
  for (const char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '_' && c != ' ' && c != '.' && c != ':') return {};
    has_alnum |= alnum;
  }
  if (!has_alnum) return {};
  std::vector<std::string> spellings{std::string(name)};
  for (const char* sep : {"-", "_", ""}) {
    std::string s;
    for (const char c : name) {
      if (c == '-' || c == '_' || c == ' ') {
        s += sep;
      } else {
        s += c;
      }
    }
    spellings.push_back(std::move(s));
  }
  return spellings;
}

// One conversion between `name` and UTF-8, open for the duration of one call:
// these conversions are rare, and a descriptor per call needs no lock.
class Iconv {
 public:
  // From `name` into UTF-8 when `to_utf8`, the reverse otherwise. Fails with
  // "LookupError" when iconv knows no spelling of `name`.
  Iconv(std::string_view name, bool to_utf8) {
    for (const std::string& s : iconv_spellings(name)) {
      cd_ = to_utf8 ? iconv_open("UTF-8", s.c_str()) : iconv_open(s.c_str(), "UTF-8");
      if (cd_ != kClosed) return;
      if (errno != EINVAL) throw os_error("iconv_open for encoding " + std::string(name), errno);
    }
    throw_unknown(name);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  ~Iconv() { iconv_close(cd_); }

  // Converts all of `in`, then returns to the initial shift state. Returns
  // the output, or sets `bad` to the offset in `in` where conversion stopped
  // and `err` to the reason (EILSEQ or EINVAL).
  std::string convert(std::string_view in, std::size_t& bad, int& err) {
    std::string out(in.size() * 2 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    std::size_t il = in.size();
    std::size_t used = 0;
    bool flushing = false;
    for (;;) {
      char* op = out.data() + used;
      std::size_t ol = out.size() - used;
      const std::size_t r =
          flushing ? iconv(cd_, nullptr, nullptr, &op, &ol) : iconv(cd_, &ip, &il, &op, &ol);
      used = static_cast<std::size_t>(op - out.data());
      if (r == static_cast<std::size_t>(-1)) {
        if (errno == E2BIG) {
          out.resize(out.size() * 2);
          continue;
        }
        if (flushing) throw os_error("iconv", errno);
        err = errno;
        bad = static_cast<std::size_t>(ip - in.data());
        return {};
      }
      if (flushing) break;
      flushing = true;
    }
    out.resize(used);
    bad = std::string_view::npos;
    return out;
  }

 private:
  static inline const iconv_t kClosed = reinterpret_cast<iconv_t>(-1);
  iconv_t cd_ = kClosed;
};

std::string iconv_decode(std::string_view bytes, std::string_view encoding) {
  Iconv conv(encoding, true);
  std::size_t bad;
  int err = 0;
  std::string out = conv.convert(bytes, bad, err);
  if (bad != std::string_view::npos) {
    throw_decode(normalise_name(encoding), bytes, bad,
                 err == EINVAL ? "incomplete multibyte sequence" : "illegal multibyte sequence");
  }
  return out;
}

std::string iconv_encode(std::string_view utf8, std::string_view encoding) {
  Iconv conv(encoding, false);
  check_utf8(utf8);
  std::size_t bad;
  int err = 0;
  std::string out = conv.convert(utf8, bad, err);
  if (bad != std::string_view::npos) {
    // The input is well formed, so iconv stops only at a character the
    // encoding lacks; report its index among the characters.
    std::size_t index = 0;
    for (std::size_t i = 0; i < bad; ++i) {
      if ((static_cast<unsigned char>(utf8[i]) & 0xc0) != 0x80) ++index;
    }
    char32_t cp = 0;
    utf8_decode(utf8, bad, cp);
    throw_encode(normalise_name(encoding), cp, index, "character maps to <undefined>");
  }
  return out;
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view encoding) {
  const Codec* codec = find_codec(normalise_name(encoding));
  if (codec == nullptr) return iconv_decode(bytes, encoding);
  if (codec->utf8) {
    check_utf8(bytes);
    return std::string(bytes);
  }
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char32_t cp = single_byte_decode(*codec, static_cast<unsigned char>(bytes[i]));
    if (cp == kNoCodePoint) throw_decode(codec->name, bytes, i, single_byte_reason(*codec));
    append_utf8(out, cp);
  }
  return out;
}

std::string encode_text(std::string_view utf8, std::string_view encoding) {
  const Codec* codec = find_codec(normalise_name(encoding));
  if (codec == nullptr) return iconv_encode(utf8, encoding);
  check_utf8(utf8);
  if (codec->utf8) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0, index = 0; i < utf8.size(); ++index) {
    char32_t cp = 0;
    i += utf8_decode(utf8, i, cp);  // never 0: the text is well formed
    const std::optional<unsigned char> b = single_byte_encode(*codec, cp);
    if (!b) throw_encode(codec->name, cp, index, single_byte_reason(*codec));
    out.push_back(static_cast<char>(*b));
  }
  return out;
}

}  // namespace vnl
