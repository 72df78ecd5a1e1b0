// The in-process test runner: a developer runs a service's COBOL program
// inside their own process, without a server: the descriptor is found by
// name, the program call and the cleanup run on the process's runtime
// context (built on first use, with debugging allowed, no channel and no job
// monitor), and the response comes back decoded. One caller at a time: all
// calls share the context and the current directory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "libservice.h"
#include "modcobol/host.h"

namespace vnl {

class VarnelConfig;

struct TestResult {
  int status = 0;
  // The body as text (a JSON string) for services of another content type
  // than "application/json", otherwise the parsed JSON value; the object
  // {"CORRUPTED_JSON_RESPONSE": <message>} when decoding or parsing fails.
  Json response;
  // False exactly when `response` is that object made by the runner (a
  // program may well answer the same object itself).
  bool readable = true;
  // The body decoded with the descriptor's encoding, as the program wrote
  // it (no re-formatting); empty when it cannot be decoded.
  std::optional<std::string> text;
};

// A descriptor as cobol_test finds it: loaded, with the root it was found
// under.
struct FoundService {
  ServiceDescriptor service;
  std::string root;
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

// Runs an already loaded descriptor with `request` as the request's bytes
// and returns the program call's result as it is, body undecoded. With
// `record_length` (a record service) the body is that many bytes of the
// response buffer, as a worker returns it for the gateway.
JobResult cobol_test_call(const Json& service, const Json& session, std::string_view request,
                          const Json& resenv, std::optional<std::size_t> record_length);

// The search and load of cobol_test: builds the process's runtime context
// when there is none, then finds `svc` as find_test_service does.
FoundService cobol_test_find(const Json& svc, const Json& resenv);

// The same search and load against `config`, without a runtime context:
// the same roots, the same "Errore" line and failures.
FoundService find_test_service(const VarnelConfig& config, const Json& svc, const Json& resenv);

// What the process's runtime context made that outlives it (nothing reaches
// a server to remove it): the work directory, the alternate work
// directories and the worker log's path. Empty before the first call. Main
// thread, between calls.
std::vector<std::string> test_runner_leftovers();

// Ends the process's runtime context now, as the end of the process would
// (its last log entries included), so that a caller can remove what it
// made. A later call builds a new one.
void cobol_test_shutdown();

}  // namespace vnl
