// The work directories without a runtime: what emptying finds when entries
// appear between calls, and a current directory removed from outside.
// Choosing by SW_TEMP value and the emptying of a call's leftovers are
// shown end to end in program_call_e2e_test.cpp.
#include "modcobol/work_directories.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>

#include "common/error.h"
#include "common/platform.h"
#include "file_text.h"
#include "libconfig.h"
#include "modcobol/worker_log.h"
#include "worker_config.h"

namespace vnl {
namespace {

namespace fs = std::filesystem;

// Collects the names of a directory's immediate entries only, without descending into
// subdirectories. A set is used so that comparisons ignore the iteration order.
std::set<std::string> entries(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

class WorkDirectoriesTest : public ::testing::Test {
 protected:
  WorkDirectoriesTest()
      : files("/nonexistent"),
        config(files.write()),
        log(files.directory() + "/worker.log", config),
        directories(log) {
    testing::internal::CaptureStdout();  // the log's echo
    directories.create(files.path_temp());
  }
  // Takes back the standard output captured in the constructor, which holds the log's echoes.
  ~WorkDirectoriesTest() override { testing::internal::GetCapturedStdout(); }

  test::WorkerConfig files;
  VarnelConfig config;
  WorkerLog log;
  WorkDirectories directories;
};

// runcbl.cbc is present before the directory is chosen and so counts as already there. Files that
// appear later, with or without a call, are the ones an emptying removes.
TEST_F(WorkDirectoriesTest, EmptyingRemovesWhateverAppearedSinceTheLastTimeWhoeverMadeIt) {
  const std::string wrk = directories.wrkpath();
  EXPECT_EQ(fs::path(wrk).parent_path(), files.path_temp());
  platform::replace_file(wrk + "/runcbl.cbc", "");
  // With no SW_TEMP the worker's own directory is chosen, and it already exists, so nothing is
  // created.
  const WorkDirectories::Choice choice = directories.choose(std::nullopt);
  EXPECT_EQ(choice.directory, wrk);
  EXPECT_FALSE(choice.created);
  // Written after the choice, so the emptying treats it as what the call left behind.
  platform::replace_file(wrk + "/left", "");
  directories.empty();
  EXPECT_EQ(entries(wrk), std::set<std::string>{"runcbl.cbc"});
  // The emptying also ends the call's use of the directory: there is no current work directory
  // afterwards.
  EXPECT_FALSE(directories.curwrkpath());

  // Between calls, without any call: a stray file and a directory moved in.
  directories.empty();
  platform::replace_file(wrk + "/stray", "");
  // A tree made outside the work directory and renamed into it, so nothing in the worker made it
  // there.
  fs::create_directories(files.directory() + "/elsewhere/inner");
  fs::rename(files.directory() + "/elsewhere", wrk + "/moved_in");
  // The stray file and the moved-in tree with its inner directory are both removed, and runcbl.cbc
  // is still kept.
  directories.empty();
  EXPECT_EQ(entries(wrk), std::set<std::string>{"runcbl.cbc"});
}

TEST_F(WorkDirectoriesTest, ACurrentDirectoryRemovedFromOutsideStopsTheEmptyingAndIsMadeAgain) {
  const std::string parent = files.directory() + "/alt";
  fs::create_directories(parent);
  // A SW_TEMP naming a directory other than path_temp gets a new work directory made inside it.
  const WorkDirectories::Choice first = directories.choose(parent);
  ASSERT_TRUE(first.created);
  const std::string gone = first.directory;
  directories.enter();
  EXPECT_EQ(fs::current_path(), gone);
  platform::replace_file(directories.wrkpath() + "/left", "");
  fs::remove_all(gone);

  // The current directory has vanished, so the emptying fails at the first step and changes
  // nothing further.
  EXPECT_THROW(directories.empty(), std::exception);
  EXPECT_EQ(directories.curwrkpath(), gone);                                 // still current
  EXPECT_EQ(entries(directories.wrkpath()), std::set<std::string>{"left"});  // not reached

  const WorkDirectories::Choice again = directories.choose(parent);
  EXPECT_TRUE(again.created);
  EXPECT_NE(again.directory, gone);
  // The new directory replaces the gone one as the alternate recorded for this SW_TEMP.
  EXPECT_EQ(directories.altwrkpath().at(parent), again.directory);
  EXPECT_NE(test::file_text(log.log_file())
                .find(" - Alternate work directory '" + gone + "' for SW_TEMP '" + parent +
                      "' is gone; creating a new one\n"),
            std::string::npos);
  // This emptying succeeds and also removes the "left" file from the worker's own directory, which
  // the failed one never reached.
  directories.empty();
  EXPECT_TRUE(entries(directories.wrkpath()).empty());
  // The process's current directory was inside a removed directory, so it is moved back to the
  // temporary directory.
  fs::current_path(platform::temp_directory());
}

TEST_F(WorkDirectoriesTest, TheWorkersOwnDirectoryRemovedFromOutsideIsMadeAgainAtItsPath) {
  const std::string wrk = directories.wrkpath();
  fs::remove_all(wrk);
  directories.choose(std::nullopt);
  directories.enter();
  EXPECT_EQ(fs::current_path(), wrk);
  // Only the owner and group bits are set on the remade directory, which gives rwx for both and
  // nothing for others.
  EXPECT_EQ(fs::status(wrk).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_all);
  EXPECT_NE(test::file_text(log.log_file())
                .find(" - Work directory '" + wrk + "' is gone; creating it again\n"),
            std::string::npos);
  // Watched again: what a call leaves there is removed after it.
  directories.empty();
  platform::replace_file(wrk + "/left_by_the_call", "");
  // The file appeared after the previous emptying, so this emptying removes it.
  directories.empty();
  EXPECT_TRUE(entries(wrk).empty());
  fs::current_path(platform::temp_directory());
}

}  // namespace
}  // namespace vnl
