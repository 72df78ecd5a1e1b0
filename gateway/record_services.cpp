/*
 * Loads a descriptor's `record` member into an immutable RecordBinding, then converts calls
 * through it. load_record_binding stamps each named copybook before the record library reads it
 * and keeps only the stamps of files that existed. It then checks the laid-out request and
 * response sizes against the configuration. current() later re-stats each stamped copybook so a
 * cache can tell when a binding has gone stale. request_record and response_json convert between
 * HTTP input and fixed records using the binding's layouts, and with_record_length adds the
 * response length to the submit arguments.
 */
#include "record_services.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/error.h"
#include "common/path_rules.h"
#include "libconfig.h"
#include "libservice.h"
#include "record/json_to_record.h"
#include "record/record_to_json.h"

namespace vnl::gateway {

namespace {

// Always throws, with a message that names the descriptor file and the reason.
[[noreturn]] void invalid(const std::string& file, const std::string& what) {
  throw InvalidServiceDescriptor("Invalid record in '" + file + "': " + what);
}

// The response buffer the worker gives the service: the descriptor's
// response-size when larger than the regular one.
std::uint64_t response_buffer_size(const Json& descriptor, const VarnelConfig& config) {
  // A negative max_response_size is clamped to 0, so the cast never wraps into a huge unsigned
  // size.
  const auto regular =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, config.max_response_size()));
  const auto it = descriptor.find("response-size");
  // A missing, negative or non-integer response-size falls back to the regular size, and a smaller
  // one never shrinks it. With a regular size of 4096, response-size 1000 gives 4096 and
  // response-size 8192 gives 8192.
  if (it == descriptor.end() || !it->is_number_unsigned()) return regular;
  return std::max(regular, it->get<std::uint64_t>());
}

}  // namespace

FileStamp stamp_of(const struct stat& info) {
  // Times are folded into nanoseconds, so 2 s plus 5 ns gives 2000000005, and a change within the
  // same second still gives a different stamp.
  return FileStamp{static_cast<unsigned long long>(info.st_dev),
                   static_cast<unsigned long long>(info.st_ino),
                   static_cast<unsigned long long>(info.st_size),
                   info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec,
                   info.st_ctim.tv_sec * 1'000'000'000LL + info.st_ctim.tv_nsec};
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat info {};
  // Missing files and anything that is not a regular file, such as a directory, give nothing; stat
  // follows symbolic links, so the stamp is the target's.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return stamp_of(info);
}

bool RecordBinding::current() const {
  return std::all_of(copybooks.begin(), copybooks.end(), [](const auto& copybook) {
    // A copybook that has since vanished gives nullopt, which never equals a stored stamp, so the
    // binding counts as stale; with no copybooks at all it is always current.
    return file_stamp(copybook.first) == copybook.second;
  });
}

std::shared_ptr<const RecordBinding> load_record_binding(const std::string& descriptor_file,
                                                         const Json& member, const Json& descriptor,
                                                         const VarnelConfig& config) {
  const auto wait = descriptor.find("wait");
  // Only an explicit false-like `wait` is refused; an absent `wait` passes.
  if (wait != descriptor.end() && is_false_like(*wait)) {
    invalid(descriptor_file, "a record service must be a pooled service ('wait' true)");
  }
  const auto encoding = descriptor.find("encoding");
  // An absent or non-string encoding falls back to utf-8.
  const std::string encoding_name = encoding != descriptor.end() && encoding->is_string()
                                        ? encoding->get<std::string>()
                                        : "utf-8";

  auto binding = std::make_shared<RecordBinding>();
  // Stamped before they are read: a change after this moment shows at the
  // next call.
  const std::string folder = path::directory_part(descriptor_file);
  std::vector<std::pair<std::string, std::optional<FileStamp>>> before;
  for (const char* which : {"request", "response"}) {
    const auto it = member.find(which);
    if (it != member.end() && it->is_string()) {
      // As the library resolves it: an absolute path stays as it is.
      const std::string file = (std::filesystem::path(folder) / it->get<std::string>()).string();
      // A file that cannot be stat'd is still left for the library to read, which may fail there;
      // its empty stamp is dropped below.
      before.emplace_back(file, file_stamp(file));
    }
  }
  // May throw for bad options or an unreadable copybook, in which case the half-built binding is
  // discarded.
  binding->service = record::load_record_service(member, folder, encoding_name);
  for (auto& [file, stamp] : before) {
    // Only copybooks that had a stamp are tracked, so current() never checks the others.
    if (stamp) binding->copybooks.emplace_back(std::move(file), *stamp);
  }

  const std::size_t request_size = binding->service.request->size();
  // A negative max_request_size turns this check off.
  if (config.max_request_size() >= 0 &&
      request_size > static_cast<std::uint64_t>(config.max_request_size())) {
    invalid(descriptor_file, "the request record of " + std::to_string(request_size) +
                                 " bytes is larger than max_request_size (" +
                                 std::to_string(config.max_request_size()) + " bytes)");
  }
  const std::size_t response_size = binding->service.response->size();
  // This check always applies: with max_response_size at or below 0 and no response-size, any
  // non-empty response record is refused.
  if (response_size > response_buffer_size(descriptor, config)) {
    invalid(descriptor_file, "the response record of " + std::to_string(response_size) +
                                 " bytes is larger than the response buffer (" +
                                 std::to_string(response_buffer_size(descriptor, config)) +
                                 " bytes: max_response_size, or the descriptor's response-size)");
  }
  return binding;
}

std::variant<std::string, RecordRefusal> request_record(const RecordBinding& binding,
                                                        std::string_view method,
                                                        std::string_view query,
                                                        std::string_view body) {
  const record::RecordLayout& layout = *binding.service.request;
  std::string record;
  std::vector<record::RecordFault> faults;
  // GET and HEAD fill the record from the query string and every other method from the JSON body;
  // an empty body is converted as "{}".
  const bool made =
      method == "GET" || method == "HEAD"
          ? record::query_to_record(layout, query, record, faults)
          : record::json_to_record(layout, body.empty() ? "{}" : body, record, faults);
  if (made) return record;
  // Each fault becomes one entry of the errors array, in the order the library reported them.
  RecordRefusal refusal{Json::array()};
  for (const record::RecordFault& fault : faults)
    refusal.errors.push_back(record::fault_json(fault));
  return refusal;
}

std::variant<RecordReply, record::RecordFault> response_json(const RecordBinding& binding,
                                                             std::string_view record) {
  RecordReply reply;
  // A returned fault discards whatever JSON and status were partly written; otherwise status stays
  // 200 unless the conversion set it.
  if (auto fault =
          record::record_to_json(*binding.service.response, record, reply.json, reply.status)) {
    return std::move(*fault);
  }
  return reply;
}

std::string with_record_length(std::string args, std::size_t length) {
  // args is a compact JSON object: its last byte is the closing brace.
  args.pop_back();
  args += ", \"REC\": ";
  args += std::to_string(length);
  args += '}';
  return args;
}

}  // namespace vnl::gateway
