#include "common/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace vnl::platform {
namespace {

TEST(EnvironmentSnapshot, RestorePutsBackChangedAndRemovedVariablesAndDropsNewOnes) {
  ::setenv("VNL_T_KEEP", "1", 1);
  ::setenv("VNL_T_CHANGE", "before", 1);
  ::setenv("VNL_T_REMOVE", "here", 1);
  ::unsetenv("VNL_T_NEW");
  EnvironmentSnapshot snapshot = EnvironmentSnapshot::take();
  EXPECT_EQ(snapshot.variables().at("VNL_T_CHANGE"), "before");

  for (int round = 0; round < 2; ++round) {
    ::setenv("VNL_T_CHANGE", "after", 1);
    ::unsetenv("VNL_T_REMOVE");
    ::setenv("VNL_T_NEW", "leak", 1);
    snapshot.restore();
    EXPECT_STREQ(std::getenv("VNL_T_KEEP"), "1");
    EXPECT_STREQ(std::getenv("VNL_T_CHANGE"), "before");
    EXPECT_STREQ(std::getenv("VNL_T_REMOVE"), "here");
    EXPECT_EQ(std::getenv("VNL_T_NEW"), nullptr);
  }
  snapshot.restore();  // nothing changed
  EXPECT_EQ(environment_snapshot(), snapshot.variables());
  for (const char* name : {"VNL_T_KEEP", "VNL_T_CHANGE", "VNL_T_REMOVE"}) ::unsetenv(name);
}

}  // namespace
}  // namespace vnl::platform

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
