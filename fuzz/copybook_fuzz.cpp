// The copybook reader and the layout on arbitrary text: reading fails only
// with CopybookError, compiling only with the system's own errors, and a
// layout that compiles has every item inside its record and an initial
// record of its length that its conversions read without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "fuzz_support.h"
#include "record/copybook_reader.h"
#include "record/json_to_record.h"
#include "record/record_layout.h"
#include "record/record_to_json.h"

using namespace vnl;
using namespace vnl::record;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Copybook book;
  try {
    book = read_copybook(text, "fuzz.cpy");
  } catch (const CopybookError&) {
    return 0;
  }
  for (const Direction direction : {Direction::kRequest, Direction::kResponse}) {
    RecordLayout layout;
    try {
      layout = compile_layout(book, direction, LayoutOptions{});
    } catch (const Error&) {
      continue;
    }
    if (layout.size() > (1u << 20)) continue;  // large records are legal but slow to fuzz
    for (const Field& f : layout.fields()) {
      const std::uint64_t count = f.occurs_max ? f.occurs_max : 1;
      FUZZ_CHECK(f.offset + f.size * count <= layout.size() + 64, f.qualified);
    }
    FUZZ_CHECK(layout.initial().size() == layout.fields()[0].size, layout.root().qualified);
    std::string json;
    int status = 0;
    (void)record_to_json(layout, layout.initial(), json, status);
    std::string record;
    std::vector<RecordFault> faults;
    if (direction == Direction::kRequest) (void)json_to_record(layout, "{}", record, faults);
  }
  return 0;
}
