/*
 * Renders a RecordFault three ways: as its code name, as a JSON object, or as one line of text.
 */
#include "record/record_fault.h"

namespace vnl::record {

// Scans FAULT_CODES in order and returns the first matching name; a code missing from the table
// yields "unknown".
std::string_view fault_code_name(FaultCode code) noexcept {
  for (const FaultCodeInfo& info : FAULT_CODES)
    if (info.code == code) return info.name;
  return "unknown";
}

Json fault_json(const RecordFault& fault) {
  Json j = Json::object();
  j["pointer"] = fault.pointer;
  j["field"] = fault.field;
  j["offset"] = fault.offset;
  j["code"] = std::string(fault_code_name(fault.code));
  j["message"] = fault.message;
  return j;
}

// The offset and message always appear; field, pointer and bytes are added only when non-empty.
std::string fault_text(const RecordFault& fault) {
  std::string text(fault_code_name(fault.code));
  if (!fault.field.empty()) text += " in " + fault.field;
  text += " at offset " + std::to_string(fault.offset);
  if (!fault.pointer.empty()) text += " (" + fault.pointer + ")";
  text += ": " + fault.message;
  if (!fault.bytes_hex.empty()) text += "; bytes " + fault.bytes_hex;
  return text;
}

}  // namespace vnl::record
