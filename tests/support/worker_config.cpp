/*
 * Builds a per-test worker configuration on disk. The constructor makes a fresh private temporary
 * directory, fills a fixed JSON template with paths inside that directory and with the given
 * runtime directory, and writes config.json at once, so the file exists as soon as the object
 * does. Callers may then edit `config` and call write() to replace the file. The destructor
 * deletes the whole directory unless keep() was called. service_descriptor builds a standalone
 * descriptor object from fixed members plus the program and the service path.
 */
#include "worker_config.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/platform.h"

namespace vnl::test {

namespace fs = std::filesystem;

WorkerConfig::WorkerConfig(const std::string& path_vcbl) {
  std::string pattern = (fs::path(platform::temp_directory()) / "vnl_cfg_XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX inside the buffer itself, so `pattern` then holds the
  // created path. On failure the errno value is carried in the os_error.
  if (::mkdtemp(pattern.data()) == nullptr) throw os_error("cannot create a test directory", errno);
  directory_ = pattern;
  config_file_ = directory_ + "/config.json";
  path_temp_ = directory_ + "/temp";
  record_file_ = directory_ + "/record.txt";
  config = Json::parse(R"({
    "service_name": "varnelCBL tests",
    "listen_port": 8443,
    "path_ssl_crt": "server.crt",
    "path_ssl_key": "server.key",
    "path_temp": "",
    "vnl_debug": false,
    "vnl_workers": {
      "cobol": {
        "debug": false, "enabled": true, "encoding": "cp1252", "pool_size": 1,
        "proc_threads": 1, "variables": {}, "environ": {}, "pooled_cmd": [], "batch_cmd": [],
        "extra": {}
      }
    },
    "max_session_size": 4096,
    "max_request_size": 4096,
    "max_response_size": 4096
  })");
  // The template leaves path_temp empty and is completed here, together with the record file that
  // the scripted runtime is told about through FAKE_RECORD.
  config["path_temp"] = path_temp_;
  cobol()["variables"]["FAKE_RECORD"] = record_file_;
  cobol()["extra"]["path_vcbl"] = path_vcbl;
  write();
}

WorkerConfig::~WorkerConfig() {
  if (keep_) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the directory cannot be
  // removed.
  fs::remove_all(directory_, ec);
}

const std::string& WorkerConfig::write() {
  platform::replace_file(config_file_, json_indented(config));
  return config_file_;
}

Json service_descriptor(const std::string& program, const std::string& service_path) {
  Json service = Json::object();
  service["_path_ambiente"] = "/srv";
  service["_path_json"] = "/svc.json";
  service["content-type"] = "application/json";
  service["response-size"] = 4096;
  service["batch-maxvalue"] = 100;
  service["audience"] = Json::array({"urn:briselws"});
  service["_service_json"] = "/srv/svc.json";
  service["program"] = program;
  service["encoding"] = "utf-8";
  service["lang"] = "cobol";
  service["wait"] = true;
  service["worker-timeout"] = 0;
  service["_service_path"] = service_path;
  return service;
}

}  // namespace vnl::test
