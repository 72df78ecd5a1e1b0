/*
 * Tests DirectoryWatch and is_local_file_system. DirectoryWatch's take() reports whether a
 * directory may have gained entries since it was last taken. refresh() must run between a change
 * and take() for the change to show, and mark() makes the next take() report a change.
 * is_local_file_system classifies file system type numbers.
 */
#include "common/directory_watch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "common/platform.h"

namespace vnl::platform {
namespace {

TEST(DirectoryWatch, ADirectoryCountsAsChangedOnlyWhenEntriesMayHaveAppeared) {
  const std::string parent = make_unique_directory(temp_directory(), "vnl_watch_");
  const std::string dir = make_unique_directory(parent, "w_");
  DirectoryWatch watch;
  // A path that was never added always counts as changed.
  EXPECT_TRUE(watch.take("/never/added"));
  watch.add(dir);
  watch.refresh();
  EXPECT_TRUE(watch.take(dir));  // new: unknown content
  // take clears the flag, so a second take with no refresh in between reports no change.
  EXPECT_FALSE(watch.take(dir));

  append_to_file(dir + "/existing", "x");
  watch.refresh();
  EXPECT_TRUE(watch.take(dir));
  // Appending to an existing file and moving it out only change or remove entries, which must not
  // count. Moving a file in adds an entry, which does count.
  append_to_file(dir + "/existing", "more");  // no new entry
  ::rename((dir + "/existing").c_str(), (parent + "/moved").c_str());
  watch.refresh();
  EXPECT_FALSE(watch.take(dir));
  ::rename((parent + "/moved").c_str(), (dir + "/back").c_str());
  watch.refresh();
  EXPECT_TRUE(watch.take(dir));
  watch.mark(dir);
  EXPECT_TRUE(watch.take(dir));

  std::filesystem::remove_all(dir);  // gone: always counts as changed
  watch.refresh();
  EXPECT_TRUE(watch.take(dir));
  // A vanished directory stays changed on every take, unlike a present one.
  EXPECT_TRUE(watch.take(dir));
  std::filesystem::remove_all(parent);
}

TEST(DirectoryWatch, ADirectoryMadeAgainIsWatchedAgain) {
  const std::string dir = make_unique_directory(temp_directory(), "vnl_watch_");
  DirectoryWatch watch;
  watch.add(dir);
  watch.refresh();
  EXPECT_TRUE(watch.take(dir));
  // Removing and recreating the directory, then adding it again, watches the new one: the first
  // take reports a change, and later takes only report after a new entry appears.
  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  watch.add(dir);
  watch.refresh();
  EXPECT_TRUE(watch.take(dir));
  EXPECT_FALSE(watch.take(dir));  // trusted again, not listed every time
  append_to_file(dir + "/new", "x");
  watch.refresh();
  EXPECT_TRUE(watch.take(dir));
  std::filesystem::remove_all(dir);
}

TEST(DirectoryWatch, OnlyFileSystemsKnownToBeLocalAreTrusted) {
  const std::pair<long, bool> cases[] = {
      {0xEF53, true},       // ext4
      {0x01021994, true},   // tmpfs
      {0x794c7630, true},   // overlayfs
      {0x6969, false},      // NFS
      {0xFF534D42, false},  // CIFS
      {0xFE534D42, false},  // SMB2
      {0x65735546, false},  // FUSE
      {0x01021997, false},  // 9p
      {0x12345678, false},  // unknown
  };
  // The type is streamed on failure so the report shows which case broke.
  for (const auto& [type, local] : cases) EXPECT_EQ(is_local_file_system(type), local) << type;
}

}  // namespace
}  // namespace vnl::platform
