// The command line of vnl_gateway, parsed with CLI11 (the only translation
// unit that includes it). Main thread, before anything starts.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vnl::gateway {

struct CommandLine {
  std::string config;                 // --config, default $VNL_CONFIG_FILE; may be empty
  bool http = false;                  // --http: plain HTTP instead of TLS
  std::optional<std::string> listen;  // --listen ADDR:PORT, in place of the configuration's
  int slow_call_ms = 1000;            // --slow-call-ms
  double read_timeout = 30;           // --read-timeout, seconds
  bool check = false;                 // --check: check the configuration and exit
  bool debug = false;                 // --debug: also log DEBUG lines
};

// The parsed command line, or the exit status to end with at once (after
// --help, or after an error that CLI11 has printed).
std::variant<CommandLine, int> parse_command_line(int argc, char** argv);

// Splits "ADDR:PORT" ("[::1]:8080" for IPv6) into address and port; nothing
// when it is not of that form or the port is not 0 to 65535.
std::optional<std::pair<std::string, int>> split_listen(const std::string& listen);

}  // namespace vnl::gateway
