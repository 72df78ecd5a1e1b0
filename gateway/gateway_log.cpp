/*
 * Formats the gateway's log and access-log lines and makes request ids. GatewayLog and AccessLog
 * each build a whole line, timestamp first, and hand it to their LogWriter output in one write().
 * Access fields pass through log_field so that each stays one space-free token. RequestIds keeps a
 * random per-process prefix and an atomic counter, which fresh() joins for each new id.
 */
#include "gateway_log.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <random>

namespace vnl::gateway {

namespace {

// Maps a level to the word on its line; a value outside the four cases falls through to "INFO".
std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarning:
      return "WARNING";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // Only the sub-second part is kept here, because whole seconds come from the strftime text.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  std::tm utc{};
  // gmtime_r fills a caller-owned struct, so concurrent writers do not share the static result of
  // gmtime.
  gmtime_r(&seconds, &utc);
  std::array<char, 40> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  std::array<char, 8> fraction{};
  std::snprintf(fraction.data(), fraction.size(), ".%03dZ", static_cast<int>(millis));
  return std::string(text.data(), n) + fraction.data();
}

// An empty field becomes "-" so that the line keeps its count of space-separated fields.
std::string log_field(std::string_view text) {
  if (text.empty()) return "-";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Space (0x20), control bytes, DEL, bytes above 0x7f, '"' and '\' are escaped; for example "a
    // b" becomes "a\x20b".
    if (byte > 0x20 && byte < 0x7f && c != '"' && c != '\\') {
      out += c;
    } else {
      std::array<char, 5> escape{};
      // Five bytes hold the four characters "\xNN" plus the terminator.
      std::snprintf(escape.data(), escape.size(), "\\x%02x", byte);
      out += escape.data();
    }
  }
  return out;
}

void GatewayLog::write(LogLevel level, std::string_view message) {
  // The debug check comes before any formatting, so skipped DEBUG messages cost no string
  // building.
  if (level == LogLevel::kDebug && !debug_.load(std::memory_order_relaxed)) return;
  std::string line = utc_timestamp(std::chrono::system_clock::now());
  line += ' ';
  line += level_name(level);
  line += ' ';
  // One message, one line.
  for (const char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  writer_.write(output_, line);
}

LogSink GatewayLog::sink() {
  return [this](LogLevel level, std::string_view message) { write(level, message); };
}

void AccessLog::write(const AccessRecord& r) {
  std::array<char, 64> numbers{};
  // Numbers are formatted together, the duration with six decimals, for example "200 512 0.012345
  // 4711".
  std::snprintf(numbers.data(), numbers.size(), "%d %zu %.6f %d", r.status, r.bytes, r.duration,
                r.worker_pid);
  std::string line = utc_timestamp(std::chrono::system_clock::now());
  line += ' ';
  line += log_field(r.remote);
  line += ' ';
  line += log_field(r.method);
  line += ' ';
  line += log_field(r.path);
  line += ' ';
  line += numbers.data();
  line += ' ';
  line += log_field(r.request_id);
  // The job field is written only when set, so lines without a job keep the shorter layout.
  if (!r.job_id.empty()) {
    line += " job=";
    line += log_field(r.job_id);
  }
  line += '\n';
  writer_.write(output_, line);
}

RequestIds::RequestIds() {
  std::random_device random;
  std::array<char, 17> text{};
  // Sixteen hex digits from two random_device draws make the prefix.
  std::snprintf(text.data(), text.size(), "%08x%08x", random(), random());
  prefix_ = text.data();
}

bool RequestIds::sane(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string RequestIds::take(std::optional<std::string_view> offered) {
  // A missing or malformed offered id is replaced, never trimmed or escaped.
  if (offered && sane(*offered)) return std::string(*offered);
  return fresh();
}

std::string RequestIds::fresh() {
  std::array<char, 24> number{};
  std::snprintf(number.data(), number.size(), "-%08llx",
                static_cast<unsigned long long>(++counter_));
  return prefix_ + number.data();
}

}  // namespace vnl::gateway
