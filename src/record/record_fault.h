// What is wrong with a request's JSON or a program's response record: the
// stable fault codes, one table of them, and the fault a converter reports.
// The gateway turns request faults into a 400 problem body and a response
// fault into a 500 log line. Pure data and functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_value.h"

namespace vnl::record {

enum class FaultCode : std::uint8_t {
  // Request (JSON or query parameters into the record): a 400.
  kNotJson,            // the body is not one JSON object
  kWrongType,          // an object, array, text, number or boolean where another is needed
  kUnknownMember,      // a member the record does not have (unless lenient)
  kTextTooLong,        // text longer than its field
  kNotEncodable,       // a character the service's encoding lacks
  kNotANumber,         // neither a JSON number nor a numeric text
  kTooManyDigits,      // more integer digits than the PICTURE holds
  kTooManyDecimals,    // more fraction digits than the PICTURE holds
  kNegativeUnsigned,   // a negative value into an unsigned field
  kArrayTooLong,       // more elements than the table (or its count member) holds
  kCountOutOfRange,    // an OCCURS DEPENDING ON count outside its range
  kNotAllowedValue,    // a value outside the field's level-88 values
  kTooManyFaults,      // the list was cut here
  // Response (record into JSON): a 500.
  kRecordTooShort,     // fewer bytes than the record's length
  kBadNumber,          // bytes that are not a number of the field's PICTURE and usage
  kBadText,            // bytes that are no text of the service's encoding
  kBadCount,           // an OCCURS DEPENDING ON count outside its range
  kBadStatus,          // a status field value that is no HTTP status
};

struct FaultCodeInfo {
  FaultCode code;
  std::string_view name;   // the stable code clients see and tests check
  std::string_view title;  // one line for people
};

inline constexpr std::array<FaultCodeInfo, 18> FAULT_CODES = {{
    {FaultCode::kNotJson, "not_json", "the body is not a JSON object"},
    {FaultCode::kWrongType, "wrong_type", "the value has the wrong JSON type"},
    {FaultCode::kUnknownMember, "unknown_member", "the record has no such member"},
    {FaultCode::kTextTooLong, "text_too_long", "the text is longer than its field"},
    {FaultCode::kNotEncodable, "not_encodable", "a character the service's encoding lacks"},
    {FaultCode::kNotANumber, "not_a_number", "the value is not a number"},
    {FaultCode::kTooManyDigits, "too_many_digits", "more integer digits than the field holds"},
    {FaultCode::kTooManyDecimals, "too_many_decimals", "more decimals than the field holds"},
    {FaultCode::kNegativeUnsigned, "negative_unsigned", "a negative value for an unsigned field"},
    {FaultCode::kArrayTooLong, "array_too_long", "more elements than the table holds"},
    {FaultCode::kCountOutOfRange, "count_out_of_range", "a table count outside its range"},
    {FaultCode::kNotAllowedValue, "not_allowed_value", "a value outside the field's values"},
    {FaultCode::kTooManyFaults, "too_many_faults", "further faults were not listed"},
    {FaultCode::kRecordTooShort, "record_too_short", "the response record is too short"},
    {FaultCode::kBadNumber, "bad_number", "the field does not hold a number"},
    {FaultCode::kBadText, "bad_text", "the field does not hold text of the encoding"},
    {FaultCode::kBadCount, "bad_count", "a table count outside its range"},
    {FaultCode::kBadStatus, "bad_status", "the status field holds no HTTP status"},
}};

std::string_view fault_code_name(FaultCode code) noexcept;

// A request lists at most this many faults; a further one ends the list
// with kTooManyFaults.
inline constexpr std::size_t kMaxFaults = 100;

struct RecordFault {
  FaultCode code = FaultCode::kNotJson;
  std::string pointer;    // JSON Pointer of the member ("" for the whole body)
  std::string field;      // qualified COBOL name with subscripts, "" when none
  std::uint32_t offset = 0;  // byte offset of the field (of the occurrence) in the record
  std::string message;    // for people: what was found and what fits
  std::string bytes_hex;  // response faults: the field's bytes, lower-case hex
};

// {"pointer", "field", "offset", "code", "message"}: one entry of a 400
// problem body's list. Holds no bytes of the record.
Json fault_json(const RecordFault& fault);

// One line for the log: code, field, offset, message and, for a response
// fault, the bytes in hex.
std::string fault_text(const RecordFault& fault);

}  // namespace vnl::record
