// The two JSON text forms that every reply and file of the worker uses,
// written by hand because they are fixed byte for byte: compact (", " and
// ": "), indented (four spaces per level), every character outside printable
// ASCII escaped (\u with lower-case hex, surrogate pairs beyond the basic
// plane), members in insertion order, integers of any size exact, floats in
// their shortest round-trip form. Pure functions; any thread.
#pragma once

#include <string>

#include "common/json_value.h"

namespace vnl {

// Compact form: {"a": 1, "b": [1, 2]}.
std::string json_compact(const Json& value);

// Indented form: four spaces per level, "," at the end of continued lines,
// ": " after member names, "{}" and "[]" for empty containers.
std::string json_indented(const Json& value);

// Indented when `indented`, compact otherwise.
std::string json_text(const Json& value, bool indented);

// Appends the form to `out`; the building block of the three above. Fails
// with "TypeError" on a binary value that is not a big integer.
void json_append(std::string& out, const Json& value, bool indented);

}  // namespace vnl
