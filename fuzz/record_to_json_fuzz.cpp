// Record to JSON on arbitrary bytes: the record either converts or names
// one fault with the field's bytes; JSON made from a record is accepted back
// as a request.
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
  static const RecordLayout request = fuzz::record_layout(Direction::kRequest, false);
  static const RecordLayout response = fuzz::record_layout(Direction::kResponse, false);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string json;
  int status = 0;
  auto fault = record_to_json(response, bytes, json, status);
  if (fault) {
    FUZZ_CHECK(fault->offset <= response.size(), fault_text(*fault));
    return 0;
  }
  FUZZ_CHECK(size >= response.size(), json);
  std::string record;
  std::vector<RecordFault> faults;
  const bool accepted = json_to_record(request, json, record, faults);
  // A closed field may hold a value outside its conditions in a response.
  FUZZ_CHECK(accepted || (faults.size() == 1 && faults[0].code == FaultCode::kNotAllowedValue),
             json + "\n" + (faults.empty() ? std::string() : fault_text(faults[0])));
  return 0;
}
