// The copybook reader: turns the text of a COBOL copybook (fixed or free
// format, as cobc reads it) into the data description entries it holds, one
// tree per level-01/77 item. It checks syntax only; offsets and sizes are the
// layout's business (record_layout.h). Used by the layout compiler and the
// tools. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vnl::record {

// A copybook that cannot be read. The message is
// "<file>:<line>:<column>: <what was expected or found>", lines and columns
// counted from 1 in the source text as written.
class CopybookError : public Error {
 public:
  CopybookError(std::string file, int line, int column, const std::string& what);

  const std::string& file() const noexcept { return file_; }
  int line() const noexcept { return line_; }
  int column() const noexcept { return column_; }

 private:
  std::string file_;
  int line_;
  int column_;
};

enum class Usage : std::uint8_t {
  kDisplay,  // DISPLAY (the default)
  kBinary,   // BINARY, COMP, COMP-4, COMPUTATIONAL(-4): big-endian
  kComp5,    // COMP-5: native byte order
  kPacked,   // COMP-3, PACKED-DECIMAL
  kComp6,    // COMP-6: packed without a sign nibble
  kFloat,    // COMP-1: IEEE single
  kDouble,   // COMP-2: IEEE double
  kIndex,    // INDEX: refused by the layout
  kPointer,  // POINTER: refused by the layout
};

enum class SignPosition : std::uint8_t { kDefault, kLeading, kTrailing };

// A literal of a VALUE clause, as written, with its kind.
struct Literal {
  enum class Kind : std::uint8_t {
    kText,     // "..." or '...' (quotes removed, doubled quotes made single)
    kHex,      // X"..." (the bytes it names)
    kNumber,   // [+-]digits[.digits] exactly as written
    kZero,     // ZERO, ZEROS, ZEROES
    kSpace,    // SPACE, SPACES
    kHighValue,
    kLowValue,
    kQuote,
    kAll,      // ALL "x": `text` repeated to fill the field
  };
  Kind kind = Kind::kText;
  std::string text;
};

// One value or range (THRU) of a level-88 condition.
struct ConditionValue {
  Literal from;
  std::optional<Literal> thru;
};

struct Condition {
  std::string name;
  std::vector<ConditionValue> values;
  int line = 0;
};

// One data description entry (levels 01-49, 77) with its subordinates.
struct CopybookItem {
  int level = 0;
  std::string name;  // upper case as cobc folds it; empty for FILLER and unnamed items
  std::string picture;  // the character-string as written (upper case), "" for none
  Usage usage = Usage::kDisplay;
  bool usage_given = false;  // USAGE written on this item (a group's usage applies below)
  bool is_signed_picture = false;
  SignPosition sign = SignPosition::kDefault;
  bool sign_separate = false;
  bool synchronized = false;
  bool justified = false;
  bool blank_when_zero = false;
  // OCCURS: occurs_max > 0 for a table; occurs_min < occurs_max only with DEPENDING ON.
  std::uint32_t occurs_min = 0;
  std::uint32_t occurs_max = 0;
  std::string depending_on;  // the count item's name, "" without DEPENDING ON
  std::string redefines;     // the redefined item's name, "" without REDEFINES
  std::optional<Literal> value;
  std::vector<Condition> conditions;  // its level-88 entries, in order
  std::vector<CopybookItem> children;
  int line = 0;  // where the entry starts
  int column = 0;
};

// The entries of one copybook: its level-01 and level-77 items, in order.
struct Copybook {
  std::string file;  // as given to the reader, for messages
  std::vector<CopybookItem> items;
};

// Source format. kAuto takes fixed format (sequence area, indicator in column
// 7, text to column 72) unless a line has text outside columns 8-72 that
// fixed format would drop, or the text starts with ">>SOURCE FREE".
enum class SourceFormat : std::uint8_t { kAuto, kFixed, kFree };

// Reads `text` as a copybook; `file` names it in messages. Fails with
// CopybookError on anything it cannot read, and on level 66 (RENAMES) with a
// message saying it is not supported.
Copybook read_copybook(std::string_view text, const std::string& file,
                       SourceFormat format = SourceFormat::kAuto);

// Reads the copybook file at `path`. Fails with "OSError" when the file cannot
// be read, with CopybookError as read_copybook otherwise.
Copybook read_copybook_file(const std::filesystem::path& path,
                            SourceFormat format = SourceFormat::kAuto);

}  // namespace vnl::record
