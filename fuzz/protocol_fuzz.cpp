// The protocol's readers and predicates on arbitrary messages, each also
// behind every template so that the fields get their share. Readers give
// nothing for another kind of message, the number readers fail only with
// "ValueError", and what a reader returns rebuilds the message it read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "fuzz_support.h"
#include "libvnlproto.h"

namespace {

using namespace vnl;
namespace proto = vnl::proto;

// Passes for a reader only if it returns a value exactly for the messages that start with `tmpl`
// and throws only a ValueError for such messages. A returned value must survive `create` then
// `read` unchanged.
void check_number_reader(std::string_view message, std::string_view tmpl,
                         std::optional<std::int64_t> (*read)(std::string_view),
                         std::string (*create)(std::int64_t)) {
  try {
    const std::optional<std::int64_t> value = read(message);
    FUZZ_CHECK(value.has_value() == message.starts_with(tmpl), message);
    // Compares optionals, so a rebuilt message the reader refuses fails as well as one that reads
    // a different number.
    if (value) FUZZ_CHECK(read(create(*value)) == value, message);
  } catch (const Error& e) {
    // A throw is allowed only for a message that carries the template; a message of another kind
    // must give nothing, not an error.
    FUZZ_CHECK(e.kind() == "ValueError", e.what());
    FUZZ_CHECK(message.starts_with(tmpl), message);
  }
}

// Each predicate is checked against its own string. Readers follow, and whatever they return must
// rebuild `message` byte for byte.
void check(std::string_view message) {
  const struct {
    bool (*is)(std::string_view) noexcept;
    std::string_view fixed;
  } exact[] = {
      {proto::is_ping, proto::PING},
      {proto::is_submit, proto::SUBMIT},
      {proto::is_cancel, proto::CANCEL},
      {proto::is_online, proto::ONLINE},
      {proto::is_shutdown, proto::SHUTDOWN},
      {proto::is_timedout, proto::TIMEDOUT},
      {proto::is_cancel_ack, proto::CANCEL_ACK},
      {proto::is_shutdown_ack, proto::SHUTDOWN_ACK},
      {proto::is_timedout_ack, proto::TIMEDOUT_ACK},
      {proto::is_register_ack, proto::REGISTER_ACK},
      {proto::is_progress_ack, proto::PROGRESS_ACK},
      {proto::is_retcode, proto::RETCODE_TEMPLATE},
      {proto::is_register, proto::REGISTER_TEMPLATE},
      {proto::is_progress, proto::PROGRESS_TEMPLATE},
      {proto::is_traceback, proto::TRACEBACK_TEMPLATE},
  };
  for (const auto& [is, fixed] : exact) {
    // A fixed string ending in '|' is a template and matches any message that begins with it; any
    // other string matches only itself exactly.
    const bool prefix = fixed.ends_with('|');  // the templates
    FUZZ_CHECK(is(message) == (prefix ? message.starts_with(fixed) : message == fixed), message);
  }

  check_number_reader(message, proto::RETCODE_TEMPLATE, proto::read_retcode, proto::create_retcode);
  check_number_reader(message, proto::PROGRESS_TEMPLATE, proto::read_progress,
                      proto::create_progress);

  // The reader returns one or two pieces. The first never holds '|', so the split point in the
  // rebuilt message is unambiguous.
  const auto pieces = proto::read_register(message);
  FUZZ_CHECK(pieces.has_value() == message.starts_with(proto::REGISTER_TEMPLATE), message);
  if (pieces) {
    FUZZ_CHECK(pieces->size() == 1 || pieces->size() == 2, message);
    FUZZ_CHECK((*pieces)[0].find('|') == std::string::npos, message);
    // Two pieces go back through create_register; a single piece is the whole tail after the
    // template.
    const std::string rebuilt = pieces->size() == 2
                                    ? proto::create_register((*pieces)[0], (*pieces)[1])
                                    : std::string(proto::REGISTER_TEMPLATE) + (*pieces)[0];
    FUZZ_CHECK(rebuilt == message, message);
  }

  // The traceback is one piece, everything after the template, taken whole.
  const auto traceback = proto::read_traceback(message);
  FUZZ_CHECK(traceback.has_value() == message.starts_with(proto::TRACEBACK_TEMPLATE), message);
  if (traceback) {
    FUZZ_CHECK(traceback->size() == 1, message);
    FUZZ_CHECK(std::string(proto::TRACEBACK_TEMPLATE) + (*traceback)[0] == message, message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  // Prefixing each template sends the raw bytes into the readers' field parsing, which the bytes
  // alone seldom reach.
  for (const std::string_view tmpl : {proto::RETCODE_TEMPLATE, proto::REGISTER_TEMPLATE,
                                      proto::PROGRESS_TEMPLATE, proto::TRACEBACK_TEMPLATE}) {
    check(std::string(tmpl) + std::string(bytes));
  }
  return 0;
}
