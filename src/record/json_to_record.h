// Request conversion: the JSON body (or a GET's query parameters) of a
// record service into the bytes of its request record, checking every value
// against its field. Reads the text in one pass, straight into the record,
// without building a document. Pure functions over an immutable layout; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "record/record_fault.h"
#include "record/record_layout.h"

namespace vnl::record {

// Makes `record` (replaced, layout.size() bytes) from `json`, one JSON
// object. Members are matched by their JSON names; a missing or null member
// keeps its initial value (layout.initial()); numbers are exact (digits are
// never taken through binary floating point) and numeric text is accepted
// where a number is; an array shorter than its table leaves the rest
// initial, and sets the DEPENDING ON count when no member gave it. Returns
// true when the record was made; false with every fault appended to `faults`
// (at most kMaxFaults, then kTooManyFaults), `record` then unspecified.
bool json_to_record(const RecordLayout& layout, std::string_view json, std::string& record,
                    std::vector<RecordFault>& faults);

// As json_to_record, from a query string ("a=1&b=x", without "?"): each
// parameter, percent-decoded ("+" is a space), fills the top-level field of
// that JSON name with the same checks as a member holding that text (or the
// number the text spells, for a numeric field). Faults point at "/<name>".
// Groups and tables cannot be given this way (kWrongType).
bool query_to_record(const RecordLayout& layout, std::string_view query, std::string& record,
                     std::vector<RecordFault>& faults);

}  // namespace vnl::record
