/*
 * Tests error_kind_name and the traceback text functions on captured exceptions. The project's own
 * error types, library exceptions and throws of non-exception values each map to a kind name, and
 * traceback text walks nested causes. capture turns a throwing callable into an exception_ptr.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <zmq.hpp>

#include "common/json_value.h"

namespace vnl {
namespace {

std::exception_ptr capture(auto thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  // A callable that returns normally yields a null pointer, which error_kind_name names Unknown
  // like any unrecognised value.
  return nullptr;
}

TEST(ErrorKinds, OwnAndForeignFailuresGetTheirKindNames) {
  EXPECT_EQ(error_kind_name(capture([] { throw assertion_error("x"); })), "AssertionError");
  EXPECT_EQ(error_kind_name(capture([] { throw coded_error("JSON_NOT_FOUND"); })), "Exception");
  EXPECT_EQ(error_kind_name(capture([] { throw InvalidSocket(); })), "InvalidSocket");
  EXPECT_EQ(error_kind_name(capture([] { throw InvalidUUID(); })), "InvalidUUID");
  EXPECT_EQ(error_kind_name(capture([] { throw InvalidServiceDescriptor("x"); })),
            "InvalidServiceDescriptor");
  EXPECT_EQ(error_kind_name(capture([] { throw zmq::error_t(); })), "ZMQError");
  // Failures inside Json parsing and conversion get the kind names JSONDecodeError and TypeError.
  EXPECT_EQ(error_kind_name(capture([] { [[maybe_unused]] Json j = Json::parse("{"); })),
            "JSONDecodeError");
  EXPECT_EQ(error_kind_name(capture([] { [[maybe_unused]] auto s = Json(1).get<std::string>(); })),
            "TypeError");
  EXPECT_EQ(error_kind_name(capture([] { throw 42; })), "Unknown");
  EXPECT_EQ(error_kind_name(std::exception_ptr()), "Unknown");
}

TEST(ErrorKinds, TracebackTextNamesKindMessageAndCauses) {
  const auto failure = capture([] {
    try {
      // The nested os_error becomes a "caused by" line: its message, then the strerror text for
      // the errno. An empty message still leaves the separator, as the InvalidSocket case shows.
      throw os_error("cannot open 'x'", ENOENT);
    } catch (...) {
      std::throw_with_nested(coded_error("CANT_INIZIALIZE_RUNTIME"));
    }
  });
  EXPECT_EQ(traceback_text(failure),
            "Exception: CANT_INIZIALIZE_RUNTIME\n"
            "caused by OSError: cannot open 'x': No such file or directory");
  EXPECT_EQ(traceback_text(capture([] { throw InvalidSocket(); })), "InvalidSocket: ");
}

TEST(ErrorKinds, CurrentTracebackTextIsEmptyOutsideAHandler) {
  // Outside a catch block there is no current exception, so the text is empty rather than an
  // error.
  EXPECT_EQ(current_traceback_text(), "");
  try {
    throw assertion_error("Missing parameter: 'path_temp'");
  } catch (...) {
    EXPECT_EQ(current_traceback_text(), "AssertionError: Missing parameter: 'path_temp'");
  }
}

}  // namespace
}  // namespace vnl
