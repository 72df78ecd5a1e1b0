// vnl_record: the record library on the command line, for COBOL developers
// and the tests. Shows a copybook's layout like a compiler listing, converts
// JSON to a record (hex dump or raw bytes) and a record to JSON, prints the
// JSON Schema, and checks copybooks and descriptors. Single-threaded.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "record/copybook_reader.h"
#include "record/json_to_record.h"
#include "record/record_layout.h"
#include "record/record_options.h"
#include "record/record_schema.h"
#include "record/record_to_json.h"

namespace {

using namespace vnl;
using namespace vnl::record;
namespace fs = std::filesystem;

// Exit statuses.
enum Status : int {
  kOk = 0,
  kFaults = 1,     // the input does not convert (faults listed), or --check found faults
  kCannotRun = 2,  // a bad command line, a file that cannot be read, a copybook or option fault
};

// "-" reads all of standard input. A file is opened in binary mode so record bytes pass through
// unchanged. A file that cannot be opened throws, which main turns into kCannotRun and check turns
// into kFaults.
std::string read_input(const std::string& path) {
  if (path == "-") {
    std::ostringstream text;
    text << std::cin.rdbuf();
    return text.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw os_error("cannot read " + path, errno);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What selects and shapes the record: a descriptor's record member, or the
// copybook and the options given one by one.
struct Selection {
  std::string copybook;
  std::string descriptor;
  bool response = false;
  LayoutOptions options;
  std::string prefix;
};

// Every subcommand except check gets this same set of options. Each one writes straight into the
// Selection or its LayoutOptions.
void add_selection(CLI::App* app, Selection& s, bool copybook_required = true) {
  app->add_option("copybook", s.copybook, "the copybook (not with --descriptor)");
  app->add_option("--descriptor", s.descriptor,
                  "a service descriptor: its record member names the copybooks and options");
  app->add_flag("--response", s.response, "the response record (default: the request)");
  app->add_option("--item", s.options.item, "the 01 item (default: the copybook's first)");
  app->add_option("--redefines", s.options.redefines, "chosen REDEFINES alternatives");
  app->add_option("--prefix", s.options.prefixes, "a prefix stripped from COBOL names");
  app->add_flag("--cobol-names", s.options.cobol_names, "JSON names as COBOL spells them");
  app->add_flag("--lenient", s.options.lenient, "ignore request members the record lacks");
  app->add_option("--status", s.options.status, "the response field holding the HTTP status");
  app->add_option("--closed", s.options.closed, "fields limited to their level-88 values");
  app->add_flag("--conditions", s.options.conditions, "level-88 conditions as response booleans");
  app->add_option("--encoding", s.options.encoding, "text fields' encoding (default utf-8)");
  (void)copybook_required;
}

// A descriptor takes precedence over a copybook, and the per-option settings in s.options are not
// used on that path. The returned layout is a copy of the service's request or response layout.
RecordLayout load(const Selection& s) {
  if (!s.descriptor.empty()) {
    Json descriptor = json_parse(read_input(s.descriptor));
    if (!descriptor.is_object() || !descriptor.contains("record"))
      throw configuration_error(s.descriptor + " has no record member");
    // The encoding is utf-8 unless the descriptor has a string "encoding" member.
    std::string encoding = "utf-8";
    if (descriptor.contains("encoding") && descriptor["encoding"].is_string())
      encoding = descriptor["encoding"].get<std::string>();
    // The descriptor's own directory is passed along with its record member.
    RecordService service = load_record_service(descriptor["record"],
                                                fs::path(s.descriptor).parent_path(), encoding);
    return s.response ? *service.response : *service.request;
  }
  if (s.copybook.empty()) throw configuration_error("name a copybook or a --descriptor");
  return compile_layout(read_copybook_file(s.copybook),
                        s.response ? Direction::kResponse : Direction::kRequest, s.options);
}

// GROUP is checked first, whatever the usage. DISPLAY usage falls through to the category switch,
// so a PIC 9 field shows DISPLAY and a PIC X field shows ALPHANUM.
std::string usage_name(const Field& f) {
  if (f.category == Category::kGroup) return "GROUP";
  switch (f.usage) {
    case Usage::kDisplay: break;
    case Usage::kBinary: return "BINARY";
    case Usage::kComp5: return "COMP-5";
    case Usage::kPacked: return "COMP-3";
    case Usage::kComp6: return "COMP-6";
    case Usage::kFloat: return "COMP-1";
    case Usage::kDouble: return "COMP-2";
    default: return "?";
  }
  // Other categories, for example alphanumeric, share the ALPHANUM label.
  switch (f.category) {
    case Category::kNumeric: return "DISPLAY";
    case Category::kAlphabetic: return "ALPHABETIC";
    case Category::kNumericEdited: return "NUM-EDITED";
    case Category::kAlphanumericEdited: return "AN-EDITED";
    default: return "ALPHANUM";
  }
}

// Each text starts with a space, so it can be appended straight to the listing's extra column.
std::string sign_text(SignForm s) {
  switch (s) {
    case SignForm::kNone: return "";
    case SignForm::kTrailing: return " SIGN TRAILING";
    case SignForm::kLeading: return " SIGN LEADING";
    case SignForm::kTrailingSeparate: return " SIGN TRAILING SEPARATE";
    case SignForm::kLeadingSeparate: return " SIGN LEADING SEPARATE";
  }
  return "";
}

void print_listing(const RecordLayout& layout) {
  std::printf("%-5s %-32s %7s %7s %-11s %-20s %s\n", "LEVEL", "NAME", "OFFSET", "LENGTH", "USAGE",
              "PICTURE", "JSON");
  // Fields are printed in layout order. Each one is indented two spaces per ancestor, found by
  // walking the parent links up to kNoField. For example, a field whose parent has no parent gets
  // depth 1.
  for (const Field& f : layout.fields()) {
    int depth = 0;
    for (std::int32_t p = f.parent; p != kNoField; p = layout.fields()[p].parent) ++depth;
    std::string name = std::string(static_cast<std::size_t>(depth) * 2, ' ') +
                       (f.name.empty() ? "FILLER" : f.name);
    std::string picture = f.picture;
    std::string extra;
    if (f.occurs_max > 0) {
      extra += " OCCURS ";
      if (f.depending != kNoField)
        extra += std::to_string(f.occurs_min) + " TO " + std::to_string(f.occurs_max) +
                 " DEPENDING ON " + layout.fields()[f.depending].name;
      else
        extra += std::to_string(f.occurs_max);
    }
    if (f.redefines != kNoField) extra += " REDEFINES " + layout.fields()[f.redefines].name;
    if (f.synchronized) extra += " SYNC";
    extra += sign_text(f.sign);
    // The JSON column shows the JSON name. If the field is in the JSON but has no name, the column
    // is empty; if the field is not in the JSON, it shows "-".
    std::string json = f.json_name.empty() ? (f.in_json ? "" : "-") : f.json_name;
    std::printf("%02d    %-32s %7u %7u %-11s %-20s %s%s\n", f.level, name.c_str(), f.offset, f.size,
                usage_name(f).c_str(), picture.c_str(), json.c_str(), extra.c_str());
    // Level-88 conditions follow their field, indented two spaces deeper. They show "-" unless the
    // field's conditions appear in the JSON.
    for (const FieldCondition& c : f.conditions)
      std::printf("88    %-32s %7s %7s %-11s %-20s %s\n",
                  (std::string(static_cast<std::size_t>(depth) * 2 + 2, ' ') + c.name).c_str(), "",
                  "", "", "", f.conditions_in_json ? c.json_name.c_str() : "-");
  }
  std::printf("record length %zu bytes\n", layout.size());
}

// "NAME OFFSET LENGTH" for every named item, the form the layout test compares.
void print_offsets(const RecordLayout& layout) {
  for (const Field& f : layout.fields())
    if (!f.name.empty()) std::printf("%s %u %u\n", f.name.c_str(), f.offset, f.size);
}

// Prints 16 bytes per row after an 8-digit hex offset. A short last row is padded with three
// spaces per missing byte so the text column lines up. With 20 bytes, the second row starts at
// 00000010 and holds 4 bytes plus 12 pads.
void print_hex(const std::string& bytes) {
  for (std::size_t row = 0; row < bytes.size(); row += 16) {
    std::printf("%08zx ", row);
    for (std::size_t k = row; k < row + 16; ++k) {
      if (k < bytes.size()) std::printf(" %02x", static_cast<unsigned char>(bytes[k]));
      else std::printf("   ");
    }
    std::printf("  |");
    for (std::size_t k = row; k < row + 16 && k < bytes.size(); ++k) {
      const auto c = static_cast<unsigned char>(bytes[k]);
      // Bytes outside printable ASCII show as '.'.
      std::putchar(c >= 0x20 && c < 0x7f ? c : '.');
    }
    std::printf("|\n");
  }
}

// Each file is handled on its own, so one failure does not stop the rest. The result is kFaults if
// any file threw, otherwise kOk.
int check(const std::vector<std::string>& files) {
  int status = kOk;
  for (const std::string& file : files) {
    try {
      // Only a ".json" extension marks a descriptor; every other file is read as a copybook.
      if (fs::path(file).extension() == ".json") {
        Json descriptor = json_parse(read_input(file));
        if (!descriptor.is_object() || !descriptor.contains("record")) {
          // A descriptor without a record member is reported but leaves the status unchanged.
          std::printf("%s: no record member: not a record service\n", file.c_str());
          continue;
        }
        std::string encoding = "utf-8";
        if (descriptor.contains("encoding") && descriptor["encoding"].is_string())
          encoding = descriptor["encoding"].get<std::string>();
        RecordService s =
            load_record_service(descriptor["record"], fs::path(file).parent_path(), encoding);
        std::printf("%s: ok: request %zu bytes (%s), response %zu bytes (%s)\n", file.c_str(),
                    s.request->size(), s.request_file.string().c_str(), s.response->size(),
                    s.response_file.string().c_str());
      } else {
        // Every 01 item of the copybook is compiled in the response direction with default
        // options. Only the item name is set.
        Copybook book = read_copybook_file(file);
        for (const CopybookItem& item : book.items) {
          LayoutOptions options;
          options.item = item.name;
          RecordLayout layout = compile_layout(book, Direction::kResponse, options);
          std::printf("%s: ok: %s, %zu bytes\n", file.c_str(), item.name.c_str(), layout.size());
        }
      }
    } catch (const std::exception& e) {
      // The fault is printed to standard output, together with the successful lines.
      std::printf("%s\n", current_traceback_text().c_str());
      status = kFaults;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Shows, converts and checks COBOL records described by copybooks, as record services "
      "convert them."};
  // Exactly one subcommand must be given, so only one of the branches below runs.
  app.require_subcommand(1);

  Selection layout_sel;
  bool offsets = false;
  CLI::App* layout_cmd = app.add_subcommand("layout", "the layout as a compiler listing");
  add_selection(layout_cmd, layout_sel);
  layout_cmd->add_flag("--offsets", offsets, "only NAME OFFSET LENGTH of every named item");

  Selection to_record_sel;
  std::string json_file = "-";
  bool raw = false;
  CLI::App* to_record_cmd = app.add_subcommand("to-record", "JSON (a file or -) to a record");
  add_selection(to_record_cmd, to_record_sel);
  to_record_cmd->add_option("--json", json_file, "the JSON body (default: standard input)");
  to_record_cmd->add_flag("--raw", raw, "write the record's bytes instead of a hex dump");

  Selection to_json_sel;
  std::string record_file = "-";
  CLI::App* to_json_cmd = app.add_subcommand("to-json", "a record (its bytes) to JSON");
  add_selection(to_json_cmd, to_json_sel);
  to_json_cmd->add_option("--record", record_file, "the record's bytes (default: standard input)");

  Selection schema_sel;
  CLI::App* schema_cmd = app.add_subcommand("schema", "the JSON Schema of the record's JSON");
  add_selection(schema_cmd, schema_sel);

  std::vector<std::string> check_files;
  CLI::App* check_cmd =
      app.add_subcommand("check", "reads copybooks and descriptors (.json) and reports faults");
  check_cmd->add_option("files", check_files, "copybooks and descriptor files")->required();

  // On a parse error or a help request, this macro returns from main with CLI11's own exit code
  // before the try block is reached.
  CLI11_PARSE(app, argc, argv);
  try {
    if (*layout_cmd) {
      RecordLayout layout = load(layout_sel);
      offsets ? print_offsets(layout) : print_listing(layout);
      return kOk;
    }
    if (*to_record_cmd) {
      RecordLayout layout = load(to_record_sel);
      std::string record;
      std::vector<RecordFault> faults;
      // On failure every collected fault is printed and nothing is written as a record.
      if (!json_to_record(layout, read_input(json_file), record, faults)) {
        for (const RecordFault& f : faults) std::printf("%s\n", fault_text(f).c_str());
        return kFaults;
      }
      // --raw writes the bytes unchanged, for piping into to-json or a file.
      if (raw) std::fwrite(record.data(), 1, record.size(), stdout);
      else print_hex(record);
      return kOk;
    }
    if (*to_json_cmd) {
      // With a copybook the record is always read as a response. With a descriptor it is read as
      // the request unless --response is given, because the flag is only forced on when no
      // descriptor is named.
      to_json_sel.response = to_json_sel.response || to_json_sel.descriptor.empty();
      RecordLayout layout = load(to_json_sel);
      std::string json;
      int status = 0;
      if (auto fault = record_to_json(layout, read_input(record_file), json, status)) {
        std::printf("%s\n", fault_text(*fault).c_str());
        return kFaults;
      }
      // The HTTP status goes to standard error so that standard output holds only the JSON. It is
      // printed only when the layout has a status field.
      if (layout.status_field() != kNoField) std::fprintf(stderr, "status %d\n", status);
      std::printf("%s\n", json.c_str());
      return kOk;
    }
    if (*schema_cmd) {
      std::printf("%s\n", json_indented(record_json_schema(load(schema_sel))).c_str());
      return kOk;
    }
    if (*check_cmd) return check(check_files);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vnl_record: %s\n", current_traceback_text().c_str());
    return kCannotRun;
  }
  return kOk;
}
