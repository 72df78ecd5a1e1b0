// The record file of the test doubles (libruncbl.so, libmtclient.so): the
// doubles write it through RecordLine and append_record_line, tests read it
// back with read_record. Header-only; every function may be used from any
// thread.
//
// A record file holds one line per call. A line is a verb and its fields
// joined by single tabs, ending in '\n'.
// Every field is escaped so that it holds only bytes 0x20..0x7e and no tab:
// '\' as "\\", tab as "\t", line feed as "\n", carriage return as "\r", and
// every other byte outside 0x20..0x7e as "\xHH" (two lower-case hex digits).
// A field "key=value" has a plain key without '='; in a field "name=value"
// built with RecordLine::assignment, a '=' inside the name is written "\x3d",
// so the first '=' of the escaped field always ends the name. The verbs and
// their fields are listed in fake_runcbl.cpp.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vnl::fake {

// ------------------------------------------------------------------ writing

inline void append_escaped(std::string& out, std::string_view bytes, bool escape_equals = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (b < 0x20 || b > 0x7e || (escape_equals && c == '=')) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    } else {
      out += c;
    }
  }
}

// Builds one record line: RecordLine("put").assignment(name, value).text().
class RecordLine {
 public:
  explicit RecordLine(std::string_view verb) : text_(verb) {}

  // A positional field: the bytes, escaped.
  RecordLine& field(std::string_view bytes) {
    text_ += '\t';
    append_escaped(text_, bytes);
    return *this;
  }
  RecordLine& field(std::string_view key, std::string_view bytes) {
    text_ += '\t';
    text_ += key;
    text_ += '=';
    append_escaped(text_, bytes);
    return *this;
  }
  RecordLine& number(std::int64_t value) { return field(std::to_string(value)); }
  RecordLine& number(std::string_view key, std::int64_t value) {
    return field(key, std::to_string(value));
  }
  RecordLine& unsigned_number(std::string_view key, std::uint64_t value) {
    return field(key, std::to_string(value));
  }
  // "name=value" where the name may hold any byte, '=' included.
  RecordLine& assignment(std::string_view name, std::string_view value) {
    text_ += '\t';
    append_escaped(text_, name, /*escape_equals=*/true);
    text_ += '=';
    append_escaped(text_, value);
    return *this;
  }

  // The finished line, '\n' included.
  std::string text() const { return text_ + '\n'; }

 private:
  std::string text_;
};

// Appends one finished line to the file at `path` (created when missing):
// open, a single write, close, so a line is complete on disk as soon as this
// returns and lines of concurrent writers do not mix. Leaves errno as it
// found it. Returns false when the line could not be written.
inline bool append_record_line(const char* path, std::string_view line) {
  const int saved_errno = errno;
  bool ok = false;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) {
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ok = n == static_cast<ssize_t>(line.size());
    ::close(fd);
  }
  errno = saved_errno;
  return ok;
}

// ------------------------------------------------------------------ reading

// One line of a record file, decoded.
struct RecordEntry {
  std::string verb;
  std::vector<std::string> fields;  // decoded bytes, in order
  // For each field, the position in the decoded field of the '=' that ends
  // its key or name, or npos when the field has none.
  std::vector<std::size_t> split;

  // The value of the first field "key=value" with this key.
  std::optional<std::string> get(std::string_view key) const {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (split[i] != std::string::npos && std::string_view(fields[i]).substr(0, split[i]) == key)
        return fields[i].substr(split[i] + 1);
    }
    return std::nullopt;
  }
  // Field i split into name and value ({field, ""} when it has no '=').
  std::pair<std::string, std::string> assignment(std::size_t i) const {
    if (split.at(i) == std::string::npos) return {fields[i], ""};
    return {fields[i].substr(0, split[i]), fields[i].substr(split[i] + 1)};
  }
};

// Decodes one escaped field; *split receives the decoded position of the
// first unescaped '=' (npos when there is none). An escape that the writer
// never produces is kept as it stands.
inline std::string unescape_field(std::string_view raw, std::size_t* split = nullptr) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  if (split != nullptr) *split = std::string::npos;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '=' && split != nullptr && *split == std::string::npos) *split = out.size();
    if (c != '\\' || i + 1 == raw.size()) {
      out += c;
      continue;
    }
    const char e = raw[i + 1];
    if (e == '\\' || e == 't' || e == 'n' || e == 'r') {
      out += e == '\\' ? '\\' : e == 't' ? '\t' : e == 'n' ? '\n' : '\r';
      ++i;
    } else if (e == 'x' && i + 3 < raw.size() && hex(raw[i + 2]) >= 0 && hex(raw[i + 3]) >= 0) {
      out += static_cast<char>(hex(raw[i + 2]) * 16 + hex(raw[i + 3]));
      i += 3;
    } else {
      out += c;
    }
  }
  return out;
}

// Parses the text of a record file. A last line without '\n' (a writer that
// died mid-line) is kept as well.
inline std::vector<RecordEntry> parse_record(std::string_view text) {
  std::vector<RecordEntry> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    RecordEntry entry;
    std::size_t start = 0;
    bool first = true;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      const std::string_view raw = line.substr(start, tab - start);
      if (first) {
        entry.verb = std::string(raw);
        first = false;
      } else {
        std::size_t split;
        entry.fields.push_back(unescape_field(raw, &split));
        entry.split.push_back(split);
      }
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Reads and parses a record file; no entries when the file does not exist.
inline std::vector<RecordEntry> read_record(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_record(text.str());
}

// The entries with this verb, in order.
inline std::vector<RecordEntry> with_verb(const std::vector<RecordEntry>& entries,
                                          std::string_view verb) {
  std::vector<RecordEntry> out;
  for (const RecordEntry& e : entries)
    if (e.verb == verb) out.push_back(e);
  return out;
}

// The verbs of the entries, in order: handy for EXPECT_EQ on call sequences.
inline std::vector<std::string> verbs(const std::vector<RecordEntry>& entries) {
  std::vector<std::string> out;
  for (const RecordEntry& e : entries) out.push_back(e.verb);
  return out;
}

}  // namespace vnl::fake
