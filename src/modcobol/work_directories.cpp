/*
 * Manages a worker's directories: its own work directory, one alternate directory per SW_TEMP
 * value, and the current one chosen for each call. create makes the worker's directory once. Each
 * call then runs choose and enter, and afterwards empty clears the current directory and the
 * worker's directory of every entry except runcbl.cbc and runcbl.log. A DirectoryWatch shared by
 * these methods decides whether a directory is listed at all, and a failed listing or removal
 * marks it again for the next emptying. Messages about vanished directories and failed removals go
 * to the WorkerLog given at construction.
 */
#include "modcobol/work_directories.h"

#include <filesystem>
#include <system_error>

#include "common/path_rules.h"
#include "common/platform.h"
#include "modcobol/worker_log.h"

namespace vnl {

namespace fs = std::filesystem;

namespace {

// Compares the file name exactly, so a differently cased "RUNCBL.LOG" is removed; subdirectories
// are removed whole, whatever they contain.
bool is_kept(const fs::path& name) { return name == "runcbl.cbc" || name == "runcbl.log"; }

// `directory` when absolute, else inside the system's directory for
// temporary files.
std::string in_temp_directory(const std::string& directory) {
  // For example, "x" becomes "x" inside the temporary directory, and "/data/x" is used unchanged.
  return path::is_absolute(directory) ? directory
                                      : path::join(platform::temp_directory(), directory);
}

}  // namespace

void WorkDirectories::create(const std::string& path_temp) {
  // The worker's directory is registered with the watch so that later emptying can ask it whether
  // to list the directory.
  wrkpath_ = path::normalize(platform::make_unique_directory(path_temp, "tmp_"));
  watch_.add(wrkpath_);
}

// Without a value, the worker's directory is current and created is false; a value already seen
// reuses its directory unless that directory has vanished.
WorkDirectories::Choice WorkDirectories::choose(const std::optional<std::string>& sw_temp) {
  if (!sw_temp) {
    curwrkpath_ = wrkpath_;
    return {*curwrkpath_, false};
  }
  if (const auto known = altwrkpath_.find(*sw_temp); known != altwrkpath_.end()) {
    // Something outside the worker (a cleaner of old temporary files) may
    // have removed it; then the value gets a new directory, as a new value
    // would, instead of failing every call that names it.
    std::error_code ec;
    // The error_code form means a failure to check the directory counts as gone and leads to a new
    // directory, instead of an exception.
    if (fs::is_directory(known->second, ec)) {
      curwrkpath_ = known->second;
      return {*curwrkpath_, false};
    }
    log_.log({"Alternate work directory '" + known->second + "' for SW_TEMP '" + *sw_temp +
              "' is gone; creating a new one"});
  }
  const std::string directory =
      path::normalize(platform::make_unique_directory(in_temp_directory(*sw_temp), "vnl_"));
  // Replaces the vanished directory's path in the map; the old path is no longer reported by
  // altwrkpath().
  altwrkpath_.insert_or_assign(*sw_temp, directory);
  watch_.add(directory);
  curwrkpath_ = directory;
  return {*curwrkpath_, true};
}

void WorkDirectories::enter() {
  // With no call's choice pending, the worker's own directory is entered.
  const std::string& directory = curwrkpath_ ? *curwrkpath_ : wrkpath_;
  try {
    platform::change_directory(directory);
    return;
  } catch (const Error&) {
    std::error_code ec;
    // Only the worker's own directory is recreated, and only when nothing at all is at its path;
    // symlink_status makes a dangling link count as existing. An alternate directory, or a path
    // that is taken, rethrows the original error.
    if (directory != wrkpath_ || fs::exists(fs::symlink_status(directory, ec))) throw;
  }
  log_.log({"Work directory '" + directory + "' is gone; creating it again"});
  platform::make_directory(directory);
  watch_.add(directory);
  platform::change_directory(directory);
}

void WorkDirectories::empty() {
  // Refreshing first lets the watch reflect what the call just wrote before take is asked about
  // each directory.
  watch_.refresh();
  if (curwrkpath_) {
    // The current directory is emptied first, with a colon in its removal messages. If the listing
    // throws, curwrkpath_ stays set and the worker's directory is not emptied on this pass.
    empty_directory(*curwrkpath_, true);
    curwrkpath_.reset();
  }
  empty_directory(wrkpath_, false);
}

void WorkDirectories::empty_directory(const std::string& directory, bool closing_colon) {
  // A directory the watch does not report is skipped without being listed.
  if (!watch_.take(directory)) return;
  // A listing that fails, at its start or part-way, is done again next time.
  try {
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
      remove_entry(entry, directory, closing_colon);
    }
  } catch (...) {
    // Marked before rethrowing so that the next empty() lists it again.
    watch_.mark(directory);
    throw;
  }
}

void WorkDirectories::remove_entry(const fs::directory_entry& entry, const std::string& directory,
                                   bool closing_colon) {
  if (is_kept(entry.path().filename())) return;
  try {
    std::error_code ec;
    // symlink_status keeps a link to a directory from being followed: remove_all is only used for
    // real directories, and a link is removed itself.
    if (fs::is_directory(fs::symlink_status(entry.path(), ec))) {
      fs::remove_all(entry.path());
    } else {
      fs::remove(entry.path());
    }
  } catch (...) {
    std::error_code ec;
    // Checked again after the failure, only to say "folder" or "file" in the message; the colon,
    // used for the current directory only, is followed by the traceback that with_trace appends.
    const bool folder = fs::is_directory(fs::symlink_status(entry.path(), ec));
    const std::string message = std::string("Error removing ") + (folder ? "folder" : "file") +
                                " '" + entry.path().string() + "'" + (closing_colon ? ":" : "");
    try {
      // A failure to log is swallowed so the remaining entries are still tried and the directory
      // is still marked.
      log_.log({message}, LogOptions::with_trace());
    } catch (...) {
    }
    watch_.mark(directory);  // listed again next time
  }
}

}  // namespace vnl
