#include "modcobol/linkage_area.h"

#include <cstring>
#include <string>

#include "common/error.h"
#include "common/platform.h"

namespace vnl {

LinkageArea::LinkageArea(std::uint64_t version_value, std::size_t max_ses,
                         std::size_t max_req, std::size_t max_res) noexcept
    : version(version_value), max_ses_size(max_ses), max_req_size(max_req), max_res_size(max_res) {}

void LinkageArea::init_linkage(LCMalloc_fn alloc, LCMfree_fn free_fn) {
  for (ARGUMENT_ENTRY& entry : slots_) {
    entry.a_address = nullptr;
    entry.a_length = alignof(char*);
    entry.a_type = 14;
    entry.a_digits = 10;
    entry.a_scale = 0;
    entry.u.a_picture = nullptr;
    entry.u.a_pass_type = 0;
  }
  const std::pair<char**, std::size_t> buffers[] = {
      {&ses_ptr, max_ses_size}, {&req_ptr, max_req_size}, {&res_ptr, max_res_size}};
  static constexpr const char* kNames[] = {"session", "request", "response"};
  for (std::size_t i = 0; i < 3; ++i) {
    *buffers[i].first = static_cast<char*>(alloc(buffers[i].second));
    if (*buffers[i].first == nullptr) {
      release(free_fn);
      throw Error("MemoryError", std::string("the runtime could not allocate the ") + kNames[i] +
                                     " buffer of " + std::to_string(buffers[i].second) + " bytes");
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const bool large = buffers[i].second >= platform::kDiscardMin;
    if (large && platform::is_private_anonymous(*buffers[i].first, buffers[i].second)) {
      discardable_[i] = *buffers[i].first;
    }
  }
  point(kVersion, &version);
  point(kSession, &ses_ptr);
  point(kSessionLength, &max_ses_size);
  point(kRequest, &req_ptr);
  point(kRequestLength, &max_req_size);
  point(kResponse, &res_ptr);
  point(kResponseSize, &max_res_size);
  point(kBatchProgress, progress_item_);
}

void LinkageArea::memset_linkage() noexcept {
  platform::zero_fill(ses_ptr, max_ses_size, ses_ptr == discardable_[0]);
  platform::zero_fill(req_ptr, max_req_size, req_ptr == discardable_[1]);
  platform::zero_fill(res_ptr, max_res_size, res_ptr == discardable_[2]);
}

void LinkageArea::release(LCMfree_fn free_fn) noexcept {
  for (char** ptr : {&ses_ptr, &req_ptr, &res_ptr}) {
    if (*ptr != nullptr) {
      free_fn(*ptr);
      *ptr = nullptr;
    }
  }
  discardable_[0] = discardable_[1] = discardable_[2] = nullptr;
}

void LinkageArea::reset_batch_progress() noexcept {
  std::atomic_ref<std::uint16_t>(progress_item_[0]).store(0, std::memory_order_relaxed);
  progress_item_[1] = progress_item_[2] = progress_item_[3] = 0;
}

}  // namespace vnl
