// varnelCBL_test's record services: a service whose descriptor has a
// `record` member takes the request as JSON, converted into its request
// record as the gateway converts it, and its response record comes back as
// the JSON reply a client would get. Main thread, like the test runner.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "modcobol/test_runner.h"
#include "record/record_options.h"

namespace vnl::tools {

// The record service of a loaded descriptor (read from its file, whose
// `record` member the loader drops); nullptr when it has none. Fails with
// the record library's failures (options, copybooks).
std::shared_ptr<const record::RecordService> record_service_of(const Json& service);

// One run of a record service: 400 with {"errors": [...]} when the request
// does not fit the record (the program does not run); otherwise the
// program's status and its JSON reply as text, exactly as the gateway
// writes it. A response record that does not hold what its copybook says
// is 500 with {"CORRUPTED_JSON_RESPONSE": <field, offset, bytes>}, not
// readable.
TestResult run_record_service(const record::RecordService& record, const Json& service,
                              const Json& session, const std::string& request, const Json& resenv);

// The faults --check reports about the copybooks: none when they load.
std::vector<std::string> check_record_service(const Json& service);

}  // namespace vnl::tools
