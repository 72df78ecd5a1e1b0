// The strict reader of JSON text into the document model, used for every
// document that reaches the worker (submit arguments, configuration and
// descriptor files, program responses). Pure function; any thread.
#pragma once

#include <string_view>

#include "common/json_value.h"

namespace vnl {

// Reads one JSON value (RFC 8259) from UTF-8 text. Objects keep their
// members in order; a member given twice keeps its first place and its
// later value. Integers keep their exact value at any size (see
// json_value.h); other numbers become doubles. Fails with
// "UnicodeDecodeError" on bytes that are not UTF-8 and with
// "JSONDecodeError" on anything that is not one JSON value (a leading
// byte-order mark, nesting deeper than 512 levels and a number beyond the
// range of double included); both messages give the position, never the
// text there.
Json json_parse(std::string_view text);

}  // namespace vnl
