/*
 * Runs services whose descriptor file has a `record` member, so the request and the reply travel
 * as JSON. record_service_of reads the descriptor file again to build the record layouts.
 * run_record_service converts the JSON request into request bytes, calls the program through
 * cobol_test_call with a response buffer of the response record's size, and converts the returned
 * bytes back into JSON text. check_record_service builds the same layouts only to turn a load
 * failure into one finding.
 */
#include "record_run.h"

#include <exception>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/platform.h"
#include "record/json_to_record.h"
#include "record/record_fault.h"
#include "record/record_to_json.h"

namespace vnl::tools {

std::shared_ptr<const record::RecordService> record_service_of(const Json& service) {
  const std::string file = service.value("_service_json", std::string());
  // Without a `_service_json` member there is no file to read again, so the service is taken as an
  // ordinary one.
  if (file.empty()) return nullptr;
  const Json content = json_parse(platform::read_file(file));
  const auto member = content.find("record");
  if (member == content.end()) return nullptr;
  return std::make_shared<const record::RecordService>(
      record::load_record_service(*member, service.value("_service_path", std::string()),
                                  service.value("encoding", std::string("utf-8"))));
}

TestResult run_record_service(const record::RecordService& record, const Json& service,
                              const Json& session, const std::string& request, const Json& resenv) {
  TestResult result;
  std::string bytes;
  std::vector<record::RecordFault> faults;
  // An empty request becomes "{}", so the converter sees an object with no members.
  if (!record::json_to_record(*record.request, request.empty() ? "{}" : request, bytes, faults)) {
    Json errors = Json::array();
    for (const record::RecordFault& fault : faults) errors.push_back(record::fault_json(fault));
    result.status = 400;
    result.response = Json{{"errors", std::move(errors)}};
    return result;
  }
  JobResult reply = cobol_test_call(service, session, bytes, resenv, record.response->size());
  result.status = reply.status;
  if (reply.status != 200) {
    // The worker's own replies (400, 401, 500) are JSON text.
    try {
      result.response = json_parse(reply.body);
    } catch (const std::exception&) {
      result.response = Json(reply.body);
    }
    return result;
  }
  std::string json;
  // A returned fault replaces the whole reply with a 500, whatever status the program set.
  if (auto fault = record::record_to_json(*record.response, reply.body, json, result.status)) {
    result.status = 500;
    result.response = Json{{"CORRUPTED_JSON_RESPONSE", record::fault_text(*fault)}};
    result.readable = false;
    return result;
  }
  // The text as the gateway sends it: decimals keep their scale.
  result.text = json;
  result.response = Json(std::move(json));
  return result;
}

std::vector<std::string> check_record_service(const Json& service) {
  try {
    // The built service is thrown away; only whether building it throws matters.
    record_service_of(service);
    return {};
  } catch (const std::exception& e) {
    return {"record: " + std::string(error_kind_name(e)) + ": " + e.what()};
  }
}

}  // namespace vnl::tools
