/*
 * Converts single field values between decimal text, fixed-width digit strings holding the stored
 * integer, and field bytes in each numeric usage. scale_decimal turns text into such a digit
 * string, store_number and load_number move it to and from DISPLAY, packed, binary and float
 * bytes, and append_decimal writes it back as a JSON number. store_integer, load_integer and
 * append_scaled do the same through a 64-bit magnitude, falling back to the digit-string path for
 * other usages. condition_holds reuses load_number to test level-88 values, and the lookup tables
 * are built at compile time, so no mutable state is shared.
 */
#include "record/record_values.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vnl::record {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Binary items hold at most 18 digits, so the stored integer fits 64 bits.
std::uint64_t digits_value(const char* digits, int n) {
  std::uint64_t v = 0;
  // Plain base-10 fold, e.g. "123" gives 123; the caller guarantees only digit characters.
  for (int i = 0; i < n; ++i) v = v * 10 + static_cast<std::uint64_t>(digits[i] - '0');
  return v;
}

// Writes the low `size` bytes of `bits`, byte i being the i-th least significant; big-endian puts
// it at the far end. Example: size 2, bits 0x0102, big-endian gives out[0]=0x01, out[1]=0x02.
void put_integer(char* out, std::uint32_t size, std::uint64_t bits, bool big_endian) {
  for (std::uint32_t i = 0; i < size; ++i) {
    const auto byte = static_cast<char>((bits >> (8 * i)) & 0xff);
    out[big_endian ? size - 1 - i : i] = byte;
  }
}

// Exact inverse of put_integer for the same size and byte order; bits above 8*size stay zero.
std::uint64_t get_integer(const char* in, std::uint32_t size, bool big_endian) {
  std::uint64_t bits = 0;
  for (std::uint32_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(in[big_endian ? size - 1 - i : i]);
    bits |= static_cast<std::uint64_t>(byte) << (8 * i);
  }
  return bits;
}

// BINARY items are always read and written big-endian, COMP-5 items in the host's order; this test
// supplies the latter.
bool native_big_endian() { return std::endian::native == std::endian::big; }

// "00" to "99", and the packed byte of each of 0 to 99.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
// Packed byte of each two-digit value, tens in the high nibble: 47 gives 0x47. Indexed by the
// value modulo 100 in store_integer.
constexpr auto kPackedPairs = [] {
  std::array<unsigned char, 100> pairs{};
  for (unsigned v = 0; v < 100; ++v) pairs[v] = static_cast<unsigned char>((v / 10) << 4 | v % 10);
  return pairs;
}();

// The two digits of each packed byte as a number, or 0xff when a nibble is no digit.
constexpr auto kPackedValues = [] {
  // Inverse of kPackedPairs: 0x47 gives 47, while 0x4A gives 0xff because its low nibble exceeds
  // 9; load_integer rejects any entry above 99.
  std::array<unsigned char, 256> values{};
  for (unsigned b = 0; b < 256; ++b)
    values[b] = (b >> 4) > 9 || (b & 15) > 9 ? 0xff : static_cast<unsigned char>((b >> 4) * 10 + (b & 15));
  return values;
}();


// The sign and magnitude of a BINARY or COMP-5 item's bytes; every bit
// pattern is a value of its size.
void binary_magnitude(const Field& field, const char* bytes, bool& negative,
                      std::uint64_t& magnitude) {
  // Reads the raw bits in the usage's byte order, then reinterprets them as two's complement when
  // the item is signed.
  const std::uint64_t bits =
      get_integer(bytes, field.size, field.usage == Usage::kBinary || native_big_endian());
  magnitude = bits;
  // For sizes below 8 the sign is the top bit of the field's own bytes. Example: size 2, bits
  // 0xFFFE: sign_bit 0x8000 is set, ~bits+1 masked to 16 bits gives magnitude 2, negative.
  if (field.is_signed && field.size > 0 && field.size < 8) {
    const std::uint64_t sign_bit = std::uint64_t{1} << (8 * field.size - 1);
    if (bits & sign_bit) {
      negative = true;
      magnitude = (~bits + 1) & ((sign_bit << 1) - 1);
    }
  } else if (field.is_signed && (bits >> 63) != 0) {
    negative = true;
    magnitude = ~bits + 1;
  }
  // A stored zero is never reported as negative.
  if (magnitude == 0) negative = false;
}

// The digit of an overpunched sign byte, setting `negative` when it says so:
// ASCII overpunch (the digit plus 0x40 when negative) and also the
// EBCDIC-style letters other compilers write. Other bytes come back as they are.
char unpunch(char c, bool& negative) {
  // 'p' to 'y' are '0' to '9' plus 0x40, the form overpunch writes.
  if (c >= 'p' && c <= 'y') {
    negative = true;
    return static_cast<char>(c - 0x40);
  }
  // '}' is a negative zero and 'J' to 'R' negative 1 to 9; '{' and 'A' to 'I' are the positive
  // forms.
  if (c == '}') {
    negative = true;
    return '0';
  }
  if (c >= 'J' && c <= 'R') {
    negative = true;
    return static_cast<char>('1' + (c - 'J'));
  }
  if (c == '{') return '0';
  if (c >= 'A' && c <= 'I') return static_cast<char>('1' + (c - 'A'));
  return c;
}

// The sign of a DISPLAY field's bytes: where its digits start (`d`), which
// digit carries an overpunched sign (`signed_at`, -1: none) and, for a
// separate sign, whether it is negative; false for a separate sign that is
// neither '+' nor '-'.
bool display_sign(const Field& field, const char* bytes, const char*& d, int& signed_at,
                  bool& negative) {
  // Callers preset `d` to bytes, `signed_at` to -1 and `negative` to false; only the cases that
  // differ change them. A trailing separate sign sits at byte `nd`, after the digits, and a
  // leading one moves the digits one byte right.
  const int nd = field.digits;
  switch (field.sign) {
    case SignForm::kNone: break;
    case SignForm::kTrailing: signed_at = nd - 1; break;
    case SignForm::kLeading: signed_at = 0; break;
    case SignForm::kTrailingSeparate:
      if (bytes[nd] != '+' && bytes[nd] != '-') return false;
      negative = bytes[nd] == '-';
      break;
    case SignForm::kLeadingSeparate:
      if (bytes[0] != '+' && bytes[0] != '-') return false;
      negative = bytes[0] == '-';
      d = bytes + 1;
      break;
  }
  return true;
}

}  // namespace

// Collects the significant digits and the position of the point, then shifts them into exactly
// `digits` places. Example: "12.50", digits 5, scale 2: sig "125" (len 3), point 2, shift 2-3+2=1,
// lead 1, so out is "01250". Example: "0.005", digits 4, scale 3: the two fraction zeros make
// int_sig -2, so point -2, shift 0, giving "0005".
NumberFault scale_decimal(std::string_view text, bool json, int digits, int scale,
                          bool is_signed, bool& negative, char* out) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Only the lenient form allows blanks and a '+'; JSON allows just a leading '-'.
  if (!json)
    while (i < n && text[i] == ' ') ++i;
  negative = false;
  if (i < n && text[i] == '-') {
    negative = true;
    ++i;
  } else if (!json && i < n && text[i] == '+') {
    ++i;
  }
  // The significant digits (from the first non-zero one), where the point
  // stands counted from the first of them (negative for zeros between the
  // point and it), and where the last non-zero one is.
  constexpr long kKept = 128;
  // Digits beyond kKept are counted but not stored; the check that len + shift <= digits keeps
  // every copied digit within those stored.
  char sig[kKept];
  long sig_len = 0;
  long int_sig = 0;
  long last_nonzero = -1;
  bool any_digit = false;
  auto take = [&](char c, bool fraction) {
    any_digit = true;
    if (sig_len == 0 && c == '0') {
      if (fraction) --int_sig;  // a zero between the point and the first significant digit
      return;
    }
    if (sig_len < kKept) sig[sig_len] = c;
    if (c != '0') last_nonzero = sig_len;
    ++sig_len;
    if (!fraction) ++int_sig;
  };
  const std::size_t int_start = i;
  while (i < n && is_digit(text[i])) take(text[i++], false);
  const std::size_t int_digits = i - int_start;
  // JSON forbids a missing integer part (".5") and a leading zero before more digits ("012").
  if (json && (int_digits == 0 || (int_digits > 1 && text[int_start] == '0')))
    return NumberFault::kNotANumber;
  if (i < n && text[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < n && is_digit(text[i])) take(text[i++], true);
    // JSON also needs a digit after the point, so "1." fails.
    if (json && i == frac_start) return NumberFault::kNotANumber;
  }
  // Catches a lenient text with no digits at all, such as "-" or ".".
  if (!any_digit) return NumberFault::kNotANumber;
  long exponent = 0;
  if (json && i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    if (i >= n || !is_digit(text[i])) return NumberFault::kNotANumber;
    while (i < n && is_digit(text[i])) {
      // The exponent stops growing at 100000, which keeps it from overflowing; any such value
      // already fails the digit checks unless it is zero.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (!json)
    while (i < n && text[i] == ' ') ++i;
  // Anything left over fails, including an exponent in lenient text.
  if (i != n) return NumberFault::kNotANumber;

  // Every zero is accepted, even "-0" for an unsigned field, and comes out positive.
  if (last_nonzero < 0) {  // zero, whatever its sign, exponent or form
    negative = false;
    std::memset(out, '0', static_cast<std::size_t>(digits));
    return NumberFault::kNone;
  }
  if (negative && !is_signed) return NumberFault::kNegativeUnsigned;
  // value = sig[0, len) * 10^(point - len), with `point` digits before the point
  const long len = last_nonzero + 1;
  const long point = int_sig + exponent;
  // Too many integer digits: digits 5, scale 2 leaves 3 before the point, so "1234.5" (point 4)
  // fails.
  if (point > digits - scale) return NumberFault::kTooManyDigits;
  const long shift = point - len + scale;  // stored integer = sig[0, len) * 10^shift
  // A negative shift drops a nonzero digit. With fractional digits lost ("1.234" at scale 2:
  // point-len is -3) it is too many decimals; with a negative scale ("150" at scale -2: shift -1,
  // point-len 1) it is too many digits.
  if (shift < 0) return point - len < 0 ? NumberFault::kTooManyDecimals : NumberFault::kTooManyDigits;
  if (len + shift > digits) return NumberFault::kTooManyDigits;
  const long lead = digits - len - shift;
  // Layout is `lead` zeros, the significant digits, then `shift` zeros, exactly `digits` bytes.
  std::memset(out, '0', static_cast<std::size_t>(lead));
  std::memcpy(out + lead, sig, static_cast<std::size_t>(len));
  std::memset(out + lead + len, '0', static_cast<std::size_t>(shift));
  return NumberFault::kNone;
}

char overpunch(char digit, bool negative) {
  // Adding 0x40 maps '0' to '9' onto 'p' to 'y', which unpunch reads back as negative.
  return negative ? static_cast<char>(digit + 0x40) : digit;
}

void store_number(const Field& field, bool negative, const char* digits, char* out) {
  const int nd = field.digits;
  switch (field.usage) {
    case Usage::kDisplay: {
      // BLANK WHEN ZERO turns an all-zero value into spaces across the whole field, sign byte
      // included.
      if (field.blank_when_zero) {
        bool zero = true;
        for (int k = 0; k < nd; ++k) zero = zero && digits[k] == '0';
        if (zero) {
          std::memset(out, ' ', field.size);
          return;
        }
      }
      switch (field.sign) {
        case SignForm::kNone: std::memcpy(out, digits, nd); break;
        case SignForm::kTrailing:
          std::memcpy(out, digits, nd);
          out[nd - 1] = overpunch(digits[nd - 1], negative);
          break;
        case SignForm::kLeading:
          std::memcpy(out, digits, nd);
          out[0] = overpunch(digits[0], negative);
          break;
        case SignForm::kTrailingSeparate:
          std::memcpy(out, digits, nd);
          out[nd] = negative ? '-' : '+';
          break;
        case SignForm::kLeadingSeparate:
          out[0] = negative ? '-' : '+';
          std::memcpy(out + 1, digits, nd);
          break;
      }
      return;
    }
    case Usage::kPacked:
    case Usage::kComp6: {
      // Nibbles: the digits right-aligned, then the sign nibble for COMP-3.
      const bool has_sign = field.usage == Usage::kPacked;
      const int nibbles = static_cast<int>(field.size) * 2;
      // Digits are right-aligned before the sign nibble. Example: COMP-3, nd 5, size 3: 6 nibbles,
      // pos 0, digits fill nibbles 0 to 4 and the sign takes nibble 5; with nd 4, pos 1 and nibble
      // 0 stays zero.
      int pos = nibbles - (has_sign ? 1 : 0) - nd;  // first digit's nibble
      std::memset(out, 0, field.size);
      for (int k = 0; k < nd; ++k, ++pos) {
        auto d = static_cast<unsigned char>(digits[k] - '0');
        out[pos / 2] = static_cast<char>(static_cast<unsigned char>(out[pos / 2]) |
                                         (pos % 2 == 0 ? d << 4 : d));
      }
      if (has_sign) {
        // Sign nibble F for unsigned items, D for negative and C for positive ones.
        unsigned char s = !field.is_signed ? 0x0f : negative ? 0x0d : 0x0c;
        out[field.size - 1] = static_cast<char>(static_cast<unsigned char>(out[field.size - 1]) | s);
      }
      return;
    }
    case Usage::kBinary:
    case Usage::kComp5: {
      std::uint64_t v = digits_value(digits, nd);
      // Two's complement of the magnitude; put_integer keeps only the field's low bytes.
      if (negative) v = ~v + 1;
      put_integer(out, field.size, v, field.usage == Usage::kBinary || native_big_endian());
      return;
    }
    case Usage::kFloat:
    case Usage::kDouble: {
      // Only VALUE clauses and defaults come here: the digits are exact text.
      std::string text(negative ? "-" : "");
      text.append(digits, static_cast<std::size_t>(nd));
      // The digits hold the value times ten to the scale, so dividing by 10^scale restores the
      // value.
      double v = std::strtod(text.c_str(), nullptr) / std::pow(10.0, field.scale);
      store_float(field, v, out);
      return;
    }
    case Usage::kIndex:
    case Usage::kPointer: std::memset(out, 0, field.size); return;
  }
}

void store_float(const Field& field, double value, char* out) {
  // Stores the host representation of a 4-byte or 8-byte float.
  if (field.usage == Usage::kFloat) {
    auto f = static_cast<float>(value);
    std::memcpy(out, &f, 4);
  } else {
    std::memcpy(out, &value, 8);
  }
}

// COMP-5 reads any 64-bit magnitude, whose decimal form can have up to 20 digits, regardless of
// the PICTURE.
int number_width(const Field& field) { return field.usage == Usage::kComp5 ? 20 : field.digits; }

bool load_number(const Field& field, const char* bytes, bool& negative, char* digits) {
  const int nd = field.digits;
  negative = false;
  switch (field.usage) {
    case Usage::kDisplay: {
      // For BLANK WHEN ZERO an all-space field reads as zero; otherwise spaces fail the digit
      // test.
      if (field.blank_when_zero) {
        bool spaces = true;
        for (std::uint32_t k = 0; k < field.size; ++k) spaces = spaces && bytes[k] == ' ';
        if (spaces) {
          std::memset(digits, '0', nd);
          return true;
        }
      }
      const char* d = bytes;
      int signed_at = -1;
      if (!display_sign(field, bytes, d, signed_at, negative)) return false;
      for (int k = 0; k < nd; ++k) {
        char c = d[k];
        if (k == signed_at) c = unpunch(c, negative);
        if (!is_digit(c)) return false;
        digits[k] = c;
      }
      break;
    }
    case Usage::kPacked:
    case Usage::kComp6: {
      const bool has_sign = field.usage == Usage::kPacked;
      const int nibbles = static_cast<int>(field.size) * 2;
      const int first = nibbles - (has_sign ? 1 : 0) - nd;
      // Every nibble before the first digit must be zero, so a COMP-3 item with even `nd` rejects
      // a nonzero leading nibble. Any nibble above 9 fails.
      for (int pos = 0; pos < nibbles - (has_sign ? 1 : 0); ++pos) {
        auto byte = static_cast<unsigned char>(bytes[pos / 2]);
        unsigned d = pos % 2 == 0 ? byte >> 4 : byte & 0x0f;
        if (d > 9) return false;
        if (pos < first) {
          if (d != 0) return false;
        } else {
          digits[pos - first] = static_cast<char>('0' + d);
        }
      }
      if (has_sign) {
        unsigned s = static_cast<unsigned char>(bytes[field.size - 1]) & 0x0f;
        // Nibbles A to F are signs; D and B mean negative, the rest positive.
        if (s < 0x0a) return false;
        negative = s == 0x0d || s == 0x0b;
        // An unsigned item cannot hold a negative value (a zero is only "-0").
        if (negative && !field.is_signed) {
          bool zero = true;
          for (int k = 0; k < nd; ++k) zero = zero && digits[k] == '0';
          if (!zero) return false;
        }
      }
      break;
    }
    case Usage::kBinary:
    case Usage::kComp5: {
      std::uint64_t magnitude = 0;
      binary_magnitude(field, bytes, negative, magnitude);
      const int width = number_width(field);
      char text[24];
      auto [end, ec] = std::to_chars(text, text + sizeof text, magnitude);
      const int len = static_cast<int>(end - text);
      // A BINARY value with more decimal digits than its PICTURE fails; at width 20, a COMP-5
      // value always fits.
      if (len > width) return false;
      std::memset(digits, '0', static_cast<std::size_t>(width - len));
      std::memcpy(digits + (width - len), text, static_cast<std::size_t>(len));
      if (magnitude == 0) negative = false;
      return true;
    }
    // Float, index and pointer usages have no digit form here.
    default: return false;
  }
  // Normalises a negative zero to positive for the DISPLAY and packed cases.
  bool zero = true;
  for (int k = 0; k < nd; ++k) zero = zero && digits[k] == '0';
  if (zero) negative = false;
  return true;
}

// Example: digits "01250", scale 2: int_len 3, leading zero skipped, "12" then ".50". Digits "5",
// scale 3: int_len 0 writes "0", then "." plus two padding zeros and "5", giving "0.005". Digits
// "15", scale -2 give "1500".
void append_decimal(std::string& out, bool negative, std::string_view digits, int scale) {
  std::size_t first = 0;
  const std::size_t n = digits.size();
  const std::size_t int_len = scale > 0 ? (n > static_cast<std::size_t>(scale) ? n - scale : 0) : n;
  while (first < int_len && digits[first] == '0') ++first;
  if (negative) out.push_back('-');
  if (first == int_len) {
    out.push_back('0');
  } else {
    out.append(digits.substr(first, int_len - first));
    // Zeros for a negative scale follow only a nonzero integer part, so zero stays "0".
    if (scale < 0 && !(first == int_len)) out.append(static_cast<std::size_t>(-scale), '0');
  }
  if (scale > 0) {
    out.push_back('.');
    const std::size_t frac = static_cast<std::size_t>(scale);
    if (frac > n) out.append(frac - n, '0');
    out.append(digits.substr(int_len));
  }
}

bool integer_usage(const Field& field) {
  switch (field.usage) {
    case Usage::kDisplay:
    case Usage::kPacked:
    case Usage::kComp6:
    case Usage::kBinary:
    // True for these usages when the stored integer has at most 18 digits, so it fits 64 bits.
    case Usage::kComp5: return field.digits <= kMaxIntegerDigits;
    default: return false;
  }
}

void store_integer(const Field& field, bool negative, std::uint64_t magnitude, char* out) {
  const int nd = field.digits;
  switch (field.usage) {
    case Usage::kDisplay: {
      if (field.blank_when_zero && magnitude == 0) {
        std::memset(out, ' ', field.size);
        return;
      }
      // With a leading separate sign the digits start one byte in.
      char* d = out + (field.sign == SignForm::kLeadingSeparate ? 1 : 0);
      int k = nd;
      // Writes two digits at a time from the right. Example: nd 5, 12345: "45" at d+3, "23" at
      // d+1, then '1' at d[0].
      for (; k >= 2; k -= 2, magnitude /= 100) std::memcpy(d + k - 2, &kDigitPairs[2 * (magnitude % 100)], 2);
      if (k == 1) d[0] = static_cast<char>('0' + magnitude);
      switch (field.sign) {
        case SignForm::kNone: break;
        case SignForm::kTrailing: d[nd - 1] = overpunch(d[nd - 1], negative); break;
        case SignForm::kLeading: d[0] = overpunch(d[0], negative); break;
        case SignForm::kTrailingSeparate: d[nd] = negative ? '-' : '+'; break;
        case SignForm::kLeadingSeparate: out[0] = negative ? '-' : '+'; break;
      }
      return;
    }
    case Usage::kPacked:
    case Usage::kComp6: {
      // Two digits a byte from the right; COMP-3 ends in a sign nibble.
      auto at = static_cast<std::int64_t>(field.size) - 1;
      if (field.usage == Usage::kPacked) {
        const unsigned sign = !field.is_signed ? 0x0f : negative ? 0x0d : 0x0c;
        out[at--] = static_cast<char>(((magnitude % 10) << 4) | sign);
        magnitude /= 10;
      }
      // Example: COMP-3, size 3, 12345, signed positive: the last byte is 0x5C, then kPackedPairs
      // gives 0x34 and 0x12.
      for (; at >= 0; --at, magnitude /= 100) out[at] = static_cast<char>(kPackedPairs[magnitude % 100]);
      return;
    }
    case Usage::kBinary:
    case Usage::kComp5: {
      const std::uint64_t v = negative ? ~magnitude + 1 : magnitude;
      put_integer(out, field.size, v, field.usage == Usage::kBinary || native_big_endian());
      return;
    }
    // The float, double, index and pointer usages go through the digit string, with `nd` digits
    // taken from the magnitude.
    default: {
      char digits[kMaxDigits];
      for (int k = nd - 1; k >= 0; --k, magnitude /= 10) digits[k] = static_cast<char>('0' + magnitude % 10);
      store_number(field, negative, digits, out);
      return;
    }
  }
}

bool load_integer(const Field& field, const char* bytes, bool& negative, std::uint64_t& magnitude) {
  const int nd = field.digits;
  negative = false;
  magnitude = 0;
  switch (field.usage) {
    case Usage::kDisplay: {
      // Falls through to the digit-string reader below, which accepts an all-space field as zero.
      if (field.blank_when_zero) break;  // spaces are a zero: the general reader knows
      const char* d = bytes;
      int signed_at = -1;
      if (!display_sign(field, bytes, d, signed_at, negative)) return false;
      std::uint64_t v = 0;
      for (int k = 0; k < nd; ++k) {
        const char c = k == signed_at ? unpunch(d[k], negative) : d[k];
        if (!is_digit(c)) return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (v == 0) negative = false;
      magnitude = v;
      return true;
    }
    case Usage::kPacked:
    case Usage::kComp6: {
      // Whole bytes of two digits, then for COMP-3 a digit and the sign;
      // nibbles in front of the digits must be zeros, so the value must be
      // below ten to the digits (at most 19 nibbles: it fits).
      const bool has_sign = field.usage == Usage::kPacked;
      const std::uint32_t whole = field.size - (has_sign ? 1 : 0);
      std::uint64_t v = 0;
      for (std::uint32_t k = 0; k < whole; ++k) {
        const unsigned pair = kPackedValues[static_cast<unsigned char>(bytes[k])];
        // A value above 99 marks a nibble above 9.
        if (pair > 99) return false;
        v = v * 100 + pair;
      }
      if (has_sign) {
        const auto last = static_cast<unsigned char>(bytes[field.size - 1]);
        if ((last >> 4) > 9) return false;
        v = v * 10 + (last >> 4);
        const unsigned s = last & 0x0f;
        if (s < 0x0a) return false;
        negative = s == 0x0d || s == 0x0b;
        if (negative && !field.is_signed && v != 0) return false;
      }
      // The magnitude must be below 10^nd, which matches load_number's demand that the leading
      // nibbles be zero.
      if (v >= kPowersOfTen[nd]) return false;
      if (v == 0) negative = false;
      magnitude = v;
      return true;
    }
    case Usage::kBinary:
    case Usage::kComp5: {
      binary_magnitude(field, bytes, negative, magnitude);
      // COMP-5 accepts any bit pattern; BINARY must stay below ten to its digits, as in
      // load_number.
      return field.usage == Usage::kComp5 || magnitude < kPowersOfTen[nd];
    }
    default: break;
  }
  // Sized for the up to 20 digits number_width can ask for.
  char digits[24 + kMaxDigits] = {};
  if (!load_number(field, bytes, negative, digits)) return false;
  const int width = number_width(field);
  for (int k = 0; k < width; ++k) magnitude = magnitude * 10 + static_cast<unsigned>(digits[k] - '0');
  return true;
}

// Builds the text right to left. Example: 1250 at scale 2: fraction 50 gives "50", then ".", then
// the whole part 12 gives "12", producing "12.50". The fraction keeps its leading zeros: 5 at
// scale 3 gives "0.005".
void append_scaled(std::string& out, bool negative, std::uint64_t magnitude, int scale) {
  char text[48];
  char* end = text + sizeof text;
  char* p = end;
  std::uint64_t whole = magnitude;
  if (scale > 0) {
    std::uint64_t fraction = magnitude % kPowersOfTen[scale];
    whole = magnitude / kPowersOfTen[scale];
    int k = scale;
    for (; k >= 2; k -= 2, fraction /= 100) {
      p -= 2;
      std::memcpy(p, &kDigitPairs[2 * (fraction % 100)], 2);
    }
    if (k == 1) *--p = static_cast<char>('0' + fraction);
    *--p = '.';
  }
  for (; whole >= 100; whole /= 100) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (whole % 100)], 2);
  }
  if (whole >= 10) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * whole], 2);
  } else {
    *--p = static_cast<char>('0' + whole);
  }
  if (negative) *--p = '-';
  out.append(p, end);
}

bool load_float(const Field& field, const char* bytes, double& value) {
  // Reads the host representation; JSON has no NaN or infinity, so those fail.
  if (field.usage == Usage::kFloat) {
    float f;
    std::memcpy(&f, bytes, 4);
    value = f;
  } else {
    std::memcpy(&value, bytes, 8);
  }
  return std::isfinite(value);
}

void append_float(std::string& out, double value, bool single) {
  char text[40];
  // to_chars without a format gives the shortest text that reads back exactly; formatting as float
  // for single-precision keeps a COMP-1 0.1 as "0.1".
  auto [end, ec] = single ? std::to_chars(text, text + sizeof text, static_cast<float>(value))
                          : std::to_chars(text, text + sizeof text, value);
  out.append(text, end);
}

namespace {

// Compares two stored integers of equal width with their signs.
int compare_signed(bool an, std::string_view a, bool bn, std::string_view b) {
  // The digit strings have equal width, so a text comparison orders them by value; for two
  // negatives the order reverses.
  if (an != bn) return an ? -1 : 1;
  const int c = a.compare(b);
  return an ? -c : c;
}

}  // namespace

bool condition_holds(const Field& field, const FieldCondition& condition, const char* bytes) {
  // Numeric items other than floats compare by value, so ranges hold for every usage and sign
  // form; everything else compares the raw bytes.
  if (field.category == Category::kNumeric && field.usage != Usage::kFloat &&
      field.usage != Usage::kDouble) {
    bool negative = false;
    char digits[24 + kMaxDigits] = {};
    if (!load_number(field, bytes, negative, digits)) return false;
    const std::string_view v(digits, static_cast<std::size_t>(number_width(field)));
    for (const ConditionRange& r : condition.ranges)
      if (compare_signed(negative, v, r.from_negative, r.from) >= 0 &&
          compare_signed(negative, v, r.thru_negative, r.thru) <= 0)
        return true;
    return false;
  }
  const std::string_view v(bytes, field.size);
  for (const ConditionRange& r : condition.ranges)
    if (v.compare(r.from) >= 0 && v.compare(r.thru) <= 0) return true;
  return false;
}

}  // namespace vnl::record
