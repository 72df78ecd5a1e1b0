#include "gateway_worker.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "common/bytes_literal.h"
#include "common/error.h"
#include "own_files.h"

namespace vnl::gateway {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kChannelVariables[] = {"VNL_0MQ_SOCKET", "VNL_0MQ_UUID",
                                                  "VNL_CONFIG_FILE"};

// Seconds from now until `until`, at least 0.
double seconds_until(SteadyTime until) {
  return std::max(0.0, seconds_between(Clock::now(), until));
}

// The options of a worker's end of the channel: its directory below the
// pool's, both output streams read line by line into the log.
server::WorkerOptions worker_options(const WorkerLaunch& launch, const LogSink& log,
                                     std::shared_ptr<std::string> journal) {
  std::error_code ec;
  fs::create_directories(launch.directory, ec);
  if (ec) {
    throw os_failure("cannot create the directory '" + launch.directory +
                     "' for the workers' endpoints: " + ec.message());
  }
  server::WorkerOptions options;
  options.parent_directory = launch.directory;
  options.standard_output = server::OutputTarget::pipe();
  options.standard_error = server::OutputTarget::pipe();
  options.on_register = [journal = std::move(journal)](const server::CleanupAction& action) {
    if (journal->empty() || action.path.find('\n') != std::string::npos) return;
    std::ofstream out(*journal, std::ios::app);
    out << action.kind << '|' << action.path << '\n';
  };
  options.on_output = [log, kind = launch.kind](pid_t pid, server::OutputStream stream,
                                                std::string_view line) {
    log(LogLevel::kInfo, "worker " + std::to_string(pid) + " (" + kind + ") " +
                             (stream == server::OutputStream::out ? "stdout: " : "stderr: ") +
                             std::string(line));
  };
  return options;
}

server::WorkerProcess::Environment worker_environment(const WorkerLaunch& launch) {
  server::WorkerProcess::Environment extra;
  for (const auto& [name, value] : launch.environ) {
    if (!is_channel_variable(name)) extra[name] = value;
  }
  return extra;
}

std::string shown_frames(const Frames& frames) {
  std::string text;
  for (const std::string& frame : frames) {
    text += ' ';
    append_quoted_bytes(text, frame);
  }
  return text;
}

}  // namespace

std::string seconds_text(double seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out + " s";
}

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, std::min(text.find('\n'), text.size())));
}

std::string traceback_text(const server::WorkerTraceback& e) {
  const std::string& text = e.text();
  if (text.starts_with(e.reported_kind())) return text;
  return e.reported_kind() + ": " + text;
}

std::string workers_directory(const std::string& path_temp) {
  std::string directory = fs::absolute(path_temp.empty() ? platform::temp_directory() : path_temp)
                              .lexically_normal()
                              .string();
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return directory;
}

bool is_channel_variable(std::string_view name) {
  return std::find(std::begin(kChannelVariables), std::end(kChannelVariables), name) !=
         std::end(kChannelVariables);
}

std::optional<std::uint64_t> proc_kib(const std::string& path, std::string_view name) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      try {
        return std::stoull(line.substr(name.size() + 1));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

GatewayWorker::GatewayWorker(server::ServerContext& context, const WorkerLaunch& launch,
                             LogSink log)
    : log_(std::move(log)), process_(context, worker_options(launch, log_, journal_)) {
  *journal_ = process_.directory() + "/" + std::string(kRegisteredJournal);
  process_.start(launch.command, launch.config_file, worker_environment(launch));
  started_ = wall_seconds();
  name_ = "worker " + std::to_string(process_.pid()) + " (" + launch.kind + ")";
}

void GatewayWorker::log_traceback(const server::WorkerTraceback& e) const {
  log_(LogLevel::kError, name_ + " reported a failure: " + traceback_text(e));
}

std::string GatewayWorker::handshakes() const {
  const auto refused = process_.refused_handshakes();
  if (!refused.empty()) {
    const server::RefusedHandshake& last = refused.back();
    return "; its endpoint refused " + std::to_string(refused.size()) +
           " handshake(s), the last: " + last.reason + " (mechanism " + last.mechanism +
           (last.user.empty() ? "" : ", user '" + last.user + "'") + ")";
  }
  if (process_.accepted_handshakes() == 0) return "; it never connected to its endpoint";
  return "";
}

// ------------------------------------------------------------------ start

GatewayWorker::Online GatewayWorker::wait_online(double timeout) {
  try {
    return process_.wait_online(timeout) ? Online::kYes : Online::kNotYet;
  } catch (const server::WorkerTraceback& e) {
    log_traceback(e);
    failure_ = "it reported " + first_line(traceback_text(e));
  } catch (const server::WorkerEnded& e) {
    failure_ = "it ended with " + server::describe(e.status()) + " before ONLINE";
  } catch (const std::exception& e) {
    failure_ = "its channel failed: " + failure_text(e);
  }
  failure_ += handshakes();
  return Online::kFailed;
}

std::string GatewayWorker::not_online_reason(double start_timeout) const {
  return "no ONLINE within " + seconds_text(start_timeout) + handshakes();
}

// ------------------------------------------------------------------- idle

IdleEvent GatewayWorker::wait_idle(platform::Wakeup& wake, SteadyTime until) {
  for (;;) {
    zmq_pollitem_t items[3] = {{process_.socket_handle(), 0, ZMQ_POLLIN, 0},
                               {nullptr, process_.exit_fd(), ZMQ_POLLIN, 0},
                               {nullptr, wake.fd(), ZMQ_POLLIN, 0}};
    long milliseconds = -1;
    if (until != SteadyTime::max()) {
      milliseconds = static_cast<long>(std::ceil(seconds_until(until) * 1000.0));
    }
    if (zmq_poll(items, 3, milliseconds) < 0) {
      if (zmq_errno() == EINTR) continue;
      throw zmq::error_t();
    }
    if (items[1].revents & ZMQ_POLLIN) return IdleEvent::kEnded;
    if (items[0].revents & ZMQ_POLLIN) return IdleEvent::kMessage;
    if (items[2].revents & ZMQ_POLLIN) {
      wake.drain();
      return IdleEvent::kWoken;
    }
    if (Clock::now() >= until) return IdleEvent::kTimeout;
  }
}

void GatewayWorker::read_unasked() {
  try {
    while (const auto frames = process_.next(0)) {
      log_(LogLevel::kWarning,
           name_ + " sent an unexpected message while idle:" + shown_frames(*frames));
    }
  } catch (const server::WorkerTraceback& e) {
    log_traceback(e);
  } catch (const server::WorkerEnded&) {
    // The next wait sees the end.
  }
}

bool GatewayWorker::ping() {
  try {
    return process_.ping(kPingLimit);
  } catch (const server::WorkerTraceback& e) {
    log_traceback(e);
  } catch (const server::WorkerEnded&) {
  }
  return false;
}

// ------------------------------------------------------------------- call

CallEnd GatewayWorker::run(PooledCall& call, double grace, double slow_call) {
  CallEnd end;
  CallResult& result = end.result;
  result.worker_pid = pid();
  const SteadyTime taken = Clock::now();
  const SteadyTime arrived = call.received == SteadyTime{} ? taken : call.received;
  const double limit = call.time_limit > 0 ? call.time_limit + grace : call.reply_limit;
  const SteadyTime deadline = limit > 0 ? after_seconds(taken, limit) : SteadyTime::max();
  const SteadyTime slow_at = slow_call > 0 ? after_seconds(arrived, slow_call) : SteadyTime::max();
  const std::string what = "call " + call.request_id + " to " + call.environment + "/" +
                           call.service + " (program " + call.program + ", " + name_ + ")";
  const auto no_reply = [&](CallOutcome outcome, std::string detail, EndHow how) {
    result.outcome = outcome;
    result.detail = std::move(detail);
    end.end = how;
    log_(LogLevel::kWarning, what + " ended without a reply after " +
                                 seconds_text(seconds_between(arrived, Clock::now())) + ": " +
                                 result.detail);
  };

  try {
    if (!process_.submit(std::move(call.args), std::move(call.request), kSubmitLimit)) {
      no_reply(CallOutcome::kWorkerLost,
               "the worker did not take the call within " + seconds_text(kSubmitLimit),
               EndHow::kKill);
      return end;
    }
    bool slow_logged = false;
    for (;;) {
      const bool watch_slow = !slow_logged && slow_at < deadline;
      const SteadyTime until = watch_slow ? slow_at : deadline;
      const double wait = until == SteadyTime::max() ? server::kNoLimit : seconds_until(until);
      if (auto reply = process_.wait_reply(wait)) {
        result.outcome = CallOutcome::kReply;
        result.status = static_cast<int>(reply->status);
        result.body = std::move(reply->body);
        // A failed program's reply is the last thing the worker sends.
        if (result.status == 500) end.end = EndHow::kAwait;
        return end;
      }
      const SteadyTime now = Clock::now();
      if (watch_slow && now >= slow_at) {
        slow_logged = true;
        log_(LogLevel::kWarning,
             what + " still running after " + seconds_text(seconds_between(arrived, now)));
      }
      if (now >= deadline) {
        no_reply(CallOutcome::kTimedOut,
                 "no reply within " + seconds_text(limit) + "; the call is cancelled",
                 EndHow::kCancel);
        return end;
      }
    }
  } catch (const server::JobTimedOut&) {
    no_reply(CallOutcome::kTimedOut,
             "the call passed its time limit of " + seconds_text(call.time_limit) +
                 " (the worker reported TIMEDOUT)",
             EndHow::kAwait);
  } catch (const server::WorkerEnded& e) {
    no_reply(CallOutcome::kWorkerLost,
             "the worker ended during the call with " + server::describe(e.status()),
             EndHow::kAwait);
  } catch (const server::WorkerTraceback& e) {
    log_traceback(e);
    no_reply(CallOutcome::kWorkerLost,
             "the worker failed during the call: " + first_line(traceback_text(e)), EndHow::kAwait);
  } catch (const std::exception& e) {
    no_reply(CallOutcome::kWorkerLost, "the worker's channel failed: " + failure_text(e),
             EndHow::kKill);
  }
  return end;
}

// -------------------------------------------------------------------- end

void GatewayWorker::await_end() {
  SteadyTime deadline = after_seconds(Clock::now(), kExitLimit);
  for (;;) {
    try {
      // What it sends now (an acknowledgement, a reply past its time) is
      // of no use any more.
      if (!process_.next(seconds_until(deadline)) && Clock::now() >= deadline) {
        process_.kill(SIGKILL);
        deadline = after_seconds(Clock::now(), kExitLimit);
      }
    } catch (const server::WorkerTraceback& e) {
      log_traceback(e);
    } catch (const server::WorkerEnded&) {
      return;
    }
  }
}

server::ExitStatus GatewayWorker::end(EndHow how, std::string_view why, LogLevel level) {
  std::string note;
  if (!process_.exit_status()) {
    try {
      if (how == EndHow::kShutdown || how == EndHow::kCancel) {
        const server::StopAnswer answer =
            how == EndHow::kShutdown ? process_.shutdown(kStopLimit) : process_.cancel(kStopLimit);
        if (!answer.acknowledged) {
          note =
              how == EndHow::kShutdown ? ", SHUTDOWN went unanswered" : ", CANCEL went unanswered";
          process_.kill(SIGKILL);
        }
      } else if (how == EndHow::kKill) {
        process_.kill(SIGKILL);
      }
    } catch (const server::WorkerTraceback& e) {
      log_traceback(e);
    } catch (const server::WorkerEnded&) {
    } catch (const std::exception& e) {
      note = ", its channel failed: " + failure_text(e);
      process_.kill(SIGKILL);
    }
    await_end();
  }
  const server::ExitStatus status = process_.exit_status().value_or(server::ExitStatus{});

  std::size_t removed = 0;
  for (const server::CleanupOutcome& outcome : process_.carry_out_cleanup()) {
    if (outcome.done) {
      ++removed;
    } else {
      log_(LogLevel::kWarning, name_ + ": cannot " + outcome.action.kind + " '" +
                                   outcome.action.path + "': " + outcome.message);
    }
  }
  log_(level, name_ + " ended with " + server::describe(status) + " (" + std::string(why) + note +
                  "); " + std::to_string(removed) + " registered path(s) removed");
  return status;
}

}  // namespace vnl::gateway
