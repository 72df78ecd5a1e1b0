// The JSON Schema (draft 2020-12) of a record's JSON side, for the gateway's
// OpenAPI document and the tools: types, maxLength, minimum/maximum,
// multipleOf from the scale, maxItems, enum from level-88 values. Pure
// function; any thread.
#pragma once

#include "common/json_value.h"
#include "record/record_layout.h"

namespace vnl::record {

// The schema of the JSON object that json_to_record accepts (request
// layouts: no member required, additionalProperties false unless lenient)
// or that record_to_json writes (response layouts: every member required).
Json record_json_schema(const RecordLayout& layout);

}  // namespace vnl::record
