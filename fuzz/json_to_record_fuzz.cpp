// JSON to record on arbitrary bodies, against a record of every usage and
// sign form: a body either converts or lists at least one fault, each with a
// stable code; a record made from a body reads back into JSON, and that JSON
// makes the same record again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "record/json_to_record.h"
#include "record/record_to_json.h"
#include "record_fuzz_layouts.h"

using namespace vnl;
using namespace vnl::record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RecordLayout request = fuzz::record_layout(Direction::kRequest, true);
  static const RecordLayout response = fuzz::record_layout(Direction::kResponse, true);
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string record;
  std::vector<RecordFault> faults;
  if (!json_to_record(request, body, record, faults)) {
    FUZZ_CHECK(!faults.empty(), body);
    FUZZ_CHECK(faults.size() <= kMaxFaults + 1, body);
    for (const RecordFault& f : faults) FUZZ_CHECK(fault_code_name(f.code) != "unknown", body);
    return 0;
  }
  FUZZ_CHECK(faults.empty() && record.size() == request.size(), body);
  std::string json;
  int status = 0;
  auto fault = record_to_json(response, record, json, status);
  FUZZ_CHECK(!fault, fault ? fault_text(*fault) : std::string());
  std::string again;
  FUZZ_CHECK(json_to_record(request, json, again, faults), json);
  FUZZ_CHECK(again == record, json);
  return 0;
}
