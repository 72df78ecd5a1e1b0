/*
 * Keeps the three call buffers and the eight parameter slots that point at this object's items.
 * init_linkage allocates the buffers and points the slots; before each call load() clears and
 * fills the buffers and refresh() rewrites the items; enlarge_response() and restore_response()
 * swap the response buffer; response() or record() reads the result; clear_after_call() clears
 * everything so the next load() can skip its own clearing. `used_` and `clean_` carry between
 * these steps how much of each buffer needs writing when cleared.
 */
#include "modcobol/linkage_area.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/error.h"
#include "common/page_discard.h"

namespace vnl {

namespace {

constexpr const char* kBufferNames[] = {"session", "request", "response"};

// `which` indexes kBufferNames, so it must be one of the three Buffer values.
Error no_buffer(LinkageArea::Buffer which, std::size_t size) {
  return Error("MemoryError", std::string("the runtime could not allocate the ") +
                                  kBufferNames[which] + " buffer of " + std::to_string(size) +
                                  " bytes");
}

// Whether clearing [data, data + size) may give its pages back.
bool discardable(const char* data, std::size_t size) {
  // Only a non-null buffer of at least kDiscardMin bytes that the platform reports as private
  // anonymous memory may have its pages given back.
  return data != nullptr && size >= platform::kDiscardMin &&
         platform::is_private_anonymous(data, size);
}

}  // namespace

LinkageArea::LinkageArea(std::uint64_t version_value, std::size_t max_ses, std::size_t max_req,
                         std::size_t max_res) noexcept
    : version(version_value),
      max_ses_size(max_ses),
      max_req_size(max_req),
      max_res_size(max_res),
      version_value_(version_value),
      capacities_{max_ses, max_req, max_res} {}

void LinkageArea::init_linkage(LCMalloc_fn alloc, LCMfree_fn free_fn) {
  alloc_ = alloc;
  free_ = free_fn;
  for (ARGUMENT_ENTRY& entry : slots_) {
    entry.a_address = nullptr;
    entry.a_length = alignof(char*);
    entry.a_type = 14;
    entry.a_digits = 10;
    entry.a_scale = 0;
    entry.u.a_picture = nullptr;
    entry.u.a_pass_type = 0;
  }
  // If one allocation fails, release() frees the buffers allocated before it and nulls the rest.
  // For example, a failed response buffer frees the session and request buffers.
  for (const Buffer which : {kSessionBuffer, kRequestBuffer, kResponseBuffer}) {
    adopt(which, static_cast<char*>(alloc_(capacities_[which])), capacities_[which]);
    if (buffers_[which] == nullptr) {
      release();
      throw no_buffer(which, capacities_[which]);
    }
  }
  // Fills the items with the buffer addresses before the slots are pointed at them.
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

void LinkageArea::release() noexcept {
  for (const Buffer which : {kSessionBuffer, kRequestBuffer, kResponseBuffer}) {
    if (buffers_[which] != nullptr) free_(buffers_[which]);
    adopt(which, nullptr, 0);
  }
  refresh();
}

void LinkageArea::adopt(Buffer which, char* buffer, std::size_t size) noexcept {
  buffers_[which] = buffer;
  // A fresh buffer may hold anything, so nothing counts as used and the area is no longer clean.
  discardable_[which] = discardable(buffer, size);
  used_[which] = 0;
  clean_ = false;
}

void LinkageArea::refresh() noexcept {
  version = version_value_;
  ses_ptr = buffers_[kSessionBuffer];
  req_ptr = buffers_[kRequestBuffer];
  res_ptr = buffers_[kResponseBuffer];
  response_size = call_response_size_;
}

void LinkageArea::clear_for_call(std::size_t ses_len, std::size_t req_len) noexcept {
  const std::size_t lengths[3] = {ses_len, req_len, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    // With capacity 1000, 300 bytes used before and a 120-byte session, skip is 120. That
    // zero-fills 880 bytes from offset 120, and the first 180 of them are written rather than
    // discarded. The response gets length 0, so it is cleared whole.
    used_[i] = std::max(used_[i], lengths[i]);
    if (clean_ || buffers_[i] == nullptr) continue;
    const std::size_t skip = std::min(lengths[i], capacities_[i]);
    platform::zero_fill(buffers_[i] + skip, capacities_[i] - skip, discardable_[i],
                        used_[i] > skip ? used_[i] - skip : 0);
  }
  // The caller copies the session and the request in next.
  clean_ = ses_len == 0 && req_len == 0;
}

void LinkageArea::load(std::string_view session, std::string_view request) noexcept {
  clear_for_call(session.size(), request.size());
  std::memcpy(buffers_[kSessionBuffer], session.data(), session.size());
  session_length = session.size();
  point(kSessionLength, &session_length);
  std::memcpy(buffers_[kRequestBuffer], request.data(), request.size());
  request_length = request.size();
  point(kRequestLength, &request_length);
  // Every call starts with the regular response size; refresh() copies it into `response_size`.
  call_response_size_ = capacities_[kResponseBuffer];
  point(kResponseSize, &response_size);
}

void LinkageArea::enlarge_response(std::size_t size) {
  last_response_size_ = size;
  replace_response(size);
  // Cleared like the regular buffer, so that a program that writes less than
  // it was given never sends what the allocator left in it.
  platform::zero_fill(buffers_[kResponseBuffer], size, discardable_[kResponseBuffer]);
  call_response_size_ = size;
}

std::string_view LinkageArea::response() noexcept {
  const char* data = buffers_[kResponseBuffer];
  // For a buffer holding "AB", then a zero byte, the length is 2. Without a zero byte it is the
  // whole call size.
  const void* zero = std::memchr(data, 0, call_response_size_);
  const std::size_t length = zero == nullptr
                                 ? call_response_size_
                                 : static_cast<std::size_t>(static_cast<const char*>(zero) - data);
  // `used_` only describes the regular buffer; an enlarged buffer is freed by restore_response().
  if (call_response_size_ == capacities_[kResponseBuffer]) {
    used_[kResponseBuffer] = std::max(used_[kResponseBuffer], length);
  }
  return {data, length};
}

std::string_view LinkageArea::record(std::size_t length) noexcept {
  if (call_response_size_ == capacities_[kResponseBuffer]) {
    used_[kResponseBuffer] = std::max(used_[kResponseBuffer], length);
  }
  return {buffers_[kResponseBuffer], length};
}

void LinkageArea::restore_response() {
  // A null buffer left by a failed enlargement or restoration is always reallocated here.
  if (last_response_size_ == 0 && buffers_[kResponseBuffer] != nullptr) return;
  replace_response(capacities_[kResponseBuffer]);
  // load() pointed slot 6 at `response_size`.
  point(kResponseSize, &max_res_size);
  last_response_size_ = 0;
}

void LinkageArea::replace_response(std::size_t size) {
  if (buffers_[kResponseBuffer] != nullptr) free_(buffers_[kResponseBuffer]);
  adopt(kResponseBuffer, nullptr, 0);
  // Keeps the item from holding the freed address if the allocation below fails.
  res_ptr = nullptr;
  adopt(kResponseBuffer, static_cast<char*>(alloc_(size)), size);
  if (buffers_[kResponseBuffer] == nullptr) throw no_buffer(kResponseBuffer, size);
  res_ptr = buffers_[kResponseBuffer];
  point(kResponse, &res_ptr);
}

void LinkageArea::clear_after_call() noexcept {
  // Forces a real clearing; clear_for_call(0, 0) then marks the area clean.
  clean_ = false;
  clear_for_call(0, 0);
}

void LinkageArea::reset_batch_progress() noexcept {
  // The monitor reads only this first 16-bit word, so only its store is atomic.
  std::atomic_ref<std::uint16_t>(progress_item_[0]).store(0, std::memory_order_relaxed);
  progress_item_[1] = progress_item_[2] = progress_item_[3] = 0;
}

}  // namespace vnl
