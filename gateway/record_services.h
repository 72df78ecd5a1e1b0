// Record services on the gateway's side. A descriptor may hold a member
// `record` (the descriptor loader drops it, so the worker sees the descriptor
// it always saw): the copybooks of the request and the response record and
// their options. The descriptor cache loads it with the descriptor and keeps
// it while the descriptor file and both copybooks are unchanged. A call's
// JSON body (or a GET's query) becomes the request record before any worker
// is involved; the worker returns the whole response record (its length
// travels in the submit arguments' "REC"), which becomes the JSON reply with
// the status the program set. A loaded RecordBinding is immutable and the
// conversions are pure: any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json_value.h"
#include "record/record_fault.h"
#include "record/record_options.h"

struct stat;

namespace vnl {
class VarnelConfig;
}

namespace vnl::gateway {

// What identifies one version of a file: a change of any part is a change
// of the file.
struct FileStamp {
  unsigned long long device = 0, inode = 0, size = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of a file from its status.
FileStamp stamp_of(const struct stat& info);

// The stamp of the regular file at `path`; nothing when there is none.
std::optional<FileStamp> file_stamp(const std::string& path);

struct RecordBinding {
  record::RecordService service;
  // The copybooks as they were when loaded.
  std::vector<std::pair<std::string, FileStamp>> copybooks;

  // Whether every copybook is the file that was loaded (one stat each).
  bool current() const;
};

// The `record` member `member` of the descriptor file `descriptor_file`
// (the loader drops it from the loaded `descriptor`), with its copybooks.
// Fails with "InvalidServiceDescriptor" naming the file when the member is
// not usable: a batch service (record services are pooled calls), a
// request record larger than max_request_size, a response record larger
// than the service's response buffer; and with the record library's
// failures (options, a copybook that cannot be read or laid out).
std::shared_ptr<const RecordBinding> load_record_binding(const std::string& descriptor_file,
                                                         const Json& member, const Json& descriptor,
                                                         const VarnelConfig& config);

// A request refused: the problem body's "errors", one entry per fault.
struct RecordRefusal {
  Json errors;  // [{"pointer", "field", "offset", "code", "message"}, ...]
};

// The request record of a call: from the query for GET and HEAD, from the
// JSON body otherwise (an empty body is the empty object). The refusal lists
// every fault.
std::variant<std::string, RecordRefusal> request_record(const RecordBinding& binding,
                                                        std::string_view method,
                                                        std::string_view query,
                                                        std::string_view body);

// A response record as the client gets it.
struct RecordReply {
  int status = 200;
  std::string json;
};

// The JSON reply of the response record `record`, or the first field that
// does not hold what its PICTURE says (a failure of the program).
std::variant<RecordReply, record::RecordFault> response_json(const RecordBinding& binding,
                                                             std::string_view record);

// The submit arguments `args` (a compact JSON object) with the member "REC":
// the response record's length in bytes.
std::string with_record_length(std::string args, std::size_t length);

}  // namespace vnl::gateway
