/*
 * Manages the gateway's own directory under path_temp, named "vnl_gateway.<pid>", which holds the
 * configuration snapshot, the workers' socket endpoints and a lock file. claim_own_directory
 * creates the directory and keeps an exclusive flock on its lock for as long as the descriptor
 * stays open in claimed(). remove_leftovers uses that lock to tell the directories of stopped
 * gateways from live ones: it replays each stopped gateway's registered journals through
 * server::carry_out, then deletes the directory. remove_own_directories releases this process's
 * claims. claimed() has no locking, so all of these belong to the one controlling thread.
 */
#include "own_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/error.h"
#include "common/platform.h"
#include "libconfig.h"
#include "server/cleanup_actions.h"

namespace vnl::gateway {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnPrefix = "vnl_gateway.";
constexpr std::string_view kLockName = "lock";

// Directory -> the descriptor of its lock; the controlling thread's.
std::map<std::string, int>& claimed() {
  // The map starts empty on first use. Its key is the directory string exactly as
  // claim_own_directory derived it.
  static std::map<std::string, int> directories;
  return directories;
}

std::string absolute_directory(const std::string& path_temp) {
  // An empty path_temp means the platform's temporary directory. The path is made absolute,
  // normalized, and stripped of trailing slashes while longer than one byte, so "/tmp/" and "/tmp"
  // give the same prefix and "/" stays "/".
  std::string directory = fs::absolute(path_temp.empty() ? platform::temp_directory() : path_temp)
                              .lexically_normal()
                              .string();
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

void write_all(int fd, std::string_view data, const std::string& path) {
  // write may store fewer bytes than asked, so the loop advances past what was written. EINTR is
  // retried; any other error throws with the path.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error("cannot write '" + path + "'", errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string own_directory(const std::string& path_temp) {
  // The pid makes each process's directory distinct; with "/tmp" and pid 4242 this gives
  // "/tmp/vnl_gateway.4242".
  return absolute_directory(path_temp) + "/" + std::string(kOwnPrefix) + std::to_string(::getpid());
}

std::string config_snapshot_file(const std::string& path_temp) {
  return own_directory(path_temp) + "/config.json";
}

std::string pool_endpoints_directory(const std::string& path_temp) {
  return own_directory(path_temp);
}

std::string batch_endpoints_directory(const std::string& path_temp) {
  return own_directory(path_temp) + "/vnl_gateway_batch";
}

void check_socket_paths(const std::string& path_temp) {
  // A worker's endpoint is "<directory>/vnl_srv_XXXXXX/channel"; the batch
  // workers' directory is the longer one.
  const std::string longest = batch_endpoints_directory(path_temp) + "/vnl_srv_XXXXXX/channel";
  // sun_path must also hold the terminating NUL, hence the one byte less. The six X characters
  // stand for the generated name, so the check uses the longest endpoint any worker can get.
  constexpr std::size_t kLimit = sizeof(sockaddr_un::sun_path) - 1;
  if (longest.size() > kLimit) {
    throw configuration_error("Invalid value for path_temp: the workers' socket paths below it ('" +
                              longest + "', " + std::to_string(longest.size()) +
                              " bytes) would be longer than the limit of " +
                              std::to_string(kLimit) + " bytes");
  }
}

void claim_own_directory(const std::string& snapshot) {
  // The directory is the snapshot's parent, so callers pass config_snapshot_file's result. A
  // second claim of the same directory returns at once.
  const std::string directory = fs::path(snapshot).parent_path().string();
  if (claimed().contains(directory)) return;
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw os_error("cannot create the gateway's directory '" + directory + "'", errno);
  }
  const std::string lock = directory + "/" + std::string(kLockName);
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error("cannot create '" + lock + "'", errno);
  // LOCK_NB makes a held lock fail at once instead of blocking. The descriptor stays open in
  // claimed() to keep the lock, and O_CLOEXEC keeps it from passing into exec'd children.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    throw os_error("cannot lock '" + lock + "'", error);
  }
  claimed()[directory] = fd;
}

void write_config_snapshot(const std::string& config_file, const std::string& snapshot) {
  const std::string bytes = platform::read_file(config_file);
  const std::string candidate = snapshot + ".new";
  // The snapshot is first written whole to "<snapshot>.new", then parsed as configuration, and
  // only then renamed over the snapshot. A reader therefore sees either the previous file or the
  // complete new one, and every failure removes the candidate.
  const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error("cannot create '" + candidate + "'", errno);
  try {
    write_all(fd, bytes, candidate);
  } catch (...) {
    ::close(fd);
    ::unlink(candidate.c_str());
    throw;
  }
  ::close(fd);
  try {
    json_config_from_file(candidate);
  } catch (...) {
    ::unlink(candidate.c_str());
    throw;
  }
  if (::rename(candidate.c_str(), snapshot.c_str()) != 0) {
    const int error = errno;
    ::unlink(candidate.c_str());
    throw os_error("cannot write '" + snapshot + "'", error);
  }
}

std::vector<std::string> remove_leftovers(const std::string& path_temp) {
  std::vector<std::string> removed;
  const std::string parent = absolute_directory(path_temp);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    // is_directory follows symlinks, so the is_symlink test is what keeps a link named like a
    // gateway directory from being cleaned.
    if (!name.starts_with(kOwnPrefix) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    const std::string directory = entry.path().string();
    if (claimed().contains(directory)) continue;
    // The lock tells a live gateway from a gone one; a directory without
    // one is left alone, as it may be a gateway's that is still starting.
    const std::string lock = directory + "/" + std::string(kLockName);
    // Without O_CREAT, a directory that has no lock yet is skipped. O_NOFOLLOW refuses a lock that
    // is a symlink.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A failed flock means a live gateway still holds the lock, so its directory is left alone.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    std::size_t actions = 0;
    for (auto it = fs::recursive_directory_iterator(directory, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != kRegisteredJournal || !it->is_regular_file(ec)) continue;
      std::ifstream journal(it->path());
      std::string line;
      while (std::getline(journal, line)) {
        // Each journal line is split at its first "|": "a|b|c" gives "a" and "b|c". A line without
        // "|" is skipped, and a failed action is only not counted.
        const std::size_t bar = line.find('|');
        if (bar == std::string::npos) continue;
        try {
          server::carry_out({line.substr(0, bar), line.substr(bar + 1)});
          ++actions;
        } catch (const std::exception&) {
          // Refused or failed: left as it is.
        }
      }
    }
    // The lock is released only after the removal, so another gateway sweeping at the same time
    // cannot replay the same journals.
    fs::remove_all(directory, ec);
    ::close(fd);
    removed.push_back("removed what a stopped gateway left: '" + directory + "' and " +
                      std::to_string(actions) + " registered path(s)");
  }
  return removed;
}

void remove_own_directories() {
  // Each directory is removed before its lock descriptor is closed. Clearing the map afterwards
  // lets a later claim start again.
  for (const auto& [directory, fd] : claimed()) {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    ::close(fd);
  }
  claimed().clear();
}

}  // namespace vnl::gateway
