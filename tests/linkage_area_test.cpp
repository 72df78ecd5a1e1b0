/*
 * Exercises LinkageArea, which holds eight pointer-sized items described by ARGUMENT_ENTRY slots
 * and three buffers obtained through an injected allocator pair. The tests follow the call cycle
 * the area expects: init_linkage once, then for each call load, an optional enlarge_response,
 * refresh, the program's writes, restore_response and clear_after_call, with release at the end. A
 * recording allocator fills memory with 0xa5 and fails chosen requests. This lets the tests check
 * zeroing, the order of allocations and frees, and recovery from a null buffer. Large buffers are
 * checked with the page-discard helpers to see that clearing gives pages back.
 */
#include "modcobol/linkage_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/error.h"
#include "common/page_discard.h"
#include "resident_pages.h"

namespace vnl {
namespace {

// An allocator pair that fills what it hands out with 0xa5, remembers what
// it did and fails the allocation chosen by number.
struct Allocations {
  std::vector<std::size_t> sizes;  // every request, failed ones too
  std::vector<void*> freed;        // in order
  std::vector<int> failing;        // 0-based numbers of requests that get nothing
} g;

void* test_alloc(std::size_t size) {
  // The number is taken before the size is recorded, so requests count from 0 in the same
  // numbering that failing uses.
  const int number = static_cast<int>(g.sizes.size());
  g.sizes.push_back(size);
  // A failed request returns before malloc, so release has nothing of it to free.
  if (std::find(g.failing.begin(), g.failing.end(), number) != g.failing.end()) return nullptr;
  void* p = std::malloc(size);
  // A non-zero fill lets the tests tell memory the area cleared from memory it merely received.
  std::memset(p, 0xa5, size);
  return p;
}

void test_free(void* p) {
  // Recorded before freeing, null included, so the tests can count null frees and compare freed
  // addresses in order.
  g.freed.push_back(p);
  std::free(p);
}

bool all_zero(const char* data, std::size_t size) {
  return std::all_of(data, data + size, [](char c) { return c == '\0'; });
}

template <typename T>
T through(const ARGUMENT_ENTRY& slot) {
  T value;
  // Copying through memcpy reads the item whatever its alignment, as raw bytes written by a
  // program would leave it.
  std::memcpy(&value, slot.a_address, sizeof value);
  return value;
}

class LinkageAreaTest : public ::testing::Test {
 protected:
  // The allocators share the global g, so each test starts with no requests, frees or failures
  // recorded.
  void SetUp() override { g = {}; }
  void TearDown() override {
    // Tests that already released rely on a second release freeing nothing.
    area.release();
    EXPECT_EQ(std::count(g.freed.begin(), g.freed.end(), nullptr), 0) << "a null buffer was freed";
  }
  char* response() const { return area.buffer(LinkageArea::kResponseBuffer); }

  // Version 20211000 and capacities 16, 32 and 64 for the session, request and response buffers,
  // which init_linkage requests in that order.
  LinkageArea area{20211000, 16, 32, 64};
};

// Every slot describes an 8-byte item with the same type, digits and scale and no picture, so only
// a_address tells the slots apart.
TEST_F(LinkageAreaTest, SetUpDescribesEightPointerSizedItemsAndAllocatesTheBuffersInOrder) {
  area.init_linkage(test_alloc, test_free);
  EXPECT_EQ(g.sizes, (std::vector<std::size_t>{16, 32, 64}));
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
  // The buffer slots lead to the pointer items, not to the buffers.
  EXPECT_EQ(through<char*>(area.slot(LinkageArea::kSession)), area.ses_ptr);
  EXPECT_EQ(through<char*>(area.slot(LinkageArea::kRequest)), area.req_ptr);
  EXPECT_EQ(through<char*>(area.slot(LinkageArea::kResponse)), area.res_ptr);
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kSessionLength)), 16u);
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kRequestLength)), 32u);
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kResponseSize)), 64u);
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kBatchProgress)), 0u);
}

TEST_F(LinkageAreaTest, ACallFindsItsDataFollowedByZerosAndItsLengths) {
  area.init_linkage(test_alloc, test_free);
  for (int call = 0; call < 2; ++call) {
    const std::string session = call == 0 ? "{\"ses\": {}}" : "{}";
    // The first request fills all 32 bytes and leaves no zero after it. The second is shorter, so
    // stale bytes from the first call would show past it.
    const std::string request(call == 0 ? 32 : 3, 'r');  // the first fills its buffer
    area.load(session, request);
    area.refresh();
    EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kSessionLength)), session.size());
    EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kRequestLength)), request.size());
    EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kResponseSize)), 64u);
    const char* ses = through<char*>(area.slot(LinkageArea::kSession));
    const char* req = through<char*>(area.slot(LinkageArea::kRequest));
    EXPECT_EQ(std::string(ses, session.size()), session);
    EXPECT_TRUE(all_zero(ses + session.size(), 16 - session.size()));
    EXPECT_EQ(std::string(req, request.size()), request);
    EXPECT_TRUE(all_zero(req + request.size(), 32 - request.size()));
    EXPECT_TRUE(all_zero(response(), 64));

    // The program writes everything it was given; the next call finds clean buffers.
    for (auto which :
         {LinkageArea::kSessionBuffer, LinkageArea::kRequestBuffer, LinkageArea::kResponseBuffer}) {
      // Filling every byte up to capacity means the next iteration's zero checks pass only if
      // clear_after_call clears whole buffers.
      std::memset(area.buffer(which), 'p', area.capacity(which));
    }
    area.clear_after_call();
  }
}

TEST_F(LinkageAreaTest, TheResponseEndsAtTheFirstZeroOrTheCallsResponseSize) {
  area.init_linkage(test_alloc, test_free);
  area.load("", "");
  area.refresh();
  std::memcpy(response(), "abc\0def", 7);
  // The response stops at the first zero byte. With no zero in the buffer it is cut at the call's
  // response size, 64 here.
  EXPECT_EQ(area.response(), "abc");
  std::memset(response(), 'x', 64);
  EXPECT_EQ(area.response(), std::string(64, 'x'));
}

TEST_F(LinkageAreaTest, TheProgressCounterIsTheFirstTwoBytesOfItsItem) {
  area.init_linkage(test_alloc, test_free);
  // On a little-endian machine the first two bytes of this value hold 7 and higher bytes are set,
  // so reading more than two bytes would not give 7.
  const std::uint64_t whole = 0x1234567800000007ULL;  // a program writing the whole item
  std::memcpy(area.slot(LinkageArea::kBatchProgress).a_address, &whole, sizeof whole);
  EXPECT_EQ(area.batch_progress(), 7);
  EXPECT_EQ(area.version, 20211000u);  // nothing outside the item changed
  area.reset_batch_progress();
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kBatchProgress)), 0u);
}

TEST_F(LinkageAreaTest, WhatAProgramWritesIntoItsItemsNeverReachesTheAreasOwnCopies) {
  area.init_linkage(test_alloc, test_free);
  char* const session = area.ses_ptr;
  area.load("s", "r");
  area.refresh();
  // A program writes through every slot it was given.
  const std::uint64_t junk = 0x4141414141414141ULL;
  // This overwrites seven items, buffer pointers and sizes among them. The area reads its own
  // pointers, so its buffer and the response length stay correct.
  for (std::size_t i = 0; i < 7; ++i) std::memcpy(area.slots()[i].a_address, &junk, 8);
  EXPECT_EQ(area.buffer(LinkageArea::kSessionBuffer), session);
  EXPECT_EQ(area.response().size(), 0u);  // within the worker's own size, not the junk
  area.clear_after_call();
  area.load("s", "r");
  // refresh rewrites every item from the area's own fields, so none of the junk survives into the
  // next call.
  area.refresh();
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kVersion)), 20211000u);
  EXPECT_EQ(through<char*>(area.slot(LinkageArea::kSession)), session);
  EXPECT_EQ(through<char*>(area.slot(LinkageArea::kResponse)), response());
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kResponseSize)), 64u);
}

TEST_F(LinkageAreaTest, AnEnlargedResponseBufferServesOneCallAndTheRegularOneComesBack) {
  area.init_linkage(test_alloc, test_free);
  char* const regular = response();
  area.load("", "");
  // Enlarging frees the regular buffer and allocates the larger one, which refresh then publishes
  // through the response slot and the size item.
  area.enlarge_response(100);
  area.refresh();
  EXPECT_EQ(g.sizes.back(), 100u);
  EXPECT_EQ(g.freed, std::vector<void*>{regular});
  EXPECT_EQ(area.last_response_size(), 100u);
  EXPECT_EQ(through<char*>(area.slot(LinkageArea::kResponse)), response());
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kResponseSize)), 100u);
  EXPECT_TRUE(all_zero(response(), 100));  // not what the allocator left there

  // Cleared before it is restored (a cleanup that stopped short): only the
  // regular size.
  std::memset(response(), 0xa5, 100);
  // memset_linkage clears only the regular 64 bytes even while the larger buffer is in place, so
  // byte 64 keeps the allocator's fill.
  area.memset_linkage();
  EXPECT_TRUE(all_zero(response(), 64));
  EXPECT_EQ(static_cast<unsigned char>(response()[64]), 0xa5);

  char* const enlarged = response();
  // Restoring frees the enlarged buffer, allocates a fresh regular one and resets
  // last_response_size to 0.
  area.restore_response();
  EXPECT_EQ(g.freed, (std::vector<void*>{regular, enlarged}));
  EXPECT_EQ(g.sizes.back(), 64u);
  EXPECT_EQ(area.last_response_size(), 0u);
  EXPECT_EQ(through<char*>(area.slot(LinkageArea::kResponse)), response());
  EXPECT_EQ(through<std::uint64_t>(area.slot(LinkageArea::kResponseSize)), 64u);
  area.restore_response();  // the regular one is in place: nothing happens
  EXPECT_EQ(g.freed.size(), 2u);
}

TEST_F(LinkageAreaTest, WhenTheRuntimeGivesNoResponseBufferNoneIsKeptAndNoneIsFreed) {
  struct Case {
    const char* what;
    std::vector<int> failing;  // allocations 0 to 2 are the set-up's
    bool enlarged;             // the enlargement got its buffer
    bool restored;             // the regular buffer came back
  };
  // Requests 3 and 4 are the enlargement and the restoration. Restoring after a failed enlargement
  // still asks for a regular buffer because none is held.
  const Case cases[] = {
      {"enlargement fails", {3}, false, true},
      {"restoration fails", {4}, true, false},
      {"both fail", {3, 4}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g = {};
    g.failing = c.failing;
    LinkageArea a(20211000, 16, 32, 64);
    a.init_linkage(test_alloc, test_free);
    a.load("", "");
    if (c.enlarged) {
      a.enlarge_response(100);
    } else {
      try {
        a.enlarge_response(100);
        ADD_FAILURE() << "enlarged";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "MemoryError");
        EXPECT_STREQ(e.what(), "the runtime could not allocate the response buffer of 100 bytes");
      }
      // No stale pointer remains after a failed allocation, so release later neither frees a
      // buffer twice nor frees null.
      EXPECT_FALSE(a.has_response_buffer());
      EXPECT_EQ(a.res_ptr, nullptr);
    }
    if (c.restored) {
      a.restore_response();
      EXPECT_TRUE(a.has_response_buffer());
    } else {
      try {
        a.restore_response();
        ADD_FAILURE() << "restored";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the runtime could not allocate the response buffer of 64 bytes");
      }
      EXPECT_FALSE(a.has_response_buffer());
    }
    a.release();
    EXPECT_EQ(std::count(g.freed.begin(), g.freed.end(), nullptr), 0);
    // Each successful request is matched by exactly one free and each failed one by none.
    EXPECT_EQ(g.freed.size(), g.sizes.size() - c.failing.size());  // every buffer once
  }
}

TEST_F(LinkageAreaTest, ANullBufferAtSetUpFailsAndFreesWhatWasAllocated) {
  // Request 1 is the request buffer, so the session buffer already allocated must be freed before
  // the error leaves init_linkage.
  g.failing = {1};
  try {
    area.init_linkage(test_alloc, test_free);
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "MemoryError");
    EXPECT_STREQ(e.what(), "the runtime could not allocate the request buffer of 32 bytes");
  }
  EXPECT_EQ(g.freed.size(), 1u);
  EXPECT_EQ(area.ses_ptr, nullptr);
  EXPECT_EQ(area.req_ptr, nullptr);
}

TEST_F(LinkageAreaTest, ReleaseFreesEachExistingBufferOnceAndNullsThePointers) {
  area.init_linkage(test_alloc, test_free);
  area.release();
  area.release();
  // The second release finds the pointers null and frees nothing, so three frees in all.
  EXPECT_EQ(g.freed.size(), 3u);
  EXPECT_EQ(area.ses_ptr, nullptr);
  EXPECT_EQ(area.res_ptr, nullptr);
}

TEST_F(LinkageAreaTest, LargeBuffersReadAsZeroAfterTheClearWhetherWrittenOrGivenBack) {
  const std::size_t big = 3 * platform::kDiscardMin + 123;  // not a whole number of pages
  // The session and response buffers are large enough for page discard, while the request buffer
  // stays small.
  LinkageArea large(20211000, big, 64, big);
  large.init_linkage(test_alloc, test_free);
  // Clearing by discard needs private anonymous memory, and the test relies on malloc handing it
  // out at this size.
  EXPECT_TRUE(platform::is_private_anonymous(large.ses_ptr, big));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    large.load("", "");
    if (round == 1) {
      // An enlarged buffer is cleared by giving back what it can: the
      // allocator wrote all of it.
      large.enlarge_response(2 * big);
      char* enlarged = large.buffer(LinkageArea::kResponseBuffer);
      // A page one kDiscardMin into the enlarged buffer is no longer resident, which shows it was
      // given back rather than written with zeros.
      EXPECT_EQ(test::resident_pages(enlarged + platform::kDiscardMin, platform::kDiscardMin), 0u);
      EXPECT_TRUE(all_zero(enlarged, 2 * big));
    }
    large.refresh();
    for (auto which :
         {LinkageArea::kSessionBuffer, LinkageArea::kRequestBuffer, LinkageArea::kResponseBuffer}) {
      std::memset(large.buffer(which), 0xa5, large.capacity(which));
    }
    large.buffer(LinkageArea::kResponseBuffer)[300000] = '\0';  // that much stays in place
    EXPECT_EQ(large.response().size(), 300000u);
    // In rounds 0 and 2 nothing was enlarged, so this does nothing. In round 1 the regular buffer
    // returns before the clear.
    large.restore_response();
    large.clear_after_call();
    for (auto which :
         {LinkageArea::kSessionBuffer, LinkageArea::kRequestBuffer, LinkageArea::kResponseBuffer}) {
      // Every byte up to capacity reads as zero, whether its page was rewritten or discarded and
      // read back.
      EXPECT_TRUE(all_zero(large.buffer(which), large.capacity(which)));
    }
  }
  large.release();
}

}  // namespace
}  // namespace vnl
