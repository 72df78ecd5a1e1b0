// The service descriptor loader: reads one service's descriptor file below
// an environment root, checks it against the configuration, completes it with
// its defaults and normalises its program path. The test runner calls it.
// It keeps no state and only reads the configuration, so any thread may call
// it while nobody reloads that configuration.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_value.h"

namespace vnl {

class VarnelConfig;

// The JSON object that describes one service. Its members, in this order
// when present, are exactly ALLOWED_SERVICE_KEYS.
using ServiceDescriptor = Json;

inline constexpr std::array<std::string_view, 13> ALLOWED_SERVICE_KEYS = {
    "_path_ambiente", "_path_json",     "_service_json", "_service_path", "program",
    "encoding",       "lang",           "wait",          "response-size", "content-type",
    "worker-timeout", "batch-maxvalue", "audience",
};

// Whether `wait` (or any value) is false-like: false, null, a number equal
// to zero, or an empty text, array or object. Every other value is true-like.
bool is_false_like(const Json& value);

// `batch-maxvalue` converted to an integer, as its decimal text: integers
// stay, true and false are 1 and 0, a fraction is cut toward zero, a text
// must hold a decimal integer. Nothing for any other value.
std::optional<std::string> batch_maxvalue_integer(const Json& value);

// A `worker-timeout` value as a worker's job monitor applies it, in seconds:
// a number as it is (an integer beyond the range of double is an infinite
// limit of its sign), true as 1 and false as 0. 0 is no limit. Nothing for
// any other value: the call then runs without a limit.
std::optional<double> worker_timeout_seconds(const Json& value);

// CODE_PREFIX as a call gets it: the resource environment's CODE_PREFIX, then
// the descriptor's `_service_path`, separated by a space when both are there.
std::string call_code_prefix(std::string resource_prefix, std::string_view service_path);

// A descriptor file is read up to this many bytes and never further; a file
// that fills them is too big, so the largest accepted file is one byte less.
inline constexpr std::size_t SERVICE_FILE_READ_LIMIT = 4096;

// Loads the descriptor file that `path_json` names below the root
// `path_ambiente` (with an empty root, `path_json` as given) and returns the
// completed descriptor: the defaults first, then the file's members in file
// order (one that replaces a default takes its place), then `_service_json`,
// `worker-timeout` and `_service_path` where the file lacked them; members
// outside ALLOWED_SERVICE_KEYS are dropped.
//
// Fails with the coded failure "JSON_NOT_FOUND" when no regular file is
// there (after the line "Debug: JSON_NOT_FOUND '<file>'" on standard output
// when vnl_debug is on); with InvalidServiceDescriptor when the file is too
// big, is not a JSON object, or fails a check of its members; with "OSError"
// when it cannot be read, and "UnicodeDecodeError" or "JSONDecodeError" when
// it is not UTF-8 or not JSON. Every message names the file or the value at
// fault.
ServiceDescriptor get_service_from_file(const VarnelConfig& config, std::string_view path_ambiente,
                                        std::string_view path_json);

}  // namespace vnl
