/*
 * Checks that EnvironmentSnapshot::take records the variables and that restore returns the process
 * environment to them: changed values are reset, removed ones set again and new ones unset.
 */
#include "common/environment_snapshot.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vnl::platform {
namespace {

TEST(EnvironmentSnapshot, RestorePutsBackChangedAndRemovedVariablesAndDropsNewOnes) {
  ::setenv("VNL_T_KEEP", "1", 1);
  ::setenv("VNL_T_CHANGE", "before", 1);
  ::setenv("VNL_T_REMOVE", "here", 1);
  ::unsetenv("VNL_T_NEW");
  EnvironmentSnapshot snapshot = EnvironmentSnapshot::take();
  EXPECT_EQ(snapshot.variables().at("VNL_T_CHANGE"), "before");

  // Two rounds show that a snapshot can be restored more than once and stays valid after use.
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
  // After a restore with nothing to undo, a fresh environment_snapshot() must equal the stored
  // variables, so restore added or dropped nothing else.
  EXPECT_EQ(environment_snapshot(), snapshot.variables());
  for (const char* name : {"VNL_T_KEEP", "VNL_T_CHANGE", "VNL_T_REMOVE"}) ::unsetenv(name);
}

}  // namespace
}  // namespace vnl::platform
