/*
 * Builds and parses the frames of the worker–server conversation. Numeric messages are a template
 * followed by the decimal text of an int64. Register and traceback messages join a kind, "|" and
 * text after their template, and the readers take the template off again. Fixed messages are
 * recognised by exact comparison and templated ones by prefix alone, so is_retcode can be true for
 * a frame that read_retcode then rejects. Nothing here keeps state.
 */
#include "libvnlproto.h"

#include <charconv>

#include "common/error.h"

namespace vnl::proto {

namespace {

// The longest int64 text, "-9223372036854775808", is 20 characters, so 24 never overflows and
// to_chars cannot fail. The reserve is exact: create_retcode(-5) gives the template followed by
// "-5".
std::string with_number(std::string_view tmpl, std::int64_t value) {
  char digits[24];
  const auto res = std::to_chars(digits, digits + sizeof digits, value);
  std::string out;
  out.reserve(tmpl.size() + static_cast<std::size_t>(res.ptr - digits));
  out.append(tmpl);
  out.append(digits, res.ptr);
  return out;
}

// The white space set of the C locale, tested without depending on the current locale.
bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Trims white space at both ends, takes at most one sign, then requires digits to the end. " -12 "
// gives -12, while "", "+", "+-3" and "1 2" are all rejected. The error messages quote the field
// before it was trimmed.
std::optional<std::int64_t> read_number(std::string_view message, std::string_view tmpl) {
  if (!message.starts_with(tmpl)) return std::nullopt;
  std::string_view field = message.substr(tmpl.size());
  std::string_view text = field;
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Digits only from here: from_chars would also take a second sign.
  std::uint64_t magnitude = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Rejects an empty text or one that starts with a second sign. The res.ptr test rejects trailing
  // characters, so "7x" fails as not a decimal integer even when its digits are too many for
  // uint64.
  const bool digits_only = !text.empty() && (text.front() >= '0' && text.front() <= '9');
  // Only the two callers exist, so any template other than the retcode one is reported as
  // "progress".
  const char* field_name = tmpl == RETCODE_TEMPLATE ? "retcode" : "progress";
  if (!digits_only || res.ptr != text.data() + text.size()) {
    throw value_error(std::string("invalid ") + field_name + " field '" + std::string(field) +
                      "': not a decimal integer");
  }
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // A negative value may reach one past INT64_MAX, so "-9223372036854775808" is accepted and
  // "9223372036854775808" is out of range. Values beyond uint64 are caught by res.ec.
  if (res.ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    throw value_error(std::string("invalid ") + field_name + " field '" + std::string(field) +
                      "': out of range");
  }
  // The unsigned subtraction wraps to the two's complement value, and the conversion keeps it. A
  // magnitude of 2^63 becomes INT64_MIN.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::string create_retcode(std::int64_t value) { return with_number(RETCODE_TEMPLATE, value); }

std::string create_progress(std::int64_t value) { return with_number(PROGRESS_TEMPLATE, value); }

// read_register splits at the first "|" after the template, so a kind that contains "|" is divided
// at its own bar when read back.
std::string create_register(std::string_view cls, std::string_view value) {
  std::string out;
  out.reserve(REGISTER_TEMPLATE.size() + cls.size() + 1 + value.size());
  out.append(REGISTER_TEMPLATE).append(cls).append("|").append(value);
  return out;
}

// The pieces are concatenated with no separator. Only the kind is followed by "|", and
// read_traceback returns kind, bar and text as one piece.
std::string create_traceback(std::string_view cls, std::initializer_list<std::string_view> value) {
  std::string out;
  out.append(TRACEBACK_TEMPLATE).append(cls).append("|");
  for (std::string_view piece : value) out.append(piece);
  return out;
}

std::string create_traceback(std::string_view cls, const std::vector<std::string>& value) {
  std::string out;
  out.append(TRACEBACK_TEMPLATE).append(cls).append("|");
  for (const std::string& piece : value) out.append(piece);
  return out;
}

std::optional<std::int64_t> read_retcode(std::string_view message) {
  return read_number(message, RETCODE_TEMPLATE);
}

std::optional<std::int64_t> read_progress(std::string_view message) {
  return read_number(message, PROGRESS_TEMPLATE);
}

// "…|register|deltree|/tmp/a|b" reads as ["deltree", "/tmp/a|b"].
std::optional<std::vector<std::string>> read_register(std::string_view message) {
  if (!message.starts_with(REGISTER_TEMPLATE)) return std::nullopt;
  // The template holds the first two separators; the third, if any, divides
  // the kind from the value.
  const std::string_view field = message.substr(REGISTER_TEMPLATE.size());
  const std::size_t bar = field.find('|');
  // With no bar the whole field, possibly empty, is the single piece.
  if (bar == std::string_view::npos) return std::vector<std::string>{std::string(field)};
  return std::vector<std::string>{std::string(field.substr(0, bar)),
                                  std::string(field.substr(bar + 1))};
}

std::optional<std::vector<std::string>> read_traceback(std::string_view message) {
  if (!message.starts_with(TRACEBACK_TEMPLATE)) return std::nullopt;
  return std::vector<std::string>{std::string(message.substr(TRACEBACK_TEMPLATE.size()))};
}

// Exact equality: a frame with any trailing byte does not match.
bool is_ping(std::string_view m) noexcept { return m == PING; }
bool is_submit(std::string_view m) noexcept { return m == SUBMIT; }
bool is_cancel(std::string_view m) noexcept { return m == CANCEL; }
bool is_online(std::string_view m) noexcept { return m == ONLINE; }
bool is_shutdown(std::string_view m) noexcept { return m == SHUTDOWN; }
bool is_timedout(std::string_view m) noexcept { return m == TIMEDOUT; }
bool is_cancel_ack(std::string_view m) noexcept { return m == CANCEL_ACK; }
bool is_shutdown_ack(std::string_view m) noexcept { return m == SHUTDOWN_ACK; }
bool is_timedout_ack(std::string_view m) noexcept { return m == TIMEDOUT_ACK; }
bool is_register_ack(std::string_view m) noexcept { return m == REGISTER_ACK; }
bool is_progress_ack(std::string_view m) noexcept { return m == PROGRESS_ACK; }

// These test only the prefix; whether the field is valid is left to the readers.
bool is_retcode(std::string_view m) noexcept { return m.starts_with(RETCODE_TEMPLATE); }
bool is_register(std::string_view m) noexcept { return m.starts_with(REGISTER_TEMPLATE); }
bool is_progress(std::string_view m) noexcept { return m.starts_with(PROGRESS_TEMPLATE); }
bool is_traceback(std::string_view m) noexcept { return m.starts_with(TRACEBACK_TEMPLATE); }

}  // namespace vnl::proto
