// The gateway's own files below path_temp: a directory per running gateway
// ("vnl_gateway.<pid>", private to its user) that holds a lock held for the
// gateway's life and the snapshot of the configuration it last accepted,
// which every worker it starts reads as VNL_CONFIG_FILE. Called by the
// composition root on its controlling thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vnl::gateway {

// The file in a worker's private directory that lists what it registered,
// "kind|path" a line: what remove_leftovers() carries out.
inline constexpr std::string_view kRegisteredJournal = "registered";

// The absolute directory of this process's own files below `path_temp`.
std::string own_directory(const std::string& path_temp);

// The snapshot every worker reads, in own_directory(path_temp).
std::string config_snapshot_file(const std::string& path_temp);

// Where the endpoints of the pooled workers and of the batch workers are
// made: below own_directory(path_temp).
std::string pool_endpoints_directory(const std::string& path_temp);
std::string batch_endpoints_directory(const std::string& path_temp);

// Fails with "ConfigurationError" naming the path and the limit when the
// socket path of a worker's endpoint below `path_temp` would be longer than
// a socket address holds.
void check_socket_paths(const std::string& path_temp);

// Makes the directory of `snapshot` (mode 0700) and locks it for as long as
// this process lives. Fails with "OSError" naming the directory.
void claim_own_directory(const std::string& snapshot);

// Copies the configuration file to `snapshot`: its bytes are written beside
// it, checked with the configuration loader as a worker will load them, and
// only then take the snapshot's place whole, so a worker never finds a file
// that does not load. Fails with the loader's failure, or "OSError" naming
// the file, and leaves the former snapshot as it was.
void write_config_snapshot(const std::string& config_file, const std::string& snapshot);

// Removes the directories claimed by this process.
void remove_own_directories();

// Removes what gateways of `path_temp` that are gone left behind: each
// directory of another gateway whose lock nobody holds, after carrying out
// what its workers registered (the lists in their private directories).
// A live gateway's directory is never touched. Returns one line per
// directory removed, for the log.
std::vector<std::string> remove_leftovers(const std::string& path_temp);

}  // namespace vnl::gateway
