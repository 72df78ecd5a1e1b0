// The in-process test runner: a developer runs a service's COBOL program
// inside their own process, without a server: the descriptor is found by
// name, the program call and the cleanup run on the process's runtime
// context (built on first use, with debugging allowed, no channel and no job
// monitor), and the response comes back decoded. One caller at a time: all
// calls share the context and the current directory.
#pragma once

#include "common/json_value.h"

namespace vnl {

struct TestResult {
  int status = 0;
  // The body as text (a JSON string) for services of another content type
  // than "application/json", otherwise the parsed JSON value; the object
  // {"CORRUPTED_JSON_RESPONSE": <message>} when decoding or parsing fails.
  Json response;
};

// Finds `svc` (completed with ".json") first below the current directory,
// then below the resource environment's "PATH_AMBIENTE" (or "/"), loads it
// and runs it. `svc` must be a text ("AssertionError" "Invalid service
// descriptor"); when no file is found, prints "Errore: Service '<svc>' not
// found" and fails with "JSON_NOT_FOUND". `request` is a JSON object (sent
// as compact JSON) or a text (sent as its bytes). Descriptor and context
// failures pass out; the program call's own failures come back as status 500.
TestResult cobol_test(const Json& svc, const Json& session, const Json& request,
                      const Json& resenv);

// Runs an already loaded descriptor.
TestResult cobol_test_run(const Json& service, const Json& session, const Json& request,
                          const Json& resenv);

}  // namespace vnl
