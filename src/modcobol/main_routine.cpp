#include "modcobol/main_routine.h"

#include <cstdio>
#include <exception>
#include <optional>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/platform.h"
#include "libproc0child.h"
#include "libvnlproto.h"
#include "modcobol/host.h"

namespace vnl {

namespace {

// Sends one frame, tracked without a readiness wait, and waits until the
// socket has taken it.
void send_and_wait(WorkerContext& channel, std::string message) {
  if (auto tracker = channel.send(std::move(message), 0, true)) tracker->wait();
}

zmq::message_t receive_frame(WorkerContext& channel) {
  auto frame = channel.recv_frame(0);
  if (!frame) throw Error("ZMQError", "the channel returned no frame from a blocking receive");
  return std::move(*frame);
}

std::string_view bytes_of(const zmq::message_t& frame) {
  return {static_cast<const char*>(frame.data()), frame.size()};
}

// An entry of the idle loop. A log that cannot be written (a full disk)
// must not end an idle worker: the entry is dropped, and each new reason
// of failure is told once on standard output, which may still work.
void log_in_loop(std::initializer_list<LogItem> messages, const LogOptions& options) noexcept {
  static std::string told;  // the reason told last; main thread only
  try {
    cobol_ctx_log(messages, options);
  } catch (...) {
    try {
      const std::string reason = current_traceback_text();
      if (reason == told) return;
      told = reason;
      const LogItem note("Cannot write the worker log:");
      platform::write_standard_output(WorkerLog::compose(&note, 1, LogOptions::with_trace()));
    } catch (...) {
    }
  }
}

const Json& submit_member(const Json& args, const char* name) {
  if (!args.is_object()) {
    throw type_error(std::string("the submit arguments must be a JSON object, not ") +
                     std::string(json_kind_name(args)));
  }
  const auto it = args.find(name);
  if (it == args.end()) throw key_error(std::string("the submit arguments lack '") + name + "'");
  return *it;
}

// The optional member "REC" that only a record service's calls carry: the
// length in bytes of its response record, which the reply then holds whole.
std::optional<std::size_t> record_length(const Json& args) {
  const auto it = args.find("REC");
  if (it == args.end()) return std::nullopt;
  if (!it->is_number_unsigned()) {
    throw type_error("the submit arguments' 'REC' must be a whole number of bytes, not " +
                     json_compact(*it));
  }
  return it->get<std::size_t>();
}

// Inputs from this size on leave enough freed memory behind that giving it
// back is worth a walk over the heap.
constexpr std::size_t kLargeInputs = 4 * 1024 * 1024;

// One job: the two further frames, the call, the optional progress message,
// the reply, the cleanup. Returns the size of the two frames.
std::size_t run_job(WorkerContext& channel, bool isbatch) {
  // Both frames are read where the transport put them, without a copy; the
  // arguments' frame goes as soon as it is parsed.
  std::size_t args_size = 0;
  const Json args = [&] {
    const zmq::message_t frame = receive_frame(channel);
    args_size = frame.size();
    return json_parse(bytes_of(frame));
  }();
  const zmq::message_t request = receive_frame(channel);
  const Json& service = submit_member(args, "SVC");
  const Json& session = submit_member(args, "SES");
  const Json& resenv = submit_member(args, "RES");
  JobResult result = cobol_worker(service, session, bytes_of(request), resenv, record_length(args));
  if (isbatch) {
    if (const std::uint16_t progress = cobol_ctx_batch_progress(); progress != 0) {
      send_and_wait(channel, proto::create_progress(progress));
    }
  }
  Frames reply{proto::create_retcode(result.status), std::move(result.body)};
  if (auto tracker = channel.send_multipart(std::move(reply), 0, true)) tracker->wait();
  cobol_ctx_cleanup();
  return args_size + request.size();
}

void serve(WorkerContext& channel, bool isbatch) {
  for (;;) {
    const zmq::message_t frame = receive_frame(channel);
    const std::string_view message = bytes_of(frame);
    log_in_loop({"Received incoming message:", Bytes{message}}, LogOptions::debug_only());
    if (proto::is_submit(message)) {
      // A large call's memory goes back once its inputs are freed.
      if (run_job(channel, isbatch) >= kLargeInputs) platform::release_free_memory();
    } else if (proto::is_ping(message)) {
      channel.send(std::string(proto::PONG), 1, false);
    } else if (proto::is_shutdown(message)) {
      send_and_wait(channel, std::string(proto::SHUTDOWN_ACK));
      log_in_loop({"Shutdown received, call cobol_ctx_shutdown()"}, LogOptions::debug_only());
      return;
    } else if (proto::is_cancel(message)) {
      send_and_wait(channel, std::string(proto::CANCEL_ACK));
      log_in_loop({"Out of order cancel received, call cobol_ctx_shutdown()"},
                  LogOptions::debug_only());
      return;
    } else {
      log_in_loop({"Invalid incoming message:", Bytes{message}}, {});
    }
  }
}

// A worker started by hand, with none of the variables that a server sets,
// says on standard error what it is and who starts it; it then ends as any
// worker without a channel does. Standard output stays the server's.
void explain_when_started_by_hand(bool isbatch) {
  for (const char* name : {"VNL_0MQ_SOCKET", "VNL_0MQ_UUID", "VNL_CONFIG_FILE"}) {
    if (platform::get_env(name)) return;
  }
  std::fprintf(stderr,
               "%s: a varnelCBL worker that runs COBOL programs for a server; vnl_gateway or "
               "vnl_dispatch starts it with VNL_0MQ_SOCKET, VNL_0MQ_UUID and VNL_CONFIG_FILE, "
               "and none of them is set\n",
               isbatch ? "varnelCBL_batch" : "varnelCBL_pooled");
}

}  // namespace

void vnl_cobol_process(bool isbatch) {
  explain_when_started_by_hand(isbatch);
  // A server that stops reading the worker's standard output must not end
  // it by a signal: the echo then fails like any other write.
  platform::ignore_broken_pipes();
  // Never destroyed: the process ends by immediate exit.
  WorkerContext* channel = nullptr;
  try {
    channel = new WorkerContext();
    cobol_ctx_init(isbatch, channel);
    send_and_wait(*channel, std::string(proto::ONLINE));
    serve(*channel, isbatch);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    // A failure while reporting is not reported again. The log and the
    // server are told independently, so a full disk does not hide the
    // failure from the server.
    try {
      cobol_ctx_log({"Error in varnelCBL_batch process:"}, LogOptions::with_trace());
    } catch (...) {
    }
    try {
      if (channel != nullptr) {
        send_and_wait(*channel,
                      proto::create_traceback(error_kind_name(failure), {traceback_text(failure)}));
      }
    } catch (...) {
    }
  }
  cobol_ctx_shutdown();
  platform::pause_then_exit(0);
}

}  // namespace vnl
