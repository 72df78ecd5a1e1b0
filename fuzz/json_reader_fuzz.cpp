// The JSON reader on arbitrary bytes. Whatever it accepts, the writer must
// write in both forms as pure ASCII that the reader reads back to an equal
// document, and writing that document again gives the same text. The JSON
// library's own reader, as strict but for a byte-order mark, nesting without
// a limit and a zero byte taken as the end of the text, must accept the same
// texts and read the same documents (our integers beyond 64 bits rounded as
// it reads them).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "fuzz_support.h"

namespace {

using namespace vnl;

Json big_integers_as_floats(Json doc) {
  if (json_is_big_integer(doc)) return Json(*json_number_as_double(doc));
  if (doc.is_structured()) {
    for (Json& element : doc) element = big_integers_as_floats(std::move(element));
  }
  return doc;
}

void check_round_trip(const Json& doc) {
  for (const bool indented : {false, true}) {
    const std::string written = json_text(doc, indented);
    for (const char c : written) {
      FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80, written);
    }
    Json again;
    try {
      again = json_parse(written);
    } catch (const Error& e) {
      fuzz::property_failed("the writer's text reads back", e.what());
    }
    FUZZ_CHECK(again == doc, written);
    FUZZ_CHECK(json_text(again, indented) == written, written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> ours;
  std::string refusal;
  try {
    ours = json_parse(text);
  } catch (const Error& e) {
    refusal = e.what();
  }
  std::optional<Json> theirs;
  if (text.find('\0') != std::string_view::npos) {
    if (ours) check_round_trip(*ours);
    return 0;
  }
  try {
    theirs = Json::parse(text.begin(), text.end());
  } catch (const Json::exception&) {
  }
  if (ours) {
    check_round_trip(*ours);
    FUZZ_CHECK(theirs.has_value(), text);
    FUZZ_CHECK(big_integers_as_floats(*ours) == *theirs, text);
  } else if (theirs) {
    FUZZ_CHECK(refusal.find("byte-order mark") != std::string::npos ||
                   refusal.find("nesting too deep") != std::string::npos,
               refusal);
  }
  return 0;
}
