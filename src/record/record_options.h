// A record service's description: the descriptor's `record` member read
// into options, and the request and response layouts compiled from the
// copybooks it names. The gateway loads one per service and keeps it for as
// long as the descriptor is unchanged; the tools load one per run. Loading
// reads files; a loaded RecordService is immutable and any thread may use it.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "record/record_layout.h"

namespace vnl::record {

// The members of a descriptor's `record` object, with what each takes.
struct RecordOptionInfo {
  std::string_view name;
  std::string_view takes;
};

inline constexpr std::array<RecordOptionInfo, 12> RECORD_OPTIONS = {{
    {"request", "the request copybook, a path relative to the descriptor (required)"},
    {"response", "the response copybook, a path relative to the descriptor (required)"},
    {"request_item", "the 01 item of the request copybook (default: its first)"},
    {"response_item", "the 01 item of the response copybook (default: its first)"},
    {"request_redefines", "the REDEFINES alternatives the request uses, by COBOL name"},
    {"response_redefines", "the REDEFINES alternatives the response uses, by COBOL name"},
    {"prefix", "a prefix (or an array of them) stripped from COBOL names"},
    {"cobol_names", "true: JSON names exactly as COBOL spells them"},
    {"lenient", "true: request members the record lacks are ignored"},
    {"status", "the response field (PIC 999 or binary) that holds the HTTP status"},
    {"closed", "request fields that take only their level-88 values, by COBOL name"},
    {"conditions", "true: the response gives its level-88 conditions as booleans"},
}};

struct RecordOptions {
  std::string request;   // as written in the descriptor
  std::string response;
  LayoutOptions request_layout;   // encoding, item, redefines, names, closed, lenient
  LayoutOptions response_layout;  // encoding, item, redefines, names, status, conditions
};

// Reads the `record` member. Fails with "ConfigurationError" naming the
// option ("record: unknown option 'x'", "record: 'prefix' must be a text or
// an array of texts", ...). `encoding` is the descriptor's `encoding`.
RecordOptions record_options_from_json(const Json& member, std::string_view encoding);

struct RecordService {
  RecordOptions options;
  std::filesystem::path request_file;   // resolved against the descriptor's folder
  std::filesystem::path response_file;
  std::shared_ptr<const RecordLayout> request;
  std::shared_ptr<const RecordLayout> response;
};

// Reads the options, the two copybooks (relative paths resolve against
// `descriptor_dir`) and compiles both layouts. Fails with
// "ConfigurationError", "OSError" (a copybook that cannot be read) or
// CopybookError (file, line, column, what).
RecordService load_record_service(const Json& member, const std::filesystem::path& descriptor_dir,
                                  std::string_view encoding);

}  // namespace vnl::record
