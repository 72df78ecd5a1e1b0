// Failure kinds of the worker and the traceback text that reports them.
// Every failure the system raises derives from `Error`, which carries the
// error kind name the server sees; foreign exceptions (transport, JSON, file
// system) get a kind name from `error_kind_name`. Any thread may use this.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vnl {

// Base of the system's own failures: a kind name and a message.
class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message);

  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// The kind names that more than one place raises or tells apart; a kind
// raised in one place only is named there, or is a class of its own below.
namespace error_kind {
inline constexpr const char* kAssertion = "AssertionError";
inline constexpr const char* kCoded = "Exception";
inline constexpr const char* kConfiguration = "ConfigurationError";
inline constexpr const char* kImport = "ImportError";
inline constexpr const char* kJsonDecode = "JSONDecodeError";
inline constexpr const char* kKey = "KeyError";
inline constexpr const char* kOs = "OSError";
inline constexpr const char* kOverflow = "OverflowError";
inline constexpr const char* kRuntime = "RuntimeError";
inline constexpr const char* kTls = "TLSError";
inline constexpr const char* kType = "TypeError";
inline constexpr const char* kUnicodeDecode = "UnicodeDecodeError";
inline constexpr const char* kValue = "ValueError";
}  // namespace error_kind

// A failed validation ("AssertionError").
Error assertion_error(const std::string& message);

// A plain coded failure ("Exception"): the message is a code such as
// "JSON_NOT_FOUND" or "CANT_INIZIALIZE_RUNTIME".
Error coded_error(const std::string& code);
// Whether `e` is the coded failure `code`.
bool is_coded(const std::exception& e, std::string_view code);

// A value of the wrong kind ("TypeError"), a value out of its range
// ("ValueError"), a missing member ("KeyError"), a number too large for
// its use ("OverflowError"), bytes that are not text in their encoding
// ("UnicodeDecodeError"), text that is not JSON ("JSONDecodeError"), a
// configuration that cannot be used ("ConfigurationError"), a library that
// cannot be loaded ("ImportError"), TLS material that cannot be used
// ("TLSError"), a state that should not be ("RuntimeError").
Error type_error(const std::string& message);
Error value_error(const std::string& message);
Error key_error(const std::string& message);
Error overflow_error(const std::string& message);
Error unicode_decode_error(const std::string& message);
Error json_decode_error(const std::string& message);
Error configuration_error(const std::string& message);
Error import_error(const std::string& message);
Error tls_error(const std::string& message);
Error runtime_failure(const std::string& message);

// A failure of the file system or another system call ("OSError"). With an
// errno value, its description is appended ("<what>: <strerror(err)>") and
// error_number() keeps it; 0 when the failure had none.
class OsError : public Error {
 public:
  OsError(const std::string& message, int err);

  int error_number() const noexcept { return error_number_; }

 private:
  int error_number_;
};
OsError os_error(const std::string& what, int err);
// An OS failure described without an errno value.
OsError os_failure(const std::string& message);

// The channel's environment variable VNL_0MQ_SOCKET is not set.
class InvalidSocket : public Error {
 public:
  InvalidSocket() : Error("InvalidSocket", "") {}
};

// The channel's environment variable VNL_0MQ_UUID is not set.
class InvalidUUID : public Error {
 public:
  InvalidUUID() : Error("InvalidUUID", "") {}
};

// A service descriptor file that the loader rejects.
class InvalidServiceDescriptor : public Error {
 public:
  explicit InvalidServiceDescriptor(const std::string& message)
      : Error("InvalidServiceDescriptor", message) {}
};

// The kind name of any failure: the system's own kind, or a fixed name for
// the foreign exceptions we know ("ZMQError", "JSONDecodeError", "OSError",
// "MemoryError", ...), or "Unknown".
std::string error_kind_name(const std::exception& e);
std::string error_kind_name(const std::exception_ptr& e);

// The traceback text of a failure: "<kind>: <message>", followed, for each
// failure nested inside it (std::throw_with_nested), by a line
// "caused by <kind>: <message>". No line end at the end.
std::string traceback_text(const std::exception_ptr& e);

// The traceback text of the failure being handled in the current catch
// block, or "" outside of one.
std::string current_traceback_text();

}  // namespace vnl
