// The service descriptor loader on arbitrary descriptor files, below a root
// in a private directory, against one configuration with the worker kinds
// "cobol" and "python". The loader fails only with the system's own error
// kinds, and a loaded descriptor holds only the allowed members, the
// defaults first, the loader's own members as it sets them, a text program, and
// writes as JSON that reads back equal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "fuzz_support.h"
#include "libconfig.h"
#include "libservice.h"

namespace {

using namespace vnl;

fuzz::Sandbox& sandbox() {
  static fuzz::Sandbox box;
  return box;
}

std::unique_ptr<VarnelConfig>& config() {
  static std::unique_ptr<VarnelConfig> loaded;
  return loaded;
}

void check_loaded(const ServiceDescriptor& svc, const std::string& file) {
  const std::string text = json_compact(svc);
  for (const auto& [name, value] : svc.items()) {
    const auto allowed = std::find(ALLOWED_SERVICE_KEYS.begin(), ALLOWED_SERVICE_KEYS.end(), name);
    FUZZ_CHECK(allowed != ALLOWED_SERVICE_KEYS.end(), name);
  }
  // The defaults come first, in their order, whatever the file replaced.
  FUZZ_CHECK(svc.begin().key() == "_path_ambiente", text);
  for (const char* name : {"program", "encoding", "lang", "wait", "worker-timeout", "_service_json",
                           "_service_path", "batch-maxvalue", "audience"}) {
    FUZZ_CHECK(svc.contains(name), text);
  }
  FUZZ_CHECK(svc["_service_json"] == file, text);
  FUZZ_CHECK(svc["program"].is_string(), text);
  FUZZ_CHECK(svc["lang"] == "cobol" || svc["lang"] == "python", text);
  FUZZ_CHECK(json_parse(text) == svc, text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string worker = R"({"debug": false, "enabled": true, "encoding": "utf-8",
      "pool_size": 1, "proc_threads": 1, "variables": {}, "environ": {},
      "pooled_cmd": [], "batch_cmd": []})";
  sandbox().write("config.json", R"({"service_name": "fuzz", "listen_port": 8000,
      "path_ssl_crt": "c", "path_ssl_key": "k", "path_temp": ")" +
                                     sandbox().path("tmp") + R"(", "vnl_debug": false,
      "vnl_workers": {"cobol": )" + worker +
                                     R"(, "python": )" + worker + R"(},
      "max_session_size": 1024, "max_request_size": 1024, "max_response_size": 65536,
      "worker_timeout": 7, "batch_timeout": 3600})");
  config() = std::make_unique<VarnelConfig>(sandbox().path("config.json"));
  std::filesystem::create_directories(sandbox().path("env/svc"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  sandbox().write("env/svc/x.json", bytes);
  try {
    check_loaded(get_service_from_file(*config(), sandbox().path("env"), "/svc/x.json"),
                 sandbox().path("env/svc/x.json"));
  } catch (const Error&) {
    // A fault of the descriptor, reported with its kind: what the loader promises.
  }
  return 0;
}
