// What the gateway's units log through: a level and a sink that takes one
// message (the gateway log adds the time and the level), and the text a
// failure is logged and quoted with. Sinks may be called from any thread
// and never wait on an output.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vnl::gateway {

// kDebug lines are written only when the gateway runs with --debug.
enum class LogLevel { kDebug, kInfo, kWarning, kError };
using LogSink = std::function<void(LogLevel, std::string_view)>;

// A failure as the log and a reason quote it: its kind name and message.
inline std::string failure_text(const std::exception& e) {
  return error_kind_name(e) + ": " + e.what();
}

}  // namespace vnl::gateway
