#include "modcobol/linkage_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "common/page_discard.h"

namespace vnl {
namespace {

// A plain allocator pair that remembers what it handed out.
std::vector<std::size_t> g_sizes;
int g_fail_at = -1;  // the allocation (0-based) that returns no buffer
int g_frees = 0;

void* test_alloc(std::size_t size) {
  if (static_cast<int>(g_sizes.size()) == g_fail_at) {
    g_sizes.push_back(size);
    return nullptr;
  }
  g_sizes.push_back(size);
  void* p = std::malloc(size);
  std::memset(p, 0xa5, size);
  return p;
}

void test_free(void* p) {
  ++g_frees;
  std::free(p);
}

class LinkageAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sizes.clear();
    g_fail_at = -1;
    g_frees = 0;
  }
  void TearDown() override { area.release(test_free); }
  LinkageArea area{20211000, 16, 32, 64};
};

template <typename T>
T through(const ARGUMENT_ENTRY& slot) {
  T value;
  std::memcpy(&value, slot.a_address, sizeof value);
  return value;
}

TEST_F(LinkageAreaTest, SetUpDescribesEightPointerSizedItemsAndAllocatesTheBuffersInOrder) {
  area.init_linkage(test_alloc, test_free);
  EXPECT_EQ(g_sizes, (std::vector<std::size_t>{16, 32, 64}));
  for (std::size_t i = 0; i < 8; ++i) {
    const ARGUMENT_ENTRY& s = area.slots()[i];
    EXPECT_EQ(s.a_length, 8);
    EXPECT_EQ(s.a_type, 14);
    EXPECT_EQ(s.a_digits, 10);
    EXPECT_EQ(s.a_scale, 0);
    EXPECT_EQ(s.u.a_picture, nullptr);
    EXPECT_NE(s.a_address, nullptr);
  }
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kVersion)), 20211000u);
  // The buffer slots lead to the pointer variables, not to the buffers.
  EXPECT_EQ(through<char*>(area.slot(LinkageArea::kSession)), area.ses_ptr);
  EXPECT_EQ(through<char*>(area.slot(LinkageArea::kRequest)), area.req_ptr);
  EXPECT_EQ(through<char*>(area.slot(LinkageArea::kResponse)), area.res_ptr);
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kSessionLength)), 16u);
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kRequestLength)), 32u);
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kResponseSize)), 64u);
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kBatchProgress)), 0u);
}

TEST_F(LinkageAreaTest, MemsetClearsOnlyTheRegularSizeOfAnEnlargedResponseBuffer) {
  area.init_linkage(test_alloc, test_free);
  test_free(area.buffer(LinkageArea::kResponseBuffer));
  area.set_response_buffer(static_cast<char*>(test_alloc(128)));
  area.memset_linkage();
  EXPECT_EQ(std::memcmp(area.ses_ptr, std::string(16, '\0').data(), 16), 0);
  EXPECT_EQ(std::memcmp(area.req_ptr, std::string(32, '\0').data(), 32), 0);
  EXPECT_EQ(std::memcmp(area.res_ptr, std::string(64, '\0').data(), 64), 0);
  EXPECT_EQ(static_cast<unsigned char>(area.res_ptr[64]), 0xa5);
}

TEST_F(LinkageAreaTest, ClearingForACallLeavesOnlyTheBytesAboutToBeCopiedIn) {
  area.init_linkage(test_alloc, test_free);
  area.clear_for_call(5, 7);
  char* ses = area.buffer(LinkageArea::kSessionBuffer);
  char* req = area.buffer(LinkageArea::kRequestBuffer);
  EXPECT_EQ(std::count(ses, ses + 5, '\xa5'), 5);
  EXPECT_EQ(std::count(ses + 5, ses + 16, '\0'), 11);
  EXPECT_EQ(std::count(req, req + 7, '\xa5'), 7);
  EXPECT_EQ(std::count(req + 7, req + 32, '\0'), 25);
  char* res = area.buffer(LinkageArea::kResponseBuffer);
  EXPECT_EQ(std::count(res, res + 64, '\0'), 64);
}

TEST_F(LinkageAreaTest, ACallsBuffersClearedAfterItNeedNoClearingBeforeTheNext) {
  area.init_linkage(test_alloc, test_free);
  area.clear_for_call(3, 3);
  for (auto which :
       {LinkageArea::kSessionBuffer, LinkageArea::kRequestBuffer, LinkageArea::kResponseBuffer}) {
    std::memset(area.buffer(which), 'p', area.capacity(which));  // the call's data and the program
  }
  area.clear_after_call();
  area.clear_for_call(2, 2);
  for (auto which :
       {LinkageArea::kSessionBuffer, LinkageArea::kRequestBuffer, LinkageArea::kResponseBuffer}) {
    char* b = area.buffer(which);
    EXPECT_EQ(std::count(b, b + area.capacity(which), '\0'),
              static_cast<std::ptrdiff_t>(area.capacity(which)));
  }
}

TEST_F(LinkageAreaTest, TheProgressCounterIsTheFirstTwoBytesOfItsItem) {
  area.init_linkage(test_alloc, test_free);
  const std::uint64_t whole = 0x1234567800000007ULL;  // a program writing the whole item
  std::memcpy(area.slot(LinkageArea::kBatchProgress).a_address, &whole, sizeof whole);
  EXPECT_EQ(area.batch_progress(), 7);
  EXPECT_EQ(area.version, 20211000u);  // nothing outside the item changed
  area.reset_batch_progress();
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kBatchProgress)), 0u);
}

TEST_F(LinkageAreaTest, WhatAProgramWritesIntoItsVariablesNeverReachesTheAreasOwnCopies) {
  area.init_linkage(test_alloc, test_free);
  char* const session = area.ses_ptr;
  // A program writes through every slot it was given.
  const std::uint64_t junk = 0x4141414141414141ULL;
  for (std::size_t i = 0; i < 7; ++i) std::memcpy(area.slots()[i].a_address, &junk, 8);
  EXPECT_EQ(area.buffer(LinkageArea::kSessionBuffer), session);
  EXPECT_EQ(area.capacity(LinkageArea::kResponseBuffer), 64u);
  area.memset_linkage();  // clears the real buffers, within their sizes
  area.refresh();
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kVersion)), 20211000u);
  EXPECT_EQ(through<char*>(area.slot(LinkageArea::kSession)), session);
  EXPECT_EQ(through<char*>(area.slot(LinkageArea::kResponse)),
            area.buffer(LinkageArea::kResponseBuffer));
}

TEST_F(LinkageAreaTest, ANullBufferFailsAndFreesWhatWasAllocated) {
  g_fail_at = 1;
  try {
    area.init_linkage(test_alloc, test_free);
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "MemoryError");
    EXPECT_STREQ(e.what(), "the runtime could not allocate the request buffer of 32 bytes");
  }
  EXPECT_EQ(g_frees, 1);
  EXPECT_EQ(area.ses_ptr, nullptr);
  EXPECT_EQ(area.req_ptr, nullptr);
}

TEST_F(LinkageAreaTest, ReleaseFreesEachExistingBufferOnceAndNullsThePointers) {
  area.init_linkage(test_alloc, test_free);
  area.release(test_free);
  area.release(test_free);
  EXPECT_EQ(g_frees, 3);
  EXPECT_EQ(area.ses_ptr, nullptr);
  EXPECT_EQ(area.res_ptr, nullptr);
}

}  // namespace
}  // namespace vnl

namespace vnl {
namespace {

TEST(LinkageAreaLarge, LargeBuffersReadAsZeroAfterTheClearWhetherWrittenOrGivenBack) {
  const std::size_t big = 3 * platform::kDiscardMin + 123;  // not a whole number of pages
  LinkageArea area(20211000, big, 64, big);
  area.init_linkage([](std::size_t size) { return std::malloc(size); }, std::free);
  EXPECT_TRUE(platform::is_private_anonymous(area.ses_ptr, big));
  for (int round = 0; round < 2; ++round) {
    std::memset(area.ses_ptr, 0xa5, big);
    std::memset(area.req_ptr, 0xa5, 64);
    std::memset(area.res_ptr, 0xa5, big);
    area.note_response_length(300000);  // that much stays in place, the rest is given back
    if (round == 1) {
      // A replaced response buffer is cleared by writing.
      std::free(area.res_ptr);
      area.set_response_buffer(static_cast<char*>(std::malloc(big)));
      std::memset(area.res_ptr, 0xa5, big);
    }
    area.memset_linkage();
    for (const auto& [buffer, size] :
         {std::pair{area.ses_ptr, big}, std::pair{area.req_ptr, std::size_t{64}},
          std::pair{area.res_ptr, big}}) {
      EXPECT_EQ(std::count(buffer, buffer + size, '\0'), static_cast<std::ptrdiff_t>(size));
    }
  }
  area.release(std::free);
}

}  // namespace
}  // namespace vnl
