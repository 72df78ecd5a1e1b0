// Checks of a service that go beyond the descriptor loader's: values that
// the loader lets through but that a worker treats in a way the developer
// hardly meant (a time limit in quotes is no limit at all), a program that
// the GnuCOBOL runtime will not find, and a response that does not match
// the content type. For varnelCBL_test --check. Each finding is one
// sentence naming the member or file and what a worker does with it.
// Reads the file system; any thread.
#pragma once

#include <string>
#include <vector>

#include "common/json_value.h"

namespace vnl {

class VarnelConfig;
struct TestResult;

namespace tools {

// Findings about the loaded descriptor `service`, the resource environment
// `resenv` of the call and the configuration: "worker-timeout" and
// "response-size" that are not numbers (or that a worker cannot use), an
// "encoding" that names no encoding the worker knows, a program that is
// not found as a module where the runtime will look for it, and a runtime
// directory without the runtime library.
std::vector<std::string> check_service(const Json& service, const Json& resenv,
                                       const VarnelConfig& config);

// The directories in which the GnuCOBOL runtime looks for the program of a
// call, in order: the words of the resource environment's CODE_PREFIX, then
// the descriptor's directory; "." when there are none (the call's work
// directory). Texts as they will be written into CODE_PREFIX.
std::vector<std::string> program_directories(const Json& service, const Json& resenv);

// A finding about a run's response, or an empty text: a response that
// could not be read, or one of a JSON content type that is not JSON.
std::string check_response(const Json& service, const TestResult& result);

}  // namespace tools
}  // namespace vnl
