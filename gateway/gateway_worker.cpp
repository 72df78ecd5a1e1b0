/*
 * Runs one worker process's whole conversation through a server::WorkerProcess. The constructor
 * makes the directory, wires output lines to the log through a shared OutputTag, and starts the
 * process. After that the owner waits for ONLINE, then idles, pings and runs jobs. A job lives in
 * job_ from submit() until read_reply(), expire() or run() yields its CallEnd, and no_reply() or
 * the reply path then clears it. end() stops the process in the chosen way and waits for it. When
 * the exit was abnormal it copies the worker's logs aside, and it always carries out the
 * registered cleanup. OutputTag is the only state shared with the launcher thread, guarded by its
 * mutex.
 */
#include "gateway_worker.h"

#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "common/bytes_literal.h"
#include "common/error.h"
#include "own_files.h"

namespace vnl::gateway {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// These variable names are set by the gateway itself, so worker_environment drops launch entries
// with the same names.
constexpr std::string_view kChannelVariables[] = {"VNL_0MQ_SOCKET", "VNL_0MQ_UUID",
                                                  "VNL_CONFIG_FILE"};

// Seconds from now until `until`, at least 0.
double seconds_until(SteadyTime until) {
  // Clamped at zero so that a passed moment gives a non-blocking wait, not a negative timeout.
  return std::max(0.0, seconds_between(Clock::now(), until));
}

}  // namespace

// Written by the job's thread as a job starts, read by the launcher thread
// for each output line. A line read after its job ended still gets that
// job's tag, as it was most likely written by it. From a job on, the echo
// of the worker's own log on its standard output is a DEBUG line: the
// worker log file holds it, and a failed job's reply is the gateway's own
// ERROR line already. An entry's lines start with its local time,
// "Thu Dec 17 22:36:30 2026 - "; only a failed program's entry
// ("... - Program: NAME:") goes on with lines of its own (the reply), and
// it is the job's last output, so the lines after it are its echo too.
// Other lines (a program's DISPLAY, also after a vnl_debug entry) and what
// comes before the first job (a start that fails) stay INFO.
struct GatewayWorker::OutputTag {
  // A new job starts outside any failed-program echo, so in_echo is cleared along with the new
  // tag.
  void set(const std::string& job_tag) {
    const std::lock_guard lock(mutex);
    tag = job_tag;
    in_echo = false;
  }
  // The tag of a standard-output line and its level.
  std::pair<std::string, LogLevel> out_line(std::string_view line) {
    const std::lock_guard lock(mutex);
    // Before the first job there is no tag, and lines such as a failing start's output stay
    // untagged INFO.
    if (tag.empty()) return {std::string(), LogLevel::kInfo};
    if (is_log_entry(line)) {
      // Every entry line is DEBUG. Only an entry whose text after the 27-character head starts
      // with "Program: " turns the following non-entry lines into DEBUG echo.
      in_echo = line.substr(kHeadSize).starts_with("Program: ");
      return {" " + tag, LogLevel::kDebug};
    }
    return {" " + tag, in_echo ? LogLevel::kDebug : LogLevel::kInfo};
  }
  std::string text() const {
    const std::lock_guard lock(mutex);
    return tag.empty() ? std::string() : " " + tag;
  }

  // "Www Mmm dd hh:mm:ss yyyy - ": the C locale's %c, then " - ".
  static constexpr std::size_t kHeadSize = 27;
  // Only separator positions are checked: spaces at 3, 7, 10 and 19, colons at 13 and 16, and " -
  // " at 24 to 26; digits and names are not validated.
  static bool is_log_entry(std::string_view line) {
    return line.size() >= kHeadSize && line[3] == ' ' && line[7] == ' ' && line[10] == ' ' &&
           line[13] == ':' && line[16] == ':' && line[19] == ' ' && line.substr(24, 3) == " - ";
  }

  // Mutable so that the const text() can lock it too.
  mutable std::mutex mutex;  // guards the members below
  std::string tag;
  bool in_echo = false;  // the lines since a failed program's entry are its echo
};

namespace {

// The options of a worker's end of the channel: its directory below the
// pool's, both output streams read line by line into the log, each line
// tagged with the job the worker runs.
server::WorkerOptions worker_options(const WorkerLaunch& launch, const LogSink& log,
                                     std::shared_ptr<std::string> journal,
                                     const std::shared_ptr<GatewayWorker::OutputTag>& tag) {
  std::error_code ec;
  // create_directories succeeds when the directory already exists, so only a real failure throws.
  fs::create_directories(launch.directory, ec);
  if (ec) {
    throw os_failure("cannot create the directory '" + launch.directory +
                     "' for the workers' endpoints: " + ec.message());
  }
  server::WorkerOptions options;
  options.parent_directory = launch.directory;
  options.standard_output = server::OutputTarget::pipe();
  options.standard_error = server::OutputTarget::pipe();
  // The journal path is shared and stays empty until the constructor sets it after the process
  // object exists. Registrations before that, and paths containing a newline, are not journaled,
  // because the journal holds one "kind|path" per line.
  options.on_register = [journal = std::move(journal)](const server::CleanupAction& action) {
    if (journal->empty() || action.path.find('\n') != std::string::npos) return;
    std::ofstream out(*journal, std::ios::app);
    out << action.kind << '|' << action.path << '\n';
  };
  // Standard-output lines get their level from the tag's classification; standard-error lines are
  // always INFO with the current tag. A line reads like "worker 1234 (kind) TAG stdout: text".
  options.on_output = [log, tag, kind = launch.kind](pid_t pid, server::OutputStream stream,
                                                     std::string_view line) {
    const bool out = stream == server::OutputStream::out;
    const auto [text, level] = out ? tag->out_line(line) : std::pair{tag->text(), LogLevel::kInfo};
    log(level, "worker " + std::to_string(pid) + " (" + kind + ")" + text +
                   (out ? " stdout: " : " stderr: ") + std::string(line));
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

// Each frame is preceded by a space and written through append_quoted_bytes.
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
  // When there is no newline, find gives npos, and min turns it into the whole length.
  return std::string(text.substr(0, std::min(text.find('\n'), text.size())));
}

std::string traceback_text(const server::WorkerTraceback& e) {
  const std::string& text = e.text();
  if (text.starts_with(e.reported_kind())) return text;
  return e.reported_kind() + ": " + text;
}

// lexically_normal keeps a trailing slash, so the loop strips it; a lone "/" is left as it is.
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
    // The name must be followed directly by ':', so "VmRSS" does not match a longer field name
    // that starts with it.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      try {
        // stoull skips the leading spaces and stops at " kB": "VmRSS:   5120 kB" gives 5120. The
        // first matching line decides, even when it does not parse.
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
    : log_(std::move(log)),
      kept_(launch.directory + "/kept_logs"),
      tag_(std::make_shared<OutputTag>()),
      process_(context, worker_options(launch, log_, journal_, tag_)) {
  *journal_ = process_.directory() + "/" + std::string(kRegisteredJournal);
  // The journal path needs process_.directory(), which exists only once process_ is built, so it
  // is set between construction and start().
  process_.start(launch.command, launch.config_file, worker_environment(launch));
  started_ = wall_seconds();
  name_ = "worker " + std::to_string(process_.pid()) + " (" + launch.kind + ")";
}

void GatewayWorker::log_traceback(const server::WorkerTraceback& e) const {
  log_(LogLevel::kError, name_ + " reported a failure: " + traceback_text(e));
}

// Refused handshakes take precedence over the "never connected" note. Each result starts with "; "
// or is empty, so callers append it directly to a reason.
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
    // false means the timeout ran out or interrupt() ended the wait, not a failure.
    return process_.wait_online(timeout) ? Online::kYes : Online::kNotYet;
  } catch (const server::WorkerTraceback& e) {
    log_traceback(e);
    failure_ = "it reported " + first_line(traceback_text(e));
  } catch (const server::WorkerEnded& e) {
    failure_ = "it ended with " + server::describe(e.status()) + " before ONLINE";
  } catch (const std::exception& e) {
    failure_ = "its channel failed: " + failure_text(e);
  }
  // Every failure kind gets the handshake note, since a failed connection explains most of them.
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
    // -1 makes zmq_poll wait with no timeout when there is no deadline.
    long milliseconds = -1;
    if (until != SteadyTime::max()) {
      // Rounding up keeps the poll from returning just before `until` and looping: 0.0004 s
      // becomes 1 ms.
      milliseconds = static_cast<long>(std::ceil(seconds_until(until) * 1000.0));
    }
    if (zmq_poll(items, 3, milliseconds) < 0) {
      // A signal interrupts the poll; looping recomputes the remaining time.
      if (zmq_errno() == EINTR) continue;
      throw zmq::error_t();
    }
    // The process end is checked before a message, so a worker that sent something and exited
    // reports kEnded.
    if (items[1].revents & ZMQ_POLLIN) return IdleEvent::kEnded;
    if (items[0].revents & ZMQ_POLLIN) return IdleEvent::kMessage;
    if (items[2].revents & ZMQ_POLLIN) {
      wake.drain();
      return IdleEvent::kWoken;
    }
    // A return with no event before `until` loops again; with `until` at max() this comparison is
    // never true.
    if (Clock::now() >= until) return IdleEvent::kTimeout;
  }
}

void GatewayWorker::read_unasked() {
  try {
    // next(0) does not wait, so the loop ends as soon as nothing is queued.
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

// ------------------------------------------------------------------- jobs

int GatewayWorker::socket_fd() {
  int fd = -1;
  std::size_t size = sizeof fd;
  if (zmq_getsockopt(process_.socket_handle(), ZMQ_FD, &fd, &size) != 0) throw zmq::error_t();
  return fd;
}

// The slow-job warning is logged only while a job is set; either way job_ is cleared, so the
// worker is no longer considered busy.
CallEnd GatewayWorker::no_reply(CallOutcome outcome, std::string detail, EndHow how) {
  CallEnd end;
  end.result.worker_pid = pid();
  end.result.outcome = outcome;
  end.result.detail = std::move(detail);
  end.end = how;
  if (job_) {
    log_(LogLevel::kWarning, job_->what + " ended without a reply after " +
                                 seconds_text(seconds_between(job_->arrived, Clock::now())) + ": " +
                                 end.result.detail);
  }
  job_.reset();
  return end;
}

std::optional<CallEnd> GatewayWorker::submit(WorkerJob job) {
  const SteadyTime taken = Clock::now();
  // The tag is set before the submission so that output the job causes is already tagged with it.
  tag_->set(job.tag);
  job_ = Job{};
  Job& j = *job_;
  j.what = job.label + " (program " + job.program + ", " + name_ + ")";
  j.noun = job.noun;
  j.time_limit = job.time_limit;
  // A default `received` means the caller gave no arrival time, so the submission time stands in.
  j.arrived = job.received == SteadyTime{} ? taken : job.received;
  // With time_limit 30 and grace 5 the gateway waits 35 s; without a time limit, reply_limit
  // applies, and 0 means no deadline.
  j.limit = job.time_limit > 0 ? job.time_limit + job.grace : job.reply_limit;
  // The deadline counts from the submission, while slow_at counts from the arrival, which can be
  // earlier.
  j.deadline = j.limit > 0 ? after_seconds(taken, j.limit) : SteadyTime::max();
  j.slow_at = job.slow_after > 0 ? after_seconds(j.arrived, job.slow_after) : SteadyTime::max();
  try {
    if (process_.submit(std::move(job.args), std::move(job.request), kSubmitLimit)) {
      return std::nullopt;
    }
    // A worker that did not take the job within kSubmitLimit is still running, so it must be
    // killed.
    return no_reply(
        CallOutcome::kWorkerLost,
        "the worker did not take the " + j.noun + " within " + seconds_text(kSubmitLimit),
        EndHow::kKill);
  } catch (const server::WorkerEnded& e) {
    // An ended or failing worker is already ending on its own, so kAwait only waits for it.
    return no_reply(
        CallOutcome::kWorkerLost,
        "the worker ended before the " + j.noun + " with " + server::describe(e.status()),
        EndHow::kAwait);
  } catch (const server::WorkerTraceback& e) {
    log_traceback(e);
    return no_reply(CallOutcome::kWorkerLost,
                    "the worker failed before the " + j.noun + ": " + first_line(traceback_text(e)),
                    EndHow::kAwait);
  } catch (const std::exception& e) {
    return no_reply(CallOutcome::kWorkerLost, "the worker's channel failed: " + failure_text(e),
                    EndHow::kKill);
  }
}

std::optional<CallEnd> GatewayWorker::read_reply(double timeout,
                                                 const server::ProgressHandler& on_progress) {
  if (!job_) return std::nullopt;
  const std::string noun = job_->noun;
  try {
    auto reply = process_.wait_reply(timeout, on_progress);
    // No reply within `timeout` leaves job_ set, so the job is still running.
    if (!reply) return std::nullopt;
    CallEnd end;
    end.result.worker_pid = pid();
    end.result.outcome = CallOutcome::kReply;
    end.result.status = static_cast<int>(reply->status);
    end.result.body = std::move(reply->body);
    // A failed program's reply is the last thing the worker sends.
    if (end.result.status == 500) end.end = EndHow::kAwait;
    job_.reset();
    return end;
  } catch (const server::JobTimedOut&) {
    return no_reply(CallOutcome::kTimedOut,
                    "the " + noun + " passed its time limit of " + seconds_text(job_->time_limit) +
                        " (the worker reported TIMEDOUT)",
                    EndHow::kAwait);
  } catch (const server::WorkerEnded& e) {
    return no_reply(CallOutcome::kWorkerLost,
                    "the worker ended during the " + noun + " with " + server::describe(e.status()),
                    EndHow::kAwait);
  } catch (const server::WorkerTraceback& e) {
    log_traceback(e);
    return no_reply(CallOutcome::kWorkerLost,
                    "the worker failed during the " + noun + ": " + first_line(traceback_text(e)),
                    EndHow::kAwait);
  } catch (const std::exception& e) {
    return no_reply(CallOutcome::kWorkerLost, "the worker's channel failed: " + failure_text(e),
                    EndHow::kKill);
  }
}

std::optional<CallEnd> GatewayWorker::advance(const server::ProgressHandler& on_progress) {
  return read_reply(0, on_progress);
}

// Without a job there is nothing to expire. The slow moment counts only until it has been logged
// once.
SteadyTime GatewayWorker::next_deadline() const {
  if (!job_) return SteadyTime::max();
  SteadyTime next = job_->deadline;
  if (!job_->slow_logged) next = std::min(next, job_->slow_at);
  if (const auto& seen = process_.end_seen()) {
    // Once the process end has been seen, messages it sent are read only until kEndGrace after
    // that moment.
    const auto grace_end = std::chrono::duration<double>(*seen + server::kEndGrace);
    next = std::min(next, SteadyTime(std::chrono::duration_cast<Clock::duration>(grace_end)));
  }
  return next;
}

std::optional<CallEnd> GatewayWorker::expire(const server::ProgressHandler& on_progress) {
  // A reply that arrived by the deadline still wins over the timeout.
  if (auto end = read_reply(0, on_progress)) return end;
  // read_reply may have consumed the job without an end, leaving nothing to expire.
  if (!job_) return std::nullopt;
  const SteadyTime now = Clock::now();
  if (!job_->slow_logged && now >= job_->slow_at) {
    job_->slow_logged = true;
    log_(LogLevel::kWarning,
         job_->what + " still running after " + seconds_text(seconds_between(job_->arrived, now)));
  }
  // Past the gateway's limit the job is given up and the worker is to be cancelled.
  if (now >= job_->deadline) {
    return no_reply(
        CallOutcome::kTimedOut,
        "no reply within " + seconds_text(job_->limit) + "; the " + job_->noun + " is cancelled",
        EndHow::kCancel);
  }
  return std::nullopt;
}

std::optional<CallEnd> GatewayWorker::run(WorkerJob job, const JobWatch& watch) {
  if (auto end = submit(std::move(job))) return end;
  // The check interval applies only when still_wanted is set and `every` is positive.
  const bool watched = static_cast<bool>(watch.still_wanted);
  SteadyTime check_at =
      watched && watch.every > 0 ? after_seconds(Clock::now(), watch.every) : SteadyTime::max();
  for (;;) {
    const SteadyTime until = std::min(next_deadline(), check_at);
    // With no deadline and no check pending, read_reply waits without limit until a reply or
    // interrupt().
    const double wait = until == SteadyTime::max() ? server::kNoLimit : seconds_until(until);
    if (auto end = read_reply(wait, watch.on_progress)) return end;
    // Back early without a reply: the time ran out, or interrupt().
    const SteadyTime now = Clock::now();
    // expire() runs only when a deadline has really passed, not after an interrupt or a watch
    // check.
    if (now >= next_deadline()) {
      if (auto end = expire(watch.on_progress)) return end;
    }
    if (watched) {
      bool wanted = true;
      try {
        // A throwing watch is logged and counts as still wanted, so the job goes on.
        wanted = watch.still_wanted();
      } catch (const std::exception& e) {
        log_(LogLevel::kError, job_->what + ": its watch failed: " + failure_text(e));
      }
      if (!wanted) {
        // The job is dropped here while the worker still runs it; the owner has to end the worker.
        job_.reset();
        return std::nullopt;
      }
      // The next check counts from now, not from the missed moment.
      if (watch.every > 0 && now >= check_at) check_at = after_seconds(now, watch.every);
    }
  }
}

// -------------------------------------------------------------------- end

void GatewayWorker::await_end() {
  // The loop leaves only through WorkerEnded. After each SIGKILL the deadline restarts, so it
  // keeps waiting kExitLimit at a time.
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
  // A worker whose exit is already known gets no signal and no wait; it goes straight to cleanup.
  if (!process_.exit_status()) {
    try {
      if (how == EndHow::kShutdown || how == EndHow::kCancel) {
        const server::StopAnswer answer =
            how == EndHow::kShutdown ? process_.shutdown(kStopLimit) : process_.cancel(kStopLimit);
        // An unacknowledged SHUTDOWN or CANCEL is followed by SIGKILL, and the note records it.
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
    // Every branch, kAwait included, ends here, so the exit status is known afterwards.
    await_end();
  }
  const server::ExitStatus status = process_.exit_status().value_or(server::ExitStatus{});
  // Exits 0 (after SHUTDOWN) and 84 (after CANCEL) are expected; any other code or a signal keeps
  // the logs.
  const bool abnormal = !status.exited() || (status.code != 0 && status.code != 84);
  std::string kept;
  if (abnormal) {
    // Kept copies are listed as "; logs kept: a, b".
    for (const std::string& path : keep_logs()) kept += (kept.empty() ? "; logs kept: " : ", ") + path;
  }

  std::size_t removed = 0;
  // Each successful action is counted, and each failed one is logged with its path and message.
  for (const server::CleanupOutcome& outcome : process_.carry_out_cleanup()) {
    if (outcome.done) {
      ++removed;
    } else {
      log_(LogLevel::kWarning, name_ + ": cannot " + outcome.action.kind + " '" +
                                   outcome.action.path + "': " + outcome.message);
    }
  }
  log_(level, name_ + " ended with " + server::describe(status) + " (" + std::string(why) + note +
                  "); " + std::to_string(removed) + " registered path(s) removed" + kept);
  return status;
}

std::vector<std::string> GatewayWorker::keep_logs() {
  // The last kKeptLogs copies per pool, each the last kKeptBytes of its log.
  constexpr std::size_t kKeptLogs = 20;
  // 1 MiB: a 3 MiB log is copied from its 2 MiB offset on.
  constexpr std::uintmax_t kKeptBytes = 1 << 20;
  std::vector<std::string> sources;
  // Sources are deleted "vnl_*.log" files and the runcbl.log inside deleted "tmp_*" trees.
  for (const server::CleanupAction& action : process_.cleanup_actions()) {
    const std::string name = fs::path(action.path).filename().string();
    if (action.kind == "delete" && name.starts_with("vnl_") && name.ends_with(".log")) {
      sources.push_back(action.path);
    } else if (action.kind == "deltree" && name.starts_with("tmp_")) {
      sources.push_back(action.path + "/runcbl.log");
    }
  }
  std::vector<std::string> copies;
  std::error_code ec;
  fs::create_directories(kept_, ec);
  for (const std::string& source : sources) {
    std::ifstream in(source, std::ios::binary);
    const std::uintmax_t size = fs::file_size(source, ec);
    // A source that is missing or cannot be opened is skipped without a message.
    if (!in || ec) continue;
    if (size > kKeptBytes) in.seekg(static_cast<std::streamoff>(size - kKeptBytes));
    // Copies are named after the pid and the file name, and an existing copy of the same name is
    // overwritten.
    const std::string copy = kept_ + "/" + std::to_string(pid()) + "_" +
                             fs::path(source).filename().string();
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (out) copies.push_back(copy);
  }
  // The oldest copies go once the pool keeps more than kKeptLogs.
  std::vector<fs::directory_entry> all;
  // A listing error leaves the list empty, so nothing is pruned.
  for (const auto& entry : fs::directory_iterator(kept_, ec)) all.push_back(entry);
  if (all.size() > kKeptLogs) {
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      std::error_code e1, e2;
      return a.last_write_time(e1) < b.last_write_time(e2);
    });
    // With 23 entries, indices 0 to 2 (the oldest by write time) are removed, leaving 20.
    for (std::size_t i = 0; i + kKeptLogs < all.size(); ++i) fs::remove(all[i].path(), ec);
  }
  return copies;
}

}  // namespace vnl::gateway
