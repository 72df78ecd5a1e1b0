#include "common/page_discard.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "resident_pages.h"

namespace vnl::platform {
namespace {

// Anonymous memory of `size` bytes from mmap, released at the end.
class Mapping {
 public:
  Mapping(std::size_t size, int flags) : size_(size) {
    data_ = static_cast<char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0));
    if (data_ == MAP_FAILED) data_ = nullptr;
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  char* data() const { return data_; }

 private:
  char* data_;
  std::size_t size_;
};

TEST(PageDiscard, OnlyPrivateAnonymousMemoryCountsAsDiscardable) {
  const std::size_t size = 4 * kDiscardMin;
  // A page that allows no access ends the private mapping, so that no
  // neighbour merges with it.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  Mapping private_memory(size + page, MAP_PRIVATE | MAP_ANONYMOUS);
  Mapping shared_memory(size, MAP_SHARED | MAP_ANONYMOUS);
  ASSERT_NE(private_memory.data(), nullptr);
  ASSERT_NE(shared_memory.data(), nullptr);
  ASSERT_EQ(::mprotect(private_memory.data() + size, page, PROT_NONE), 0);
  void* heap = std::malloc(64);
  char on_stack[64] = {};
  EXPECT_TRUE(is_private_anonymous(private_memory.data(), size));
  EXPECT_TRUE(is_private_anonymous(heap, 64));
  EXPECT_FALSE(is_private_anonymous(shared_memory.data(), size));
  EXPECT_FALSE(is_private_anonymous(on_stack, sizeof on_stack));
  EXPECT_FALSE(is_private_anonymous(reinterpret_cast<const void*>(&zero_fill), 16));
  EXPECT_FALSE(is_private_anonymous(private_memory.data() + size - 8, 16));  // runs past its end
  std::free(heap);
}

TEST(PageDiscard, ZeroFillClearsEveryByteAndGivesBackOnlyWholePagesPastTheResidentPart) {
  const std::size_t map_size = 8 * kDiscardMin;
  struct Case {
    std::size_t offset;  // where the range starts in the mapping (not page-aligned)
    std::size_t size;
    std::size_t resident;
    bool discardable;
    bool given_back;  // the pages past `resident` left memory
  };
  const Case cases[] = {
      {123, 3 * kDiscardMin + 77, 0, true, true},
      {123, 3 * kDiscardMin + 77, kDiscardMin + 5, true, true},
      {123, 3 * kDiscardMin + 77, 0, false, false},
      {123, kDiscardMin - 1, 0, true, false},                  // too small to be worth it
      {0, 3 * kDiscardMin, 2 * kDiscardMin + 1, true, false},  // too little past the resident part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "offset " << c.offset << " size " << c.size << " discardable " << c.discardable
                 << " resident " << c.resident);
    Mapping mapping(map_size, MAP_PRIVATE | MAP_ANONYMOUS);
    ASSERT_NE(mapping.data(), nullptr);
    std::memset(mapping.data(), 0xa5, map_size);
    char* range = mapping.data() + c.offset;
    zero_fill(range, c.size, c.discardable, c.resident);
    // Before anything reads them: a read maps the zero page, which counts as resident.
    const std::size_t past = c.resident + kDiscardMin / 4;  // well inside the part given back
    EXPECT_EQ(test::resident_pages(range + past, kDiscardMin / 2) == 0, c.given_back);
    EXPECT_EQ(std::count(range, range + c.size, '\0'), static_cast<std::ptrdiff_t>(c.size));
    if (c.offset > 0) {
      EXPECT_EQ(static_cast<unsigned char>(range[-1]), 0xa5);
    }
    EXPECT_EQ(static_cast<unsigned char>(range[c.size]), 0xa5);
  }
}

TEST(PageDiscard, ZeroFillWritesTheFewPagesInMemoryAndGivesBackTheRest) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t size = 4 * kDiscardMin;
  struct Case {
    const char* what;
    std::size_t written[3];  // offsets of bytes written into the fresh range
    std::size_t in_memory;   // pages past the resident part in memory afterwards
  };
  const Case cases[] = {
      {"a byte past the data, as a terminator", {100, 100, 100}, 1},
      {"pages apart, within the limit", {page + 1, 10 * page, 20 * page + 7}, 21},
      {"past the limit: all given back", {page, kDiscardMin + 3 * page, kDiscardMin + page}, 0},
      {"the last page", {size - 1, size - 1, size - 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mapping mapping(size, MAP_PRIVATE | MAP_ANONYMOUS);
    ASSERT_NE(mapping.data(), nullptr);
    char* range = mapping.data();
    for (const std::size_t offset : c.written) range[offset] = 'x';
    zero_fill(range, size, true);
    // Counted before anything reads them: a read maps the zero page.
    EXPECT_EQ(test::resident_pages(range, size), c.in_memory);
    EXPECT_EQ(std::count(range, range + size, '\0'), static_cast<std::ptrdiff_t>(size));
  }
}

// The page map is this process's: a child made by fork() must not read its
// parent's, where its own written pages would seem never written.
TEST(PageDiscard, ZeroFillInAForkedChildClearsTheChildsPages) {
  const std::size_t size = 4 * kDiscardMin;
  {
    Mapping warm(size, MAP_PRIVATE | MAP_ANONYMOUS);
    ASSERT_NE(warm.data(), nullptr);
    zero_fill(warm.data(), size, true);  // the parent has read its page map
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Mapping mapping(size, MAP_PRIVATE | MAP_ANONYMOUS);
    if (mapping.data() == nullptr) ::_exit(2);
    std::memset(mapping.data(), 'x', 3 * 4096);
    zero_fill(mapping.data(), size, true);
    ::_exit(std::count(mapping.data(), mapping.data() + size, '\0') ==
                    static_cast<std::ptrdiff_t>(size)
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's pages kept their bytes";
}

}  // namespace
}  // namespace vnl::platform
