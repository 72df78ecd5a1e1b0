/*
 * Parses a worker's register messages into cleanup actions and carries each out by deleting a file
 * or a whole directory tree. carry_out checks the kind and the path before touching anything,
 * opens the parent directory, checks the entry's type with fstatat without following links, then
 * hands it to remove_entry. remove_entry recurses through open directory descriptors, naming each
 * child relative to its parent's descriptor; the path string only feeds the error messages. Each
 * directory is listed in full before any of its entries is removed, and then the emptied directory
 * itself is removed.
 */
#include "server/cleanup_actions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/error.h"
#include "libvnlproto.h"
#include "server/unique_fd.h"

namespace vnl::server {

namespace {

// Lets the unique_ptr close the DIR stream, and with it its descriptor, whenever remove_entry
// leaves, including by an exception thrown during the recursion.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Removes the entry `name` of the open directory `parent`: a directory with
// everything below it, anything else (a symbolic link included) by itself.
// An entry that vanishes meanwhile counts as removed. `path` names the entry
// in messages.
void remove_entry(int parent, const std::string& name, const std::string& path) {
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW a symbolic link is examined as itself, so it takes the non-directory
  // branch below and only the link is unlinked.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    throw os_error("cannot examine '" + path + "'", errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
      throw os_error("cannot remove '" + path + "'", errno);
    }
    return;
  }
  // O_NOFOLLOW: should the directory have been replaced by a link since the
  // fstatat, the open fails instead of entering the link's target.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw os_error("cannot open the directory '" + path + "'", errno);
  // Once fdopendir succeeds the stream owns `fd`; when it fails `fd` is still ours, so it is
  // closed by hand.
  DirHandle dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    throw os_error("cannot read the directory '" + path + "'", err);
  }
  // Names first, removals after: readdir is unspecified for entries removed
  // while it runs.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, so errno is cleared first and only a
  // nonzero errno afterwards means an error.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  if (errno != 0) throw os_error("cannot read the directory '" + path + "'", errno);
  // The child's parent is this directory's own descriptor, not a path, so the recursion stays
  // inside the directory that was opened.
  for (const std::string& child : names)
    remove_entry(::dirfd(dir.get()), child, path + "/" + child);
  dir.reset();
  // ENOENT means the directory vanished meanwhile, which counts as removed.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    throw os_error("cannot remove the directory '" + path + "'", errno);
  }
}

// True when a component of `path` is "." or "..".
bool has_dot_component(std::string_view path) {
  std::size_t start = 0;
  // Using `<=` also checks the last component after the final slash. For "/a/..", the components
  // are "", "a", then "..", which returns true.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component == "." || component == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<CleanupAction> read_cleanup_action(std::string_view message) {
  auto pieces = proto::read_register(message);
  // Exactly two pieces are needed: the kind, then the path.
  if (!pieces || pieces->size() != 2) return std::nullopt;
  return CleanupAction{std::move((*pieces)[0]), std::move((*pieces)[1])};
}

std::string carry_out(const CleanupAction& action) {
  const bool tree = action.kind == "deltree";
  if (!tree && action.kind != "delete") {
    throw assertion_error("unknown cleanup action '" + action.kind + "' for '" + action.path +
                          "', nothing removed");
  }
  std::string path = action.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path.front() != '/' || path == "/" || has_dot_component(path)) {
    throw assertion_error("refusing to remove '" + action.path +
                          "': not an absolute path below the root without '.' or '..'");
  }
  const std::size_t slash = path.rfind('/');
  // For "/tmp/x", slash is 4, the parent is "/tmp" and the name is "x". For "/x", slash is 0, so
  // the parent is "/".
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);

  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) {
    // A missing parent means the entry itself cannot exist either.
    if (errno == ENOENT) return "already gone";
    throw os_error("cannot open the directory '" + parent + "'", errno);
  }
  struct stat st {};
  if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return "already gone";
    throw os_error("cannot examine '" + path + "'", errno);
  }
  // Both type checks come before remove_entry, so a refused action removes nothing.
  if (tree && !S_ISDIR(st.st_mode)) {
    throw assertion_error("refusing to remove '" + path +
                          "': registered as a directory, but it is " +
                          (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory"));
  }
  if (!tree && S_ISDIR(st.st_mode)) {
    throw assertion_error("refusing to remove '" + path +
                          "': registered as a file, but it is a directory");
  }
  remove_entry(parent_fd.get(), name, path);
  return "removed";
}

}  // namespace vnl::server
