// The gateway's settings: the shared configuration (VarnelConfig) checked
// once, at start and at every reload, into plain structs that the request
// path reads without touching JSON. Built on the thread that loads the
// configuration; a finished Settings is immutable and may be read from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "common/json_writer.h"
#include "pool.h"

namespace vnl {
class VarnelConfig;
}

namespace vnl::gateway {

// One member of vnl_workers, enabled or not.
struct WorkerKindSettings {
  bool enabled = false;
  PoolSettings pool;                   // pool.kind is the member name
  std::vector<std::string> batch_cmd;  // program and arguments of a batch worker
};

// One category of batch_limits: how many jobs a user, a tenant and the whole
// server may have in that state (0: no limit).
struct BatchLimits {
  std::int64_t user = 0;
  std::int64_t tenant = 0;
  std::int64_t server = 0;
};

struct Settings {
  std::string config_file;      // absolute path
  std::string config_dir;       // its directory
  std::string config_snapshot;  // every worker's VNL_CONFIG_FILE: the accepted configuration

  std::string listen_address;  // listen_address, "127.0.0.1" when null
  int listen_port = 0;         // 0: any free port
  std::string path_ssl_crt;
  std::string path_ssl_key;
  int server_threads = 2;  // null in the file: 2

  std::int64_t max_session_size = 0;
  std::int64_t max_request_size = 0;
  std::int64_t max_response_size = 0;

  std::vector<WorkerKindSettings> worker_kinds;  // vnl_workers in file order

  std::map<std::string, std::string> jwt_public_keys;  // host or "*" -> PEM text
  std::map<std::string, std::string> jwt_issuers;      // host or "*" -> the iss its tokens carry
  double session_min_iat = 0;
  std::optional<Json> devel_session;  // the whole devel_session object

  std::string resources_file;  // this node's entry of resources_db, made absolute
  double worker_timeout = 5;
  double batch_timeout = 86400;
  double res_timeout = 300;  // the longest wait for a reply of a call without time limit

  std::int64_t batch_trashold = 86400;
  std::int64_t batch_spawn_min_men = 0;
  std::int64_t batch_latency = 3;
  std::map<std::string, BatchLimits> batch_limits;  // "scheduled", "running"
  // The shared job store's PostgreSQL URI; empty: the embedded SQLite store.
  std::string batch_store;
  std::int64_t batch_result_size = 64 << 20;  // the largest result a shared store keeps
  double batch_lease = 30;  // seconds a node holds a running job without renewing it

  int config_autoreload = 5;  // seconds between checks for a changed file; 0: never
  bool vnl_debug = false;
  std::string path_temp;
  std::string node_url;
  std::vector<std::string> trusted_proxies;  // the member names of vnl_proxies

  // The pools of the enabled worker kinds.
  std::vector<PoolSettings> pools() const;
  // The worker kind `kind` when it is enabled and has a batch_cmd; null
  // when it cannot run batch jobs.
  const WorkerKindSettings* batch_kind(std::string_view kind) const;
};

// Checks the loaded configuration `config` into Settings; `slow_call`
// (seconds) goes into every pool. Fails with a "ConfigurationError" whose
// message names the key at fault.
Settings settings_from_config(const VarnelConfig& config, double slow_call);

}  // namespace vnl::gateway
