// A configuration file for tests that start a worker or build a runtime
// context: a fresh private directory holding the configuration, path_temp
// and the record file of the scripted runtime, with the worker entry "cobol"
// pointing at a runtime directory (the scripted runtime by default).
#pragma once

#include <string>

#include "common/json_value.h"

namespace vnl::test {

class WorkerConfig {
 public:
  explicit WorkerConfig(const std::string& path_vcbl);
  // Removes the private directory unless keep() was called.
  ~WorkerConfig();
  WorkerConfig(const WorkerConfig&) = delete;
  WorkerConfig& operator=(const WorkerConfig&) = delete;

  // Writes `config` to config_file() (again); call after changing it.
  const std::string& write();
  void keep() noexcept { keep_ = true; }

  const std::string& directory() const noexcept { return directory_; }
  const std::string& config_file() const noexcept { return config_file_; }
  const std::string& path_temp() const noexcept { return path_temp_; }
  // Where the scripted runtime records the calls it receives.
  const std::string& record_file() const noexcept { return record_file_; }
  Json& cobol() { return config["vnl_workers"]["cobol"]; }

  Json config;

 private:
  std::string directory_;
  std::string config_file_;
  std::string path_temp_;
  std::string record_file_;
  bool keep_ = false;
};

// A service descriptor as the server sends it, for `program`, with the
// descriptor directory `service_path` and no time limit.
Json service_descriptor(const std::string& program, const std::string& service_path = "/srv");

}  // namespace vnl::test
