// vnl_dispatch: a development stand-in for the server. It binds a PAIR
// endpoint in a private directory, accepts only its worker's PLAIN
// credentials, starts one worker program with its three variables, waits
// for the registrations and ONLINE, submits jobs for one service and prints
// each reply, then shuts the worker down and removes what it registered.
//
// The run is one thread except the test server's ZAP handler. Every wait
// goes in slices of a tenth of a second, so that a worker that ends, a time
// limit and SIGINT/SIGTERM (whose handler only sets a flag) are all noticed
// wherever the run is.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cleanup_actions.h"
#include "common/bytes_literal.h"
#include "common/error.h"
#include "common/json_text.h"
#include "common/path_rules.h"
#include "common/platform.h"
#include "libconfig.h"
#include "libservice.h"
#include "libvnlproto.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace vnl;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Exit statuses of the tool.
enum Status : int {
  kOk = 0,
  kToolFailed = 1,    // flags, input files, configuration, descriptor, worker program
  kWorkerFailed = 2,  // traceback, no ONLINE, unexpected end, no reply in time
  kJobFailed = 3,     // a reply other than 200, or the service's time limit passed
  kInterrupted = 130,
};

constexpr double kSlice = 0.1;  // seconds per wait slice

// A failure of the run: ends it with `status`; the message names the cause.
class Failure : public Error {
 public:
  Failure(int status, const std::string& message)
      : Error("DispatchError", message), status(status) {}
  int status;
};

// Events, not failures, that end a wait: the worker ended while the run
// waited for it, or a stop signal came.
struct WorkerEnded {
  test::ExitStatus exit;
};
struct Interrupted {};

volatile std::sig_atomic_t g_stop_signal = 0;
extern "C" void on_stop_signal(int signal) { g_stop_signal = signal; }

struct Options {
  bool batch = false;
  std::string worker;
  std::string config;
  std::string root;
  std::string service;
  int count = 1;
  std::string session = R"({"ses": {}})";
  std::string session_file;
  std::string request;
  std::string request_file;
  std::string resenv = "{}";
  std::string resenv_file;
  double timeout = 10;
  double reply_timeout = -1;  // below 0: from the descriptor
  bool worker_output = false;
};

// One service's job, ready to submit.
struct Job {
  std::string program;            // for the messages
  std::string arguments;          // the submit arguments, compact JSON
  std::string request;            // the request body
  std::int64_t maxvalue;          // batch-maxvalue: 100 % of the progress counter
  Clock::duration reply_limit{};  // zero: no limit
};

std::string describe(const test::ExitStatus& exit) {
  if (exit.exited()) return "exit code " + std::to_string(exit.code);
  return "signal " + std::to_string(exit.signal) + " (" + ::strsignal(exit.signal) + ")";
}

std::string seconds(double value) {
  std::ostringstream text;
  text << value << " s";
  return text.str();
}

std::string since(Clock::time_point start) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3)
       << std::chrono::duration<double>(Clock::now() - start).count() << " s";
  return text.str();
}

// A body as it is when it is UTF-8 text without control characters other
// than line ends and tabs; otherwise its quoted literal form.
std::string shown(std::string_view body) {
  bool text = find_invalid_utf8(body) == std::string_view::npos;
  for (const unsigned char c : body) {
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c == 0x7f) text = false;
  }
  return text ? std::string(body) : quoted_bytes(body);
}

std::string read_file(const std::string& path, const char* what) {
  if (fs::is_directory(path)) {
    throw Failure(kToolFailed,
                  std::string("cannot read the ") + what + " '" + path + "': it is a directory");
  }
  try {
    return platform::read_file(path);
  } catch (const platform::FileReadError& e) {
    throw Failure(kToolFailed, std::string("cannot read the ") + what + " '" + path +
                                   "': " + std::strerror(e.error()));
  }
}

Json parse_object(const std::string& text, const std::string& what) {
  Json value;
  try {
    value = json_parse(text);
  } catch (const std::exception& e) {
    throw Failure(kToolFailed, what + " is not valid JSON: " + e.what());
  }
  if (!value.is_object()) throw Failure(kToolFailed, what + " must be a JSON object");
  return value;
}

// The descriptor's batch-maxvalue as the loader accepted it: an integer, a
// boolean, a number cut toward zero, or a text holding a decimal integer.
std::int64_t batch_maxvalue(const Json& service) {
  const Json& value = service.value("batch-maxvalue", Json(100));
  try {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number()) return static_cast<std::int64_t>(value.get<double>());
    if (value.is_string()) return std::stoll(value.get<std::string>());
  } catch (const std::exception&) {
  }
  return 100;
}

VarnelConfig load_config(const std::string& path) {
  try {
    return VarnelConfig(path);
  } catch (...) {
    throw Failure(kToolFailed,
                  "cannot load the configuration '" + path + "': " + current_traceback_text());
  }
}

// Loads the descriptor and the three inputs of a job; fails before any
// worker starts.
Job prepare_job(const Options& o, const VarnelConfig& config) {
  // The worker enters a work directory of its own before it calls the
  // program, so the descriptor's directory, which becomes its CODE_PREFIX,
  // must not be relative.
  const std::string root = o.root.empty() ? "" : fs::absolute(o.root).string();
  const std::string service = root.empty() ? fs::absolute(o.service).string() : o.service;
  Json descriptor;
  try {
    descriptor = get_service_from_file(config, root, service);
  } catch (const Error& e) {
    if (e.kind() == "Exception" && std::string_view(e.what()) == "JSON_NOT_FOUND") {
      const std::size_t relative = std::min(service.find_first_not_of('/'), service.size());
      const std::string file = root.empty() ? service : path::join(root, service.substr(relative));
      throw Failure(kToolFailed, "no service descriptor file at '" + file + "'");
    }
    throw Failure(kToolFailed, "cannot load the service descriptor '" + o.service +
                                   "': " + current_traceback_text());
  }

  const std::string session_text =
      o.session_file.empty() ? o.session : read_file(o.session_file, "session file");
  Json session = parse_object(session_text, "the session document");
  if (!session.contains("ses") || !session["ses"].is_object() ||
      (session["ses"].contains("environ") && !session["ses"]["environ"].is_object())) {
    throw Failure(
        kToolFailed,
        R"(the session document must look like {"ses": {"environ": {...}}}, "environ" optional)");
  }
  const std::string resenv_text =
      o.resenv_file.empty() ? o.resenv : read_file(o.resenv_file, "resource environment file");
  Json resenv = parse_object(resenv_text, "the resource environment");

  Job job;
  const Json& program = descriptor.value("program", Json());
  job.program = program.is_string() ? program.get<std::string>() : program.dump();
  job.maxvalue = std::max<std::int64_t>(batch_maxvalue(descriptor), 1);
  double limit = o.reply_timeout;
  if (limit < 0) {
    // The worker enforces the service's own limit; give it time to say so.
    const Json& own = descriptor.value("worker-timeout", Json(0));
    limit = own.is_number() && own.get<double>() > 0 ? own.get<double>() + 10 : 0;
  }
  job.reply_limit =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  job.arguments = json_compact(Json{
      {"SVC", std::move(descriptor)}, {"SES", std::move(session)}, {"RES", std::move(resenv)}});
  job.request = o.request_file.empty() ? o.request : read_file(o.request_file, "request file");
  return job;
}

// Shows progress messages: for batch jobs on a terminal, a bar redrawn in
// place; otherwise one line each. `maxvalue` counts as 100 %.
class ProgressView {
 public:
  ProgressView(bool bar, std::int64_t maxvalue) : bar_(bar), maxvalue_(maxvalue) {}

  void show(std::int64_t value) {
    const std::int64_t percent = value * 100 / maxvalue_;
    const std::string figures = std::to_string(value) + "/" + std::to_string(maxvalue_) + " (" +
                                std::to_string(percent) + " %)";
    if (!bar_) {
      std::cout << "progress: " << figures << std::endl;
      return;
    }
    constexpr std::int64_t kWidth = 40;
    const std::int64_t filled = std::clamp<std::int64_t>(value * kWidth / maxvalue_, 0, kWidth);
    std::cout << "\rprogress [" << std::string(filled, '#') << std::string(kWidth - filled, '.')
              << "] " << figures << "   " << std::flush;
    drawn_ = true;
  }
  // Ends a bar's line before anything else is printed.
  void finish() {
    if (drawn_) std::cout << std::endl;
    drawn_ = false;
  }

 private:
  bool bar_;
  std::int64_t maxvalue_;
  bool drawn_ = false;
};

class Dispatch {
 public:
  Dispatch(const Options& options, std::optional<Job> job, std::string worker)
      : options_(options),
        job_(std::move(job)),
        worker_(std::move(worker)),
        limit_(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(options.timeout))),
        progress_(options.batch && ::isatty(STDOUT_FILENO) == 1, job_ ? job_->maxvalue : 100) {}

  // The whole run; returns the tool's exit status.
  int run() {
    int status = kOk;
    try {
      start();
      for (int i = 1; job_ && i <= options_.count; ++i) {
        if (!submit(i)) {
          status = kJobFailed;
          break;
        }
      }
      shutdown(status == kJobFailed);
    } catch (const Failure& failure) {
      error(failure.what());
      status = failure.status;
    } catch (const Interrupted&) {
      error("interrupted: cancelling the worker");
      server_.send(std::string(proto::CANCEL), kSlice);
      status = kInterrupted;
    } catch (...) {
      error(current_traceback_text());
      status = kToolFailed;
    }
    end_worker();
    show_worker_output(status == kWorkerFailed);
    if (!remove_registered() && status == kOk) status = kToolFailed;
    return status;
  }

 private:
  void say(const std::string& line) {
    progress_.finish();
    std::cout << line << std::endl;
  }
  void error(const std::string& message) {
    progress_.finish();
    std::cerr << "vnl_dispatch: " << message << std::endl;
  }

  Deadline deadline_after(Clock::duration span) const {
    if (span <= Clock::duration::zero()) return std::nullopt;
    return Clock::now() + span;
  }

  void check_signal() const {
    if (g_stop_signal != 0) throw Interrupted{};
  }

  // Sends within the deadline, or throws WorkerEnded as soon as the worker
  // has ended; false when the time ran out.
  bool send(Frames frames, Clock::time_point deadline) {
    for (;;) {
      check_signal();
      if (server_.send_multipart(frames, kSlice)) return true;
      if (auto exit = server_.wait_exit(0)) throw WorkerEnded{*exit};
      if (Clock::now() >= deadline) return false;
    }
  }

  // The next message of the worker that is not a registration, a progress
  // message or a traceback, which are handled here whenever they come.
  // Nothing when the deadline passes; throws WorkerEnded once the worker
  // has ended and everything it sent before has been read.
  std::optional<Frames> next(Deadline deadline) {
    for (;;) {
      check_signal();
      auto frames = server_.recv_multipart(kSlice);
      if (!frames) {
        if (auto exit = server_.wait_exit(0)) {
          // What it sent just before its end may still be on the way.
          frames = server_.recv_multipart(5 * kSlice);
          if (!frames) throw WorkerEnded{*exit};
        } else if (deadline && Clock::now() >= *deadline) {
          return std::nullopt;
        } else {
          continue;
        }
      }
      const std::string& first = frames->front();
      if (frames->size() == 1 && proto::is_register(first)) {
        if (auto action = dispatch::read_cleanup_action(first)) {
          say("registered: " + action->kind + " " + action->path);
          actions_.push_back(std::move(*action));
        } else {
          error("ignoring a register message without a value: " + quoted_bytes(first));
        }
      } else if (frames->size() == 1 && proto::is_progress(first)) {
        try {
          progress_.show(proto::read_progress(first).value());
        } catch (const std::exception&) {
          error("ignoring a malformed progress message: " + quoted_bytes(first));
        }
      } else if (frames->size() == 1 && proto::is_traceback(first)) {
        // "<kind>|<traceback text>"; the text names the kind itself.
        const std::string field = proto::read_traceback(first)->front();
        const std::size_t bar = field.find('|');
        throw Failure(kWorkerFailed,
                      "the worker reported a failure:\n" +
                          (bar == std::string::npos ? field : field.substr(bar + 1)));
      } else {
        return frames;
      }
    }
  }

  void unexpected(const Frames& frames) {
    std::string shown_frames;
    for (const auto& frame : frames) shown_frames += " " + quoted_bytes(frame);
    error("ignoring an unexpected message:" + shown_frames);
  }

  [[noreturn]] void ended(const WorkerEnded& end, const std::string& when) {
    exit_reported_ = true;
    throw Failure(kWorkerFailed, "the worker ended with " + describe(end.exit) + " " + when);
  }

  void start() {
    server_.start(worker_,
                  {{"VNL_CONFIG_FILE",
                    options_.config.empty() ? std::nullopt : std::optional(options_.config)}});
    say("worker: " + worker_ + ", pid " + std::to_string(server_.pid()));
    const auto started = Clock::now();
    const Deadline deadline = started + limit_;
    try {
      for (;;) {
        auto frames = next(deadline);
        if (!frames) break;
        if (frames->size() == 1 && proto::is_online(frames->front())) {
          say("online: " + since(started));
          return;
        }
        unexpected(*frames);
      }
    } catch (const WorkerEnded& end) {
      ended(end, "before ONLINE");
    }
    std::string why;
    for (const auto& attempt : server_.zap_attempts()) {
      if (!attempt.accepted)
        why = " (its PLAIN credentials were refused, user '" + attempt.user + "')";
    }
    if (server_.zap_attempts().empty()) why = " (it never connected)";
    give_up_ = true;
    throw Failure(kWorkerFailed,
                  "no ONLINE from the worker within " + seconds(options_.timeout) + why);
  }

  // Submits job `index` and prints its reply; false when the job failed.
  bool submit(int index) {
    say("job " + std::to_string(index) + " of " + std::to_string(options_.count) + ": program " +
        job_->program);
    const std::string which = "job " + std::to_string(index);
    const auto started = Clock::now();
    try {
      if (!send({std::string(proto::SUBMIT), job_->arguments, job_->request}, started + limit_)) {
        throw Failure(kWorkerFailed,
                      "the worker did not take " + which + " within " + seconds(options_.timeout));
      }
      const Deadline deadline = deadline_after(job_->reply_limit);
      for (;;) {
        auto frames = next(deadline);
        if (!frames) {
          cancel();
          throw Failure(kWorkerFailed,
                        "no reply to " + which + " within " +
                            seconds(std::chrono::duration<double>(job_->reply_limit).count()) +
                            "; the job was cancelled");
        }
        if (frames->size() == 1 && proto::is_timedout(frames->front())) {
          throw Failure(kJobFailed, which + " passed the service's time limit (TIMEDOUT)");
        }
        if (frames->size() == 2 && proto::is_retcode(frames->front())) {
          std::int64_t status = 0;
          try {
            status = proto::read_retcode(frames->front()).value();
          } catch (const std::exception&) {
            throw Failure(kWorkerFailed, "malformed retcode message for " + which + ": " +
                                             quoted_bytes(frames->front()));
          }
          const std::string& body = (*frames)[1];
          say("reply: status " + std::to_string(status) + ", " + std::to_string(body.size()) +
              " bytes, " + since(started));
          if (!body.empty()) say(shown(body));
          if (status == 200) return true;
          error(which + " failed with status " + std::to_string(status) +
                "; no further jobs are submitted");
          return false;
        }
        unexpected(*frames);
      }
    } catch (const WorkerEnded& end) {
      ended(end, "before it replied to " + which);
    }
  }

  // Asks the worker to give up its job and waits for its CANCEL_ACK.
  void cancel() {
    const Deadline deadline = Clock::now() + limit_;
    try {
      if (!send({std::string(proto::CANCEL)}, *deadline)) return;
      while (auto frames = next(deadline)) {
        if (frames->size() == 1 && proto::is_cancel_ack(frames->front())) return;
        unexpected(*frames);
      }
    } catch (const WorkerEnded&) {
    }
  }

  // SHUTDOWN, its acknowledgement and the worker's exit with code 0. After
  // a failed job the worker may instead have ended with code 99.
  void shutdown(bool after_failed_job) {
    const Deadline deadline = Clock::now() + limit_;
    try {
      if (!send({std::string(proto::SHUTDOWN)}, *deadline)) {
        throw Failure(kWorkerFailed,
                      "the worker did not take SHUTDOWN within " + seconds(options_.timeout));
      }
      for (;;) {
        auto frames = next(deadline);
        if (!frames) {
          throw Failure(kWorkerFailed, "no SHUTDOWN_ACK within " + seconds(options_.timeout));
        }
        if (frames->size() == 1 && proto::is_shutdown_ack(frames->front())) break;
        unexpected(*frames);
      }
    } catch (const WorkerEnded& end) {
      if (after_failed_job && end.exit.exited() && end.exit.code == 99) {
        say("worker: ended with exit code 99 after the failed job");
        exit_reported_ = true;
        return;
      }
      ended(end, "instead of acknowledging SHUTDOWN");
    }
    auto exit = server_.wait_exit(options_.timeout);
    if (!exit) {
      throw Failure(kWorkerFailed, "the worker did not end within " + seconds(options_.timeout) +
                                       " after SHUTDOWN_ACK");
    }
    if (!exit->exited() || exit->code != 0) {
      throw Failure(kWorkerFailed, "the worker ended with " + describe(*exit) +
                                       " after SHUTDOWN_ACK instead of exit code 0");
    }
    say("shutdown: acknowledged, worker exit code 0");
    exit_reported_ = true;
  }

  void kill_worker() {
    if (server_.pid() <= 0 || server_.wait_exit(0)) return;
    ::kill(server_.pid(), SIGKILL);
    server_.wait_exit(options_.timeout);
    error("killed the worker (pid " + std::to_string(server_.pid()) + ")");
  }

  // Gives a worker that was told to end, or reported a failure, the time to
  // end by itself; then kills it. Nothing may be removed while it runs.
  void end_worker() {
    if (server_.pid() <= 0) return;
    if (give_up_) return kill_worker();
    if (auto exit = server_.wait_exit(options_.timeout)) {
      if (!exit_reported_) say("worker: ended with " + describe(*exit));
    } else {
      kill_worker();
    }
  }

  void show_worker_output(bool failed) {
    if (server_.pid() <= 0 || (!options_.worker_output && !failed)) return;
    const std::string text = server_.stdout_text();
    if (text.empty()) return;
    std::ostream& out = options_.worker_output ? std::cout : std::cerr;
    out << "--- worker output ---\n"
        << text << (text.back() == '\n' ? "" : "\n") << "--- end of worker output ---" << std::endl;
  }

  // Carries out every registered action; false when one failed.
  bool remove_registered() {
    bool all = true;
    for (const auto& action : actions_) {
      try {
        say(dispatch::carry_out(action) + ": " + action.path);
      } catch (const std::exception& e) {
        error(e.what());
        all = false;
      }
    }
    return all;
  }

  const Options& options_;
  std::optional<Job> job_;
  std::string worker_;
  Clock::duration limit_;  // for ONLINE, taking a message, SHUTDOWN_ACK and the exit
  test::TestServer server_;
  ProgressView progress_;
  std::vector<dispatch::CleanupAction> actions_;  // in the order registered
  bool give_up_ = false;                          // the worker is not expected to end by itself
  bool exit_reported_ = false;                    // a message has named how the worker ended
};

std::string worker_program(const Options& o) {
  std::string path = o.worker;
  if (path.empty()) {
    path = (fs::path(platform::executable_path()).parent_path() /
            (o.batch ? "varnelCBL_batch" : "varnelCBL_pooled"))
               .string();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw Failure(kToolFailed, "worker program not found: " + path);
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    throw Failure(kToolFailed, "worker program is not an executable file: " + path);
  }
  return fs::absolute(path).string();
}

constexpr const char* kFooter = R"(Without --service the worker is only started and shut down again.
Exit status: 0 when everything went as expected; 1 when vnl_dispatch could
not run (flags, files, configuration, descriptor, worker program); 2 when
the worker failed (traceback, no ONLINE, an unexpected end, no reply in
time); 3 when a job failed (a status other than 200, or the service's time
limit passed); 130 after SIGINT or SIGTERM.)";

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{
      "Starts a varnelCBL worker the way its server does, submits jobs for one service, prints "
      "each reply and the worker's progress messages, shuts the worker down and removes the "
      "files and directories it registered.",
      "vnl_dispatch"};
  app.footer(kFooter);
  app.add_flag("--batch", o.batch, "start varnelCBL_batch instead of varnelCBL_pooled");
  app.add_option("--worker", o.worker,
                 "worker program to start (default: varnelCBL_pooled, or varnelCBL_batch with "
                 "--batch, next to vnl_dispatch)")
      ->type_name("PROGRAM");
  auto* config = app.add_option("--config", o.config,
                                "configuration file: the worker's VNL_CONFIG_FILE, and what the "
                                "descriptor is checked against")
                     ->type_name("FILE");
  app.add_option("--root", o.root, "environment root below which --service lies (default: none)")
      ->type_name("DIR");
  auto* service = app.add_option("--service", o.service,
                                 "service descriptor file, relative to --root; each job runs it")
                      ->type_name("FILE")
                      ->needs(config);
  app.add_option("--count", o.count, "number of jobs, one after the other (default: 1)")
      ->type_name("N")
      ->check(CLI::NonNegativeNumber)
      ->needs(service);
  auto* session =
      app.add_option("--session", o.session, R"(session document, JSON (default: {"ses": {}}))")
          ->type_name("JSON");
  app.add_option("--session-file", o.session_file, "read the session document from a file")
      ->type_name("FILE")
      ->excludes(session);
  auto* request =
      app.add_option("--request", o.request, "request body (default: empty)")->type_name("TEXT");
  app.add_option("--request-file", o.request_file, "read the request body from a file")
      ->type_name("FILE")
      ->excludes(request);
  auto* resenv =
      app.add_option("--resenv", o.resenv, "resource environment, a JSON object (default: {})")
          ->type_name("JSON");
  app.add_option("--resenv-file", o.resenv_file, "read the resource environment from a file")
      ->type_name("FILE")
      ->excludes(resenv);
  app.add_option("--timeout", o.timeout,
                 "seconds allowed for ONLINE, for taking a job and for the shutdown (default: 10)")
      ->type_name("SECONDS")
      ->check(CLI::PositiveNumber);
  app.add_option("--reply-timeout", o.reply_timeout,
                 "seconds allowed for each job's reply, 0 for no limit (default: the service's "
                 "worker-timeout plus 10, no limit when that is 0); the job is then cancelled")
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--worker-output", o.worker_output,
               "print the worker's standard output (its log entries) once it has ended; it is "
               "printed anyway when the worker failed");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? kOk : kToolFailed;
  }

  try {
    std::optional<Job> job;
    if (!o.config.empty()) {
      o.config = fs::absolute(o.config).string();
      const VarnelConfig config = load_config(o.config);
      if (!o.service.empty() && o.count > 0) job = prepare_job(o, config);
    }
    const std::string worker = worker_program(o);

    // SIGINT and SIGTERM go to this thread alone: blocked while the test
    // server starts its ZAP thread, which inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    Dispatch dispatch(o, std::move(job), worker);
    // A second signal ends the tool at once; its worker goes with it.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    return dispatch.run();
  } catch (const Failure& failure) {
    std::cerr << "vnl_dispatch: " << failure.what() << std::endl;
    return failure.status;
  } catch (...) {
    std::cerr << "vnl_dispatch: " << current_traceback_text() << std::endl;
    return kToolFailed;
  }
}
