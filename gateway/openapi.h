// The API description of the record services: an OpenAPI 3.1 document with
// one path per record service (POST with a JSON body, GET with query
// parameters for the top-level fields), request and response schemas from
// the copybooks, and the problem bodies of 400, 401 and 500; and the page
// that shows it to people (/-/docs). Built on request by walking the
// environments' roots for descriptors with a `record` member, through the
// generation's descriptor cache (so a served document matches what calls
// get). Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/json_value.h"

namespace vnl::gateway {

struct Generation;

// The document of every environment, or of the one named `environment`
// (nothing when there is no such environment). A descriptor that cannot be
// loaded is left out and told to `report` with its path and the reason.
std::optional<Json> openapi_document(const Generation& generation, std::string_view environment,
                                     const std::function<void(const std::string&)>& report);

// The /-/docs page: HTML that fetches /-/openapi.json (with a bearer token
// the reader may enter) and shows each service with its schemas.
std::string_view docs_page();

}  // namespace vnl::gateway
