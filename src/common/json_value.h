// The JSON document model of the system and what every reader of a document
// needs: the word for a value's kind and the numbers of any size. The JSON
// reader makes documents, the JSON writer writes them; both and all their
// users share these. Pure functions; any thread.
//
// Integers beyond 64 bits. JSON text may hold integers of any size, and the
// peers that write and read our documents keep them exact (a session may
// carry an account number of 30 digits). The model holds int64, uint64 or
// double only, so an integer that fits neither 64-bit type is kept as its
// decimal text inside a binary value of the reserved subtype
// kBigIntegerSubtype: JSON text never makes a binary value otherwise, so the
// two cannot be confused, and the writer writes the digits back unchanged.
// Such a value is a number only to the helpers below: the library's own
// is_number(), get<double>() and dump() do not know it. Code that reads a
// number therefore goes through json_is_number(), json_integer_text() or
// json_number_as_double(), and documents are written by our writer only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vnl {

// Objects keep their members in insertion order, as the wire format requires.
using Json = nlohmann::ordered_json;

// The binary subtype that marks a big integer ("BIGINT" in ASCII).
inline constexpr std::uint64_t kBigIntegerSubtype = 0x424947494e54;

// The word messages use for the kind of a value: "text", "integer" (of any
// size), "float", "boolean", "object", "array", "binary" (never made from
// JSON text) or "null".
std::string_view json_kind_name(const Json& value) noexcept;

// The integer whose canonical decimal text is `decimal`: an optional "-",
// then "0" or digits without a leading zero. It becomes an int64 when
// negative and in range, a uint64 when not negative and in range, and a big
// integer otherwise, so every integer has exactly one form and equal
// integers compare equal. Fails with "ValueError" on any other text.
Json json_integer(std::string_view decimal);

bool json_is_big_integer(const Json& value) noexcept;

// The decimal text of a big integer; empty for every other value.
std::string_view json_big_integer_text(const Json& value) noexcept;

// An integer of any size (booleans are not).
bool json_is_integer(const Json& value) noexcept;

// An integer of any size or a float (booleans are not).
bool json_is_number(const Json& value) noexcept;

// The canonical decimal text of an integer of any size; nothing for every
// other value.
std::optional<std::string> json_integer_text(const Json& value);

// The double nearest to a number of any size (a big integer beyond the
// range of double gives an infinity of its sign); nothing for every other
// value.
std::optional<double> json_number_as_double(const Json& value) noexcept;

}  // namespace vnl
