// Where a job's time goes, as far as cheap tools show it, for the worker
// (varnelCBL_pooled + GnuCOBOL, BENCHECHO, 1 KiB requests, 64 KiB buffers)
// and the bare echo side by side:
// - strace attached to every thread: system calls per job by thread, and
//   the worker's calls of one job cycle in order, from the previous job's
//   reply to this job's (so the cleanup after a reply is in it);
// - perf stat attached per thread: processor time, context switches and
//   page faults per job;
// - perf record (cpu-clock samples with DWARF call graphs) of the worker:
//   the share of each thread and library, the job path's functions with
//   what they call, and the hottest symbols.
// A tool that is missing, or that cannot attach, skips its part with a
// note. The tools run as children of this process and are ended by SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <CLI/CLI.hpp>

#include "bench_support.h"
#include "file_text.h"

namespace {

namespace fs = std::filesystem;
using namespace vnl;
using namespace vnl::bench;

// ---------------------------------------------------------------- helpers

std::optional<std::string> find_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// A tool started as a child with its output in `log`; stop() ends it with
// SIGINT, which makes strace and perf write their summaries, and reaps it.
class Tool {
 public:
  Tool(std::vector<std::string> argv, const std::string& log) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork for " + argv[0]);
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Tool() {
    if (pid_ > 0) stop();
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  // The tool's exit status after SIGINT (as waitpid gives it).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // Reaps the tool when it has ended by itself.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_ = -1;
};

std::string read_text(const fs::path& path) { return vnl::test::file_text(path.string()); }

// Whether every thread of `pid` has a tracer.
bool all_traced(pid_t pid) {
  const auto threads = thread_readings(pid);
  if (threads.empty()) return false;
  for (const auto& t : threads) {
    const std::string status =
        read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(t.tid) + "/status");
    const auto at = status.find("TracerPid:");
    if (at == std::string::npos || std::stol(status.substr(at + 10)) == 0) return false;
  }
  return true;
}

struct Load {
  std::string arguments;
  std::string request;
};

void run_jobs(Peer& peer, const Load& load, int count) {
  for (int i = 0; i < count; ++i) peer.timed_job(load.arguments, load.request);
}

// ---------------------------------------------------------------- strace

struct Trace {
  std::map<std::pair<std::string, std::string>, double> per_job;  // (thread, call) -> calls per job
  std::map<std::string, double> per_thread;                       // thread -> calls per job
  double total = 0;
  std::vector<std::string> one_job;  // the calls of one job cycle, in order
};

// One system call of a trace: its thread, its start (wall clock, µs) and
// its line without the time stamp.
struct Call {
  std::int64_t at = 0;
  std::string thread;
  std::string name;
  std::string text;
};

// Reads the per-thread files `<prefix>.<tid>` that strace -ff -ttt wrote.
std::vector<Call> read_calls(const std::string& prefix,
                             const std::map<pid_t, std::string>& labels) {
  std::vector<Call> calls;
  const fs::path base(prefix);
  const std::string stem = base.filename().string() + ".";
  const std::regex line_re(R"(^(\d+)\.(\d+)\s+(([a-z_0-9]+)\(.*)$)");
  std::smatch m;
  for (const auto& entry : fs::directory_iterator(base.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(stem, 0) != 0 ||
        name.find_first_not_of("0123456789", stem.size()) != std::string::npos) {
      continue;
    }
    const pid_t tid = static_cast<pid_t>(std::stol(name.substr(stem.size())));
    const auto it = labels.find(tid);
    const std::string thread = it != labels.end() ? it->second : "tid " + std::to_string(tid);
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (!std::regex_match(line, m, line_re)) continue;  // signals, exits
      calls.push_back({std::stoll(m[1]) * 1000000 + std::stoll(m[2]), thread, m[4], m[3]});
    }
  }
  std::stable_sort(calls.begin(), calls.end(),
                   [](const Call& a, const Call& b) { return a.at < b.at; });
  return calls;
}

// Counts the calls from `from` on over `jobs` jobs and lists those within
// `window` (wall clock µs).
Trace count_calls(const std::vector<Call>& calls, std::int64_t from, int jobs,
                  std::pair<std::int64_t, std::int64_t> window) {
  Trace trace;
  for (const Call& call : calls) {
    if (call.at < from) continue;
    trace.per_job[{call.thread, call.name}] += 1;
    trace.per_thread[call.thread] += 1;
    trace.total += 1;
    if (call.at >= window.first && call.at <= window.second) {
      std::string shown = call.text;
      if (shown.size() > 110) {
        // Keep the start and the result, which say the most.
        const auto result = shown.rfind(" = ");
        std::string tail = result != std::string::npos ? shown.substr(result) : "";
        if (tail.size() > 30) tail = tail.substr(0, 30) + "...";
        shown = shown.substr(0, 110 - std::min<std::size_t>(tail.size(), 40)) + " ..." + tail;
      }
      trace.one_job.push_back(format("%8.0f %-8s %s", static_cast<double>(call.at - window.first),
                                     call.thread.c_str(), shown.c_str()));
    }
  }
  for (auto& [key, count] : trace.per_job) count /= jobs;
  for (auto& [key, count] : trace.per_thread) count /= jobs;
  trace.total /= jobs;
  return trace;
}

std::optional<Trace> strace_peer(const std::string& strace, Peer& peer, const Load& load, int jobs,
                                 const fs::path& dir) {
  const std::string prefix = (dir / (std::string("strace.") + peer.name())).string();
  const auto labels = thread_labels(peer);
  Tool tool(
      {strace, "-ff", "-qq", "-ttt", "-s", "48", "-o", prefix, "-p", std::to_string(peer.pid())},
      prefix + ".log");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!all_traced(peer.pid())) {
    if (Clock::now() > deadline || !tool.running()) {
      std::cout << "   strace could not attach to the " << peer.name() << ": "
                << read_text(prefix + ".log");
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Calls already under way when strace attached finish during the first
  // jobs; those jobs are run but not counted.
  run_jobs(peer, load, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::int64_t from = wall_micros();
  run_jobs(peer, load, jobs - 1);
  // The job cycle listed: from the reply of the job before to this job's
  // reply, so it holds the cleanup after the last reply, the next SUBMIT's
  // reception, the call and the reply.
  const std::int64_t cycle_start = wall_micros();
  peer.timed_job(load.arguments, load.request);
  const std::int64_t cycle_end = wall_micros();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tool.stop();
  return count_calls(read_calls(prefix, labels), from, jobs, {cycle_start, cycle_end});
}

// A worker's start under strace, from its exec to ONLINE: the moments it
// reaches on the way and the calls it makes. The wrapper that the server
// end starts executes strace, which starts the worker.
void strace_startup(const std::string& strace, const fs::path& dir) {
  const std::string prefix = (dir / "strace.start").string();
  const fs::path wrapper = dir / "traced_worker";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexec '" << strace << "' -ff -qq -ttt -s 4096 -o '" << prefix << "' '"
           << kPooledExe << "'\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  Peer worker(PeerKind::worker, 64 * kKiB);
  worker.start(wrapper.string());
  worker.shutdown();

  const std::vector<Call> calls = read_calls(prefix, {});
  const auto exec = std::find_if(calls.begin(), calls.end(), [](const Call& c) {
    return c.name == "execve" && c.text.find(kPooledExe) != std::string::npos;
  });
  if (exec == calls.end()) {
    std::cout << "   no exec of the worker in the trace\n";
    return;
  }
  struct Milestone {
    const char* what;
    const char* call;
    const char* text;
  };
  const Milestone milestones[] = {
      {"first thread", "clone3", ""},
      {"configuration file opened", "openat", "config.json"},
      {"connect to the server", "connect", ""},
      {"runtime configuration written", "openat", "runcbl.cbc"},
      {"libruncbl.so opened", "openat", "libruncbl.so"},
      {"libcob opened", "openat", "libcob.so"},
      {"ONLINE sent", "sendto", "|online"},
  };
  std::int64_t online = -1;
  std::vector<std::pair<std::int64_t, std::string>> reached;
  for (const Milestone& m : milestones) {
    const auto it = std::find_if(exec, calls.end(), [&](const Call& c) {
      return c.name == m.call && c.text.find(m.text) != std::string::npos;
    });
    if (it == calls.end()) continue;
    if (std::string(m.call) == "sendto") online = it->at;
    reached.push_back({it->at - exec->at, m.what});
  }
  std::sort(reached.begin(), reached.end());
  std::cout << "   moments after the exec, ms:";
  for (std::size_t i = 0; i < reached.size(); ++i) {
    std::cout << format("%s %s %.2f", i == 0 ? "" : ";", reached[i].second.c_str(),
                        static_cast<double>(reached[i].first) / 1000);
  }
  std::cout << "\n";
  std::map<std::string, int> counts;
  std::map<std::string, std::pair<int, std::string>> failures;  // call -> count, first example
  int total = 0;
  int failed = 0;
  for (auto it = exec; it != calls.end() && (online < 0 || it->at <= online); ++it) {
    ++counts[it->name];
    ++total;
    if (it->text.find(") = -1 ") != std::string::npos) {
      ++failed;
      auto& [n, example] = failures[it->name];
      if (n++ == 0) example = it->text.size() > 100 ? it->text.substr(0, 100) + " ..." : it->text;
    }
  }
  std::vector<std::pair<int, std::string>> top;
  for (const auto& [name, n] : counts) top.push_back({n, name});
  std::sort(top.rbegin(), top.rend());
  std::cout << format(
      "   %d calls from the exec to ONLINE, %d of them failed; most frequent:", total, failed);
  for (std::size_t i = 0; i < top.size() && i < 10; ++i) {
    std::cout << format("%s %s %d", i == 0 ? "" : ",", top[i].second.c_str(), top[i].first);
  }
  std::cout << "\n";
  for (const auto& [name, failure] : failures) {
    std::cout << format("   failed %-12s %4d, first: %s\n", name.c_str(), failure.first,
                        failure.second.c_str());
  }
}

void print_traces(const Trace& worker, const Trace& bare, const std::vector<std::string>& order) {
  std::cout << format("   %-34s %8s %8s\n", "system calls per job (thread call)", "worker", "bare");
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& [key, n] : worker.per_job) keys.insert(key);
  for (const auto& [key, n] : bare.per_job) keys.insert(key);
  for (const std::string& thread : order) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& key : keys) {
      if (key.first != thread) continue;
      const auto w = worker.per_job.find(key);
      const auto b = bare.per_job.find(key);
      const double wn = w != worker.per_job.end() ? w->second : 0;
      const double bn = b != bare.per_job.end() ? b->second : 0;
      if (wn < 0.005 && bn < 0.005) continue;
      rows.push_back({std::max(wn, bn), format("   %-34s %8.2f %8.2f\n",
                                               (thread + " " + key.second).c_str(), wn, bn)});
    }
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& row : rows) std::cout << row.second;
  }
  for (const std::string& thread : order) {
    const auto w = worker.per_thread.find(thread);
    const auto b = bare.per_thread.find(thread);
    if (w == worker.per_thread.end() && b == bare.per_thread.end()) continue;
    std::cout << format("   %-34s %8.2f %8.2f\n", ("all of " + thread).c_str(),
                        w != worker.per_thread.end() ? w->second : 0,
                        b != bare.per_thread.end() ? b->second : 0);
  }
  std::cout << format("   %-34s %8.2f %8.2f\n", "all threads", worker.total, bare.total);
}

// ---------------------------------------------------------------- perf stat

struct Counters {
  std::map<std::string, std::map<std::string, double>>
      per_thread;  // thread -> event -> value per job
};

std::optional<Counters> perf_stat_peer(const std::string& perf, Peer& peer, const Load& load,
                                       int jobs, const fs::path& dir) {
  const std::string file = (dir / (std::string("perfstat.") + peer.name())).string();
  const auto labels = thread_labels(peer);
  Tool tool({perf, "stat", "--per-thread", "-x,", "-e", "task-clock,context-switches,page-faults",
             "-p", std::to_string(peer.pid()), "-o", file},
            file + ".log");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!tool.running()) {
    std::cout << "   perf stat could not attach: " << read_text(file + ".log");
    return std::nullopt;
  }
  run_jobs(peer, load, jobs);
  tool.stop();
  Counters counters;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // comm-tid,value,unit,event,...
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, ',');) fields.push_back(f);
    if (fields.size() < 4 || line[0] == '#') continue;
    const auto dash = fields[0].rfind('-');
    if (dash == std::string::npos) continue;
    const pid_t tid = static_cast<pid_t>(std::atol(fields[0].c_str() + dash + 1));
    const auto it = labels.find(tid);
    const std::string thread = it != labels.end() ? it->second : fields[0];
    char* end = nullptr;
    const double value = std::strtod(fields[1].c_str(), &end);
    if (end == fields[1].c_str()) continue;  // <not counted>
    counters.per_thread[thread][fields[3]] += value / jobs;
  }
  return counters;
}

void print_counters(const Counters& worker, const Counters& bare,
                    const std::vector<std::string>& order) {
  std::cout << format("   %-12s %13s %13s %13s   %13s %13s %13s\n", "per job", "worker cpu us",
                      "ctx switches", "page faults", "bare cpu us", "ctx switches", "page faults");
  const auto get = [](const Counters& c, const std::string& thread, const char* event) {
    const auto t = c.per_thread.find(thread);
    if (t == c.per_thread.end()) return 0.0;
    const auto e = t->second.find(event);
    return e == t->second.end() ? 0.0 : e->second;
  };
  double totals[6] = {};
  for (const std::string& thread : order) {
    if (!worker.per_thread.contains(thread) && !bare.per_thread.contains(thread)) continue;
    const double v[6] = {
        get(worker, thread, "task-clock") * 1000, get(worker, thread, "context-switches"),
        get(worker, thread, "page-faults"),       get(bare, thread, "task-clock") * 1000,
        get(bare, thread, "context-switches"),    get(bare, thread, "page-faults")};
    for (int i = 0; i < 6; ++i) totals[i] += v[i];
    std::cout << format("   %-12s %13.1f %13.2f %13.2f   %13.1f %13.2f %13.2f\n", thread.c_str(),
                        v[0], v[1], v[2], v[3], v[4], v[5]);
  }
  std::cout << format("   %-12s %13.1f %13.2f %13.2f   %13.1f %13.2f %13.2f\n", "all threads",
                      totals[0], totals[1], totals[2], totals[3], totals[4], totals[5]);
}

// ---------------------------------------------------------------- perf record

// Whether a symbol of an inclusive profile belongs to the job path as the
// worker's code sees it: its own functions, the runtime's entry points, the
// libraries it calls per job, and the process environment.
bool job_path_symbol(const std::string& symbol) {
  static const std::regex re(
      R"(^(vnl::|runcbl::|AC[A-Z]|acu_|cob_|zmq_|std::filesystem|nlohmann|putenv|setenv|unsetenv|__unsetenv|__add_to_environ|getenv|chdir|__memset))");
  return std::regex_search(symbol, re);
}

// "nlohmann::...::parser<very long arguments>::parse" as "nlohmann::...::parser<...>::parse".
std::string short_symbol(std::string symbol) {
  std::string out;
  int depth = 0;
  for (const char c : symbol) {
    if (c == '<' && depth++ == 0) out += "<...>";
    if (depth == 0) out += c;
    if (c == '>' && depth > 0) --depth;
  }
  if (out.size() > 100) out = out.substr(0, 97) + "...";
  return out;
}

void perf_record_worker(const std::string& perf, Peer& worker, const Load& load, int jobs,
                        const fs::path& dir) {
  const std::string file = (dir / "perf.data").string();
  {
    // DWARF call graphs: the distribution's libraries have no frame pointers.
    Tool tool({perf, "record", "-q", "-e", "cpu-clock", "-F", "4000", "--call-graph", "dwarf,8192",
               "--per-thread", "-p", std::to_string(worker.pid()), "-o", file},
              file + ".log");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!tool.running()) {
      std::cout << "   perf record could not attach: " << read_text(file + ".log");
      return;
    }
    run_jobs(worker, load, jobs);
    tool.stop();
  }
  const auto labels = thread_labels(worker);
  // perf report writes its table to standard output.
  const auto report = [&](std::vector<std::string> options, const std::string& out) {
    std::vector<std::string> argv = {perf, "report", "-i", file, "--stdio", "-q", "-g", "none"};
    argv.insert(argv.end(), options.begin(), options.end());
    Tool tool(argv, out);
    // perf report ends by itself.
    while (tool.running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_text(out);
  };
  std::string line;
  std::istringstream by_thread(
      report({"--no-children", "--percent-limit", "1.5", "--sort", "pid,dso"}, file + ".threads"));
  std::cout << "   samples by thread and library, share of all the worker's samples (1.5 % and "
               "more):\n";
  const std::regex tid_re(R"((\d+):\S+\s+)");
  std::smatch m;
  while (std::getline(by_thread, line)) {
    if (line.empty()) continue;
    if (std::regex_search(line, m, tid_re)) {
      const auto it = labels.find(static_cast<pid_t>(std::stol(m[1])));
      if (it != labels.end()) {
        line = m.prefix().str() + format("%-10s ", it->second.c_str()) + m.suffix().str();
      }
    }
    std::cout << "   " << line << "\n";
  }

  // "<children> <self> [.] <symbol>": time in a function and all it calls.
  std::istringstream inclusive(
      report({"--children", "--percent-limit", "1", "--sort", "sym"}, file + ".inclusive"));
  std::cout << "   the job path's functions with what they call (inclusive share, self share; 1 % "
               "and more):\n";
  const std::regex row_re(R"(^\s*([\d.]+%)\s+([\d.]+%)\s+\[[.k]\]\s+(.*)$)");
  int shown = 0;
  while (std::getline(inclusive, line) && shown < 40) {
    if (!std::regex_match(line, m, row_re) || !job_path_symbol(m[3])) continue;
    std::cout << format("   %8s %8s  %s\n", m[1].str().c_str(), m[2].str().c_str(),
                        short_symbol(m[3]).c_str());
    ++shown;
  }

  std::istringstream by_symbol(
      report({"--no-children", "--percent-limit", "1.5", "--sort", "dso,sym"}, file + ".symbols"));
  std::cout << "   hottest symbols by their own samples (1.5 % and more):\n";
  while (std::getline(by_symbol, line)) {
    if (!line.empty()) std::cout << "   " << short_symbol(line) << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Where the worker's time per job goes: strace, perf stat and perf record"};
  bool quick = false;
  bool show_job = true;
  std::string keep;
  app.add_flag("--quick", quick, "fewer jobs under each tool");
  app.add_flag("!--no-job-trace", show_job, "leave out the worker's calls of one job");
  app.add_option("--keep", keep, "a directory to keep the traces and profiles in");
  CLI11_PARSE(app, argc, argv);
  const int strace_jobs = quick ? 100 : 300;
  const int stat_jobs = quick ? 1000 : 5000;
  const int record_jobs = quick ? 2000 : 8000;

  try {
    print_title(
        "Where the time goes: worker = varnelCBL_pooled + GnuCOBOL BENCHECHO, 1 KiB "
        "requests, 64 KiB buffers; bare = PAIR echo");
    fs::path dir = keep;
    if (dir.empty()) {
      std::string pattern = (fs::temp_directory_path() / "vnl_bench_profile_XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a directory");
      dir = pattern;
    } else {
      fs::create_directories(dir);
    }
    Peer worker(PeerKind::worker, 64 * kKiB);
    Peer bare(PeerKind::bare, 64 * kKiB);
    worker.start();
    bare.start();
    const Load load{
        submit_arguments(bench_service("BENCHECHO", 64 * kKiB),
                         Json{{"ses", Json{{"environ", Json{{"BENCH_USER", "bench"}}}}}},
                         Json{{"BENCH_RESOURCE", "bench"}}),
        request_bytes(1 * kKiB)};
    worker.timed_job(load.arguments, load.request, &load.request);
    bare.timed_job(load.arguments, load.request, &load.request);
    run_jobs(worker, load, 300);
    run_jobs(bare, load, 300);
    const std::vector<std::string> order = {"main", "monitor", "IO/0", "Reaper"};

    if (const auto strace = find_tool("strace")) {
      std::cout << format(
          "-- strace -f, %d jobs per side (strace slows every call: counts, not "
          "times)\n",
          strace_jobs);
      const auto w = strace_peer(*strace, worker, load, strace_jobs, dir);
      const auto b = strace_peer(*strace, bare, load, strace_jobs, dir);
      if (w && b) print_traces(*w, *b, order);
      if (w && show_job) {
        std::cout << "   the worker's calls in one job cycle, from the previous reply's arrival "
                     "to this one's (us from its start, thread, call):\n";
        for (const auto& line : w->one_job) std::cout << "     " << line << "\n";
      }
      std::cout << "-- start-up of one worker under strace (strace slows every call: the "
                   "order and the counts are the point)\n";
      strace_startup(*strace, dir);
    } else {
      std::cout << "-- strace: not installed, skipped\n";
    }

    if (const auto perf = find_tool("perf")) {
      std::cout << format("-- perf stat --per-thread, %d jobs per side\n", stat_jobs);
      const auto w = perf_stat_peer(*perf, worker, load, stat_jobs, dir);
      const auto b = perf_stat_peer(*perf, bare, load, stat_jobs, dir);
      if (w && b) print_counters(*w, *b, order);
      std::cout << format(
          "-- perf record -e cpu-clock -F 4000 --call-graph dwarf, %d jobs on the "
          "worker\n",
          record_jobs);
      perf_record_worker(*perf, worker, load, record_jobs, dir);
    } else {
      std::cout << "-- perf: not installed, skipped\n";
    }
    worker.shutdown();
    bare.shutdown();
    if (keep.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    } else {
      std::cout << "   traces and profiles kept in " << dir.string() << "\n";
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_profile: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
