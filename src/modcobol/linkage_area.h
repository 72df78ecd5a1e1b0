// The linkage area: the eight parameters every COBOL program receives, the
// 8-byte variables they describe and the three buffers (session, request,
// response) allocated with the runtime's allocator. The main thread sets it
// up, clears it and re-points it; the job monitor only reads the batch
// progress counter, with single 16-bit loads.
//
// A program may write any variable a slot hands it. The area therefore keeps
// its own copies of the version, the buffer addresses and their sizes, and
// works only with those; refresh() writes the program's variables afresh
// from them before every call.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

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

  // Sets up the eight slots and allocates the three buffers with `alloc`
  // (not cleared). When `alloc` returns no buffer, frees those allocated so
  // far with `free_fn` and fails with "MemoryError" naming the buffer.
  void init_linkage(LCMalloc_fn alloc, LCMfree_fn free_fn);
  // Zero-fills the session and request buffers and the first regular size
  // bytes of the response buffer in use. Large buffers known to be private
  // anonymous memory give their pages back instead, but for the part that
  // calls have used so far, which stays in place.
  void memset_linkage() noexcept { clear_for_call(0, 0); }
  // The same for a call whose session and request of `ses_len` and
  // `req_len` bytes (within the capacities) are copied in next: their own
  // bytes are left to the copy.
  void clear_for_call(std::size_t ses_len, std::size_t req_len) noexcept;
  // How much of the response buffer the last call used.
  void note_response_length(std::size_t length) noexcept;
  // Clears the buffers once a call is over (after its reply has gone out),
  // so that the next clear_for_call() finds them clean and does nothing.
  void clear_after_call() noexcept;
  // Frees the buffers that exist, session, request, response in this order,
  // and sets their pointer variables to null.
  void release(LCMfree_fn free_fn) noexcept;

  // Writes the version and the three buffer addresses into the variables
  // that slots 0, 1, 3 and 5 hand to the program.
  void refresh() noexcept;
  // The buffers and regular sizes as the area knows them, whatever a
  // program wrote into its variables.
  char* buffer(Buffer which) const noexcept { return buffers_[which]; }
  std::size_t capacity(Buffer which) const noexcept { return capacities_[which]; }
  // Puts another response buffer in place (an enlarged one, or a regular one
  // again), for the area and for the program's variable.
  void set_response_buffer(char* buffer) noexcept;

  // Points a slot at an 8-byte variable that outlives the slot's use.
  void point(Slot slot, void* variable) noexcept {
    slots_[slot].a_address = static_cast<char*>(variable);
  }
  ARGUMENT_ENTRY* slots() noexcept { return slots_.data(); }
  const ARGUMENT_ENTRY& slot(Slot slot) const noexcept { return slots_[slot]; }

  // The counter the program writes: the first two bytes of its 8-byte item.
  std::uint16_t batch_progress() const noexcept {
    return std::atomic_ref<std::uint16_t>(const_cast<std::uint16_t&>(progress_item_[0]))
        .load(std::memory_order_relaxed);
  }
  // Clears the whole item. Main thread, while the monitor does not read it.
  void reset_batch_progress() noexcept;

  // The variables that slots point to, 8 bytes each, as the program sees
  // them: written by refresh(), by set-up, and by the program.
  std::uint64_t version;
  char* ses_ptr = nullptr;
  char* req_ptr = nullptr;
  char* res_ptr = nullptr;
  std::size_t max_ses_size;
  std::size_t max_req_size;
  std::size_t max_res_size;

 private:
  const std::uint64_t version_value_;
  char* buffers_[3] = {nullptr, nullptr, nullptr};
  const std::size_t capacities_[3];
  alignas(8) std::uint16_t progress_item_[4] = {0, 0, 0, 0};
  // The buffers found at set-up to be private anonymous memory, whose pages
  // may be given back; a buffer replaced since is cleared by writing.
  const char* discardable_[3] = {nullptr, nullptr, nullptr};
  // The most of each buffer that a call has used: kept in place when cleared.
  std::size_t used_[3] = {0, 0, 0};
  // Every buffer holds only zero bytes (cleared since anything wrote them).
  bool clean_ = false;
  std::array<ARGUMENT_ENTRY, 8> slots_{};
};

static_assert(sizeof(unsigned long) == 8 && sizeof(std::size_t) == 8 && sizeof(char*) == 8,
              "linkage variables are 8-byte items");

}  // namespace vnl
