// The quoted literal form in which log entries show byte strings:
// b'...' with printable ASCII as itself, \\ and the quote escaped, \t \n \r,
// and \xNN (lower-case) for every other byte. The quote is ' unless the
// bytes hold a ' and no ", then ". Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vnl {

std::string quoted_bytes(std::string_view bytes);
void append_quoted_bytes(std::string& out, std::string_view bytes);

}  // namespace vnl
