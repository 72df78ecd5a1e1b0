// The reader works in two steps. The source step turns the lines into one
// text of the program's words, keeping for every character the line and
// column it came from: the sequence and indicator areas of fixed format are
// dropped, comment lines and "*>" comments become blanks, and continuation
// lines are joined (inside an open literal, from the quote that resumes it).
// The entry step reads that text as data description entries, token by
// token, and builds the item trees from their level numbers.
#include "record/copybook_reader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace vnl::record {

// The message reads "file:line:column: what", for example "a.cpy:12:8: literal not closed", and
// the parts are also kept separately.
CopybookError::CopybookError(std::string file, int line, int column, const std::string& what)
    : Error("CopybookError", file + ":" + std::to_string(line) + ":" + std::to_string(column) +
                                 ": " + what),
      file_(std::move(file)),
      line_(line),
      column_(column) {}

namespace {

// A 1-based line and column in the copybook's text.
struct Position {
  int line;
  int column;
};

// The program text with the source position of each character.
struct Source {
  // text and where always grow and shrink together, so where[i] is the origin of text[i].
  std::string text;
  std::vector<Position> where;
  void add(char c, int line, int column) {
    text.push_back(c);
    where.push_back({line, column});
  }
};

// Splits on '\n' and drops one trailing '\r' per line. A text ending in '\n' yields a final empty
// line, and an empty text yields one empty line, so line numbers match the file.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return lines;
}

// An empty string counts as blank.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Matches when the line starts with ">>" after spaces and "SOURCE" and "FREE" appear anywhere in
// it, in any case.
bool starts_free_directive(std::string_view line) {
  std::string u = upper(line);
  std::size_t i = u.find_first_not_of(' ');
  if (i == std::string::npos || u.compare(i, 2, ">>") != 0) return false;
  return u.find("SOURCE") != std::string::npos && u.find("FREE") != std::string::npos;
}

// Fixed format unless a line has something fixed format cannot hold in the
// sequence or indicator area.
bool looks_free(const std::vector<std::string_view>& lines) {
  // A non-blank line decides free format when one of its first six columns holds anything but a
  // space or a digit, or when column 7 is not one of the fixed-format indicators listed. For
  // example, "       01 A PIC X." stays fixed, while "01 A PIC X." has 'A' in column 4 and is
  // free.
  for (std::string_view line : lines) {
    if (blank(line)) continue;
    if (starts_free_directive(line)) return true;
    for (std::size_t i = 0; i < std::min<std::size_t>(6, line.size()); ++i) {
      char c = line[i];
      if (c != ' ' && !std::isdigit(static_cast<unsigned char>(c))) return true;
    }
    if (line.size() > 6 && std::string_view(" *-/Dd$").find(line[6]) == std::string_view::npos)
      return true;
  }
  return false;
}

// Whether the text added so far ends inside an open literal, and its quote.
char open_quote(std::string_view text) {
  // Rescans all the text so far; a doubled quote closes and reopens, so "'it''s'" ends with no
  // literal open.
  char quote = 0;
  for (char c : text) {
    if (quote == 0) {
      if (c == '"' || c == '\'') quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return quote;
}

// A tab becomes one space and keeps one column, so the columns reported are first_column plus the
// character's index.
void add_text(Source& src, std::string_view text, int line, int first_column) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "*>" counts as a comment only outside a literal.
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '>' && open_quote(src.text) == 0)
      break;  // a floating comment runs to the end of the line
    char c = text[i] == '\t' ? ' ' : text[i];
    src.add(c, line, first_column + static_cast<int>(i));
  }
}

Source read_source(std::string_view text, const std::string& file, SourceFormat format) {
  std::vector<std::string_view> lines = split_lines(text);
  // With kAuto, the format is decided once for the whole text.
  bool free = format == SourceFormat::kFree || (format == SourceFormat::kAuto && looks_free(lines));
  Source src;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const int line_no = static_cast<int>(n) + 1;
    std::string_view line = lines[n];
    // A line of only spaces gives an empty view, because the npos from find_first_not_of is
    // clamped to the line's size.
    std::string_view trimmed = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
    // Every dropped line still adds a '\n', so tokens never join across it and later positions
    // keep their line numbers.
    if (trimmed.starts_with(">>")) {  // compiler directives
      src.add('\n', line_no, 1);
      continue;
    }
    if (free) {
      // In free format, "*>" after leading spaces or a '*' in column 1 makes the whole line a
      // comment.
      if (trimmed.starts_with("*>") || (!line.empty() && line[0] == '*')) {
        src.add('\n', line_no, 1);
        continue;
      }
      add_text(src, line, line_no, 1);
      // The line end is placed one column past the line's last character.
      src.add('\n', line_no, static_cast<int>(line.size()) + 1);
      continue;
    }
    // A fixed-format line too short to reach column 7 has no indicator and is read as blank.
    if (line.size() < 7) {
      src.add('\n', line_no, 1);
      continue;
    }
    const char indicator = line[6];
    // Only columns 8 to 72 (indices 7 to 71) are program text; anything past column 72 is dropped.
    std::string_view area = line.substr(7, std::min<std::size_t>(line.size(), 72) - 7);
    if (indicator == '*' || indicator == '/' || indicator == 'D' || indicator == 'd') {
      src.add('\n', line_no, 1);
      continue;
    }
    if (indicator == '-') {
      // Join to the previous line: drop its line end, and inside an open
      // literal resume after the quote that starts this area's text.
      while (!src.text.empty() && src.text.back() == '\n') {
        src.text.pop_back();
        src.where.pop_back();
      }
      std::size_t first = area.find_first_not_of(' ');
      // An all-blank continuation adds nothing, not even a line end, so the previous line end
      // stays dropped.
      if (first == std::string_view::npos) continue;
      char quote = open_quote(src.text);
      // The area starts at column 8, so the quote is at column first+8 and the resumed text at
      // first+9.
      if (quote != 0) {
        // The literal ran to column 72: the previous line's trailing spaces belong to it.
        if (area[first] != quote)
          throw CopybookError(file, line_no, static_cast<int>(first) + 8,
                              "expected a quote to continue the literal");
        add_text(src, area.substr(first + 1), line_no, static_cast<int>(first) + 9);
      } else {
        // Outside a literal, the previous line's trailing spaces go, so a word split over the two
        // lines joins into one word.
        while (!src.text.empty() && src.text.back() == ' ') {
          src.text.pop_back();
          src.where.pop_back();
        }
        add_text(src, area.substr(first), line_no, static_cast<int>(first) + 8);
      }
      // area.size()+8 is one column past the last one kept.
      src.add('\n', line_no, static_cast<int>(area.size()) + 8);
      continue;
    }
    // '$' is read like a space; any other indicator fails at column 7.
    if (indicator != ' ' && indicator != '$')
      throw CopybookError(file, line_no, 7,
                          std::string("unknown indicator '") + indicator + "' in column 7");
    // A normal line that starts while a literal is still open means the previous line ended inside
    // a literal without a continuation line.
    if (open_quote(src.text) != 0) {
      // A literal left open at the end of a line stays open to column 72.
      Position end = src.where.empty() ? Position{line_no, 1} : src.where.back();
      throw CopybookError(file, end.line, end.column, "literal not closed on its line");
    }
    add_text(src, area, line_no, 8);
    src.add('\n', line_no, static_cast<int>(area.size()) + 8);
  }
  // Catches a literal still open at the end of the text, such as one in free format or on the last
  // line.
  if (!src.text.empty() && open_quote(src.text) != 0) {
    Position end = src.where.back();
    throw CopybookError(file, end.line, end.column, "literal not closed");
  }
  return src;
}

enum class TokenKind { kEnd, kWord, kPeriod, kText, kHex, kNumber };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  std::string text;  // words upper case; literals without quotes
  Position at{0, 0};
};

// Reads tokens with one token of lookahead (peeked_); picture_string can rewind to where the
// peeked token began, because a picture has its own rules for where it ends.
class Parser {
 public:
  Parser(Source src, std::string file) : src_(std::move(src)), file_(std::move(file)) {}

  // open is the chain from the current 01 or 77 down to the last entry read. Each of its pointers
  // stays valid, because a vector is only appended to after every pointer into it has been popped:
  // book.items after open.clear(), loose when open is empty, and a parent's children after its
  // later children are popped.
  Copybook parse() {
    Copybook book;
    book.file = file_;
    // (level, item) of the open entries, outermost first.
    std::vector<std::pair<int, CopybookItem*>> open;
    std::vector<CopybookItem> loose;  // entries before any 01: an implicit record
    while (true) {
      Token t = next();
      if (t.kind == TokenKind::kEnd) break;
      // Stray periods between entries are skipped.
      if (t.kind == TokenKind::kPeriod) continue;
      if (t.kind != TokenKind::kNumber || !is_level(t.text))
        fail(t, "expected a level number (01-49, 66, 77 or 88), found " + describe(t));
      // is_level has already checked the digits, so "05" and "5" both give 5.
      const int level = std::stoi(t.text);
      if (level == 66)
        fail(t, "level 66 (RENAMES) is not supported: describe the item with REDEFINES instead");
      if (level == 88) {
        if (open.empty()) fail(t, "a level 88 condition needs an item before it");
        // A level 88 entry attaches to the last entry read, which is always on top of open.
        open.back().second->conditions.push_back(condition(t));
        continue;
      }
      CopybookItem item = entry(t, level);
      if (level == 1 || level == 77) {
        open.clear();
        book.items.push_back(std::move(item));
        // A 77 takes conditions but no subordinates: any later level closes it.
        open.emplace_back(level == 77 ? 50 : 1, &book.items.back());
        continue;
      }
      while (!open.empty() && open.back().first >= level) open.pop_back();
      if (open.empty()) {
        // open only empties while items exist after a 77, because a 01 stays at the bottom of open
        // until the next 01 or 77.
        if (!book.items.empty())
          fail(t, "level " + t.text + " item after the record's end: expected 01 or 77");
        loose.push_back(std::move(item));
        // Loose items nest among themselves only through later levels.
        CopybookItem* last = &loose.back();
        open.emplace_back(level, last);
        continue;
      }
      CopybookItem* parent = open.back().second;
      // A parent with a picture, or with COMP-1 or COMP-2 usage, is elementary, so it cannot take
      // children.
      if (!parent->picture.empty() || parent->usage == Usage::kFloat ||
          parent->usage == Usage::kDouble)
        fail(t, "'" + display_name(*parent) + "' has a PICTURE, so it cannot have subordinates");
      parent->children.push_back(std::move(item));
      open.emplace_back(level, &parent->children.back());
    }
    if (!loose.empty()) {
      // Loose items followed by a 01 are an error, reported at 1:1 because no single token is at
      // fault.
      if (!book.items.empty()) fail_at({1, 1}, "items before the first 01 level");
      CopybookItem root;
      root.level = 1;
      root.name = implicit_name();
      root.line = loose.front().line;
      root.column = loose.front().column;
      root.children = std::move(loose);
      book.items.push_back(std::move(root));
    }
    // Reached for an empty text or one holding only periods and comments.
    if (book.items.empty()) fail_at({1, 1}, "no data description entries");
    return book;
  }

 private:
  [[noreturn]] void fail(const Token& t, const std::string& what) const {
    fail_at(t.at, what);
  }
  [[noreturn]] void fail_at(Position at, const std::string& what) const {
    throw CopybookError(file_, at.line, at.column, what);
  }

  static std::string display_name(const CopybookItem& item) {
    return item.name.empty() ? "FILLER" : item.name;
  }

  // Upper-cases the file's stem and turns every other character into '-': "cust_rec.cpy" gives
  // "CUST-REC", and an empty stem gives "RECORD".
  std::string implicit_name() const {
    std::string stem = std::filesystem::path(file_).stem().string();
    std::string name;
    for (char c : stem)
      name.push_back(std::isalnum(static_cast<unsigned char>(c))
                         ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                         : '-');
    return name.empty() ? "RECORD" : name;
  }

  static bool is_level(const std::string& s) {
    // At most two digits, so "5" and "05" pass; "00", "50" and "005" are rejected.
    if (s.empty() || s.size() > 2 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
    int n = std::stoi(s);
    return (n >= 1 && n <= 49) || n == 66 || n == 77 || n == 88;
  }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case TokenKind::kEnd: return "the end of the copybook";
      case TokenKind::kPeriod: return "'.'";
      case TokenKind::kText: return "the literal \"" + t.text + "\"";
      case TokenKind::kHex: return "a hexadecimal literal";
      default: return "'" + t.text + "'";
    }
  }

  void skip_blanks() {
    while (pos_ < src_.text.size()) {
      char c = src_.text[pos_];
      // Commas and semicolons separate words like spaces.
      if (c == ' ' || c == '\n' || c == ',' || c == ';')
        ++pos_;
      else
        break;
    }
  }

  Position here() const {
    // At the end of the text, errors point at the last character, or at 1:1 when the text is
    // empty.
    if (pos_ < src_.where.size()) return src_.where[pos_];
    return src_.where.empty() ? Position{1, 1} : src_.where.back();
  }

  // A '.' ends an entry only before a space, a line end or the end of the text, so "9.99" stays
  // one word while "X(3)." ends with a period.
  bool separator_period_at(std::size_t i) const {
    return src_.text[i] == '.' &&
           (i + 1 >= src_.text.size() || src_.text[i + 1] == ' ' || src_.text[i + 1] == '\n');
  }

  // A doubled quote inside stands for one quote, so 'IT''S' gives IT'S; continuation lines are
  // already joined, so a line end here means the literal is unclosed.
  Token literal(char quote, TokenKind kind, Position at) {
    Token t{kind, "", at};
    ++pos_;
    while (true) {
      if (pos_ >= src_.text.size() || src_.text[pos_] == '\n') fail_at(at, "literal not closed");
      char c = src_.text[pos_++];
      if (c == quote) {
        if (pos_ < src_.text.size() && src_.text[pos_] == quote) {
          t.text.push_back(c);
          ++pos_;
          continue;
        }
        break;
      }
      t.text.push_back(c);
    }
    if (kind == TokenKind::kHex) {
      // Each pair of hexadecimal digits becomes one byte; an odd count such as three digits fails.
      if (t.text.size() % 2 != 0 ||
          !std::all_of(t.text.begin(), t.text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        fail_at(at, "a hexadecimal literal needs pairs of hexadecimal digits");
      std::string bytes;
      for (std::size_t i = 0; i < t.text.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(t.text.substr(i, 2), nullptr, 16)));
      t.text = std::move(bytes);
    }
    return t;
  }

  Token next() {
    // A peeked token is handed out first, without lexing again.
    if (peeked_) {
      Token t = std::move(*peeked_);
      peeked_.reset();
      return t;
    }
    skip_blanks();
    Position at = here();
    if (pos_ >= src_.text.size()) return {TokenKind::kEnd, "", at};
    char c = src_.text[pos_];
    if (separator_period_at(pos_)) {
      ++pos_;
      return {TokenKind::kPeriod, ".", at};
    }
    if (c == '"' || c == '\'') return literal(c, TokenKind::kText, at);
    // Only an X directly followed by a quote starts a hexadecimal literal; "XA" is a word.
    if ((c == 'X' || c == 'x') && pos_ + 1 < src_.text.size() &&
        (src_.text[pos_ + 1] == '"' || src_.text[pos_ + 1] == '\'')) {
      ++pos_;
      return literal(src_.text[pos_], TokenKind::kHex, at);
    }
    // A word ends at a blank, comma, semicolon, quote or separator period, so "X(10)." gives the
    // word "X(10)".
    std::size_t start = pos_;
    while (pos_ < src_.text.size()) {
      char d = src_.text[pos_];
      if (d == ' ' || d == '\n' || d == ',' || d == ';' || d == '"' || d == '\'' ||
          separator_period_at(pos_))
        break;
      ++pos_;
    }
    std::string word(src_.text, start, pos_ - start);
    if (word.empty()) fail_at(at, std::string("unexpected character '") + c + "'");
    // A word of digits, '.', '+' and '-' with at least one digit must be a valid number: "+12",
    // "-.5" and "1.5" pass, while "1-2", "1.2.3" and "1.," fail rather than becoming words.
    bool number = std::all_of(word.begin(), word.end(), [](char d) {
      return std::isdigit(static_cast<unsigned char>(d)) || d == '.' || d == '+' || d == '-';
    }) && std::any_of(word.begin(), word.end(), ::isdigit);
    if (number) {
      std::size_t digits_from = (word[0] == '+' || word[0] == '-') ? 1 : 0;
      std::string_view body = std::string_view(word).substr(digits_from);
      const bool starts_well =
          !body.empty() && (std::isdigit(static_cast<unsigned char>(body[0])) ||
                            (body[0] == '.' && body.size() > 1));
      bool ok = starts_well &&
                std::count(body.begin(), body.end(), '.') <= 1 &&
                body.find_first_of("+-") == std::string_view::npos &&
                std::isdigit(static_cast<unsigned char>(body.back()));
      if (!ok) fail_at(at, "'" + word + "' is not a number");
      return {TokenKind::kNumber, word, at};
    }
    // Words are upper-cased, so every keyword comparison in the parser ignores case.
    return {TokenKind::kWord, upper(word), at};
  }

  Token peek() {
    if (!peeked_) {
      // Records the position before the blanks are skipped, so a rewind re-reads from exactly
      // there.
      peek_start_ = pos_;
      peeked_ = next();
    }
    return *peeked_;
  }

  // Consumes the token only when it is that word; otherwise it stays peeked.
  bool accept(std::string_view word) {
    Token t = peek();
    if (t.kind == TokenKind::kWord && t.text == word) {
      next();
      return true;
    }
    return false;
  }

  // The picture character-string: everything up to a blank or a separator period.
  Token picture_string() {
    // The accept("IS") that comes just before this call leaves a token peeked, and that token
    // stops at a comma. Rewinding lets "9,999.99" be read as one picture, since a picture ends
    // only at a blank or a separator period.
    if (peeked_) {
      pos_ = peek_start_;  // read the peeked text again, as a picture
      peeked_.reset();
    }
    skip_blanks();
    Position at = here();
    std::size_t start = pos_;
    while (pos_ < src_.text.size() && src_.text[pos_] != ' ' && src_.text[pos_] != '\n' &&
           !separator_period_at(pos_))
      ++pos_;
    if (pos_ == start) fail_at(at, "expected a PICTURE character-string");
    return {TokenKind::kWord, upper(std::string_view(src_.text).substr(start, pos_ - start)), at};
  }

  // Takes unsigned whole numbers only; a value above 0x7fffffff, or one that from_chars cannot
  // fit, fails as too large.
  std::uint32_t integer(const Token& t, const char* what) {
    if (t.kind != TokenKind::kNumber || t.text.find_first_of(".+-") != std::string::npos)
      fail(t, std::string("expected ") + what + ", found " + describe(t));
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), n);
    if (ec != std::errc() || n > 0x7fffffff) fail(t, std::string(what) + " too large");
    return n;
  }

  std::string data_name(const char* after) {
    Token t = next();
    if (t.kind != TokenKind::kWord || reserved(t.text))
      fail(t, std::string("expected a data name after ") + after + ", found " + describe(t));
    // Qualified names (A OF B) name the item by its own name here.
    while (accept("OF") || accept("IN")) next();
    return t.text;
  }

  // Words that are never taken as a data name; entry uses this to tell a name from a clause.
  static bool reserved(const std::string& w) {
    static const char* const kWords[] = {
        "PIC",     "PICTURE", "USAGE",       "VALUE",     "VALUES",       "OCCURS",
        "REDEFINES", "SIGN",  "SYNC",        "SYNCHRONIZED", "JUST",      "JUSTIFIED",
        "BLANK",   "COMP",    "COMPUTATIONAL", "BINARY",  "PACKED-DECIMAL", "DISPLAY",
        "INDEX",   "POINTER", "FILLER",      "DEPENDING", "TIMES",        "TO",
        "LEADING", "TRAILING", "SEPARATE",   "IS",        "ARE",          "ON"};
    return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* k) { return w == k; });
  }

  // COMP, COMPUTATIONAL, COMP-4 and BINARY all map to the same binary usage.
  std::optional<Usage> usage_word(const std::string& w) const {
    static const std::pair<const char*, Usage> kUsages[] = {
        {"DISPLAY", Usage::kDisplay},        {"COMP", Usage::kBinary},
        {"COMPUTATIONAL", Usage::kBinary},   {"COMP-4", Usage::kBinary},
        {"COMPUTATIONAL-4", Usage::kBinary}, {"BINARY", Usage::kBinary},
        {"COMP-5", Usage::kComp5},           {"COMPUTATIONAL-5", Usage::kComp5},
        {"COMP-3", Usage::kPacked},          {"COMPUTATIONAL-3", Usage::kPacked},
        {"PACKED-DECIMAL", Usage::kPacked},  {"COMP-6", Usage::kComp6},
        {"COMPUTATIONAL-6", Usage::kComp6},  {"COMP-1", Usage::kFloat},
        {"COMPUTATIONAL-1", Usage::kFloat},  {"COMP-2", Usage::kDouble},
        {"COMPUTATIONAL-2", Usage::kDouble}, {"INDEX", Usage::kIndex},
        {"POINTER", Usage::kPointer},
    };
    for (const auto& [name, usage] : kUsages)
      if (w == name) return usage;
    return std::nullopt;
  }

  Literal value_literal() {
    Token t = next();
    Literal lit;
    switch (t.kind) {
      case TokenKind::kText: lit.kind = Literal::Kind::kText; lit.text = t.text; return lit;
      case TokenKind::kHex: lit.kind = Literal::Kind::kHex; lit.text = t.text; return lit;
      case TokenKind::kNumber: lit.kind = Literal::Kind::kNumber; lit.text = t.text; return lit;
      case TokenKind::kWord: break;
      default: fail(t, "expected a literal, found " + describe(t));
    }
    const std::string& w = t.text;
    // Figurative constants carry no text; only ALL takes the literal after it.
    if (w == "ZERO" || w == "ZEROS" || w == "ZEROES") lit.kind = Literal::Kind::kZero;
    else if (w == "SPACE" || w == "SPACES") lit.kind = Literal::Kind::kSpace;
    else if (w == "HIGH-VALUE" || w == "HIGH-VALUES") lit.kind = Literal::Kind::kHighValue;
    else if (w == "LOW-VALUE" || w == "LOW-VALUES") lit.kind = Literal::Kind::kLowValue;
    else if (w == "QUOTE" || w == "QUOTES") lit.kind = Literal::Kind::kQuote;
    else if (w == "ALL") {
      Token a = next();
      if (a.kind != TokenKind::kText && a.kind != TokenKind::kHex)
        fail(a, "expected a literal after ALL, found " + describe(a));
      lit.kind = Literal::Kind::kAll;
      lit.text = a.text;
    } else {
      fail(t, "expected a literal, found " + describe(t));
    }
    return lit;
  }

  // Reads "88 NAME VALUE IS v1 v2 THRU v3 ." up to the period, keeping each value or range in
  // order; for example, VALUE 'A' 'B' THRU 'D' gives two values, the second with a thru.
  Condition condition(const Token& level) {
    Condition cond;
    cond.line = level.at.line;
    Token name = next();
    if (name.kind != TokenKind::kWord) fail(name, "expected a condition name, found " + describe(name));
    cond.name = name.text;
    if (!accept("VALUE") && !accept("VALUES"))
      fail(peek(), "expected VALUE after the condition name " + cond.name + ", found " + describe(peek()));
    // The result is not needed: the optional IS or ARE is consumed if present.
    accept("IS") || accept("ARE");
    while (true) {
      Token t = peek();
      if (t.kind == TokenKind::kPeriod || t.kind == TokenKind::kEnd) break;
      if (t.kind == TokenKind::kWord && t.text == "FALSE") {
        next();
        value_literal();  // the value SET ... TO FALSE moves; not a value of the condition
        continue;
      }
      ConditionValue v;
      v.from = value_literal();
      if (accept("THRU") || accept("THROUGH")) v.thru = value_literal();
      cond.values.push_back(std::move(v));
    }
    // A condition with VALUE but no value before the period fails here.
    if (cond.values.empty()) fail(peek(), "expected a value for the condition " + cond.name);
    expect_period();
    return cond;
  }

  void expect_period() {
    Token t = next();
    if (t.kind != TokenKind::kPeriod) fail(t, "expected '.' to end the entry, found " + describe(t));
  }

  // The name is optional: FILLER, or no name when the next word is reserved or a usage, leaves
  // name empty. Clauses can come in any order up to the period, and a repeated clause overwrites
  // the earlier one.
  CopybookItem entry(const Token& level_token, int level) {
    CopybookItem item;
    item.level = level;
    item.line = level_token.at.line;
    item.column = level_token.at.column;
    Token t = peek();
    if (t.kind == TokenKind::kWord && t.text == "FILLER") {
      next();
    } else if (t.kind == TokenKind::kWord && !reserved(t.text) && !usage_word(t.text)) {
      next();
      item.name = t.text;
    }
    while (true) {
      Token c = next();
      if (c.kind == TokenKind::kPeriod) break;
      if (c.kind != TokenKind::kWord)
        fail(c, "expected a clause or '.', found " + describe(c));
      const std::string& w = c.text;
      if (w == "PIC" || w == "PICTURE") {
        accept("IS");
        item.picture = picture_string().text;
      } else if (w == "USAGE") {
        accept("IS");
        Token u = next();
        auto usage = u.kind == TokenKind::kWord ? usage_word(u.text) : std::nullopt;
        if (!usage) fail(u, "unsupported or unknown usage " + describe(u));
        item.usage = *usage;
        item.usage_given = true;
      } else if (auto usage = usage_word(w)) {
        item.usage = *usage;
        item.usage_given = true;
      } else if (w == "REDEFINES") {
        item.redefines = data_name("REDEFINES");
      } else if (w == "SIGN" || w == "LEADING" || w == "TRAILING") {
        if (w == "SIGN") {
          accept("IS");
          Token s = next();
          if (s.kind != TokenKind::kWord || (s.text != "LEADING" && s.text != "TRAILING"))
            fail(s, "expected LEADING or TRAILING after SIGN, found " + describe(s));
          item.sign = s.text == "LEADING" ? SignPosition::kLeading : SignPosition::kTrailing;
        } else {
          item.sign = w == "LEADING" ? SignPosition::kLeading : SignPosition::kTrailing;
        }
        if (accept("SEPARATE")) {
          item.sign_separate = true;
          accept("CHARACTER");
        }
      } else if (w == "OCCURS") {
        occurs(item);
      } else if (w == "SYNC" || w == "SYNCHRONIZED") {
        item.synchronized = true;
        accept("LEFT") || accept("RIGHT");
      } else if (w == "JUST" || w == "JUSTIFIED") {
        item.justified = true;
        accept("RIGHT");
      } else if (w == "BLANK") {
        accept("WHEN");
        Token z = next();
        if (z.kind != TokenKind::kWord || (z.text != "ZERO" && z.text != "ZEROS" && z.text != "ZEROES"))
          fail(z, "expected ZERO after BLANK WHEN, found " + describe(z));
        item.blank_when_zero = true;
      } else if (w == "VALUE" || w == "VALUES") {
        accept("IS") || accept("ARE");
        item.value = value_literal();
      } else if (w == "GLOBAL" || w == "EXTERNAL") {
        // No effect on the layout.
      } else if (w == "COPY" || w == "REPLACE") {
        fail(c, "COPY and REPLACE inside a record copybook are not supported");
      } else if (w == "RENAMES") {
        fail(c, "RENAMES is not supported: describe the item with REDEFINES instead");
      } else {
        fail(c, "expected a clause (PIC, USAGE, VALUE, OCCURS, REDEFINES, SIGN, SYNC, "
                "JUSTIFIED, BLANK WHEN ZERO) or '.', found " + describe(c));
      }
    }
    if (!item.picture.empty()) {
      // The picture is upper-cased, so "s9(4)" also counts as signed.
      item.is_signed_picture = item.picture.find('S') != std::string::npos;
    }
    return item;
  }

  // "OCCURS 5 TIMES" gives min and max 5. "OCCURS 1 TO 10 DEPENDING ON N" gives min 1 and max 10,
  // and "OCCURS 5 DEPENDING ON N" gives min and max 5.
  void occurs(CopybookItem& item) {
    Token n = next();
    std::uint32_t first = integer(n, "the number of occurrences");
    std::uint32_t last = first;
    if (accept("TO")) {
      Token m = next();
      last = integer(m, "the largest number of occurrences");
      if (last <= first)
        fail(m, "OCCURS " + n.text + " TO " + m.text + ": the largest must be above the smallest");
    }
    accept("TIMES");
    if (accept("DEPENDING")) {
      accept("ON");
      item.depending_on = data_name("DEPENDING ON");
    } else if (last != first) {
      fail(n, "OCCURS ... TO needs DEPENDING ON");
    }
    // A fixed OCCURS 0 fails, while "0 TO 5 DEPENDING ON" is allowed with a minimum of 0.
    if (last == 0) fail(n, "a table needs at least one occurrence");
    item.occurs_min = item.depending_on.empty() ? last : first;
    item.occurs_max = last;
    // KEY and INDEXED BY phrases may repeat in any order; their names are read and dropped.
    while (true) {
      if (accept("ASCENDING") || accept("DESCENDING")) {
        accept("KEY");
        accept("IS");
        while (peek().kind == TokenKind::kWord && !reserved(peek().text) &&
               peek().text != "INDEXED" && peek().text != "ASCENDING" && peek().text != "DESCENDING")
          next();
      } else if (accept("INDEXED")) {
        accept("BY");
        while (peek().kind == TokenKind::kWord && !reserved(peek().text) &&
               peek().text != "ASCENDING" && peek().text != "DESCENDING")
          next();
      } else {
        break;
      }
    }
  }

  Source src_;
  std::string file_;
  std::size_t pos_ = 0;
  // Holds at most one lookahead token; peek_start_ is only meaningful while it is set.
  std::optional<Token> peeked_;
  std::size_t peek_start_ = 0;  // where the peeked token's text starts
};

}  // namespace

Copybook read_copybook(std::string_view text, const std::string& file, SourceFormat format) {
  Parser parser(read_source(text, file, format), file);
  return parser.parse();
}

Copybook read_copybook_file(const std::filesystem::path& path, SourceFormat format) {
  // Read in binary, so '\r' is kept here and removed by split_lines; the file's path becomes the
  // name in every CopybookError.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw os_error("cannot read the copybook " + path.string(), errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw os_error("cannot read the copybook " + path.string(), errno);
  return read_copybook(text.str(), path.string(), format);
}

}  // namespace vnl::record
