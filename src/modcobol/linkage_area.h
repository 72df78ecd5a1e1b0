// The linkage area: the eight parameters every COBOL program receives, the
// eight 8-byte items they describe and the three buffers (session, request,
// response), allocated and freed with the runtime's allocator only. The main
// thread sets it up, loads it before a call, enlarges and restores the
// response buffer, and clears it after the call; the job monitor only reads
// the batch progress counter, with single 16-bit loads.
//
// A program may write any item a slot hands it. The area therefore keeps its
// own copies of the version, the buffer addresses and their sizes, works only
// with those, and writes the program's items afresh before every call.
//
// Invariants: a buffer is one the runtime's LCMalloc gave, or null; only such
// a buffer ever reaches LCMfree. A buffer is null before the set-up, after the
// release, and, for the response buffer, after an enlargement or a
// restoration that got no buffer from the runtime: then no call may run
// until restore_response() succeeds (has_response_buffer()).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "modcobol/acu_records.h"

namespace vnl {

class LinkageArea {
 public:
  // Parameter slots, in the order the program receives them.
  enum Slot : std::size_t {
    kVersion = 0,
    kSession = 1,
    kSessionLength = 2,
    kRequest = 3,
    kRequestLength = 4,
    kResponse = 5,
    kResponseSize = 6,
    kBatchProgress = 7,
  };
  enum Buffer : std::size_t { kSessionBuffer = 0, kRequestBuffer = 1, kResponseBuffer = 2 };

  LinkageArea(std::uint64_t version, std::size_t max_ses_size, std::size_t max_req_size,
              std::size_t max_res_size) noexcept;
  // The slots point into this object.
  LinkageArea(const LinkageArea&) = delete;
  LinkageArea& operator=(const LinkageArea&) = delete;

  // Sets up the eight slots and allocates the three buffers (not cleared)
  // with the runtime's allocator, which the area keeps for the buffers it
  // replaces later. When `alloc` returns no buffer, frees those allocated so
  // far and fails with "MemoryError" naming the buffer.
  void init_linkage(LCMalloc_fn alloc, LCMfree_fn free_fn);
  // Frees the buffers that exist, session, request, response in this order,
  // and sets their pointer items to null.
  void release() noexcept;

  // Zero-fills the session and request buffers and the first regular size
  // bytes of the response buffer in use.
  void memset_linkage() noexcept { clear_for_call(0, 0); }
  // Loads a call: clears the buffers but for the bytes that `session` and
  // `request` (each within its buffer's capacity) take, copies them in, and
  // points slots 2, 4 and 6 at the lengths and the response size. The call's
  // response size is the regular one until enlarge_response().
  void load(std::string_view session, std::string_view request) noexcept;
  // Gives the call a response buffer of `size` bytes (more than the regular
  // size), zero-filled: frees the response buffer, allocates the new one and
  // points slot 5 at its address. Fails with "MemoryError" when the runtime
  // gives no buffer; the area then has none until restore_response(). Only
  // a fresh buffer's pages that can be given back are left unwritten.
  void enlarge_response(std::size_t size);
  // Writes the program's items afresh (version, the three buffer addresses,
  // the call's response size). The last step before the call.
  void refresh() noexcept;
  // The call's response: the bytes of its response buffer up to the first
  // zero byte, never past the call's response size. Remembers how much of a
  // regular buffer calls use, which its clearing then keeps in place.
  std::string_view response() noexcept;
  // A record service's response: the first `length` bytes of the response
  // buffer, zero bytes included. `length` is at most call_response_size().
  std::string_view record(std::size_t length) noexcept;
  // The size of the call's response buffer: regular, or enlarged.
  std::size_t call_response_size() const noexcept { return call_response_size_; }

  // After a call that had another response buffer (enlarged, or none after
  // a failed enlargement): frees it, allocates a regular one, points slot 5
  // at its address and slot 6 at max_res_size. Does nothing when the
  // regular buffer is in place. Fails with "MemoryError" when the runtime
  // gives no buffer; the area then has none.
  void restore_response();
  bool has_response_buffer() const noexcept { return buffers_[kResponseBuffer] != nullptr; }
  // The enlarged size of the response buffer; 0 while the regular one serves.
  std::size_t last_response_size() const noexcept { return last_response_size_; }

  // Clears the buffers once a call is over (after its reply has gone out),
  // so that the next load() finds them clean and does not clear them again.
  // Large buffers found to be private anonymous memory give their pages back
  // instead of being written, but for the part that calls use.
  void clear_after_call() noexcept;

  // The buffers and their regular sizes as the area knows them, whatever a
  // program wrote into its items.
  char* buffer(Buffer which) const noexcept { return buffers_[which]; }
  std::size_t capacity(Buffer which) const noexcept { return capacities_[which]; }

  ARGUMENT_ENTRY* slots() noexcept { return slots_.data(); }
  const ARGUMENT_ENTRY& slot(Slot slot) const noexcept { return slots_[slot]; }

  // The counter the program writes: the first two bytes of its 8-byte item.
  std::uint16_t batch_progress() const noexcept {
    return std::atomic_ref<std::uint16_t>(const_cast<std::uint16_t&>(progress_item_[0]))
        .load(std::memory_order_relaxed);
  }
  // Clears the whole item. Main thread, while the monitor does not read it.
  void reset_batch_progress() noexcept;

  // The items that slots point to, 8 bytes each, as the program sees them:
  // written by the set-up, by load() and refresh(), and by the program.
  std::uint64_t version;
  char* ses_ptr = nullptr;
  char* req_ptr = nullptr;
  char* res_ptr = nullptr;
  std::size_t max_ses_size;
  std::size_t max_req_size;
  std::size_t max_res_size;
  unsigned long session_length = 0;  // slot 2 during a call
  unsigned long request_length = 0;  // slot 4 during a call
  std::size_t response_size = 0;     // slot 6 during a call: the call's response buffer size

 private:
  void point(Slot slot, void* item) noexcept { slots_[slot].a_address = static_cast<char*>(item); }
  // Makes `buffer` (fresh from the allocator, `size` bytes, or null) the one
  // of `which`.
  void adopt(Buffer which, char* buffer, std::size_t size) noexcept;
  // Frees the response buffer and allocates one of `size` bytes (not
  // cleared), which slot 5 then points at. Fails with "MemoryError" when the
  // runtime gives none; the area then has no response buffer.
  void replace_response(std::size_t size);
  void clear_for_call(std::size_t ses_len, std::size_t req_len) noexcept;

  const std::uint64_t version_value_;
  const std::size_t capacities_[3];
  LCMalloc_fn alloc_ = nullptr;
  LCMfree_fn free_ = nullptr;
  char* buffers_[3] = {nullptr, nullptr, nullptr};
  // The buffers found to be private anonymous memory, whose pages may be
  // given back instead of written.
  bool discardable_[3] = {false, false, false};
  // The most of each buffer that a call has used: kept in place when cleared.
  std::size_t used_[3] = {0, 0, 0};
  // Every buffer holds only zero bytes (cleared since anything wrote them).
  bool clean_ = false;
  std::size_t last_response_size_ = 0;
  std::size_t call_response_size_ = 0;  // the call's: regular, or enlarged
  alignas(8) std::uint16_t progress_item_[4] = {0, 0, 0, 0};
  std::array<ARGUMENT_ENTRY, 8> slots_{};
};

static_assert(sizeof(unsigned long) == 8 && sizeof(std::size_t) == 8 && sizeof(char*) == 8,
              "linkage items are 8 bytes");

}  // namespace vnl
