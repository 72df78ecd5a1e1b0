// Response conversion: a program's response record into the JSON reply of a
// record service, and the HTTP status the program set. Writes the text
// straight from the bytes without building a document. Pure functions over
// an immutable layout; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "record/record_fault.h"
#include "record/record_layout.h"

namespace vnl::record {

// Writes the JSON object of `record` into `json` (replaced): text trimmed of
// trailing spaces, numbers as JSON numbers with the field's scale, tables
// cut to their DEPENDING ON count, level-88 conditions as booleans when the
// layout asks for them; the status field is left out and its value put in
// `status` (0 becomes 200). `record` must hold at least layout.size() bytes;
// bytes beyond are ignored. Returns the first fault instead (a field that
// does not hold what its PICTURE says, with its bytes in hex), `json` and
// `status` then unspecified.
std::optional<RecordFault> record_to_json(const RecordLayout& layout, std::string_view record,
                                          std::string& json, int& status);

}  // namespace vnl::record
