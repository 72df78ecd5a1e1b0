// vnl_dispatch: a development stand-in for the server. Through the server
// end's library it binds a PAIR endpoint in a private directory, accepts
// only its worker's PLAIN credentials, starts one worker program with its
// three variables, waits for the registrations and ONLINE, submits jobs for
// one service and prints each reply, then shuts the worker down and removes
// what it registered.
//
// The run is one thread besides the server context's own. Every wait of the
// library ends when the worker answers or ends, at its time limit, or when
// SIGINT/SIGTERM comes: the handler sets a flag and interrupts the wait.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "common/bytes_literal.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/path_rules.h"
#include "common/platform.h"
#include "common/utf8.h"
#include "libconfig.h"
#include "libservice.h"
#include "libvnlproto.h"
#include "server/server_context.h"
#include "server/worker_process.h"
#include "time_limit.h"

namespace {

namespace fs = std::filesystem;
using namespace vnl;
using Clock = std::chrono::steady_clock;

// Exit statuses of the tool.
enum Status : int {
  kOk = 0,
  kToolFailed = 1,    // flags, input files, configuration, descriptor, worker program
  kWorkerFailed = 2,  // traceback, no ONLINE, unexpected end, no reply in time
  kJobFailed = 3,     // a reply other than 200, or the service's time limit passed
  kInterrupted = 130,
};

constexpr double kCancelSend = 0.1;  // seconds for the socket to take CANCEL after a signal

// A failure of the run: ends it with `status`; the message names the cause.
class Failure : public Error {
 public:
  Failure(int status, const std::string& message)
      : Error("DispatchError", message), status(status) {}
  int status;
};

// A stop signal came: not a failure, it ends the run.
struct Interrupted {};

volatile std::sig_atomic_t g_stop_signal = 0;
// The worker whose waits a stop signal interrupts; set while a run lasts.
std::atomic<server::WorkerProcess*> g_worker{nullptr};
extern "C" void on_stop_signal(int signal) {
  g_stop_signal = signal;
  if (server::WorkerProcess* worker = g_worker.load()) worker->interrupt();
}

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
  std::string program;     // for the messages
  std::string arguments;   // the submit arguments, compact JSON
  std::string request;     // the request body
  std::int64_t maxvalue;   // batch-maxvalue: 100 % of the progress counter
  double reply_limit{};    // seconds; 0: no limit
  std::string limit_note;  // why reply_limit is not the service's own limit
};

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
                                   "': " + std::strerror(e.error_number()));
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

// The environment root: --env-root, else the resource environment's
// PATH_AMBIENTE; absolute, since the worker works in a directory of its
// own. --env-root also becomes the resource environment's PATH_AMBIENTE,
// as the server sends it.
std::string environment_root(const Options& o, Json& resenv) {
  if (!o.root.empty()) {
    const std::string root = fs::absolute(o.root).lexically_normal().string();
    resenv["PATH_AMBIENTE"] = root;
    return root;
  }
  const auto it = resenv.find("PATH_AMBIENTE");
  if (it == resenv.end() || it->is_null()) return "";
  if (!it->is_string()) {
    throw Failure(kToolFailed, "the resource environment's PATH_AMBIENTE must be a text");
  }
  return fs::absolute(it->get<std::string>()).lexically_normal().string();
}

// The seconds to wait for a reply (0: no limit): --reply-timeout, else the
// service's time limit plus the time the worker needs to report it. A
// worker applies no limit when worker-timeout is not a number; then a
// finite one is taken and the note says so.
double reply_limit(const Options& o, const Json& descriptor, const VarnelConfig& config,
                   std::string& note) {
  if (o.reply_timeout >= 0) return tools::bounded_limit(o.reply_timeout);
  if (const std::optional<double> own = tools::worker_time_limit(descriptor)) {
    return *own > 0 ? tools::bounded_limit(*own + 10) : 0;
  }
  std::string from;
  const double fallback =
      tools::bounded_limit(tools::fallback_time_limit(descriptor, config, from));
  note = tools::time_limit_note(descriptor, fallback, from) +
         "; the job is cancelled after that (--reply-timeout to change)";
  return fallback;
}

// Loads the descriptor and the three inputs of a job; fails before any
// worker starts.
Job prepare_job(const Options& o, const VarnelConfig& config) {
  const std::string resenv_text =
      o.resenv_file.empty() ? o.resenv : read_file(o.resenv_file, "resource environment file");
  Json resenv = parse_object(resenv_text, "the resource environment");
  // The worker enters a work directory of its own before it calls the
  // program, so the descriptor's directory, which becomes its CODE_PREFIX,
  // must not be relative.
  const std::string root = environment_root(o, resenv);
  const std::string service = root.empty() ? fs::absolute(o.service).string() : o.service;
  Json descriptor;
  try {
    descriptor = get_service_from_file(config, root, service);
  } catch (const Error& e) {
    if (is_coded(e, "JSON_NOT_FOUND")) {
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

  Job job;
  const Json& program = descriptor.value("program", Json());
  job.program = program.is_string() ? program.get<std::string>() : program.dump();
  job.maxvalue = std::max<std::int64_t>(batch_maxvalue(descriptor), 1);
  job.reply_limit = reply_limit(o, descriptor, config, job.limit_note);
  job.arguments = server::submit_arguments(descriptor, session, resenv);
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
        program_(std::move(worker)),
        progress_(options.batch && ::isatty(STDOUT_FILENO) == 1, job_ ? job_->maxvalue : 100),
        worker_(context_, worker_options()) {
    g_worker = &worker_;
  }
  ~Dispatch() { g_worker = nullptr; }
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // The whole run; returns the tool's exit status.
  int run() {
    int status = kOk;
    try {
      if (job_ && !job_->limit_note.empty()) error("warning: " + job_->limit_note);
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
    } catch (const server::WorkerTraceback& failure) {
      error("the worker reported a failure:\n" + failure.text());
      status = kWorkerFailed;
    } catch (const Interrupted&) {
      error("interrupted: cancelling the worker");
      worker_.send(std::string(proto::CANCEL), kCancelSend);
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
  server::WorkerOptions worker_options() {
    server::WorkerOptions o;
    o.on_register = [this](const server::CleanupAction& action) {
      say("registered: " + action.kind + " " + action.path);
    };
    o.on_progress = [this](std::int64_t value) { progress_.show(value); };
    o.on_ignored = [this](std::string_view what, const Frames& frames) {
      std::string line = "ignoring " + std::string(what) + ":";
      for (const auto& frame : frames) {
        line.push_back(' ');
        append_quoted_bytes(line, frame);
      }
      error(line);
    };
    return o;
  }

  void say(const std::string& line) {
    progress_.finish();
    std::cout << line << std::endl;
  }
  void error(const std::string& message) {
    progress_.finish();
    std::cerr << "vnl_dispatch: " << message << std::endl;
  }

  // After a wait that gave nothing: was it a stop signal?
  void check_signal() const {
    if (g_stop_signal != 0) throw Interrupted{};
  }

  [[noreturn]] void ended(const server::WorkerEnded& end, const std::string& when) {
    exit_reported_ = true;
    throw Failure(kWorkerFailed, "the worker ended with " + describe(end.status()) + " " + when);
  }

  void start() {
    worker_.start({program_},
                  options_.config.empty() ? std::nullopt : std::optional(options_.config));
    say("worker: " + program_ + ", pid " + std::to_string(worker_.pid()));
    const auto started = Clock::now();
    try {
      if (worker_.wait_online(options_.timeout)) {
        say("online: " + since(started));
        return;
      }
    } catch (const server::WorkerEnded& end) {
      ended(end, "before ONLINE");
    }
    check_signal();
    std::string why;
    const auto refused = worker_.refused_handshakes();
    if (!refused.empty()) {
      why = " (its PLAIN credentials were refused, user '" + refused.back().user +
            "': " + refused.back().reason + ")";
    } else if (worker_.accepted_handshakes() == 0) {
      why = " (it never connected)";
    }
    give_up_ = true;
    throw Failure(kWorkerFailed, "no ONLINE from the worker within " +
                                     tools::seconds_text(options_.timeout) + why);
  }

  // Submits job `index` and prints its reply; false when the job failed.
  bool submit(int index) {
    say("job " + std::to_string(index) + " of " + std::to_string(options_.count) + ": program " +
        job_->program);
    const std::string which = "job " + std::to_string(index);
    const auto started = Clock::now();
    try {
      if (!worker_.submit(job_->arguments, job_->request, options_.timeout)) {
        check_signal();
        throw Failure(kWorkerFailed, "the worker did not take " + which + " within " +
                                         tools::seconds_text(options_.timeout));
      }
      std::optional<server::JobReply> reply;
      try {
        reply = worker_.wait_reply(job_->reply_limit > 0 ? job_->reply_limit : server::kNoLimit);
      } catch (const server::JobTimedOut&) {
        throw Failure(kJobFailed, which + " passed the service's time limit (TIMEDOUT)");
      } catch (const server::ProtocolError& e) {
        throw Failure(kWorkerFailed, "malformed retcode message for " + which + ": " +
                                         quoted_bytes(e.frames().front()));
      }
      if (!reply) {
        check_signal();
        cancel();
        throw Failure(kWorkerFailed, "no reply to " + which + " within " +
                                         tools::seconds_text(job_->reply_limit) +
                                         "; the job was cancelled");
      }
      say("reply: status " + std::to_string(reply->status) + ", " +
          std::to_string(reply->body.size()) + " bytes, " + since(started));
      if (!reply->body.empty()) say(shown(reply->body));
      if (reply->status == 200) return true;
      error(which + " failed with status " + std::to_string(reply->status) +
            "; no further jobs are submitted");
      return false;
    } catch (const server::WorkerEnded& end) {
      ended(end, "before it replied to " + which);
    }
  }

  // Asks the worker to give up its job and waits for its CANCEL_ACK.
  void cancel() {
    try {
      const server::StopAnswer answer = worker_.cancel(options_.timeout);
      if (answer.reply) {
        error("ignoring the job reply that came after the time limit: status " +
              std::to_string(answer.reply->status));
      }
      if (!answer.acknowledged) check_signal();
    } catch (const server::WorkerEnded&) {
    }
  }

  // SHUTDOWN, its acknowledgement and the worker's exit with code 0. After
  // a failed job the worker may instead have ended with code 99.
  void shutdown(bool after_failed_job) {
    try {
      const server::StopAnswer answer = worker_.shutdown(options_.timeout);
      if (!answer.acknowledged) check_signal();
      if (!answer.sent) {
        throw Failure(kWorkerFailed, "the worker did not take SHUTDOWN within " +
                                         tools::seconds_text(options_.timeout));
      }
      if (!answer.acknowledged) {
        throw Failure(kWorkerFailed,
                      "no SHUTDOWN_ACK within " + tools::seconds_text(options_.timeout));
      }
    } catch (const server::WorkerEnded& end) {
      if (after_failed_job && end.status() == server::ExitStatus{99, 0}) {
        say("worker: ended with exit code 99 after the failed job");
        exit_reported_ = true;
        return;
      }
      ended(end, "instead of acknowledging SHUTDOWN");
    }
    auto exit = worker_.wait_exit(options_.timeout);
    if (!exit) {
      check_signal();
      throw Failure(kWorkerFailed, "the worker did not end within " +
                                       tools::seconds_text(options_.timeout) +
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
    if (worker_.pid() <= 0 || worker_.wait_exit(0)) return;
    worker_.kill(SIGKILL);
    worker_.wait_exit(options_.timeout);
    error("killed the worker (pid " + std::to_string(worker_.pid()) + ")");
  }

  // Gives a worker that was told to end, or reported a failure, the time to
  // end by itself; then kills it. Nothing may be removed while it runs.
  void end_worker() {
    if (worker_.pid() <= 0) return;
    if (give_up_) return kill_worker();
    if (auto exit = worker_.wait_exit(options_.timeout)) {
      if (!exit_reported_) say("worker: ended with " + describe(*exit));
    } else {
      kill_worker();
    }
  }

  void show_worker_output(bool failed) {
    if (worker_.pid() <= 0 || (!options_.worker_output && !failed)) return;
    std::string text;
    try {
      text = read_file(worker_.output_path(server::OutputStream::out), "worker's output");
    } catch (const Failure& failure) {
      error(failure.what());
    }
    if (text.empty()) return;
    std::ostream& out = options_.worker_output ? std::cout : std::cerr;
    out << "--- worker output ---\n"
        << text << (text.back() == '\n' ? "" : "\n") << "--- end of worker output ---" << std::endl;
  }

  // Carries out every registered action; false when one failed.
  bool remove_registered() {
    bool all = true;
    try {
      for (const auto& outcome : worker_.carry_out_cleanup()) {
        if (outcome.done) {
          say(outcome.message + ": " + outcome.action.path);
        } else {
          error(outcome.message);
          all = false;
        }
      }
    } catch (const std::exception& e) {
      error(e.what());
      all = false;
    }
    return all;
  }

  const Options& options_;
  std::optional<Job> job_;
  std::string program_;
  ProgressView progress_;
  server::ServerContext context_;
  server::WorkerProcess worker_;
  bool give_up_ = false;        // the worker is not expected to end by itself
  bool exit_reported_ = false;  // a message has named how the worker ended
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
  app.add_option("--env-root,--root", o.root,
                 "the environment root below which --service lies (default: the resource "
                 "environment's PATH_AMBIENTE); also sent as PATH_AMBIENTE")
      ->type_name("DIR");
  auto* service = app.add_option("--service", o.service,
                                 "service descriptor file, relative to the environment root; each "
                                 "job runs it")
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
                 "worker-timeout plus 10, no limit when that is 0; when it is not a number, the "
                 "configuration's worker_timeout or batch_timeout, else 300); the job is then "
                 "cancelled")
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

    // The server context's threads block every signal: SIGINT and SIGTERM
    // come to this thread.
    Dispatch dispatch(o, std::move(job), worker);
    // A second signal ends the tool at once; its worker goes with it.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return dispatch.run();
  } catch (const Failure& failure) {
    std::cerr << "vnl_dispatch: " << failure.what() << std::endl;
    return failure.status;
  } catch (...) {
    std::cerr << "vnl_dispatch: " << current_traceback_text() << std::endl;
    return kToolFailed;
  }
}
