// The program call and the post-call cleanup of real worker processes with
// the scripted runtime: the bytes the server receives for each outcome, what
// the runtime receives (variables, buffers, work directory) and what the
// cleanup leaves behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/platform.h"
#include "file_text.h"
#include "libvnlproto.h"
#include "worker_test.h"

namespace vnl {
namespace {

namespace fs = std::filesystem;
using test::kLimit;
using test::service_descriptor;
using namespace std::string_literals;

using Variables = std::vector<std::pair<std::string, std::string>>;

using test::file_text;

// The names in a directory.
std::set<std::string> entries(const std::string& directory) {
  std::set<std::string> names;
  // directory_iterator does not recurse, so only top-level names are collected and anything nested
  // shows up under its top-level name.
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

// One job as the server and the runtime saw it.
struct Job {
  // Stays -1 when exchange gave up without a reply.
  std::int64_t status = -1;
  std::string body;
  // Every frame of every non-reply message, flattened in arrival order; the SW_TEMP tests read
  // directory registrations from here.
  std::vector<std::string> before;        // messages that came before the reply
  // Kept so a test can call since(mark) again after the worker exits and pick up cleanup lines
  // that were not yet written when run returned.
  std::size_t mark = 0;                   // record lines written before the job
  std::vector<fake::RecordEntry> record;  // record lines of the job and its cleanup

  // In record order, so one name can appear several times, once per environment layer that sets
  // it.
  Variables puts() const {
    Variables out;
    for (const auto& e : fake::with_verb(record, "put")) out.push_back(e.assignment(0));
    return out;
  }
  // The value last put for `name`.
  std::optional<std::string> put(const std::string& name) const {
    // The last match wins, matching the order in which the runtime received the values; nullopt
    // means the name was never put.
    std::optional<std::string> value;
    for (const auto& [n, v] : puts()) {
      if (n == name) value = v;
    }
    return value;
  }
  // The cobol line of the job; an empty entry when the program did not run.
  fake::RecordEntry cobol() const {
    const auto lines = fake::with_verb(record, "cobol");
    // A job runs the program at most once; zero lines means it was refused before the call.
    EXPECT_LE(lines.size(), 1u);
    return lines.empty() ? fake::RecordEntry{} : lines[0];
  }
  // The record lines other than puts: the verb, and for malloc and free the
  // size and the buffer's id.
  std::vector<std::string> calls() const {
    // malloc and free lines carry size and buffer id in fields 0 and 1, giving entries such as
    // "free 4096 3"; every other verb stands alone.
    std::vector<std::string> out;
    for (const auto& e : record) {
      if (e.verb != "put")
        out.push_back(e.verb == "malloc" || e.verb == "free"
                          ? e.verb + " " + e.fields.at(0) + " " + e.fields.at(1)
                          : e.verb);
    }
    return out;
  }
};

// Adds job-level helpers to WorkerSession: submitting and collecting a reply, waiting for the
// cleanup, and slicing the runtime's record by job.
class JobSession : public test::WorkerSession {
 public:
  // Submits a job and receives everything up to its reply.
  Job exchange(const Json& service, const Json& session, std::string request,
               const Json& resenv = Json::object()) {
    Job job;
    submit(service, session, std::move(request), resenv);
    // Anything that is not the reply, such as registrations or progress messages, is gathered in
    // before until the reply arrives.
    for (;;) {
      auto frames = server.recv_multipart(kLimit);
      // Nothing arrived within kLimit: the job is returned with status -1 so the caller's checks
      // fail too.
      if (!frames) {
        ADD_FAILURE() << "no job reply";
        return job;
      }
      // The reply is exactly two frames whose first is a return code; any other shape is still a
      // message before the reply.
      if (frames->size() == 2 && proto::is_retcode((*frames)[0])) {
        job.status = *proto::read_retcode((*frames)[0]);
        job.body = (*frames)[1];
        return job;
      }
      for (std::string& frame : *frames) job.before.push_back(std::move(frame));
    }
  }

  // A whole job: the exchange, then, when the worker goes on (`settled`),
  // the wait for its cleanup, then the record lines it left.
  Job run(const Json& service, const Json& session, std::string request,
          const Json& resenv = Json::object(), bool settled = true) {
    // The mark is taken before the submit, so the slice holds only this job's lines.
    const std::size_t mark = record().size();
    Job job = exchange(service, session, std::move(request), resenv);
    job.mark = mark;
    // Skipped for workers that end after the job (exit code 99), which would never answer the
    // PING.
    if (settled) settle();
    // After settle the slice also contains the cleanup's lines, because PONG only comes once the
    // cleanup is finished.
    job.record = since(mark);
    return job;
  }

  // Returns once the worker is idle again: the loop answers PING only after
  // the cleanup of the last job.
  void settle() {
    // Used as a barrier: the PONG proves the previous job's cleanup has finished.
    server.send(std::string(proto::PING));
    EXPECT_EQ(server.recv(kLimit), std::string(proto::PONG)) << "the worker is not idle";
  }

  std::vector<fake::RecordEntry> since(std::size_t mark) const {
    const auto all = record();
    // The mark is clamped to the record size, so a mark past the end yields an empty slice instead
    // of an iterator out of range.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

  // The work directory, as the worker registered it at its start.
  std::string work_directory() const { return registered(registrations, "deltree").at(0); }

  // The paths of the register messages of `kind` among `messages`.
  static std::vector<std::string> registered(const std::vector<std::string>& messages,
                                             const std::string& kind) {
    // Messages that do not parse as registrations, or do not have exactly a kind and a path, are
    // skipped.
    std::vector<std::string> paths;
    for (const std::string& message : messages) {
      auto pieces = proto::read_register(message);
      if (pieces && pieces->size() == 2 && (*pieces)[0] == kind) paths.push_back((*pieces)[1]);
    }
    return paths;
  }

  // The scripted runtime writes a "fault" line when it is misused, so none must appear at the end
  // of a test.
  bool no_faults() const { return fake::with_verb(record(), "fault").empty(); }
};

// The fixture is both a gtest Test and a JobSession, so TEST_F bodies can call start_online, run
// and settle directly.
class ProgramCall : public ::testing::Test, public JobSession {};

// A session document whose compact JSON is exactly `size` bytes long.
Json session_of_size(std::size_t size) {
  Json session = Json{{"ses", Json::object()}, {"pad", ""}};
  // Measures the document with an empty pad first; since a run of 'p' needs no escaping, each pad
  // character adds exactly one byte.
  const std::size_t base = json_compact(session).size();
  // Example: if the base were 20 bytes, size 4096 gives 4076 'p's. size must be at least the base
  // length.
  session["pad"] = std::string(size - base, 'p');
  return session;
}

TEST_F(ProgramCall, TheResponseEndsAtTheFirstZeroByteOrFillsTheBuffer) {
  start_online();
  // The s suffix keeps the zero byte inside the request; ECHO's reply stops at it and returns
  // "abc".
  Job job = run(service_descriptor("ECHO"), session(), "abc\0def"s);
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(job.body, "abc");
  // FILL writes the whole 4096-byte buffer with no zero byte, so the reply is the full buffer.
  job = run(service_descriptor("FILL"), session(), ""s);
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(job.body, std::string(4096, 'x'));

  // The call as the runtime got it: the fixed call record, the start-up's
  // three buffers (1, 2, 3), each cleared of the previous call's data.
  const fake::RecordEntry cobol = job.cobol();
  EXPECT_EQ(cobol.fields.at(0), "FILL");
  // These are the fields the scripted runtime logged for the call; buffer ids 1, 2 and 3 are the
  // ones allocated at start-up.
  const std::pair<const char*, std::string> fields[] = {
      {"num_params", "8"},
      {"exit_code", "0"},
      {"exit_msg", "null"},
      {"signal_number", "0"},
      {"call_error", "0"},
      {"cobol_return_code", "0"},
      {"no_stop", "1"},
      {"cache", "1"},
      {"debug_method", "0"},
      {"debug_method_string", "null"},
      {"version", "20211000"},
      {"progress", "0"},
      {"ses", "1"},
      {"ses_len", std::to_string(json_compact(session()).size())},
      {"ses_clear", "1"},
      {"req", "2"},
      {"req_len", "0"},
      {"req_clear", "1"},
      {"res", "3"},
      {"res_size", "4096"},
      {"res_clear", "1"},
  };
  // cobol.get returns the logged text, which is why numbers, flags and null are compared as
  // strings.
  for (const auto& [key, value] : fields) EXPECT_EQ(cobol.get(key), value) << key;
  EXPECT_TRUE(no_faults());
  shutdown();
}

// A record service's calls carry "REC", the response record's length: the
// reply is that many bytes of the buffer, zero bytes included; a record
// larger than the buffer is refused before the program runs.
TEST_F(ProgramCall, ARecordLengthTakesTheResponseWholeZeroBytesIncluded) {
  start_online();
  struct Case {
    // nullopt leaves REC out, which gives the ordinary stop at the first zero byte.
    std::optional<std::uint64_t> record_length;
    std::int64_t status;
    std::string body;
  } const cases[] = {
      {std::nullopt, 200, "abc"},
      {7, 200, "abc\0def"s},
      {10, 200, "abc\0def\0\0\0"s},
      {2, 200, "ab"},
      {0, 200, ""},
      {4096, 200, "abc\0def"s + std::string(4089, '\0')},
  };
  for (const Case& c : cases) {
    // The arguments are built by hand so REC can be added, and then submitted straight through
    // server.submit instead of through submit().
    Json args =
        json_parse(server::submit_arguments(service_descriptor("ECHO"), session(), Json::object()));
    if (c.record_length) args["REC"] = *c.record_length;
    ASSERT_TRUE(server.submit(json_compact(args), "abc\0def"s, kLimit));
    const auto [status, body] = reply();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, c.body) << (c.record_length ? *c.record_length : 0);
    // Waits for the cleanup so the next case begins with an idle worker.
    settle();
  }

  // Taken so that only the refused call's record lines are checked below.
  const std::size_t mark = record().size();
  Json args =
      json_parse(server::submit_arguments(service_descriptor("ECHO"), session(), Json::object()));
  // One byte more than the regular 4096-byte response buffer.
  args["REC"] = 4097;
  ASSERT_TRUE(server.submit(json_compact(args), "abc"s, kLimit));
  const auto [status, body] = reply();
  EXPECT_EQ(status, 500);
  EXPECT_NE(body.find("the response record of 4097 bytes does not fit the response buffer of "
                      "4096 bytes"),
            std::string::npos)
      << body;
  settle();
  // No cobol line means the refusal happened before the program ran.
  EXPECT_TRUE(fake::with_verb(since(mark), "cobol").empty()) << "the program ran";
  EXPECT_TRUE(no_faults());
  shutdown();
}

TEST(ProgramCallLimits, SessionAndRequestLimitsAreExactAndTheSessionIsCheckedFirst) {
  // 4096 bytes is accepted and 4097 refused, for the session and the request alike.
  const Json fits = session_of_size(4096);
  const Json too_big = session_of_size(4097);
  const std::string full(4096, 'r');
  const std::string over(4097, 'r');
  // Both vnl_debug settings are run because the expected error bodies are built with json_text and
  // that flag.
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "vnl_debug" : "no vnl_debug");
    JobSession w;
    w.config.config["vnl_debug"] = debug;
    w.start_online();
    const std::string invalid_session = json_text(Json{{"Error", "InvalidSession"}}, debug);
    const std::string invalid_request = json_text(Json{{"Error", "InvalidRequest"}}, debug);
    struct Case {
      const char* what;
      const char* program;
      Json session;
      std::string request;
      std::int64_t status;
      std::string body;
    };
    // The last case exceeds both limits and gets the session's 401, which shows the session is
    // checked before the request.
    const Case cases[] = {
        {"session of the maximum size", "SESSION", fits, "", 200, json_compact(fits)},
        {"session one byte longer", "SESSION", too_big, "", 401, invalid_session},
        {"request of the maximum size", "ECHO", fits, full, 200, full},
        {"request one byte longer", "ECHO", fits, over, 400, invalid_request},
        {"both too large", "ECHO", too_big, over, 401, invalid_session},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Job job = w.run(service_descriptor(c.program), c.session, c.request);
      EXPECT_EQ(job.status, c.status);
      EXPECT_EQ(job.body, c.body);
      const fake::RecordEntry cobol = job.cobol();
      if (c.status == 200) {
        EXPECT_EQ(cobol.get("ses_len"), std::to_string(json_compact(c.session).size()));
        EXPECT_EQ(cobol.get("req_len"), std::to_string(c.request.size()));
      } else {
        // Refused before any variable was put; the program never ran, the
        // cleanup ran all the same and the worker goes on.
        EXPECT_TRUE(cobol.verb.empty());
        // DEFAULT_HOST is always put before a program runs, so its absence shows no variable was
        // put.
        EXPECT_FALSE(job.put("DEFAULT_HOST"));
        EXPECT_EQ(job.calls(), (std::vector<std::string>{"cancel_all", "reset"}));
      }
    }
    EXPECT_TRUE(w.no_faults());
    w.shutdown();  // exit code 0: no failed program, so never 99
  }
}

TEST(ProgramCallFailure, AFailedProgramGetsTheCobolFailureReplyAndEndsTheWorkerWith99) {
  // Builds the exit-code part of the expected reply; with adds or overwrites keys from a second
  // object.
  const auto info = [](const char* name, const char* description) {
    return Json{{"ExitCodeName", name}, {"ExitCodeDescr", description}};
  };
  const auto with = [](Json object, const Json& more) {
    for (const auto& [key, value] : more.items()) object[key] = value;
    return object;
  };
  const Json stop_run = info("COBOL_STOP_RUN", "The run unit halted due to a STOP RUN statement");
  const Json call_error = info("COBOL_CALL_ERROR", "The called program could not be run");
  const Json fatal = info("COBOL_FATAL_ERROR",
                          "A fatal error has occurred that would normally shut down the runtime");
  struct Case {
    const char* what;
    const char* program;
    std::string request;
    const char* encoding;
    int response_size;
    bool vnl_debug;
    int ret;
    int exit_code;
    Json info;
    std::string traceback;  // how "Traceback" starts; empty when there is none
  };
  const Case cases[] = {
      {"stop run: the message comes from the response buffer", "EXIT3",
       "response=Arr\xeat\nmsg=ignored", "cp1252", 4096, false, 0, 3,
       with(stop_run, {{"ExitMessage", "Arr\u00eat"}}), ""},
      {"stop run with an encoding that names none", "EXIT3", "response=x", "klingon", 4096, false,
       0, 3, stop_run, "LookupError: unknown encoding: klingon"},
      {"call error", "EXIT4", "call_error=23\nresult=-1", "utf-8", 4096, false, -1, 4,
       with(call_error, {{"CallError", 23}}), ""},
      {"call error 0", "EXIT4", "", "utf-8", 4096, false, 0, 4, call_error, ""},
      {"missing program", "NOSUCH", "", "utf-8", 4096, false, -1, 4,
       with(call_error, {{"CallError", 1}}), ""},
      {"fatal error with a Windows-1252 message", "EXIT6", "msg=caf\xe9 \x80", "utf-8", 4096, false,
       0, 6, with(fatal, {{"ExitMessage", "caf\u00e9 \u20ac"}}), ""},
      {"fatal error with an undecodable message", "EXIT6", "msg=bad\x81", "utf-8", 4096, false, 0,
       6, fatal,
       "UnicodeDecodeError: 'cp1252' codec can't decode byte 0x81 in position 3: character maps "
       "to <undefined>"},
      {"unknown exit code", "EXIT42", "", "utf-8", 4096, false, 0, 42,
       info("COBOL_UNKNOWN", "Unknown cobol EXIT_CODE occurred"), ""},
      {"result other than 0 with exit code 1", "RESULT7", "", "utf-8", 4096, false, 7, 1,
       Json::object(), ""},
      {"signal, enlarged response buffer, vnl_debug", "EXIT5", "signal_number=11\nmsg=SIGSEGV",
       "utf-8", 8192, true, 0, 5,
       with(info("COBOL_SIGNAL",
                 "The runtime caught a system signal that would normally shut down the runtime"),
            {{"ExitMessage", "SIGSEGV"}}),
       ""},
  };
  // A fresh worker is used for every case, because each failed program ends its worker with exit
  // code 99.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JobSession w;
    w.config.config["vnl_debug"] = c.vnl_debug;
    w.config.cobol()["debug"] = true;  // forced off in a worker: no call-error names
    w.start_online();
    Json service = service_descriptor(c.program);
    service["encoding"] = c.encoding;
    service["response-size"] = c.response_size;
    // settled is false: the worker ends after the reply and would not answer a PING.
    Job job = w.run(service, JobSession::session(), c.request, Json::object(), false);
    EXPECT_EQ(job.status, 500);

    Json expected = Json::object();
    expected["Exception"] = "CobolError";
    expected["Service"] = service;
    // Only the start of a traceback is fixed, so the actual text is taken from the reply and
    // placed into the expected document before the whole body is compared.
    if (!c.traceback.empty()) {
      const Json reply = json_parse(job.body);
      ASSERT_TRUE(reply.contains("Traceback")) << job.body;
      const std::string traceback = reply["Traceback"];
      EXPECT_TRUE(traceback.starts_with(c.traceback)) << traceback;
      expected["Traceback"] = traceback;
    }
    expected["Ret"] = c.ret;
    expected["Info"] = c.info;
    expected["ExitCode"] = c.exit_code;
    EXPECT_EQ(job.body, json_text(expected, c.vnl_debug));

    // 99 is what a worker exits with after a failed program.
    EXPECT_EQ(w.exit_code(), 99);
    // The cleanup emptied the directories and ended the process: no reset of
    // the variables, no return to the regular response buffer.
    job.record = w.since(job.mark);
    std::vector<std::string> calls = job.calls();
    // With an enlarged buffer the regular buffer 3 is freed and the larger one allocated as 4
    // before the call; afterwards the worker ends without freeing it.
    if (c.response_size > 4096) {
      EXPECT_EQ(calls,
                (std::vector<std::string>{"free 4096 3", "malloc 8192 4", "cobol", "cancel_all"}));
    } else {
      EXPECT_EQ(calls, (std::vector<std::string>{"cobol", "cancel_all"}));
    }
    // The worker log holds the reply line by line.
    EXPECT_NE(
        w.stdout_text().find(" - Program: "s + c.program + ":\n" + json_indented(expected) + "\n"),
        std::string::npos);
    EXPECT_TRUE(w.no_faults());
  }
}

TEST_F(ProgramCall, AFailureInAnyStepGetsTheIndentedExceptionReplyAndTheWorkerGoesOn) {
  // A path that never exists, used as SW_TEMP to make the alternate work directory step fail.
  const std::string missing = config.directory() + "/missing";
  Json bad_size = service_descriptor("ECHO");
  bad_size["response-size"] = "large";
  Json fractional_size = service_descriptor("ECHO");
  // A non-integer value above 4096 fails, while smaller values of any numeric kind use the regular
  // buffer.
  fractional_size["response-size"] = 5000.5;
  struct Case {
    const char* what;
    Json service;
    Json session;
    Json resenv;
    const char* kind;
  };
  const Case cases[] = {
      {"session without ses", service_descriptor("ECHO"), Json{{"environ", Json::object()}},
       Json::object(), "KeyError"},
      {"ses not an object", service_descriptor("ECHO"), Json{{"ses", "x"}}, Json::object(),
       "TypeError"},
      {"a variable that is not text", service_descriptor("ECHO"), session({{"N", 1}}),
       Json::object(), "TypeError"},
      {"response-size not a number", bad_size, session(), Json::object(), "TypeError"},
      {"response-size above the regular size but not whole", fractional_size, session(),
       Json::object(), "TypeError"},
      {"SW_TEMP that does not exist", service_descriptor("ECHO"), session(),
       Json{{"SW_TEMP", missing}}, "OSError"},
  };
  start_online();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // run settles after every case, which shows the worker stays alive after each failure.
    const Job job = run(c.service, c.session, "x"s, c.resenv);
    EXPECT_EQ(job.status, 500);
    const Json reply = json_parse(job.body);
    ASSERT_TRUE(reply.is_object() && reply.contains("Traceback")) << job.body;
    const std::string traceback = reply["Traceback"];
    // The reply's Exception names the same kind the traceback starts with.
    EXPECT_TRUE(traceback.starts_with(c.kind + ": "s)) << traceback;
    // Indented although vnl_debug is off.
    EXPECT_EQ(job.body, json_indented(Json{{"Exception", c.kind}, {"Traceback", traceback}}));
    // Each failure happens before the program call.
    EXPECT_TRUE(job.cobol().verb.empty());
  }
  // The failing SW_TEMP step must not create the missing directory.
  EXPECT_FALSE(fs::exists(missing));
  // After all those failures the same worker still answers an ordinary job.
  const Job job = run(service_descriptor("ECHO"), session(), "still here"s);
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(job.body, "still here");
  shutdown();
}

TEST_F(ProgramCall, TheRuntimeGetsTheThreeEnvironmentsInOrderThenItsOwnVariables) {
  // The default environment: the configured variables, then the worker's own.
  Json& variables = config.cobol()["variables"];
  variables["SHARED"] = "from default";
  variables["CODE_PREFIX"] = "/default/prefix";
  variables["SW_TEMP"] = "/default/temp";
  variables["DEFAULT_HOST"] = "default-host";
  variables["CTREE_CONF"] = "/default/ctree.conf";
  variables["AC_WRKDIR_FORCE_VISION"] = "default vision";
  variables["SGD_DIR"] = "default sgd";
  start_online();
  const std::string wrk = work_directory();
  const Json resenv = {{"SHARED", "from resource"},
                       {"CODE_PREFIX", "/res/a /res/b"},
                       {"CTREE_CONF", "/res/ctree.conf"},
                       {"RES_ONLY", "r"},
                       {"LTEMPDIR", "res ltemp"},
                       {"DEFAULT_HOST", "res-host"},
                       {"AC_WRKDIR_FORCE_VISION", "/vision"}};
  const Json environ = {{"SHARED", "from session"},
                        {"SW_TEMP", "/session/temp"},
                        {"CODE_PREFIX", "/session/prefix"},
                        {"CTREE_CONF", "/session/ctree.conf"},
                        {"DEFAULT_HOST", "ses-host"},
                        {"SES_ONLY", "caf\u00e9"},
                        {"AC_WRKDIR_FORCE_VISION", "session vision"}};
  // The service path "/srv/app" is what ends up appended to CODE_PREFIX.
  const Job job = run(service_descriptor("ECHO", "/srv/app"), session(environ), "x"s, resenv);
  EXPECT_EQ(job.status, 200);
  // Order: the scripted runtime's record file, the default layer, the worker's own VARNELWS_
  // values, the resource layer, the session layer, then the derived values. CODE_PREFIX, SW_TEMP,
  // DEFAULT_HOST and CTREE_CONF are never put from a layer; CODE_PREFIX is the resource value plus
  // the service path and DEFAULT_HOST takes the resource's value. The session's text arrives as
  // UTF-8 bytes.
  const Variables expected = {
      {"FAKE_RECORD", config.record_file()},
      {"SHARED", "from default"},
      {"AC_WRKDIR_FORCE_VISION", "default vision"},
      {"SGD_DIR", "default sgd"},
      {"VARNELWS_PID", std::to_string(server.pid())},
      {"VARNELWS_WRKPATH", wrk},
      {"VARNELWS_PATH_VCBL", VNL_FAKE_VCBL_DIR},
      {"SHARED", "from resource"},
      {"RES_ONLY", "r"},
      {"LTEMPDIR", "res ltemp"},
      {"AC_WRKDIR_FORCE_VISION", "/vision"},
      {"SHARED", "from session"},
      {"SES_ONLY", "caf\xc3\xa9"},
      {"AC_WRKDIR_FORCE_VISION", "session vision"},
      {"CODE_PREFIX", "/res/a /res/b /srv/app"},
      {"AC_WRKDIR_FORCE_VISION", "/vision " + wrk},
      {"SGD_DIR", wrk},
      {"LTEMPDIR", wrk},
      {"RTEMPDIR", wrk},
      {"DEFAULT_HOST", "res-host"},
  };
  EXPECT_EQ(job.puts(), expected);
  // Without SW_TEMP the program runs in the main work directory.
  EXPECT_EQ(job.cobol().get("cwd"), wrk);
  EXPECT_TRUE(no_faults());
  shutdown();
}

TEST_F(ProgramCall, CodePrefixForceVisionAndDefaultHostAreJoinedOrDefaulted) {
  start_online();
  const std::string wrk = work_directory();
  struct Case {
    const char* what;
    Json resenv;
    const char* service_path;
    std::string code_prefix;
    std::string force_vision;
    std::string default_host;
  };
  // Absent and null behave alike; an empty CODE_PREFIX or AC_WRKDIR_FORCE_VISION just drops its
  // own part, while an empty DEFAULT_HOST is kept empty instead of taking the default DORAV.
  const Case cases[] = {
      {"all absent", Json::object(), "/srv/d", "/srv/d", wrk, "DORAV"},
      {"all empty",
       {{"CODE_PREFIX", ""}, {"AC_WRKDIR_FORCE_VISION", ""}, {"DEFAULT_HOST", ""}},
       "/srv/d",
       "/srv/d",
       wrk,
       ""},
      {"CODE_PREFIX null", {{"CODE_PREFIX", nullptr}}, "/srv/d", "/srv/d", wrk, "DORAV"},
      {"two directories each",
       {{"CODE_PREFIX", "/p1 /p2"}, {"AC_WRKDIR_FORCE_VISION", "/v1 /v2"}, {"DEFAULT_HOST", "h"}},
       "/srv/d",
       "/p1 /p2 /srv/d",
       "/v1 /v2 " + wrk,
       "h"},
      {"no descriptor directory", {{"CODE_PREFIX", "/p1"}}, "", "/p1", wrk, "DORAV"},
      {"nothing at all", Json::object(), "", "", wrk, "DORAV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Job job = run(service_descriptor("ECHO", c.service_path), session(), ""s, c.resenv);
    EXPECT_EQ(job.status, 200);
    EXPECT_EQ(job.put("CODE_PREFIX"), c.code_prefix);
    EXPECT_EQ(job.put("AC_WRKDIR_FORCE_VISION"), c.force_vision);
    EXPECT_EQ(job.put("DEFAULT_HOST"), c.default_host);
  }
  shutdown();
}

TEST_F(ProgramCall, SwTempChoosesOneAlternateWorkDirectoryPerValue) {
  const std::string systemp = config.directory() + "/systemp";
  const std::string alt = config.directory() + "/alt";
  fs::create_directories(systemp + "/rel");
  fs::create_directories(alt);
  // TMPDIR names the system temporary directory the worker uses for an empty or relative SW_TEMP.
  start_online(VNL_POOLED_EXE, {{"TMPDIR", systemp}});
  const std::string wrk = work_directory();
  struct Case {
    const char* what;
    Json resenv;
    std::string parent;  // of the call's directory; empty for the work directory
    bool created;        // a new directory, registered during the call
  };
  // Directories are keyed by the raw SW_TEMP text, so alt with a trailing "/" is a new value and
  // gets a second directory under the same parent.
  const Case cases[] = {
      {"absent", Json::object(), "", false},
      {"null", {{"SW_TEMP", nullptr}}, "", false},
      {"empty: the system's temporary directory", {{"SW_TEMP", ""}}, systemp, true},
      {"relative", {{"SW_TEMP", "rel"}}, systemp + "/rel", true},
      {"absolute", {{"SW_TEMP", alt}}, alt, true},
      {"the same again", {{"SW_TEMP", alt}}, alt, false},
      {"the same directory with a trailing separator", {{"SW_TEMP", alt + "/"}}, alt, true},
      {"empty again", {{"SW_TEMP", ""}}, systemp, false},
  };
  // Remembers the directory made for each value, so a later case that repeats the value can expect
  // that same directory.
  std::map<std::string, std::string> directories;  // SW_TEMP value -> its directory
  // Checks that no directory path is handed out twice, even for two different values.
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Job job = run(service_descriptor("ECHO"), session(), ""s, c.resenv);
    EXPECT_EQ(job.status, 200);
    const auto created = registered(job.before, "deltree");
    // When a directory is made, its deltree registration is the only message that arrives before
    // the reply.
    EXPECT_EQ(created.size(), job.before.size());  // nothing but registrations
    std::string expected = wrk;
    if (c.created) {
      ASSERT_EQ(created.size(), 1u);
      expected = created[0];
      EXPECT_EQ(fs::path(expected).parent_path(), c.parent);
      EXPECT_TRUE(fs::path(expected).filename().string().starts_with("vnl_")) << expected;
      EXPECT_TRUE(seen.insert(expected).second) << "registered twice: " << expected;
      // The new directory must exist with permission bits 0770.
      struct stat st {};
      ASSERT_EQ(::stat(expected.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0770u);
      directories[c.resenv["SW_TEMP"].get<std::string>()] = expected;
    } else {
      EXPECT_TRUE(created.empty());
      // Not created: either the main work directory (empty parent) or the directory made earlier
      // for the same value.
      if (!c.parent.empty()) expected = directories.at(c.resenv["SW_TEMP"].get<std::string>());
    }
    EXPECT_EQ(job.cobol().get("cwd"), expected);
    for (const char* name : {"SGD_DIR", "LTEMPDIR", "RTEMPDIR"}) EXPECT_EQ(job.put(name), expected);
    EXPECT_EQ(job.put("AC_WRKDIR_FORCE_VISION"), wrk);  // always the main work directory
  }
  EXPECT_TRUE(no_faults());
  shutdown();
}

TEST_F(ProgramCall, AResponseSizeOfAnyKindOfNumberUpToTheRegularSizeUsesTheRegularBuffer) {
  start_online();
  // A double, a bool, a negative integer and exactly 4096.0 are all numbers no larger than the
  // regular size, so each one gets the regular 4096-byte buffer.
  for (const Json& size : {Json(1000.0), Json(true), Json(-3), Json(4096.0)}) {
    SCOPED_TRACE(json_compact(size));
    Json service = service_descriptor("ECHO");
    service["response-size"] = size;
    const Job job = run(service, session(), "fits"s);
    EXPECT_EQ(job.status, 200);
    EXPECT_EQ(job.body, "fits");
    EXPECT_EQ(job.cobol().get("res_size"), "4096");
  }
  shutdown();
}

TEST_F(ProgramCall, IntegersBeyond64BitsReachTheProgramExactlyAndCountAsNumbers) {
  start_online();
  // Python's json.dumps of the same session.
  const Json session =
      json_parse(R"({"ses": {"environ": {}, "account": 123456789012345678901234567890}, )"
                 R"("nested": [18446744073709551616, -9223372036854775809, {"x": -0}]})");
  Json service = service_descriptor("SESSION");
  // A worker-timeout beyond 64 bits must not stop the call.
  service["worker-timeout"] = json_integer("123456789012345678901234567890");
  // A hugely negative response-size is still below the regular size, so the regular buffer is
  // used.
  service["response-size"] = json_integer("-123456789012345678901234567890");
  Job job = run(service, session, ""s);
  EXPECT_EQ(job.status, 200);
  // Big integers come back digit for digit; -0 comes back as 0.
  EXPECT_EQ(job.body, R"({"ses": {"environ": {}, "account": 123456789012345678901234567890}, )"
                      R"("nested": [18446744073709551616, -9223372036854775809, {"x": 0}]})");
  EXPECT_EQ(job.cobol().get("res_size"), "4096");

  // A buffer that large cannot be: the call fails before the program runs.
  service["response-size"] = json_integer("123456789012345678901234567890");
  job = run(service, session, ""s);
  EXPECT_EQ(job.status, 500);
  const Json reply = json_parse(job.body);
  EXPECT_EQ(reply.value("Traceback", ""),
            "OverflowError: the descriptor member 'response-size' "
            "123456789012345678901234567890 is too large for a buffer");
  EXPECT_TRUE(job.cobol().verb.empty());
  shutdown();
}

TEST_F(ProgramCall, AnAlternateWorkDirectoryRemovedFromOutsideIsMadeAgain) {
  const std::string alt = config.directory() + "/alt";
  fs::create_directories(alt);
  start_online();
  const Json resenv = {{"SW_TEMP", alt}};
  Job job = run(service_descriptor("ECHO"), session(), "one"s, resenv);
  const auto first = registered(job.before, "deltree");
  ASSERT_EQ(first.size(), 1u);
  // Simulates an outside cleaner deleting the directory between two jobs.
  fs::remove_all(first[0]);  // a cleaner of old temporary files
  job = run(service_descriptor("ECHO"), session(), "two"s, resenv);
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(job.body, "two");
  const auto second = registered(job.before, "deltree");
  ASSERT_EQ(second.size(), 1u);
  // A new directory with a new name is made in the same parent and used as the call's cwd.
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(fs::path(second[0]).parent_path(), alt);
  EXPECT_EQ(job.cobol().get("cwd"), second[0]);
  shutdown();
}

TEST_F(ProgramCall, AnEnlargedResponseBufferServesOneCallAndTheEnvironmentIsPutBack) {
  // KEEP_ME is in the worker's starting environment; the resource layer changes it for one call
  // only.
  start_online(VNL_POOLED_EXE, {{"KEEP_ME", "original"}});
  Json enlarged = service_descriptor("FILL");
  enlarged["response-size"] = 5000;
  const Json resenv = {{"KEEP_ME", "changed"}, {"ONLY_FIRST", "1"}};
  Job job = run(enlarged, session(), ""s, resenv);
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(job.body, std::string(5000, 'x'));
  // Buffers 1, 2 and 3 are the session, request and response buffers of the
  // start-up.
  EXPECT_EQ(job.calls(),
            (std::vector<std::string>{"free 4096 3", "malloc 5000 4", "cobol", "cancel_all",
                                      "reset", "free 5000 4", "malloc 4096 5"}));
  EXPECT_EQ(job.cobol().get("res"), "4");
  EXPECT_EQ(job.cobol().get("res_size"), "5000");
  EXPECT_EQ(job.cobol().get("res_clear"), "1");

  // A program that writes no response sends none from an enlarged buffer
  // either, not what the allocator left in it.
  Json silent = service_descriptor("RESULT0");
  silent["response-size"] = 5000;
  job = run(silent, session(), ""s);
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(job.body, "");
  // The enlarged buffer is cleared before the call, so a silent program returns an empty body.
  EXPECT_EQ(job.cobol().get("res_clear"), "1");

  // The next call has the regular buffer and the environment of the start.
  Json regular = service_descriptor("ENV");
  job = run(regular, session(), "KEEP_ME\nONLY_FIRST\n"s);
  // ENV prints name=value for a set variable and the bare name for an unset one: KEEP_ME is back
  // to its original value and ONLY_FIRST is gone.
  EXPECT_EQ(job.body, "KEEP_ME=original\nONLY_FIRST\n");
  EXPECT_EQ(job.calls(), (std::vector<std::string>{"cobol", "cancel_all", "reset"}));
  // The silent call freed 5 and allocated 6 for 5000 bytes, then freed 6 and allocated 7 as the
  // regular buffer again.
  EXPECT_EQ(job.cobol().get("res"), "7");
  EXPECT_EQ(job.cobol().get("res_size"), "4096");

  // A smaller "response-size" still gets the whole regular buffer.
  Json smaller = service_descriptor("FILL");
  // A size below the regular one does not shrink the buffer; FILL still fills all 4096 bytes.
  smaller["response-size"] = 100;
  job = run(smaller, session(), ""s);
  EXPECT_EQ(job.body, std::string(4096, 'x'));
  EXPECT_EQ(job.calls(), (std::vector<std::string>{"cobol", "cancel_all", "reset"}));
  EXPECT_TRUE(no_faults());
  shutdown();
}

// The runtime's allocator fails (the scripted runtime refuses chosen
// LCMalloc calls; the first three are the start-up's): the worker never
// hands LCMfree a null buffer and never runs a call without a response
// buffer; when it cannot get the regular one back, it ends with code 99.
TEST(ProgramCallMemory, WithoutAResponseBufferNoCallRunsAndTheWorkerEndsCleanly) {
  struct Case {
    // Comma-separated 1-based numbers of the LCMalloc calls to refuse; 4 is the enlarged buffer, 5
    // the regular one allocated after it.
    const char* failing;  // FAKE_LCMALLOC_FAIL
    std::int64_t status;  // of the enlarged call
    std::vector<std::string> calls;
    bool goes_on;
  };
  // A refused allocation takes no id and appears as null; case "4" then gets its regular buffer
  // back as id 4 and goes on, while cases "5" and "4,5" cannot get the regular buffer and end.
  const Case cases[] = {
      {"4", 500, {"free 4096 3", "malloc 5000 null", "cancel_all", "reset", "malloc 4096 4"}, true},
      {"5",
       200,
       {"free 4096 3", "malloc 5000 4", "cobol", "cancel_all", "reset", "free 5000 4",
        "malloc 4096 null"},
       false},
      {"4,5",
       500,
       {"free 4096 3", "malloc 5000 null", "cancel_all", "reset", "malloc 4096 null"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    JobSession w;
    w.config.cobol()["variables"]["FAKE_LCMALLOC_FAIL"] = c.failing;
    w.start_online();
    Json enlarged = service_descriptor("FILL");
    enlarged["response-size"] = 5000;
    // settled follows goes_on, because an ending worker would not answer the PING.
    const Job job = w.run(enlarged, JobSession::session(), ""s, Json::object(), c.goes_on);
    EXPECT_EQ(job.status, c.status);
    if (c.status == 500) {
      EXPECT_EQ(json_parse(job.body)["Traceback"],
                "MemoryError: the runtime could not allocate the response buffer of 5000 bytes");
    }
    if (c.goes_on) {
      EXPECT_EQ(job.calls(), c.calls);
      const Job next = w.run(service_descriptor("ECHO"), JobSession::session(), "next"s);
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, "next");
      w.shutdown();
    } else {
      EXPECT_EQ(w.exit_code(), 99);
      // A copy with the record read again after the exit, so the final failed malloc is included.
      Job ended = job;
      ended.record = w.since(job.mark);
      EXPECT_EQ(ended.calls(), c.calls);
      const std::string out = w.stdout_text();
      // The log must name the failed regular allocation and state that the worker ends.
      EXPECT_NE(out.find("MemoryError: the runtime could not allocate the response buffer of 4096 "
                         "bytes\n"),
                std::string::npos);
      EXPECT_NE(out.find(" -   No response buffer for the next call: the worker ends\n"),
                std::string::npos);
    }
    EXPECT_TRUE(w.no_faults());
  }
}

TEST(ProgramCallProgress, ABatchWorkerReportsTheFinalCounterBeforeTheReply) {
  // A time limit that is not a number keeps the job monitor from reporting
  // progress during the call, so every progress message here is the loop's.
  Json service = service_descriptor("PROGRESS");
  service["worker-timeout"] = "never";
  struct Case {
    const char* program;
    std::string request;
    std::vector<std::string> before;
  };
  // Only the batch worker sends a progress message before the reply, with the counter 7 here;
  // request "7,0" produces none, and a pooled worker sends none for "7".
  const Case cases[] = {
      {VNL_BATCH_EXE, "7", {proto::create_progress(7)}},
      {VNL_BATCH_EXE, "7,0", {}},
      {VNL_POOLED_EXE, "7", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.request);
    JobSession w;
    w.start_online(c.program);
    const Job job = w.run(service, JobSession::session(), c.request);
    EXPECT_EQ(job.status, 200);
    EXPECT_EQ(job.before, c.before);
    w.shutdown();
  }
}

TEST_F(ProgramCall, TheCleanupEmptiesBothWorkDirectoriesButKeepsTheRuntimeFiles) {
  const std::string outside = config.directory() + "/outside";
  const std::string alt = config.directory() + "/alt";
  fs::create_directories(outside);
  fs::create_directories(alt);
  platform::replace_file(outside + "/keep.txt", "kept");
  // Hidden files, a hidden directory, nested and empty directories, and case variants of the
  // runtime's file names, all of which the cleanup has to remove; only runcbl.cbc and runcbl.log
  // in exact case are kept.
  const std::string leftovers =
      ".hidden\n.dotdir/inner\nsub/deep/file\nemptydir/\nRUNCBL.LOG\nRuncbl.cbc\nruncbl.log2\n"
      "runcbl.log\n";
  start_online();
  const std::string wrk = work_directory();
  // Saved to show the cleanup leaves the runtime file untouched.
  const std::string cbc = file_text(wrk + "/runcbl.cbc");
  const Json in_alt = {{"SW_TEMP", alt}};
  const std::set<std::string> runtime_files = {"runcbl.cbc", "runcbl.log"};

  // In the work directory, with links to the outside directory at the top
  // and below a subdirectory.
  fs::create_directory_symlink(outside, wrk + "/link");
  fs::create_directories(wrk + "/nested");
  fs::create_directory_symlink(outside, wrk + "/nested/link");
  Job job = run(service_descriptor("WRITEFILE"), session(), leftovers);
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(entries(wrk), runtime_files);
  EXPECT_EQ(file_text(wrk + "/runcbl.cbc"), cbc);

  // In an alternate one: the first call makes it, the second finds a link
  // there too, and the work directory is emptied as well.
  job = run(service_descriptor("WRITEFILE"), session(), ""s, in_alt);
  const std::string alt_wrk = registered(job.before, "deltree").at(0);
  fs::create_directory_symlink(outside, alt_wrk + "/link");
  // A file left in the main work directory must be cleared by a call that ran in the alternate
  // one.
  platform::replace_file(wrk + "/stray", "");
  job = run(service_descriptor("WRITEFILE"), session(), leftovers + "runcbl.cbc\n", in_alt);
  EXPECT_EQ(job.status, 200);
  EXPECT_EQ(job.cobol().get("cwd"), alt_wrk);
  EXPECT_EQ(entries(alt_wrk), runtime_files);
  EXPECT_EQ(entries(wrk), runtime_files);

  EXPECT_EQ(entries(outside), std::set<std::string>{"keep.txt"});
  EXPECT_EQ(file_text(outside + "/keep.txt"), "kept");
  EXPECT_TRUE(no_faults());
  shutdown();
}

// What a worker holds, from /proc and its directories.
struct Footprint {
  std::size_t open_files = 0;
  long rss_kib = 0;
  std::size_t entries = 0;  // below path_temp and the alternate work directory's parent
};

Footprint footprint(pid_t pid, const std::vector<std::string>& directories) {
  Footprint f;
  const std::string proc = "/proc/" + std::to_string(pid);
  // Each entry in /proc/<pid>/fd is one open descriptor.
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator(proc + "/fd")) ++f.open_files;
  std::istringstream status(file_text(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The number follows the 6-character "VmRSS:" prefix; stol skips the padding and stops at the
    // " kB" unit.
    if (line.starts_with("VmRSS:")) f.rss_kib = std::stol(line.substr(6));
  }
  for (const std::string& directory : directories) {
    // Counts every file and directory at any depth, so leftovers the cleanup missed show up as
    // growth.
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(directory)) ++f.entries;
  }
  return f;
}

TEST_F(ProgramCall, ThousandsOfMixedJobsLeaveNoGrowth) {
  // Memory that AddressSanitizer keeps in quarantine after a free counts in
  // VmRSS, up to 256 MiB by default.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kJobs = 500;
  // The sanitizer's quarantine is added on top of the 64 MiB that the other builds allow.
  constexpr long kRssGrowthBoundKib = (64 + 256) * 1024;
#elif defined(__SANITIZE_THREAD__)
  constexpr int kJobs = 500;
  constexpr long kRssGrowthBoundKib = 64 * 1024;
#else
  constexpr int kJobs = 3000;
  constexpr long kRssGrowthBoundKib = 64 * 1024;
#endif
  const std::string alt = config.directory() + "/alt";
  fs::create_directories(alt);
  start_online();
  const Json big_session = session_of_size(4097);
  const std::string big_request(4097, 'r');
  const Json in_alt = {{"SW_TEMP", alt}};
  const Json no_ses = {{"environ", Json::object()}};
  int wrong = 0;
  // i % 5 rotates five kinds of job: a success, a request over the limit (400), a session over the
  // limit (401), a session without ses (500) and a WRITEFILE in the alternate directory. exchange
  // does not settle, so jobs follow each other without waiting for the cleanup.
  const auto one = [&](int i) {
    Job job;
    std::int64_t expected = 200;
    switch (i % 5) {
      case 0:
        job = exchange(service_descriptor("ECHO"), session({{"N", std::to_string(i)}}), "hello"s);
        break;
      case 1:
        job = exchange(service_descriptor("ECHO"), session(), big_request);
        expected = 400;
        break;
      case 2:
        job = exchange(service_descriptor("ECHO"), big_session, ""s);
        expected = 401;
        break;
      case 3:
        job = exchange(service_descriptor("ECHO"), no_ses, ""s);
        expected = 500;
        break;
      default:
        job = exchange(service_descriptor("WRITEFILE"), session(), "a\nb/c\n.d\n"s, in_alt);
        break;
    }
    if (job.status != expected) ++wrong;
  };
  const std::vector<std::string> directories = {config.path_temp(), alt};
  // The first tenth warms up buffers and directories, so one-time growth does not count against
  // the limits.
  const int warm_up = kJobs / 10;
  for (int i = 0; i < warm_up; ++i) one(i);
  // Waits for the last cleanup so the measurement does not catch a job halfway through.
  settle();
  const Footprint before = footprint(server.pid(), directories);
  const auto start = std::chrono::steady_clock::now();
  for (int i = warm_up; i < kJobs; ++i) one(i);
  settle();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Footprint after = footprint(server.pid(), directories);
  std::printf(
      "%d jobs in %.2f s (%.0f jobs/s): open files %zu -> %zu, VmRSS %ld -> %ld KiB, "
      "directory entries %zu -> %zu\n",
      kJobs - warm_up, seconds, (kJobs - warm_up) / seconds, before.open_files, after.open_files,
      before.rss_kib, after.rss_kib, before.entries, after.entries);
  EXPECT_EQ(wrong, 0);
  // Open descriptors and directory entries must come back to exactly their earlier counts; only
  // memory gets a bound.
  EXPECT_EQ(after.open_files, before.open_files);
  EXPECT_EQ(after.entries, before.entries);
  EXPECT_LT(after.rss_kib - before.rss_kib, kRssGrowthBoundKib);
  EXPECT_TRUE(no_faults());
  shutdown();
}

}  // namespace
}  // namespace vnl
