// The runtime command line and the runtime configuration file, as acu_initv
// receives them. Pure parsing: nothing here touches the process. Any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace runcbl {

// A fault in the command line or the configuration file; the message names
// the option, path or line.
class OptionsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RuntimeOptions {
  std::optional<std::string> config_file;  // "-c FILE"
  std::optional<std::string> log_file;     // "-e FILE"
  bool debug = false;                      // "-d" or "-z"
  std::string fault;                       // the first fault found; empty when none
};

// Reads argv[1..argc-1]; argv[0], the runtime executable's path, is ignored.
// Accepts "-c FILE", "-e FILE" and the flags "-b", "-f", "-d", "-z". Anything
// else, or an option without its value, is noted in `fault`, and the reading
// goes on so that the log file is known for reporting it. Throws
// OptionsError only when there is no command line at all.
RuntimeOptions parse_command_line(int argc, char** argv);

struct ConfigVariable {
  std::string name;
  std::string value;
};

// Reads a runtime configuration file: one variable per line, the name up to
// the first blank, the value the rest of the line after the blanks that
// follow the name. A trailing carriage return is dropped; empty lines and
// lines starting with '#' are skipped. Throws OptionsError when the file
// cannot be read or a name cannot be an environment variable name.
std::vector<ConfigVariable> read_config_file(const std::string& path);

}  // namespace runcbl
