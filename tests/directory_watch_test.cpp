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
  EXPECT_TRUE(watch.take("/never/added"));
  watch.add(dir);
  watch.refresh();
  EXPECT_TRUE(watch.take(dir));  // new: unknown content
  EXPECT_FALSE(watch.take(dir));

  append_to_file(dir + "/existing", "x");
  watch.refresh();
  EXPECT_TRUE(watch.take(dir));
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
  EXPECT_TRUE(watch.take(dir));
  std::filesystem::remove_all(parent);
}

}  // namespace
}  // namespace vnl::platform
