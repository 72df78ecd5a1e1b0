// The path rules against an independent oracle: every expected value below
// was produced by Python 3.11's posixpath and ntpath (normpath, dirname,
// join, isabs). Where our rules deliberately differ, the row also holds our
// value and the comment says why; every other row must match the oracle.
#include <gtest/gtest.h>

#include <string_view>

#include "common/path_rules.h"

namespace vnl::path {
namespace {

struct SplitCase {
  std::string_view path;
  std::string_view normpath;  // oracle
  std::string_view dirname;   // oracle
  // Our value where it differs from the oracle; nullptr where it agrees.
  const char* ours_normalize = nullptr;
  const char* ours_directory = nullptr;
};

struct JoinCase {
  std::string_view a;
  std::string_view b;
  std::string_view joined;  // oracle; our rules agree on every row
};

struct AbsoluteCase {
  std::string_view path;
  bool absolute;  // oracle
};

void check_split(const SplitCase& c, Flavor flavor) {
  SCOPED_TRACE(testing::Message() << "path '" << c.path << "'");
  if (c.ours_normalize == nullptr) {
    EXPECT_EQ(normalize(c.path, flavor), c.normpath);
  } else {
    EXPECT_NE(std::string_view(c.ours_normalize), c.normpath) << "row no longer differs";
    EXPECT_EQ(normalize(c.path, flavor), c.ours_normalize);
  }
  if (c.ours_directory == nullptr) {
    EXPECT_EQ(directory_part(c.path, flavor), c.dirname);
  } else {
    EXPECT_NE(std::string_view(c.ours_directory), c.dirname) << "row no longer differs";
    EXPECT_EQ(directory_part(c.path, flavor), c.ours_directory);
  }
}

// Two places where ours differs from posixpath:
// - normalize: POSIX leaves the meaning of exactly two leading slashes to the
//   implementation, so normpath keeps "//" at the start (and only then). Our
//   rule makes every run of separators one, leading ones included: on the
//   systems we run on "//a" and "/a" name the same file.
// - directory_part: dirname keeps a head made only of separators as it is
//   ("//" for "//a", "///" for "///a"); our rule keeps a root as one
//   separator, the same root that normalize gives.
const SplitCase kPosixSplit[] = {
    {"", ".", ""},
    {".", ".", ""},
    {"..", "..", ""},
    {"/", "/", "/"},
    {"//", "//", "//", "/", "/"},
    {"///", "/", "///", nullptr, "/"},
    {"a", "a", ""},
    {"a/", "a", "a"},
    {"a//", "a", "a"},
    {"/a", "/a", "/"},
    {"//a", "//a", "//", "/a", "/"},
    {"///a", "/a", "///", nullptr, "/"},
    {"//a/b", "//a/b", "//a", "/a/b", nullptr},
    {"a/b", "a/b", "a"},
    {"a/b/", "a/b", "a/b"},
    {"a//b", "a/b", "a"},
    {"a/./b", "a/b", "a/."},
    {"./a", "a", "."},
    {"a/.", "a", "a"},
    {"./", ".", "."},
    {"a/..", ".", "a"},
    {"a/../b", "b", "a/.."},
    {"a/b/../../..", "..", "a/b/../.."},
    {"../a", "../a", ".."},
    {"../../a", "../../a", "../.."},
    {"..//..", "../..", ".."},
    {"/..", "/", "/"},
    {"/../a", "/a", "/.."},
    {"/./..", "/", "/."},
    {"/a/b/../c/./d/", "/a/c/d", "/a/b/../c/./d"},
    {"x/./..", ".", "x/."},
    {".a/..b/...", ".a/..b/...", ".a/..b"},
    {"a/.../b", "a/.../b", "a/..."},
    {"a\\b", "a\\b", ""},
    {"/srv/env/app/../bin/PROG", "/srv/env/bin/PROG", "/srv/env/app/../bin"},
    {"/srv/env/svc/x.json", "/srv/env/svc/x.json", "/srv/env/svc"},
};

TEST(PathRulesPosix, NormalizeAndDirectoryPartMatchPosixpath) {
  for (const SplitCase& c : kPosixSplit) check_split(c, Flavor::posix);
}

const JoinCase kPosixJoin[] = {
    {"", "", ""},
    {"", "b", "b"},
    {"a", "", "a/"},
    {"a", "b", "a/b"},
    {"a/", "b", "a/b"},
    {"a//", "b", "a//b"},
    {"a", "/b", "/b"},
    {"/a", "//b", "//b"},
    {"/", "b", "/b"},
    {"/", "/", "/"},
    {"a", "b/", "a/b/"},
    {"a", ".", "a/."},
    {"a", "b/c", "a/b/c"},
    {"/srv/env", "svc/x.json", "/srv/env/svc/x.json"},
    {"/srv/env/app", "../bin/PROG", "/srv/env/app/../bin/PROG"},
    {"/srv/env", "/abs/PROG", "/abs/PROG"},
};

TEST(PathRulesPosix, JoinMatchesPosixpath) {
  for (const JoinCase& c : kPosixJoin) {
    EXPECT_EQ(join(c.a, c.b, Flavor::posix), c.joined) << "'" << c.a << "' + '" << c.b << "'";
  }
}

// Only "/" separates and only a leading "/" roots a POSIX path: drives and
// backslashes are ordinary characters.
const AbsoluteCase kPosixAbsolute[] = {
    {"", false},   {"a", false},   {"/a", true},         {"C:\\a", false},
    {"C:", false}, {"\\a", false}, {"\\\\s\\sh", false}, {"a\\b", false},
};

TEST(PathRulesPosix, IsAbsoluteMatchesPosixpath) {
  for (const AbsoluteCase& c : kPosixAbsolute) {
    EXPECT_EQ(is_absolute(c.path, Flavor::posix), c.absolute) << "'" << c.path << "'";
  }
}

// Windows: drives ("C:"), both separators, UNC drives ("\\server\share", and
// the incomplete "\\server", which must stay a network name), drive-relative
// paths ("C:a"). Two differences from ntpath. The same as for POSIX: dirname
// keeps a head made only of separators as it is ("C:\\" for "C:\\a"); our
// rule keeps the root as one separator. And normpath turns ".\C:x" into
// "C:x", a path relative to drive C: rather than the name "C:x" here, and
// normpath of that result is another path again; our rule keeps the ".".
// And a separator is no drive letter: "\:a" and "/:a" are rooted paths.
const SplitCase kWindowsSplit[] = {
    {R"()", R"(.)", R"()"},
    {R"(.)", R"(.)", R"()"},
    {R"(\)", R"(\)", R"(\)"},
    {R"(/)", R"(\)", R"(/)"},
    {R"(C:)", R"(C:)", R"(C:)"},
    {R"(C:\)", R"(C:\)", R"(C:\)"},
    {R"(C:/)", R"(C:\)", R"(C:/)"},
    {R"(C:.)", R"(C:)", R"(C:)"},
    {R"(C:a)", R"(C:a)", R"(C:)"},
    {R"(C:a\b)", R"(C:a\b)", R"(C:a)"},
    {R"(C:..\a)", R"(C:..\a)", R"(C:..)"},
    {R"(C:\a\b)", R"(C:\a\b)", R"(C:\a)"},
    {R"(C:\\a)", R"(C:\a)", R"(C:\\)", nullptr, R"(C:\)"},
    {R"(C:\a\..\..\b)", R"(C:\b)", R"(C:\a\..\..)"},
    {R"(C:\..)", R"(C:\)", R"(C:\)"},
    {R"(C:\.\a)", R"(C:\a)", R"(C:\.)"},
    {R"(C:\a/b\..)", R"(C:\a)", R"(C:\a/b)"},
    {R"(c:\x\)", R"(c:\x)", R"(c:\x)"},
    {R"(a/b\c)", R"(a\b\c)", R"(a/b)"},
    {R"(a\\b\\)", R"(a\b)", R"(a\\b)"},
    {R"(a\..\..)", R"(..)", R"(a\..)"},
    {R"(..\a)", R"(..\a)", R"(..)"},
    {R"(.\)", R"(.)", R"(.)"},
    {R"(\a\b)", R"(\a\b)", R"(\a)"},
    {R"(\\s\sh)", R"(\\s\sh)", R"(\\s\sh)"},
    {R"(\\s\sh\)", R"(\\s\sh\)", R"(\\s\sh\)"},
    {R"(\\s\sh\a\b)", R"(\\s\sh\a\b)", R"(\\s\sh\a)"},
    {R"(\\s\sh\a\..\..\b)", R"(\\s\sh\b)", R"(\\s\sh\a\..\..)"},
    {R"(//s/sh/a)", R"(\\s\sh\a)", R"(//s/sh/)"},
    {R"(\\s\sh/a)", R"(\\s\sh\a)", R"(\\s\sh/)"},
    {R"(\\server)", R"(\\server)", R"(\\server)"},
    {R"(\\server\)", R"(\\server\)", R"(\\server\)"},
    {R"(\\\a)", R"(\\\a)", R"(\\\a)"},
    {R"(.\C:x)", R"(C:x)", R"(.)", R"(.\C:x)"},
    {R"(a\..\C:x\y)", R"(C:x\y)", R"(a\..\C:x)", R"(.\C:x\y)"},
    {R"(./.:.)", R"(.:.)", R"(.)", R"(.\.:.)"},
    {R"(C:x\..\D:y)", R"(C:D:y)", R"(C:x\..)"},
    {R"(\:.\..x)", R"(\:..x)", R"(\:.)", R"(\:.\..x)"},
    {R"(/:a)", R"(\:a)", R"(/:)", nullptr, R"(/)"},
};

TEST(PathRulesWindows, NormalizeAndDirectoryPartMatchNtpath) {
  for (const SplitCase& c : kWindowsSplit) check_split(c, Flavor::windows);
}

const JoinCase kWindowsJoin[] = {
    {R"()", R"()", R"()"},
    {R"()", R"(b)", R"(b)"},
    {R"(C:\a)", R"()", R"(C:\a\)"},
    {R"(C:\a)", R"(b)", R"(C:\a\b)"},
    {R"(C:\a\)", R"(b)", R"(C:\a\b)"},
    {R"(C:/a)", R"(b)", R"(C:/a\b)"},
    {R"(a/)", R"(b)", R"(a/b)"},
    {R"(C:\a)", R"(\b)", R"(C:\b)"},
    {R"(C:\a)", R"(/b)", R"(C:/b)"},
    {R"(a)", R"(\b)", R"(\b)"},
    {R"(C:\a)", R"(D:\b)", R"(D:\b)"},
    {R"(C:\a)", R"(D:b)", R"(D:b)"},
    {R"(C:\a)", R"(C:b)", R"(C:\a\b)"},
    {R"(C:\a)", R"(c:b)", R"(c:\a\b)"},
    {R"(C:\a)", R"(c:\b)", R"(c:\b)"},
    {R"(C:\a)", R"(C:)", R"(C:\a\)"},
    {R"(C:)", R"(b)", R"(C:b)"},
    {R"(C:)", R"(\b)", R"(C:\b)"},
    {R"()", R"(C:b)", R"(C:b)"},
    {R"(a)", R"(C:b)", R"(C:b)"},
    {R"(\a)", R"(b)", R"(\a\b)"},
    {R"(\\s\sh)", R"(x)", R"(\\s\sh\x)"},
    {R"(\\s\sh)", R"(\x)", R"(\\s\sh\x)"},
    {R"(\\s\sh\a)", R"(x)", R"(\\s\sh\a\x)"},
    {R"(\\s\sh\a)", R"(\\t\u\x)", R"(\\t\u\x)"},
    {R"(\\s\sh\a)", R"(\\S\SH)", R"(\\S\SH\a\)"},
    {R"(C:\a)", R"(\\s\sh\x)", R"(\\s\sh\x)"},
    {R"(\\s\sh\a)", R"(C:x)", R"(C:x)"},
    {R"(\\server)", R"(x)", R"(\\server\x)"},
};

TEST(PathRulesWindows, JoinMatchesNtpath) {
  for (const JoinCase& c : kWindowsJoin) {
    EXPECT_EQ(join(c.a, c.b, Flavor::windows), c.joined) << "'" << c.a << "' + '" << c.b << "'";
  }
}

const AbsoluteCase kWindowsAbsolute[] = {
    {R"()", false},        {R"(a)", false},   {R"(/a)", true}, {R"(C:\a)", true},
    {R"(C:a)", false},     {R"(C:)", false},  {R"(\a)", true}, {R"(\\s\sh)", true},
    {R"(\\server)", true}, {R"(a\b)", false},
};

TEST(PathRulesWindows, IsAbsoluteMatchesNtpath) {
  for (const AbsoluteCase& c : kWindowsAbsolute) {
    EXPECT_EQ(is_absolute(c.path, Flavor::windows), c.absolute) << "'" << c.path << "'";
  }
}

}  // namespace
}  // namespace vnl::path
