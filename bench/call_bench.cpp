// Trivial call cost: acu_cobol of a program that does nothing (TRIVIAL),
// in this process, through our GnuCOBOL runtime bound and started as the
// worker binds and starts it (runtime binding, runtime command line, linkage
// area), once with the program in the first CODE_PREFIX directory and once
// in the third, so the cost of searching the directories shows. The runtime
// keeps a name cache; the figure is the runtime's own share of a job.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

#include "bench_support.h"
#include "common/platform.h"
#include "modcobol/linkage_area.h"
#include "modcobol/runtime_binding.h"
#include "modcobol/runtime_settings.h"

namespace {

using namespace vnl;
using namespace vnl::bench;

void put(const AcuRuntime& runtime, const std::string& name, const std::string& value) {
  if (runtime.ACPutEnvironment(name.data(), name.size(), value.data(), value.size(), 0) != 0) {
    throw std::runtime_error("ACPutEnvironment refused " + name);
  }
}

// Nanoseconds per call of `calls` calls of TRIVIAL.
double time_calls(const AcuRuntime& runtime, LinkageArea& linkage, int calls) {
  std::string program = "TRIVIAL";
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    A_COBOL_INFO info{};
    info.a_cobol_info_size = sizeof info;
    info.pgm_name = program.data();
    info.num_params = 8;
    info.params = linkage.slots();
    info.no_stop = 1;
    info.cache = 1;
    if (runtime.acu_cobol(&info) != 0 || info.exit_code != ACU_EXIT_PROGRAM) {
      throw std::runtime_error("TRIVIAL did not return with exit code 1 (exit code " +
                               std::to_string(info.exit_code) + ")");
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Cost of a trivial acu_cobol call through the GnuCOBOL runtime"};
  bool quick = false;
  int calls = 200000;
  app.add_flag("--quick", quick, "20,000 calls per setting instead of 200,000");
  app.add_option("--calls", calls, "calls per setting")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);
  if (quick) calls = 20000;

  namespace fs = std::filesystem;
  const std::string work = platform::make_unique_directory(platform::temp_directory(), "vnl_call_");
  int status = 0;
  try {
    print_title(format("Trivial acu_cobol call, GnuCOBOL runtime, %d calls per setting%s", calls,
                       quick ? " (--quick)" : ""));
    // Two directories without the program, searched before the third.
    const std::string empty1 = platform::make_unique_directory(work, "empty_");
    const std::string empty2 = platform::make_unique_directory(work, "empty_");
    const RuntimeFiles files = runtime_files(kVcblDir, work);
    platform::replace_file(files.cbl_cbc_file, "");
    RuntimeCommandLine command_line(files, /*debug=*/false);
    const AcuRuntime runtime(files.cbllib);
    if (runtime.acu_initv(command_line.argc(), command_line.argv()) != command_line.argc()) {
      throw std::runtime_error("acu_initv failed; see " + files.cbl_log_file);
    }
    LinkageArea linkage(20211000, 4096, 4096, 4096);
    linkage.init_linkage(runtime.LCMalloc, runtime.LCMfree);
    linkage.load("{\"ses\": {}}", "");
    linkage.refresh();

    struct Setting {
      const char* label;
      std::string code_prefix;
    };
    const Setting settings[] = {
        {"program in the first CODE_PREFIX directory", kCobolDir},
        {"program in the third CODE_PREFIX directory",
         empty1 + " " + empty2 + " " + std::string(kCobolDir)},
    };
    for (const Setting& setting : settings) {
      put(runtime, "CODE_PREFIX", setting.code_prefix);
      time_calls(runtime, linkage, calls / 10);  // warm-up: the name cache, the caches
      std::cout << format("%-45s %8.0f ns per call\n", setting.label,
                          time_calls(runtime, linkage, calls));
    }
    linkage.release();
  } catch (const std::exception& e) {
    std::cerr << "bench_call: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
