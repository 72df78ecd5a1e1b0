// Stand-in for the c-tree client library, built as libmtclient.so for the
// worker's tests. It only answers ct_init and ct_exit and records each call
// in the record file that the process variable FAKE_RECORD names, in the
// format of fake_record.h (nothing is recorded when it is unset):
//   ct_init <first argument> <first int of the array, or "null">
//   ct_exit
// ct_init returns the integer in the process variable FAKE_CT_INIT_RESULT,
// 1 when it is unset or not an integer; ct_exit returns 0. Both read the
// environment, so call them on the thread that changes it.
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "fake_record.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void record(const vnl::fake::RecordLine& line) {
  if (const char* path = std::getenv("FAKE_RECORD"); path != nullptr && *path != '\0')
    vnl::fake::append_record_line(path, line.text());
}

}  // namespace

FAKE_EXPORT int ct_init(int mode, int* array) {
  vnl::fake::RecordLine line("ct_init");
  line.number(mode);
  if (array != nullptr)
    line.number(array[0]);
  else
    line.field("null");
  record(line);

  int result = 1;
  if (const char* text = std::getenv("FAKE_CT_INIT_RESULT"); text != nullptr) {
    const std::string_view s(text);
    int n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) result = n;
  }
  return result;
}

FAKE_EXPORT int ct_exit(void) {
  record(vnl::fake::RecordLine("ct_exit"));
  return 0;
}
