// All of the JSON facility at once: the document model (json_value.h), the
// writer of the two text forms (json_writer.h) and the reader
// (json_reader.h). A unit that needs only one of them includes that one.
#pragma once

#include "common/json_reader.h"
#include "common/json_value.h"
#include "common/json_writer.h"
