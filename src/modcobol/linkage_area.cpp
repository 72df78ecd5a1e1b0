#include "modcobol/linkage_area.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/error.h"
#include "common/page_discard.h"

namespace vnl {

LinkageArea::LinkageArea(std::uint64_t version_value, std::size_t max_ses, std::size_t max_req,
                         std::size_t max_res) noexcept
    : version(version_value),
      max_ses_size(max_ses),
      max_req_size(max_req),
      max_res_size(max_res),
      version_value_(version_value),
      capacities_{max_ses, max_req, max_res} {}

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
  static constexpr const char* kNames[] = {"session", "request", "response"};
  for (std::size_t i = 0; i < 3; ++i) {
    buffers_[i] = static_cast<char*>(alloc(capacities_[i]));
    if (buffers_[i] == nullptr) {
      release(free_fn);
      throw Error("MemoryError", std::string("the runtime could not allocate the ") + kNames[i] +
                                     " buffer of " + std::to_string(capacities_[i]) + " bytes");
    }
    const bool large = capacities_[i] >= platform::kDiscardMin;
    if (large && platform::is_private_anonymous(buffers_[i], capacities_[i])) {
      discardable_[i] = buffers_[i];
    }
  }
  refresh();
  point(kVersion, &version);
  point(kSession, &ses_ptr);
  point(kSessionLength, &max_ses_size);
  point(kRequest, &req_ptr);
  point(kRequestLength, &max_req_size);
  point(kResponse, &res_ptr);
  point(kResponseSize, &max_res_size);
  point(kBatchProgress, progress_item_);
}

void LinkageArea::refresh() noexcept {
  version = version_value_;
  ses_ptr = buffers_[kSessionBuffer];
  req_ptr = buffers_[kRequestBuffer];
  res_ptr = buffers_[kResponseBuffer];
}

void LinkageArea::clear_for_call(std::size_t ses_len, std::size_t req_len) noexcept {
  const std::size_t lengths[3] = {ses_len, req_len, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    used_[i] = std::max(used_[i], lengths[i]);
    if (clean_) continue;
    const std::size_t skip = std::min(lengths[i], capacities_[i]);
    platform::zero_fill(buffers_[i] + skip, capacities_[i] - skip, buffers_[i] == discardable_[i],
                        used_[i] > skip ? used_[i] - skip : 0);
  }
  // The caller copies the session and the request in next.
  clean_ = ses_len == 0 && req_len == 0;
}

void LinkageArea::clear_after_call() noexcept {
  clean_ = false;
  clear_for_call(0, 0);
}

void LinkageArea::note_response_length(std::size_t length) noexcept {
  used_[kResponseBuffer] = std::max(used_[kResponseBuffer], length);
}

void LinkageArea::set_response_buffer(char* buffer) noexcept {
  clean_ = false;
  buffers_[kResponseBuffer] = buffer;
  discardable_[kResponseBuffer] = nullptr;
  res_ptr = buffer;
}

void LinkageArea::release(LCMfree_fn free_fn) noexcept {
  for (std::size_t i = 0; i < 3; ++i) {
    if (buffers_[i] != nullptr) free_fn(buffers_[i]);
    buffers_[i] = nullptr;
    discardable_[i] = nullptr;
  }
  clean_ = false;
  refresh();
}

void LinkageArea::reset_batch_progress() noexcept {
  std::atomic_ref<std::uint16_t>(progress_item_[0]).store(0, std::memory_order_relaxed);
  progress_item_[1] = progress_item_[2] = progress_item_[3] = 0;
}

}  // namespace vnl
