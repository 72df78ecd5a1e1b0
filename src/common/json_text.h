// The two JSON text forms that every reply and file of the worker uses, and
// the strict reader of JSON text. Written by hand because the forms are fixed
// byte for byte: compact (", " and ": "), indented (four spaces per level),
// every character outside printable ASCII escaped (\u with lower-case hex,
// surrogate pairs beyond the basic plane), members in insertion order, floats
// in their shortest round-trip form. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vnl {

// The document model of the system: objects keep their members in insertion
// order, as the wire format requires.
using Json = nlohmann::ordered_json;

// Compact form: {"a": 1, "b": [1, 2]}.
std::string json_compact(const Json& value);

// Indented form: four spaces per level, "," at the end of continued lines,
// ": " after member names, "{}" and "[]" for empty containers.
std::string json_indented(const Json& value);

// Indented when `indented`, compact otherwise.
std::string json_text(const Json& value, bool indented);

// Appends the form to `out`; the building block of the three above.
void json_append(std::string& out, const Json& value, bool indented);

// The word messages use for the kind of a value: "text", "integer",
// "float", "boolean", "object", "array" or "null".
std::string_view json_kind_name(const Json& value) noexcept;

// Reads JSON text (UTF-8). Fails with "UnicodeDecodeError" on bytes that are
// not UTF-8 and with "JSONDecodeError" on anything that is not one JSON value,
// a leading byte-order mark included; both messages give the position.
Json json_parse(std::string_view text);

// The offset of the first byte that is not part of well-formed UTF-8
// (overlong forms and surrogates excluded), or npos when all is well formed.
std::size_t find_invalid_utf8(std::string_view bytes) noexcept;

}  // namespace vnl
