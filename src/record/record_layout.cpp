// Compiling a layout is a pipeline of steps over one flat vector of fields:
// flatten the item tree (usages and signs handed down), read each PICTURE,
// size and place every item as cobc does, resolve REDEFINES and DEPENDING
// ON, apply the options (names, choices, status, closed fields, conditions),
// then make the initial record. cobc's placement: an item starts where the
// previous non-redefining sibling ended (a redefining one where the item it
// redefines starts); a group's size is the sum of its non-redefining
// subordinates, each times its OCCURS; a SYNCHRONIZED binary or floating
// item is moved forward to a multiple of its size counted from the record's
// start, the slack bytes counting toward its group.
#include "record/record_layout.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "record/record_values.h"

namespace vnl::record {
namespace {

// Throws CopybookError at the item's copybook line, column 1, naming the item FILLER when it has
// no name. Being [[noreturn]], it can end any branch that would otherwise need a return value.
[[noreturn]] void fail(const std::string& file, const Field& f, const std::string& what) {
  throw CopybookError(file, f.line, 1, (f.name.empty() ? std::string("FILLER") : f.name) + ": " + what);
}

// Casts each char to unsigned char before std::toupper, so bytes above 0x7f are passed as values
// toupper accepts.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The PICTURE with repetitions written out: "S9(3)V99" -> "S999V99".
std::string expand_picture(const std::string& file, const Field& f) {
  std::string out;
  const std::string& p = f.picture;
  // Each "(n)" repeats the symbol already written just before it. For "S9(3)V99", out is "S9" at
  // the "(", the count 3 appends two more 9s giving "S999", and "V99" follows unchanged.
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '(') {
      std::size_t close = p.find(')', i);
      // Rejects a "(" with no symbol before it, no closing ")", or nothing between the two.
      if (out.empty() || close == std::string::npos || close == i + 1)
        fail(file, f, "PICTURE " + p + ": a repetition needs a symbol before it and a count in ()");
      std::string count = p.substr(i + 1, close - i - 1);
      // Capping the count at six digits keeps std::stol well inside its range, so at most 999999
      // repetitions per group.
      if (!std::all_of(count.begin(), count.end(), ::isdigit) || count.size() > 6)
        fail(file, f, "PICTURE " + p + ": the count in () must be a number");
      long n = std::stol(count);
      if (n < 1) fail(file, f, "PICTURE " + p + ": a repetition count must be at least 1");
      // The symbol was already appended once, so only n - 1 further copies are added.
      out.append(static_cast<std::size_t>(n - 1), out.back());
      // Jumps to the ")"; the loop's ++i then resumes after it.
      i = close;
    } else {
      out.push_back(c);
    }
  }
  if (out.size() > 1000000) fail(file, f, "PICTURE " + p + " is too long");
  return out;
}

// Chooses the category by which symbols the expanded PICTURE holds, tried in a fixed order:
// numeric (only 9, S, V, P and at least one 9), alphabetic or alphanumeric (only X, A, 9),
// alphanumeric edited, numeric edited. A PICTURE of only 9s therefore always lands in the numeric
// branch. Sizes of numeric items are set later from their usage, while the other branches set the
// size here.
void read_picture(const std::string& file, Field& f) {
  const std::string pic = expand_picture(file, f);
  const bool has_9 = pic.find('9') != std::string::npos;
  const bool has_x = pic.find('X') != std::string::npos;
  const bool has_a = pic.find('A') != std::string::npos;
  const bool only_numeric = pic.find_first_not_of("9SVP") == std::string::npos;
  if (only_numeric && has_9) {
    f.category = Category::kNumeric;
    // digits counts the stored 9s, and scale is the power of ten by which the stored integer is
    // divided. It can go negative through P positions.
    int digits = 0, scale = 0, p_count = 0;
    bool after_v = false, seen_digit = false;
    for (std::size_t i = 0; i < pic.size(); ++i) {
      char c = pic[i];
      if (c == 'S') {
        if (i != 0) fail(file, f, "PICTURE " + f.picture + ": S must come first");
        f.is_signed = true;
      } else if (c == 'V') {
        if (after_v) fail(file, f, "PICTURE " + f.picture + ": more than one V");
        after_v = true;
      } else if (c == '9') {
        ++digits;
        if (after_v) ++scale;
        seen_digit = true;
      } else {  // P: a scaling position, no storage
        ++p_count;
        // A P after the digits multiplies by ten per P. For "999PP" the loop gives digits 3 and
        // scale -2, so a stored 123 stands for 12300.
        if (after_v || !seen_digit) ++scale;  // left of the digits: 10^-n
        else --scale;                          // right of the digits: 10^n
      }
    }
    (void)p_count;
    // The digit count must also fit the uint8_t digits field, which kMaxDigits keeps.
    if (digits > kMaxDigits)
      fail(file, f, "PICTURE " + f.picture + " has more than " + std::to_string(kMaxDigits) + " digits");
    f.digits = static_cast<std::uint8_t>(digits);
    f.scale = static_cast<std::int16_t>(scale);
    return;
  }
  if (pic.find_first_not_of("XA9") == std::string::npos) {
    // Only A symbols give alphabetic; any X, or A mixed with 9, gives alphanumeric. Each symbol
    // takes one byte.
    f.category = (has_a && !has_x && !has_9) ? Category::kAlphabetic : Category::kAlphanumeric;
    if (has_a && has_9 && !has_x) f.category = Category::kAlphanumeric;
    f.size = static_cast<std::uint32_t>(pic.size());
    return;
  }
  // Needs at least one X or A; B, 0 and / are insertion characters that each take a byte.
  if ((has_x || has_a) && pic.find_first_not_of("XA9B0/") == std::string::npos) {
    f.category = Category::kAlphanumericEdited;
    f.size = static_cast<std::uint32_t>(pic.size());
    return;
  }
  // V and P take no byte; every other symbol, including each letter of CR and DB, takes one. The
  // scale counts the 9, Z and * positions after the first "." or "V": "ZZ9.99" has size 6 and
  // scale 2.
  if (pic.find_first_not_of("9BZ0/,.+-*$CRDBVP") == std::string::npos) {
    f.category = Category::kNumericEdited;
    std::size_t size = 0;
    for (char c : pic) size += (c == 'V' || c == 'P') ? 0 : 1;
    if (size == 0) fail(file, f, "PICTURE " + f.picture + " has no character positions");
    f.size = static_cast<std::uint32_t>(size);
    std::size_t point = pic.find_first_of(".V");
    int scale = 0;
    if (point != std::string::npos)
      for (std::size_t i = point + 1; i < pic.size(); ++i)
        scale += (pic[i] == '9' || pic[i] == 'Z' || pic[i] == '*') ? 1 : 0;
    f.scale = static_cast<std::int16_t>(scale);
    return;
  }
  fail(file, f, "PICTURE " + f.picture + " is not a PICTURE this converter reads");
}

// Maps a binary item's digit count to its byte width: 1–2 digits take 1 byte, 3–4 take 2, 5–9 take
// 4 and 10–18 take 8. PIC S9(7) COMP is therefore 4 bytes.
std::uint32_t binary_size(int digits) {
  if (digits <= 2) return 1;
  if (digits <= 4) return 2;
  if (digits <= 9) return 4;
  return 8;
}

// Fills the fields of an elementary item from its usage and PICTURE.
void read_elementary(const std::string& file, Field& f, bool sign_separate, SignPosition sign) {
  // INDEX and POINTER items are rejected before the PICTURE is read, so they fail even without
  // one.
  if (f.usage == Usage::kIndex || f.usage == Usage::kPointer)
    fail(file, f, std::string("USAGE ") + (f.usage == Usage::kIndex ? "INDEX" : "POINTER") +
                      " items hold addresses and cannot be converted");
  // COMP-1 and COMP-2 need no PICTURE and are always signed. They return before the PICTURE check.
  if (f.usage == Usage::kFloat || f.usage == Usage::kDouble) {
    f.category = Category::kNumeric;
    f.is_signed = true;
    f.size = f.usage == Usage::kFloat ? 4 : 8;
    return;
  }
  if (f.picture.empty()) fail(file, f, "an elementary item needs a PICTURE");
  read_picture(file, f);
  // Every non-numeric category already has its size from read_picture and allows only DISPLAY.
  if (f.category != Category::kNumeric) {
    if (f.usage != Usage::kDisplay)
      fail(file, f, "PICTURE " + f.picture + " takes only USAGE DISPLAY");
    return;
  }
  switch (f.usage) {
    case Usage::kDisplay:
      // One byte per digit; a separate sign adds one more byte, so S9(5) SIGN LEADING SEPARATE
      // takes 6 bytes, while an embedded sign shares the last or first digit's byte.
      f.size = f.digits;
      if (f.is_signed) {
        const bool leading = sign == SignPosition::kLeading;
        if (sign_separate) {
          f.sign = leading ? SignForm::kLeadingSeparate : SignForm::kTrailingSeparate;
          f.size += 1;
        } else {
          f.sign = leading ? SignForm::kLeading : SignForm::kTrailing;
        }
      }
      break;
    case Usage::kBinary:
    case Usage::kComp5:
      // Eighteen digits are the most that fit the 8-byte width binary_size gives.
      if (f.digits > 18) fail(file, f, "a binary item holds at most 18 digits");
      f.size = binary_size(f.digits);
      break;
    // Two digits per byte plus a sign nibble: S9(5) is 5/2 + 1 = 3 bytes, and S9(4) is also 3.
    case Usage::kPacked: f.size = f.digits / 2u + 1u; break;
    case Usage::kComp6:
      if (f.is_signed) fail(file, f, "COMP-6 items are unsigned: drop the S");
      // No sign nibble, so the digits are rounded up to whole bytes: 9(5) takes (5 + 1) / 2 = 3
      // bytes.
      f.size = (f.digits + 1u) / 2u;
      break;
    default: break;
  }
  // Reached only by numeric items; non-numeric items returned earlier after their own DISPLAY
  // check.
  if (f.blank_when_zero && f.usage != Usage::kDisplay)
    fail(file, f, "BLANK WHEN ZERO needs USAGE DISPLAY");
}

}  // namespace

// Builds a RecordLayout from one 01 item. fields_ holds the items in depth-first order, and
// values_, conditions_, depending_names_ and redefines_names_ run in parallel to it, with one
// entry per field at the same index. set_codec must come before run, because literal_bytes encodes
// with codec_. run moves fields_ out, so one compiler yields one layout.
class LayoutCompiler {
 public:
  LayoutCompiler(const Copybook& book, Direction direction, const LayoutOptions& options)
      : book_(book), file_(book.file), direction_(direction), options_(options) {}

  // The steps depend on each other. place sets the sizes that range_of and literal_bytes pad to.
  // apply_options sets excluded_ and status_field_, which name_members and initialise skip.
  // make_initial runs after the fields have moved into the layout, because it writes through
  // layout.fields_.
  RecordLayout run() {
    RecordLayout layout;
    const CopybookItem& root = find_root();
    // The record item takes index 0, with USAGE DISPLAY and the default sign as the inherited
    // defaults.
    flatten(root, kNoField, Usage::kDisplay, false, SignPosition::kDefault, false);
    place(0, 0);
    resolve_depending();
    apply_options();
    name_members(0);
    layout.fields_ = std::move(fields_);
    layout.direction_ = direction_;
    layout.lenient_ = options_.lenient;
    layout.status_field_ = status_field_;
    // Leaves odo_table_ at the last field that has a DEPENDING ON count, and at its default when
    // none has one.
    for (std::size_t i = 0; i < layout.fields_.size(); ++i)
      if (layout.fields_[i].depending != kNoField) layout.odo_table_ = static_cast<std::int32_t>(i);
    layout.codec_ = codec_;
    layout.file_ = file_;
    make_initial(layout);
    return layout;
  }

 private:
  // Without an item option, the first item in the copybook is the record. Otherwise the name is
  // matched after upper-casing, and the error lists every item that exists.
  const CopybookItem& find_root() {
    if (options_.item.empty()) return book_.items.front();
    const std::string want = upper(options_.item);
    std::string names;
    for (const CopybookItem& item : book_.items) {
      if (item.name == want) return item;
      names += (names.empty() ? "" : ", ") + item.name;
    }
    throw configuration_error("record: " + file_ + " has no 01 item " + want + " (it has " + names + ")");
  }

  // Appends the item, then its subordinates, so a parent's index is always lower than its
  // children's. Usage is inherited unless the item gives one. A SIGN clause replaces both the
  // inherited position and the inherited separateness.
  std::int32_t flatten(const CopybookItem& item, std::int32_t parent, Usage usage, bool separate,
                       SignPosition sign, bool in_table) {
    const auto index = static_cast<std::int32_t>(fields_.size());
    Field f;
    f.name = item.name;
    f.picture = item.picture;
    f.level = item.level;
    f.line = item.line;
    f.parent = parent;
    f.usage = item.usage_given ? item.usage : usage;
    f.justified = item.justified;
    f.blank_when_zero = item.blank_when_zero;
    f.synchronized = item.synchronized;
    f.occurs_min = item.occurs_min;
    f.occurs_max = item.occurs_max;
    if (item.sign != SignPosition::kDefault) {
      sign = item.sign;
      separate = item.sign_separate;
    }
    if (parent == kNoField && item.occurs_max > 0) fail(file_, f, "a record cannot have OCCURS");
    f.qualified = f.name.empty() ? "FILLER" : f.name;
    // Builds the COBOL qualified name by walking up the parents and skipping unnamed ones: "AMOUNT
    // OF LINE OF ORDER".
    for (std::int32_t p = parent; p != kNoField; p = fields_[p].parent)
      if (!fields_[p].name.empty()) f.qualified += " OF " + fields_[p].name;
    // Pushed before recursing, so later code uses fields_[index] rather than a reference; the
    // push_backs below may reallocate the vector.
    fields_.push_back(f);
    values_.push_back(item.value);
    conditions_.push_back(item.conditions);
    depending_names_.push_back(item.depending_on);
    redefines_names_.push_back(item.redefines);
    const bool table_below = in_table || item.occurs_max > 0;
    if (item.children.empty()) {
      read_elementary(file_, fields_[index], separate, sign);
    } else {
      if (!item.picture.empty()) fail(file_, fields_[index], "a group cannot have a PICTURE");
      fields_[index].category = Category::kGroup;
      for (const CopybookItem& child : item.children) {
        std::int32_t c = flatten(child, index, fields_[index].usage, separate, sign, table_below);
        fields_[index].children.push_back(c);
      }
    }
    // The current item is not yet among the parent's children, because the caller appends it after
    // this call returns. The backward walk therefore sees only earlier siblings.
    if (!item.redefines.empty()) {
      // The item redefined: the previous sibling of the same level, or the
      // item that sibling itself redefines.
      std::int32_t target = kNoField;
      if (parent != kNoField) {
        const auto& sibs = fields_[parent].children;
        for (auto it = sibs.rbegin(); it != sibs.rend(); ++it) {
          const Field& s = fields_[*it];
          if (s.name == item.redefines) {
            // Every redefinition points at the base item. For B REDEFINES A followed by C
            // REDEFINES B, C's target becomes A.
            target = s.redefines != kNoField ? s.redefines : *it;
            break;
          }
          // The walk may pass only over siblings that are themselves redefinitions. The first
          // plain sibling that does not match ends the search.
          if (s.redefines == kNoField) break;  // only the chain right before may be named
        }
      }
      if (target == kNoField)
        fail(file_, fields_[index], "REDEFINES " + item.redefines +
                                        ": it must name the item right before it at the same level");
      if (fields_[target].occurs_max > 0)
        fail(file_, fields_[index], "REDEFINES " + item.redefines + ": a table cannot be redefined");
      fields_[index].redefines = target;
    }
    return index;
  }

  static bool aligns(Usage u) {
    return u == Usage::kBinary || u == Usage::kComp5 || u == Usage::kFloat || u == Usage::kDouble;
  }

  // Returns the size of one occurrence; the caller multiplies it by OCCURS. Offsets are absolute
  // from the record's start, because the record is placed at 0.
  std::uint64_t place(std::int32_t index, std::uint64_t offset) {
    Field& f = fields_[index];
    f.offset = static_cast<std::uint32_t>(offset);
    last_placed_ = index;
    if (f.category != Category::kGroup) return f.size;
    sync_align_ = 1;
    std::uint64_t size = 0;
    for (std::int32_t c : std::vector<std::int32_t>(f.children)) {
      Field& child = fields_[c];
      // A redefining child starts at its target's offset and adds nothing to the group's size. Its
      // whole extent, times OCCURS, may not exceed the target's.
      if (child.redefines != kNoField) {
        Field& target = fields_[child.redefines];
        place(c, target.offset);
        const std::uint64_t mine = std::uint64_t{fields_[c].size} * std::max(1u, fields_[c].occurs_max);
        const std::uint64_t theirs = std::uint64_t{target.size} * std::max(1u, target.occurs_max);
        if (mine > theirs)
          fail(file_, fields_[c], "it is larger than " + target.name + ", the item it redefines");
        continue;
      }
      std::uint64_t at = f.offset + size;
      const std::uint64_t one = place(c, at);
      size += one * std::max(1u, fields_[c].occurs_max);
      Field& placed = fields_[c];
      // The alignment is applied after placing the item and counts toward the group. A SYNC 4-byte
      // binary item at offset 6 moves to 8, and the group grows by 2.
      if (placed.synchronized && placed.category != Category::kGroup && aligns(placed.usage)) {
        const std::uint32_t align = placed.size;
        if (placed.offset % align != 0) {
          const std::uint32_t pad = align - placed.offset % align;
          placed.offset += pad;
          size += pad;
        }
        sync_align_ = std::max(sync_align_, align);
      }
      // Keeps every offset within the positive int32 range, so the uint32_t offsets never wrap.
      if (offset + size > 0x7fffffffu) fail(file_, fields_[c], "the record is larger than 2 GiB");
    }
    // A table's element is padded to a multiple of the widest SYNC item
    // that the last subordinate group placed (or this one, when none), and
    // cobc adds the padding to the offset of the last item it placed.
    if (f.occurs_max > 1 && size % sync_align_ != 0) {
      // For a 6-byte element with sync_align_ 4, pad is 2: the element becomes 8 bytes, and the
      // last placed item's offset moves forward by 2.
      const std::uint32_t pad = sync_align_ - static_cast<std::uint32_t>(size % sync_align_);
      size += pad;
      fields_[last_placed_].offset += pad;
    }
    f.size = static_cast<std::uint32_t>(size);
    // A group whose subordinates all have size zero, or are all redefinitions, is rejected here.
    if (f.size == 0) fail(file_, f, "a group needs at least one item of some size");
    return size;
  }

  // Searches backward, so the nearest earlier item with that exact name wins; qualification is not
  // considered.
  std::int32_t find_name(const std::string& name, std::int32_t before) const {
    for (std::int32_t i = before - 1; i >= 0; --i)
      if (fields_[i].name == name) return i;
    return kNoField;
  }

  // Counts a field as descending from itself.
  bool descends(std::int32_t f, std::int32_t ancestor) const {
    for (std::int32_t p = f; p != kNoField; p = fields_[p].parent)
      if (p == ancestor) return true;
    return false;
  }

  // Checks each DEPENDING ON table and links it in both directions: the table's depending field
  // points at its count, and the count's counts field points back at the table.
  void resolve_depending() {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const std::string& name = depending_names_[i];
      if (name.empty()) continue;
      const auto index = static_cast<std::int32_t>(i);
      Field& f = fields_[i];
      for (std::int32_t p = f.parent; p != kNoField; p = fields_[p].parent)
        if (fields_[p].occurs_max > 0)
          fail(file_, f, "a table with DEPENDING ON cannot be inside another table (" +
                             fields_[p].name + ")");
      // Every field flattened after the table must be inside it, so the table must be the last
      // thing in the record.
      for (std::size_t j = i + 1; j < fields_.size(); ++j)
        if (!descends(static_cast<std::int32_t>(j), index))
          fail(file_, f, "a table with DEPENDING ON must end the record, but " +
                             (fields_[j].name.empty() ? std::string("FILLER") : fields_[j].name) +
                             " follows it");
      // The count must come before the table in flatten order.
      std::int32_t count = find_name(name, index);
      if (count == kNoField)
        fail(file_, f, "DEPENDING ON " + name + ": no such item before the table");
      const Field& c = fields_[count];
      if (c.category != Category::kNumeric || c.scale != 0 || c.usage == Usage::kFloat ||
          c.usage == Usage::kDouble)
        fail(file_, f, "DEPENDING ON " + name + ": the count must be an integer item");
      for (std::int32_t p = count; p != kNoField; p = fields_[p].parent)
        if (fields_[p].occurs_max > 0)
          fail(file_, f, "DEPENDING ON " + name + ": the count cannot be inside a table");
      f.depending = count;
      fields_[count].counts = index;
    }
  }

  // Takes the first field anywhere in the record with that upper-cased name, and throws a
  // configuration_error rather than a CopybookError.
  std::int32_t find_option_item(const std::string& option, const std::string& name) const {
    const std::string want = upper(name);
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].name == want) return static_cast<std::int32_t>(i);
    throw configuration_error("record: " + option + ": " + file_ + " has no item " + want);
  }

  // The bytes or stored integer of a literal for a field, or nothing when
  // the literal does not suit it.
  ConditionRange range_of(const Field& f, const Literal& lit) {
    // Numeric non-float fields get a digit string number_width(f) characters wide, with the digits
    // written by scale_decimal placed at its right end. ZERO leaves it all '0'. Other fields get
    // their literal_bytes. from and thru start out equal, so the range holds one value until the
    // caller sets a THRU bound.
    ConditionRange r;
    r.literal = lit;
    if (f.category == Category::kNumeric && f.usage != Usage::kFloat && f.usage != Usage::kDouble) {
      const int width = number_width(f);
      r.from.assign(static_cast<std::size_t>(width), '0');
      if (lit.kind == Literal::Kind::kNumber) {
        std::string digits(static_cast<std::size_t>(f.digits), '0');
        if (scale_decimal(lit.text, false, f.digits, f.scale, true, r.from_negative, digits.data()) !=
            NumberFault::kNone)
          fail(file_, f, "the value " + lit.text + " does not fit PICTURE " + f.picture);
        r.from.replace(static_cast<std::size_t>(width - f.digits), digits.size(), digits);
      } else if (lit.kind != Literal::Kind::kZero) {
        fail(file_, f, "a numeric item takes numeric values only");
      }
    } else {
      r.from = literal_bytes(f, lit);
    }
    r.thru = r.from;
    r.thru_negative = r.from_negative;
    return r;
  }

  std::string literal_bytes(const Field& f, const Literal& lit) {
    // The result is always exactly f.size bytes. Figurative constants fill the whole field. Text
    // is encoded with the codec, while hex and number text are copied as they stand.
    std::string out;
    char32_t bad = 0;
    switch (lit.kind) {
      case Literal::Kind::kText:
        if (!codec_.encode(lit.text, out, bad))
          fail(file_, f, "the value \"" + lit.text + "\" has a character " + codec_.name() + " lacks");
        break;
      case Literal::Kind::kHex: out = lit.text; break;
      case Literal::Kind::kNumber: out = lit.text; break;
      case Literal::Kind::kZero: out.assign(f.size, '0'); break;
      case Literal::Kind::kSpace: out.assign(f.size, ' '); break;
      case Literal::Kind::kHighValue: out.assign(f.size, '\xff'); break;
      case Literal::Kind::kLowValue: out.assign(f.size, '\0'); break;
      case Literal::Kind::kQuote: out.assign(f.size, '"'); break;
      case Literal::Kind::kAll: {
        std::string unit;
        if (!codec_.encode(lit.text, unit, bad) || unit.empty())
          fail(file_, f, "the value ALL \"" + lit.text + "\" cannot be written in " + codec_.name());
        while (out.size() < f.size) out += unit;
        break;
      }
    }
    // Only ALL is truncated to fit; any other literal longer than the field is rejected.
    if (out.size() > f.size) {
      if (lit.kind == Literal::Kind::kAll) out.resize(f.size);
      else fail(file_, f, "the value is longer than the item");
    }
    if (out.size() < f.size) {
      // Short values are padded with spaces, on the left for JUSTIFIED: "AB" in PIC X(5) gives "AB
      // ", or "   AB" when justified.
      if (f.justified) out.insert(0, f.size - out.size(), ' ');
      else out.append(f.size - out.size(), ' ');
    }
    return out;
  }

  void apply_options() {
    // REDEFINES choices: every alternative but the chosen one (by default
    // the item redefined) is left out of the JSON.
    std::vector<bool> chosen(fields_.size(), false);
    // Naming an item marks both it and its base. With A, B REDEFINES A and C REDEFINES A, choosing
    // B excludes A and C. Choosing nothing leaves A in, and B and C out.
    for (const std::string& name : options_.redefines) {
      std::int32_t i = find_option_item("redefines", name);
      const Field& f = fields_[i];
      std::int32_t base = f.redefines != kNoField ? f.redefines : i;
      bool has_alternative = f.redefines != kNoField;
      for (const Field& g : fields_) has_alternative = has_alternative || g.redefines == i;
      if (!has_alternative)
        throw configuration_error("record: redefines: " + f.name + " is neither redefined nor redefines");
      chosen[static_cast<std::size_t>(base)] = true;  // the set has a choice
      chosen[static_cast<std::size_t>(i)] = true;
    }
    excluded_.assign(fields_.size(), false);
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const Field& f = fields_[i];
      if (f.redefines == kNoField) {
        // The redefined item is out when a chosen alternative replaces it.
        bool other_chosen = false;
        for (std::size_t j = i + 1; j < fields_.size(); ++j)
          if (fields_[j].redefines == static_cast<std::int32_t>(i) && chosen[j]) other_chosen = true;
        if (other_chosen) excluded_[i] = true;
      } else if (!chosen[i]) {
        excluded_[i] = true;
      }
    }
    // Only a response can name a status field. It must be an integer of at least three digits and
    // must not be in or under a table. collect_members later leaves it out of the JSON.
    if (!options_.status.empty()) {
      if (direction_ != Direction::kResponse)
        throw configuration_error("record: status names a field of the response only");
      status_field_ = find_option_item("status", options_.status);
      const Field& s = fields_[status_field_];
      if (s.category != Category::kNumeric || s.scale != 0 || s.usage == Usage::kFloat ||
          s.usage == Usage::kDouble || s.occurs_max > 0 || s.digits < 3)
        throw configuration_error("record: status: " + s.name +
                                  " must be an integer item of at least 3 digits outside tables");
      for (std::int32_t p = s.parent; p != kNoField; p = fields_[p].parent)
        if (fields_[p].occurs_max > 0)
          throw configuration_error("record: status: " + s.name + " cannot be inside a table");
    }
    // Each level-88 value becomes a range; a THRU value replaces the upper bound and its sign.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      Field& f = fields_[i];
      for (const Condition& c : conditions_[i]) {
        FieldCondition fc;
        fc.name = c.name;
        fc.json_name = json_member_name(c.name, options_.prefixes, options_.cobol_names);
        for (const ConditionValue& v : c.values) {
          ConditionRange r = range_of(f, v.from);
          if (v.thru) {
            ConditionRange t = range_of(f, *v.thru);
            r.thru = t.from;
            r.thru_negative = t.from_negative;
          }
          fc.ranges.push_back(std::move(r));
        }
        f.conditions.push_back(std::move(fc));
      }
      f.conditions_in_json = options_.conditions && direction_ == Direction::kResponse &&
                             !f.conditions.empty();
    }
    // A closed field needs level-88 values and must be elementary.
    for (const std::string& name : options_.closed) {
      Field& f = fields_[find_option_item("closed", name)];
      if (f.conditions.empty())
        throw configuration_error("record: closed: " + f.name + " has no level-88 values");
      if (f.category == Category::kGroup)
        throw configuration_error("record: closed: " + f.name + " is a group");
      f.closed = true;
    }
    // Edited items are checked last, after every other option, and rejected only for requests.
    if (direction_ == Direction::kRequest)
      for (const Field& f : fields_)
        if (f.category == Category::kNumericEdited || f.category == Category::kAlphanumericEdited)
          fail(file_, f, "edited PICTURE " + f.picture + " in a request: edited items are for responses");
  }

  // Names the JSON members below group `index` (in the JSON) and checks that
  // no two members of one object share a name.
  void name_members(std::int32_t index) {
    Field& root = fields_[index];
    root.in_json = true;
    std::vector<std::int32_t> members;
    collect_members(index, members);
    // The pairwise check also covers members pulled into this object from transparent FILLER
    // groups.
    for (std::size_t a = 0; a < members.size(); ++a)
      for (std::size_t b = 0; b < a; ++b)
        if (fields_[members[a]].json_name == fields_[members[b]].json_name)
          fail(file_, fields_[members[a]], "its JSON name " + fields_[members[a]].json_name +
                                                " is also the name of " + fields_[members[b]].name +
                                                " in the same object");
    fields_[index].members = members;
  }

  // Excluded alternatives and the status field are skipped together with everything under them. A
  // FILLER group without OCCURS adds its members to the enclosing object.
  void collect_members(std::int32_t group, std::vector<std::int32_t>& members) {
    for (std::int32_t c : std::vector<std::int32_t>(fields_[group].children)) {
      Field& f = fields_[c];
      if (excluded_[static_cast<std::size_t>(c)] || c == status_field_) continue;
      if (f.name.empty()) {
        // A FILLER group without OCCURS is transparent; any other FILLER is out.
        if (f.category == Category::kGroup && f.occurs_max == 0) {
          f.in_json = true;
          collect_members(c, members);
        }
        continue;
      }
      f.in_json = true;
      f.json_name = json_member_name(f.name, options_.prefixes, options_.cobol_names);
      f.json_key = "\"" + f.json_name + "\": ";
      // Marks whether the name is free of quotes, backslashes and control characters, the
      // characters JSON would have to escape.
      f.plain_json_name = std::none_of(f.json_name.begin(), f.json_name.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
      });
      members.push_back(c);
      if (f.category == Category::kGroup) name_members(c);
    }
  }

  // Writes the initial value of field `index` (every occurrence) at `base`.
  void initialise(RecordLayout& layout, std::int32_t index, std::uint64_t delta) {
    // The offsets stored on fields are those of the first occurrence, and delta adds the shift of
    // the enclosing occurrences. For a 10-byte group at offset 20 occurring 3 times, occurrence 2
    // initialises its children with delta 20.
    const Field& f = layout.fields_[index];
    const std::uint32_t count = std::max(1u, f.occurs_max);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint64_t at = f.offset + delta + std::uint64_t{k} * f.size;
      char* out = layout.initial_.data() + at;
      const std::optional<Literal>& value = values_[static_cast<std::size_t>(index)];
      if (f.category == Category::kGroup) {
        // A group VALUE writes the whole group and skips its subordinates' own values.
        if (value) {
          const std::string bytes = literal_bytes(f, *value);
          std::memcpy(out, bytes.data(), f.size);
          continue;
        }
        for (std::int32_t c : f.children) {
          // Skipping excluded alternatives lets the included item of a REDEFINES set write the
          // shared bytes.
          if (excluded_[static_cast<std::size_t>(c)]) continue;
          initialise(layout, c, delta + std::uint64_t{k} * f.size);
        }
        continue;
      }
      if (f.category == Category::kNumeric) {
        if (f.usage == Usage::kFloat || f.usage == Usage::kDouble) {
          double v = 0;
          // Uses strtod on the number's text. With no value, or ZERO, the float stays 0.
          if (value && value->kind == Literal::Kind::kNumber) v = std::strtod(value->text.c_str(), nullptr);
          else if (value && value->kind != Literal::Kind::kZero)
            fail(file_, f, "a COMP-1 or COMP-2 item takes a numeric value only");
          store_float(f, v, out);
          continue;
        }
        // These literals are copied as raw bytes and bypass the numeric encoding.
        if (value && (value->kind == Literal::Kind::kHighValue || value->kind == Literal::Kind::kLowValue ||
                      value->kind == Literal::Kind::kHex || value->kind == Literal::Kind::kAll)) {
          const std::string bytes = literal_bytes(f, *value);
          std::memcpy(out, bytes.data(), f.size);
          continue;
        }
        // With no VALUE, the digits stay all '0' and non-negative. With a value, they are the last
        // f.digits characters of the range's digit string.
        ConditionRange r = value ? range_of(f, *value) : ConditionRange{};
        std::string digits(static_cast<std::size_t>(f.digits), '0');
        if (value) digits = r.from.substr(r.from.size() - f.digits);
        store_number(f, r.from_negative, digits.data(), out);
        continue;
      }
      // Non-numeric elementary items without a VALUE are set to spaces.
      const std::string bytes = value ? literal_bytes(f, *value) : std::string(f.size, ' ');
      std::memcpy(out, bytes.data(), f.size);
    }
  }

  void make_initial(RecordLayout& layout) {
    // Starts with spaces across the whole record, so SYNC slack bytes stay spaces. Items under
    // excluded alternatives, which initialise never visits, keep whatever the included item
    // writes.
    layout.initial_.assign(layout.fields_[0].size, ' ');
    initialise(layout, 0, 0);
  }

 public:
  void set_codec(TextCodec codec) { codec_ = std::move(codec); }

 private:
  // book_ and options_ are references, so the copybook and options must outlive the compiler, as
  // they do in compile_layout.
  const Copybook& book_;
  std::string file_;
  Direction direction_;
  const LayoutOptions& options_;
  std::vector<Field> fields_;
  std::vector<std::optional<Literal>> values_;
  std::vector<std::vector<Condition>> conditions_;
  std::vector<std::string> depending_names_;
  std::vector<std::string> redefines_names_;
  std::vector<bool> excluded_;
  std::int32_t status_field_ = kNoField;
  TextCodec codec_;
  // While placing: the widest SYNC item of the group placed last (reset
  // when a group starts), and the item placed last.
  std::uint32_t sync_align_ = 1;
  // Read by the table padding in place, which moves this item's offset.
  std::int32_t last_placed_ = 0;
};

// Removes only the first listed prefix that matches, and only when the name is longer than it;
// prefixes are upper-cased to match COBOL names. Unless cobol_names is set, hyphens then become
// underscores and letters are lower-cased: prefix "ord-" turns ORD-TOTAL-AMT into total_amt.
std::string json_member_name(std::string_view cobol_name, const std::vector<std::string>& prefixes,
                             bool cobol_names) {
  std::string_view name = cobol_name;
  for (const std::string& prefix : prefixes) {
    const std::string p = upper(prefix);
    if (name.size() > p.size() && name.substr(0, p.size()) == p) {
      name.remove_prefix(p.size());
      break;
    }
  }
  std::string out(name);
  if (!cobol_names)
    for (char& c : out)
      c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

RecordLayout compile_layout(const Copybook& copybook, Direction direction,
                            const LayoutOptions& options) {
  // Rejecting an empty copybook here keeps find_root's items.front() valid.
  if (copybook.items.empty()) throw configuration_error("record: " + copybook.file + " has no items");
  LayoutCompiler compiler(copybook, direction, options);
  // The codec comes from options.encoding and is set before run, because VALUE and level-88
  // literals are encoded during it.
  compiler.set_codec(TextCodec(options.encoding));
  return compiler.run();
}

}  // namespace vnl::record
