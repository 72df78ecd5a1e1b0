/*
 * Builds the system's own failures and names any caught failure for reporting. Each factory wraps
 * a message in an Error whose kind is one of the error_kind names. error_kind_name recovers a kind
 * from an exception by trying the system's own type first and then known foreign types in a fixed
 * order. traceback_text rethrows an exception pointer and walks its std::throw_with_nested chain
 * into one text.
 */
#include "common/error.h"

#include <cstring>
#include <new>
#include <system_error>
#include <typeinfo>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

namespace vnl {

Error::Error(std::string kind, const std::string& message)
    : std::runtime_error(message), kind_(std::move(kind)) {}

Error assertion_error(const std::string& message) { return Error(error_kind::kAssertion, message); }

Error coded_error(const std::string& code) { return Error(error_kind::kCoded, code); }

// Only a coded Error matches; an Error of another kind with the same message, or any foreign
// exception, gives false.
bool is_coded(const std::exception& e, std::string_view code) {
  const auto* own = dynamic_cast<const Error*>(&e);
  return own != nullptr && own->kind() == error_kind::kCoded && own->what() == code;
}

Error type_error(const std::string& message) { return Error(error_kind::kType, message); }
Error value_error(const std::string& message) { return Error(error_kind::kValue, message); }
Error key_error(const std::string& message) { return Error(error_kind::kKey, message); }
Error overflow_error(const std::string& message) { return Error(error_kind::kOverflow, message); }
Error unicode_decode_error(const std::string& message) {
  return Error(error_kind::kUnicodeDecode, message);
}
Error json_decode_error(const std::string& message) {
  return Error(error_kind::kJsonDecode, message);
}
Error configuration_error(const std::string& message) {
  return Error(error_kind::kConfiguration, message);
}
Error import_error(const std::string& message) { return Error(error_kind::kImport, message); }
Error tls_error(const std::string& message) { return Error(error_kind::kTls, message); }
Error runtime_failure(const std::string& message) { return Error(error_kind::kRuntime, message); }

OsError::OsError(const std::string& message, int err)
    : Error(error_kind::kOs, message), error_number_(err) {}

// err is both described in the message and kept, so error_number() still returns it after the text
// is formed.
OsError os_error(const std::string& what, int err) {
  return OsError(what + ": " + std::strerror(err), err);
}

OsError os_failure(const std::string& message) { return OsError(message, 0); }

// Types are tried most specific first: the JSON library's parse, type and range failures come
// before their common base, which would otherwise name them all "JSONError". Anything unmatched is
// "Exception".
std::string error_kind_name(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
  if (dynamic_cast<const zmq::error_t*>(&e)) return "ZMQError";
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e)) return "JSONDecodeError";
  if (dynamic_cast<const nlohmann::json::type_error*>(&e)) return "TypeError";
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e)) return "KeyError";
  if (dynamic_cast<const nlohmann::json::exception*>(&e)) return "JSONError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  return "Exception";
}

// Rethrowing is the only way to reach the type behind an exception_ptr. An empty pointer, or a
// thrown value not derived from std::exception, gives "Unknown".
std::string error_kind_name(const std::exception_ptr& e) {
  if (!e) return "Unknown";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_kind_name(ex);
  } catch (...) {
    return "Unknown";
  }
}

namespace {

// Writes one failure, then, when it carries a nested one, rethrows that and recurses on it. So A
// wrapping B wrapping C gives three lines, the outermost first.
void append_failure(std::string& out, const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    out += error_kind_name(ex);
    out += ": ";
    out += ex.what();
    try {
      std::rethrow_if_nested(ex);
    } catch (...) {
      out += "\ncaused by ";
      append_failure(out, std::current_exception());
    }
  } catch (...) {
    out += "Unknown: unknown failure";
  }
}

}  // namespace

std::string traceback_text(const std::exception_ptr& e) {
  std::string out;
  if (e) append_failure(out, e);
  return out;
}

// Outside a catch block std::current_exception() is empty, which traceback_text turns into "".
std::string current_traceback_text() { return traceback_text(std::current_exception()); }

}  // namespace vnl
