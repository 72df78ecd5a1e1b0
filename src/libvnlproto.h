// The vocabulary of the conversation between a worker and the server: the
// magic prefix, the fixed messages, the templated messages with their
// builders and readers, and the predicates that tell messages apart. Every
// message is one frame of bytes. Constants and pure functions only; any
// thread may use them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vnl::proto {

using namespace std::string_view_literals;

// "VNL" 0x13 0x07: the first five bytes of every message.
inline constexpr std::string_view MAGIC = "VNL\x13\x07"sv;

// Fixed messages.
inline constexpr std::string_view ONLINE = "VNL\x13\x07|online"sv;
inline constexpr std::string_view SUBMIT = "VNL\x13\x07|submit"sv;
inline constexpr std::string_view PING = "VNL\x13\x07|ping"sv;
inline constexpr std::string_view PONG = "VNL\x13\x07|pong"sv;
inline constexpr std::string_view SHUTDOWN = "VNL\x13\x07|shutdown"sv;
inline constexpr std::string_view SHUTDOWN_ACK = "VNL\x13\x07|ack|shutdown"sv;
inline constexpr std::string_view CANCEL = "VNL\x13\x07|cancel"sv;
inline constexpr std::string_view CANCEL_ACK = "VNL\x13\x07|ack|cancel"sv;
inline constexpr std::string_view TIMEDOUT = "VNL\x13\x07|timedout"sv;
inline constexpr std::string_view TIMEDOUT_ACK = "VNL\x13\x07|ack|timedout"sv;
inline constexpr std::string_view REGISTER_ACK = "VNL\x13\x07|ack|register"sv;
inline constexpr std::string_view PROGRESS_ACK = "VNL\x13\x07|ack|progress"sv;
inline constexpr std::string_view CANCELLED = "VNL\x13\x07|cancelled"sv;

// Templates: each is followed directly by one field that runs to the end of
// the frame.
inline constexpr std::string_view RETCODE_TEMPLATE = "VNL\x13\x07|retcode|"sv;
inline constexpr std::string_view REGISTER_TEMPLATE = "VNL\x13\x07|register|"sv;
inline constexpr std::string_view PROGRESS_TEMPLATE = "VNL\x13\x07|progress|"sv;
inline constexpr std::string_view TRACEBACK_TEMPLATE = "VNL\x13\x07|traceback|"sv;

// Builders. Texts are taken as UTF-8 and copied unchanged; nothing is escaped.
std::string create_retcode(std::int64_t value);
std::string create_progress(std::int64_t value);
std::string create_register(std::string_view cls, std::string_view value);
std::string create_traceback(std::string_view cls, std::initializer_list<std::string_view> value);
std::string create_traceback(std::string_view cls, const std::vector<std::string>& value);

// Readers: nothing when the message does not begin with the template.
// read_retcode and read_progress fail ("ValueError") when the field is not a
// decimal integer with optional white space around it and an optional sign.
std::optional<std::int64_t> read_retcode(std::string_view message);
std::optional<std::int64_t> read_progress(std::string_view message);
// The pieces after the first three separators: normally kind and value (the
// value keeps any further "|"); one piece when no "|" follows the template.
std::optional<std::vector<std::string>> read_register(std::string_view message);
// Exactly one piece: kind name, "|" and traceback text, not divided.
std::optional<std::vector<std::string>> read_traceback(std::string_view message);

// Exact comparisons.
bool is_ping(std::string_view message) noexcept;
bool is_submit(std::string_view message) noexcept;
bool is_cancel(std::string_view message) noexcept;
bool is_online(std::string_view message) noexcept;
bool is_shutdown(std::string_view message) noexcept;
bool is_timedout(std::string_view message) noexcept;
bool is_cancel_ack(std::string_view message) noexcept;
bool is_shutdown_ack(std::string_view message) noexcept;
bool is_timedout_ack(std::string_view message) noexcept;
bool is_register_ack(std::string_view message) noexcept;
bool is_progress_ack(std::string_view message) noexcept;

// Prefix comparisons.
bool is_retcode(std::string_view message) noexcept;
bool is_register(std::string_view message) noexcept;
bool is_progress(std::string_view message) noexcept;
bool is_traceback(std::string_view message) noexcept;

}  // namespace vnl::proto
