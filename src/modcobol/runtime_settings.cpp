/*
 * Reads the "cobol" worker entry from the configuration into CobolSettings, then derives from it
 * what starting the runtime needs: an ordered environment of variables, the text of the runtime's
 * configuration file, the paths of its files and an argv-style command line. read_cobol_settings
 * comes first and, when debug is not allowed, writes debug=false back into the configuration
 * object. default_environment renders each configured value through render_variable against the
 * work directory and then sets fixed variables. runtime_configuration_text writes that environment
 * out in insertion order. RuntimeCommandLine hands out pointers into its own strings, so its argv
 * is only valid while the object lives.
 */
#include "modcobol/runtime_settings.h"

#include "common/error.h"
#include "common/json_value.h"
#include "common/path_rules.h"
#include "common/platform.h"
#include "libconfig.h"

namespace vnl {

namespace {

// Returns a reference into the configuration itself, so the caller's write of "debug" changes the
// configuration object and not a copy.
Json& cobol_entry(VarnelConfig& config) {
  Json& workers = config.vnl_workers();
  const auto it = workers.find("cobol");
  if (it == workers.end()) {
    throw key_error("the configuration has no worker entry 'cobol' in vnl_workers");
  }
  return *it;
}

// A missing "extra", an "extra" that is not an object and a missing "path_vcbl" all give the same
// KeyError; a present value that is not text gives a TypeError naming its JSON kind.
std::string path_vcbl_of(const Json& entry) {
  const auto extra = entry.find("extra");
  if (extra == entry.end() || !extra->is_object() || !extra->contains("path_vcbl")) {
    throw key_error("the worker entry 'cobol' has no member 'path_vcbl' in 'extra'");
  }
  const Json& path = (*extra)["path_vcbl"];
  if (!path.is_string()) {
    throw type_error("the member 'path_vcbl' of the worker entry 'cobol' must be a text, not " +
                     std::string(json_kind_name(path)));
  }
  return path.get<std::string>();
}

std::vector<std::pair<std::string, std::string>> variables_of(const Json& entry) {
  std::vector<std::pair<std::string, std::string>> variables;
  // An absent "variables" member reads as an empty object and yields no variables; any value that
  // is not text stops the whole read.
  const Json& configured = entry.value("variables", Json::object());
  for (const auto& [name, value] : configured.items()) {
    if (!value.is_string()) {
      throw type_error("the variable '" + name +
                       "' of the worker entry 'cobol' must be a text, not " +
                       std::string(json_kind_name(value)));
    }
    variables.emplace_back(name, value.get<std::string>());
  }
  return variables;
}

}  // namespace

CobolSettings read_cobol_settings(VarnelConfig& config, bool allowdebug) {
  Json& entry = cobol_entry(config);
  CobolSettings settings;
  settings.path_vcbl = path_vcbl_of(entry);
  // Writing false before reading makes the result false whatever the file said; with allowdebug, a
  // missing or non-boolean "debug" also reads as false.
  if (!allowdebug) entry["debug"] = false;
  const auto debug = entry.find("debug");
  settings.debug = debug != entry.end() && debug->is_boolean() && debug->get<bool>();
  settings.variables = variables_of(entry);
  return settings;
}

// A linear search keeps insertion order: a name set again has its value replaced where it stands.
// For example, setting A, then B, then A again leaves A before B, with A's new value.
void OrderedEnviron::set(const std::string& name, const std::string& value) {
  for (auto& item : items_) {
    if (item.first == name) {
      item.second = value;
      return;
    }
  }
  items_.emplace_back(name, value);
}

// Copies characters left to right; "{{" and "}}" each emit one brace, and "{" starts a field that
// ends at the next "}". Example: "{wrkpath}/x{{y}}" with wrkpath "/w" gives "/w/x{y}".
std::string render_variable(const std::string& name, const std::string& value,
                            const std::string& wrkpath) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '{') {
      if (i + 1 < value.size() && value[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      // The field runs to the first "}" after the "{", so "{a{b}" gives the field "a{b", which
      // fails as unknown.
      const std::size_t close = value.find('}', i);
      if (close == std::string::npos) {
        throw value_error("the value of the variable '" + name +
                          "' holds a '{' that opens no field");
      }
      const std::string field = value.substr(i + 1, close - i - 1);
      if (field != "wrkpath") {
        throw key_error("the value of the variable '" + name + "' holds the field '{" + field +
                        "}'; only {wrkpath} is known");
      }
      out += wrkpath;
      // Leaves i on the closing brace so the loop's ++i resumes just after it.
      i = close;
    } else if (c == '}') {
      if (i + 1 < value.size() && value[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      throw value_error("the value of the variable '" + name + "' holds a lone '}'");
    } else {
      out += c;
    }
  }
  return out;
}

// Configured variables come first, so a fixed name that is also configured (such as VARNELWS_PID)
// gets the fixed value but keeps its configured place; in debug mode the trace variables override
// configured ones in the same way.
OrderedEnviron default_environment(const CobolSettings& settings, const std::string& wrkpath,
                                   int pid) {
  OrderedEnviron result;
  for (const auto& [name, value] : settings.variables) {
    result.set(name, render_variable(name, value, wrkpath));
  }
  result.set("VARNELWS_PID", std::to_string(pid));
  result.set("VARNELWS_WRKPATH", wrkpath);
  result.set("VARNELWS_PATH_VCBL", settings.path_vcbl);
  if (settings.debug) {
    result.set("FILE_TRACE", "31");
    result.set("TRACE_STYLE", "31");
    result.set("FILE_TRACE_FLUSH", "1");
    result.set("MAX_ERROR_LINES", "0");
  }
  return result;
}

std::string runtime_configuration_text(const OrderedEnviron& variables) {
  std::string text;
  for (const auto& [name, value] : variables.items()) {
    // No quoting or escaping is applied: a value containing a line end splits its line.
    text.append(name).append(" ").append(value).append(platform::kLineEnd);
  }
  return text;
}

RuntimeFiles runtime_files(const std::string& path_vcbl, const std::string& wrkpath) {
  return {path::join(path_vcbl, platform::kRuntimeExecutable),
          path::join(path_vcbl, platform::kRuntimeLibrary),
          path::join(path_vcbl, platform::kCtreeClientLibrary), path::join(wrkpath, "runcbl.cbc"),
          path::join(wrkpath, "runcbl.log")};
}

// Without debug the line is cblexe -b -f -e <log> -c <cbc>, seven arguments. commandline_ is fully
// built in the initializer list before the body takes any pointers into it.
RuntimeCommandLine::RuntimeCommandLine(const RuntimeFiles& files, bool debug)
    : commandline_{files.cblexe, debug ? "-d" : "-b", debug ? "-z" : "-f", "-e", files.cbl_log_file,
                   "-c",         files.cbl_cbc_file} {
  // data() of a non-const string is a writable, NUL-terminated buffer. These pointers stay valid
  // because nothing resizes commandline_ after construction and copying is deleted.
  for (std::string& arg : commandline_) argv_.push_back(arg.data());
  // The trailing null ends the array for exec-style callers; argc() counts only the strings, so it
  // is one less than argv_'s size.
  argv_.push_back(nullptr);
}

}  // namespace vnl
