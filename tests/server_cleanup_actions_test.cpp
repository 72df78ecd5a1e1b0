// What the server end removes for a worker that has ended: exactly the
// registered entries, never what a symbolic link inside them points at, and
// nothing at all for a registration that does not name what its kind says.
#include "server/cleanup_actions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "common/error.h"
#include "libvnlproto.h"

namespace vnl::server {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Each test gets its own directory, made by mkdtemp under the system temporary directory, and the
// destructor removes it whole, so no file or link a test makes outlives that test.
class CleanupActions : public ::testing::Test {
 protected:
  CleanupActions() {
    std::string pattern = (fs::temp_directory_path() / "cleanup_test_XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable string
    // passed through data(); a failure throws from the constructor, so no test body runs without a
    // root.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
  }
  ~CleanupActions() override { fs::remove_all(root); }

  // Paths are joined by plain concatenation, so at("work") + "/" keeps the trailing separator that
  // one test depends on.
  std::string at(const std::string& relative) const { return root + "/" + relative; }
  void file(const std::string& relative, const std::string& text = "data") const {
    // Missing parents are created first, so file("work/sub/deeper/b") works in an empty root.
    fs::create_directories(fs::path(at(relative)).parent_path());
    std::ofstream(at(relative)) << text;
  }
  static std::string content(const std::string& path) {
    std::ifstream in(path);
    // Reads the whole file, so a target can be checked to still hold exactly "keep me" after a
    // removal.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root;
};

TEST_F(CleanupActions, ReadsKindAndPathOfARegisterMessageOnly) {
  // The path holds a '|' and must come back whole, so everything after the kind is taken as the
  // path and is not split at each separator.
  const auto action = read_cleanup_action(proto::create_register("deltree", "/tmp/a|b"));
  ASSERT_TRUE(action);
  EXPECT_EQ(action->kind, "deltree");
  EXPECT_EQ(action->path, "/tmp/a|b");
  // A register message with a kind but no path, a progress message and the online message each
  // yield no action.
  for (const std::string& other : {std::string(proto::REGISTER_TEMPLATE) + "delete",
                                   proto::create_progress(5), std::string(proto::ONLINE)}) {
    EXPECT_FALSE(read_cleanup_action(other)) << other;
  }
}

TEST_F(CleanupActions, DeltreeRemovesTheTreeButNothingItsLinksPointAt) {
  file("work/a");
  file("work/sub/deeper/b");
  fs::create_directories(at("work/empty"));
  file("outside/precious", "keep me");
  // Two directory links and one file link point into outside; a removal that followed any of them
  // would empty or delete precious.
  fs::create_directory_symlink(at("outside"), at("work/dir-link"));
  fs::create_directory_symlink(at("outside"), at("work/sub/dir-link"));
  fs::create_symlink(at("outside/precious"), at("work/sub/file-link"));
  // A dangling link has no target at all, yet it must still be removed as an entry of the tree.
  fs::create_symlink(at("nowhere"), at("work/dangling"));

  EXPECT_EQ(carry_out({"deltree", at("work")}), "removed");

  // symlink_status does not follow links, so even a leftover dangling link would count as existing
  // here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("work"))));
  EXPECT_EQ(content(at("outside/precious")), "keep me");
  // Exactly one entry is left in outside, namely precious, so nothing there was removed or added.
  EXPECT_EQ(std::distance(fs::directory_iterator(at("outside")), fs::directory_iterator()), 1);
}

TEST_F(CleanupActions, DeleteRemovesAFileOrALinkButNotItsTarget) {
  file("worker.log");
  file("target", "keep me");
  fs::create_symlink(at("target"), at("link"));

  EXPECT_EQ(carry_out({"delete", at("worker.log")}), "removed");
  EXPECT_EQ(carry_out({"delete", at("link")}), "removed");

  EXPECT_FALSE(fs::exists(at("worker.log")));
  // Checked with symlink_status because exists() on the link would follow it to target, which must
  // still exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("link"))));
  EXPECT_EQ(content(at("target")), "keep me");
}

TEST_F(CleanupActions, WhatIsGoneAlreadyIsNoFailure) {
  // A missing entry reports "already gone" and does not throw, even when its parent directory is
  // missing too.
  EXPECT_EQ(carry_out({"delete", at("never-made")}), "already gone");
  EXPECT_EQ(carry_out({"deltree", at("no/such/parent")}), "already gone");
  // A trailing separator names the same directory.
  fs::create_directories(at("work"));
  EXPECT_EQ(carry_out({"deltree", at("work") + "/"}), "removed");
  EXPECT_FALSE(fs::exists(at("work")));
}

TEST_F(CleanupActions, RefusesARegistrationThatDoesNotNameWhatItsKindSaysAndTouchesNothing) {
  file("dir/inside");
  file("plain");
  fs::create_directory_symlink(at("dir"), at("dir-link"));
  // Each case must be refused: the root, relative and empty paths, paths with "." or ".."
  // components even when they resolve inside the root, a link or a plain file given to deltree, a
  // directory given to delete, and a kind that is not known.
  const CleanupAction cases[] = {
      {"deltree", "/"},
      {"deltree", "//"},
      {"deltree", "relative/dir"},
      {"deltree", ""},
      {"deltree", at("dir/..")},
      {"deltree", at("dir/../dir")},
      {"deltree", at("./dir")},
      {"deltree", at("dir-link")},
      {"deltree", at("plain")},
      {"delete", at("dir")},
      {"delete", "/"},
      {"rmtree", at("dir")},
  };
  for (const auto& action : cases) {
    SCOPED_TRACE(action.kind + " " + action.path);
    try {
      carry_out(action);
      ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "AssertionError");
      // The message names the path, except for the unknown kind, where it names that kind.
      EXPECT_NE(std::string(e.what()).find(action.kind == "rmtree" ? "rmtree" : action.path),
                std::string::npos)
          << e.what();
    }
  }
  // Once every case has been refused, the directory behind the link, the file inside it and the
  // link itself are all still there.
  EXPECT_TRUE(fs::exists(at("dir/inside")));
  EXPECT_TRUE(fs::exists(at("plain")));
  EXPECT_TRUE(fs::is_symlink(at("dir-link")));
}

}  // namespace
}  // namespace vnl::server
