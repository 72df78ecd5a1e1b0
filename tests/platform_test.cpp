/*
 * Exercises the file and shared-library helpers against the real file system and dynamic loader.
 * read_file is checked on binary content, with and without a byte limit, and on two failures that
 * differ by the step that failed. SharedLibrary is checked on a missing library, a symbol that
 * exists and one that does not. Failures are caught as FileReadError or Error and compared by
 * kind, errno, failing step and exact message.
 */
#include "common/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace vnl::platform {
namespace {

TEST(ReadFile, ReadsWholeOrUpToTheLimitAndNamesTheStepThatFailed) {
  const std::string dir = make_unique_directory(temp_directory(), "vnl_read_");
  const std::string file = dir + "/f";
  using namespace std::string_literals;
  // The zero byte and CR LF show the read is binary and does not stop at a NUL; the 100000-byte
  // tail shows the whole file comes back, not a prefix.
  const std::string bytes = "a\0b\r\n"s + std::string(100000, 'x');
  replace_file(file, bytes);
  EXPECT_EQ(read_file(file), bytes);
  EXPECT_EQ(read_file(file, 3), bytes.substr(0, 3));
  // A limit of 0 gives an empty string, not the whole file.
  EXPECT_EQ(read_file(file, 0), "");
  replace_file(file, "");
  EXPECT_EQ(read_file(file), "");

  struct Case {
    std::string path;
    int error;
    bool at_open;
    std::string message;
  };
  // A missing path fails at open with ENOENT, while a directory fails only at the read with
  // EISDIR, so at_open and the message verb tell the two steps apart.
  const Case cases[] = {
      {dir + "/missing", ENOENT, true,
       "cannot open '" + dir + "/missing': No such file or directory"},
      {dir, EISDIR, false, "cannot read '" + dir + "': Is a directory"},
  };
  for (const Case& c : cases) {
    try {
      read_file(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const FileReadError& e) {
      EXPECT_EQ(e.kind(), "OSError");
      EXPECT_EQ(e.error_number(), c.error);
      EXPECT_EQ(e.at_open(), c.at_open);
      EXPECT_EQ(e.what(), c.message);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(SharedLibrary, FailuresNameThePathAndTheSymbol) {
  try {
    SharedLibrary missing("/nonexistent/libnothing.so");
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ImportError");
    EXPECT_TRUE(
        std::string(e.what()).starts_with("cannot load the library '/nonexistent/libnothing.so': "))
        << e.what();
  }
  // cos(0.0) is exactly 1.0, so the returned pointer really is the library's function.
  SharedLibrary libm("libm.so.6");
  using cos_fn = double (*)(double);
  EXPECT_EQ(reinterpret_cast<cos_fn>(libm.symbol("cos"))(0.0), 1.0);
  try {
    libm.symbol("no_such_symbol");
    ADD_FAILURE() << "found";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ImportError");
    EXPECT_STREQ(e.what(), "the library 'libm.so.6' has no symbol 'no_such_symbol'");
  }
}

}  // namespace
}  // namespace vnl::platform
