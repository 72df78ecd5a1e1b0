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

// How much of a message a log entry shows.
inline constexpr std::size_t kLoggedPrefix = 256;

// The quoted literal form of `bytes` when they are at most `limit` long;
// otherwise that of their first `limit` bytes followed by " ... (<size>
// bytes)", so that a huge message costs the log no more than a short one.
std::string quoted_bytes_prefix(std::string_view bytes, std::size_t limit = kLoggedPrefix);
void append_quoted_bytes_prefix(std::string& out, std::string_view bytes,
                                std::size_t limit = kLoggedPrefix);

}  // namespace vnl
