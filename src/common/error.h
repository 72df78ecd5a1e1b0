// Failure kinds of the worker and the traceback text that reports them.
// Every failure the system raises derives from `Error`, which carries the
// error kind name the server sees; foreign exceptions (transport, JSON, file
// system) get a kind name from `error_kind_name`. Any thread may use this.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace vnl {

// Base of the system's own failures: a kind name and a message.
class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message);

  const std::string& kind() const noexcept { return kind_; }

 private:
  std::string kind_;
};

// A failed validation ("AssertionError").
Error assertion_error(const std::string& message);

// A plain coded failure ("Exception"): the message is a code such as
// "JSON_NOT_FOUND" or "CANT_INIZIALIZE_RUNTIME".
Error coded_error(const std::string& code);

// A failure of the file system or another system call ("OSError"), with the
// description of errno appended: "<what>: <strerror(err)>".
Error os_error(const std::string& what, int err);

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
