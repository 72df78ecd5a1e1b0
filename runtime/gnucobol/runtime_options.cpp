/*
 * Turns the runtime command line handed to acu_initv into RuntimeOptions, and a runtime
 * configuration file into name and value pairs, without changing the process. parse_command_line
 * records only the first bad option and keeps reading, so a later "-e" still names the log;
 * initialise opens that log and only then throws the fault. read_config_file throws at an
 * unreadable file or the first bad name, and initialise exports only after the whole list is
 * returned, so a faulty file exports nothing.
 */
#include "runtime_options.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <string_view>

namespace runcbl {

RuntimeOptions parse_command_line(int argc, char** argv) {
  if (argc < 1 || argv == nullptr) throw OptionsError("empty runtime command line");
  RuntimeOptions options;
  // Keeps only the first fault; later ones are dropped.
  auto note = [&options](std::string fault) {
    if (options.fault.empty()) options.fault = std::move(fault);
  };
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) {
      note("runtime command line ends before argc arguments");
      break;
    }
    std::string_view arg = argv[i];
    if (arg == "-c" || arg == "-e") {
      if (i + 1 >= argc || argv[i + 1] == nullptr) {
        note("runtime option " + std::string(arg) + " needs a file name");
        break;
      }
      (arg == "-c" ? options.config_file : options.log_file) = argv[++i];
    } else if (arg == "-d" || arg == "-z") {
      options.debug = true;
    } else if (arg == "-b" || arg == "-f") {
      // Accepted for compatibility; this runtime never opens a terminal.
    } else {
      note("unknown runtime option '" + std::string(arg) + "'");
    }
  }
  return options;
}

std::vector<ConfigVariable> read_config_file(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    throw OptionsError("cannot read runtime configuration file '" + path + "': " + strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) {
    throw OptionsError("runtime configuration file '" + path + "' is not a regular file");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw OptionsError("cannot read runtime configuration file '" + path + "': " + strerror(errno));
  }
  std::vector<ConfigVariable> variables;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // '#' marks a comment only in the first column: "  # x" is not skipped, yields the empty name
    // and throws.
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    size_t name_end = line.find_first_of(" \t");
    std::string name = line.substr(0, name_end);
    if (name.empty() || name.find('=') != std::string::npos) {
      throw OptionsError("runtime configuration file '" + path + "' line " +
                         std::to_string(number) + ": '" + name +
                         "' is not a variable name (empty or holding '=')");
    }
    std::string value;
    if (name_end != std::string::npos) {
      size_t value_start = line.find_first_not_of(" \t", name_end);
      // The value keeps inner and trailing blanks: "COB_X  a b " gives "a b ".
      if (value_start != std::string::npos) value = line.substr(value_start);
    }
    variables.push_back({std::move(name), std::move(value)});
  }
  // bad() reports read errors only; reaching the end of the file sets eof and fail, not bad.
  if (in.bad()) {
    throw OptionsError("error reading runtime configuration file '" + path + "'");
  }
  return variables;
}

}  // namespace runcbl
