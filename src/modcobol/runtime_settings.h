// The runtime settings of the worker entry "cobol" of vnl_workers, checked
// once when the runtime context is built, and what the context derives from
// them: the default environment of runtime variables, the runtime
// configuration file's text, the runtime's files and its command line. Main
// thread, while the context is built; read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vnl {

class VarnelConfig;

struct CobolSettings {
  std::string path_vcbl;  // "path_vcbl" of "extra": the runtime's directory
  // "variables", in the order of the configuration file, not yet rendered.
  std::vector<std::pair<std::string, std::string>> variables;
  bool debug = false;  // the cobol debug flag, after the worker switched it off
};

// Checks the entry "cobol" of the configuration's vnl_workers. Unless
// `allowdebug`, switches the cobol debug flag off in the configuration
// object too (the file is not changed), so a worker never runs the runtime
// in debug mode. Fails with "KeyError" for a missing entry or path_vcbl and
// "TypeError" for a path_vcbl or a variable that is not text, naming it.
CobolSettings read_cobol_settings(VarnelConfig& config, bool allowdebug);

// An ordered map of runtime variables: a name set again keeps its place.
class OrderedEnviron {
 public:
  void set(const std::string& name, const std::string& value);
  const std::vector<std::pair<std::string, std::string>>& items() const noexcept { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// `value` with every "{wrkpath}" replaced by `wrkpath`; "{{" and "}}" stand
// for single braces. Any other field fails with "KeyError", an unclosed "{"
// and a lone "}" with "ValueError"; each message names the variable `name`.
std::string render_variable(const std::string& name, const std::string& value,
                            const std::string& wrkpath);

// The default environment: the configured variables rendered, then
// VARNELWS_PID (`pid`), VARNELWS_WRKPATH and VARNELWS_PATH_VCBL, then, with
// debug on, the four trace variables of the runtime.
OrderedEnviron default_environment(const CobolSettings& settings, const std::string& wrkpath,
                                   int pid);

// The runtime configuration file: "NAME VALUE" and the platform's line end
// for each variable, in order.
std::string runtime_configuration_text(const OrderedEnviron& variables);

// The runtime's files: executable, library and c-tree client in path_vcbl,
// configuration file and log in the work directory.
struct RuntimeFiles {
  std::string cblexe;
  std::string cbllib;
  std::string ctmtcl;
  std::string cbl_cbc_file;
  std::string cbl_log_file;
};
RuntimeFiles runtime_files(const std::string& path_vcbl, const std::string& wrkpath);

// The runtime command line: cblexe, "-b" "-f" (debug: "-d" "-z"), "-e" and
// the log, "-c" and the configuration file. argv() holds argc() + 1 char
// pointers to NUL-terminated copies, the last one null; they stay valid and
// unchanged for the object's life, which is why it is neither copied nor
// moved.
class RuntimeCommandLine {
 public:
  RuntimeCommandLine(const RuntimeFiles& files, bool debug);
  RuntimeCommandLine(const RuntimeCommandLine&) = delete;
  RuntimeCommandLine& operator=(const RuntimeCommandLine&) = delete;

  int argc() const noexcept { return static_cast<int>(commandline_.size()); }
  char** argv() noexcept { return argv_.data(); }
  const std::vector<std::string>& commandline() const noexcept { return commandline_; }

 private:
  std::vector<std::string> commandline_;
  std::vector<char*> argv_;
};

}  // namespace vnl
