// Tests of the GnuCOBOL edition of libruncbl.so through its C interface. The
// library is loaded by path with RTLD_NOW|RTLD_LOCAL and driven the way the
// worker drives it: the runtime command line, runtime variables put before
// each call, a linkage area of eight 8-byte items. The runtime is started once
// per process; scenarios that need a process of their own (failed starts,
// shutdown, the host's signal handlers) run in a death-test child.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "modcobol/acu_records.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer runtime (GCC installs no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

namespace fs = std::filesystem;

// VNL_COBOL_DIR comes from the build. Its main, lib1 and lib2 subdirectories are the ones tests
// name in CODE_PREFIX, while libpath is reached only through the configuration file's
// COB_LIBRARY_PATH.
const std::string kCobolDir = VNL_COBOL_DIR;
const std::string kMainDir = kCobolDir + "/main";
const std::string kLib1Dir = kCobolDir + "/lib1";
const std::string kLib2Dir = kCobolDir + "/lib2";
const std::string kLibPathDir = kCobolDir + "/libpath";

// ------------------------------------------------------------------ the library

struct RuntimeLibrary {
  // Fields are listed in the order load_library's braced initialiser fills them, so the two must
  // stay in step.
  acu_initv_fn acu_initv;
  acu_cobol_fn acu_cobol;
  acu_cancel_all_fn acu_cancel_all;
  acu_shutdown_fn acu_shutdown;
  ACPutEnvironment_fn ACPutEnvironment;
  ACResetUserEnvironment_fn ACResetUserEnvironment;
  LCMalloc_fn LCMalloc;
  LCMfree_fn LCMfree;
  // Points at the library's own int rather than a copy, so a store through it changes the
  // runtime's setting at once; the log test sets it to 1 around one call and back to 0.
  int* A_trace;
};

// A symbol dlsym cannot find becomes an exception naming the library and the symbol, so a missing
// export fails Runtime::get or a scenario's start instead of crashing at the first call through a
// null pointer.
template <class T>
T find_symbol(void* handle, const char* name) {
  void* address = dlsym(handle, name);
  if (address == nullptr) {
    throw std::runtime_error(std::string(VNL_RUNCBL_LIBRARY " lacks ") + name);
  }
  return reinterpret_cast<T>(address);
}

// Loads the library as the worker does (the handle is never closed).
RuntimeLibrary load_library() {
  // RTLD_NOW resolves every undefined symbol of the library here, so an unmet dependency fails at
  // load with dlerror's text; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = dlopen(VNL_RUNCBL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  // A braced initialiser is evaluated left to right, so symbols are looked up in field order and
  // the first missing one throws.
  return {find_symbol<acu_initv_fn>(handle, "acu_initv"),
          find_symbol<acu_cobol_fn>(handle, "acu_cobol"),
          find_symbol<acu_cancel_all_fn>(handle, "acu_cancel_all"),
          find_symbol<acu_shutdown_fn>(handle, "acu_shutdown"),
          find_symbol<ACPutEnvironment_fn>(handle, "ACPutEnvironment"),
          find_symbol<ACResetUserEnvironment_fn>(handle, "ACResetUserEnvironment"),
          find_symbol<LCMalloc_fn>(handle, "LCMalloc"),
          find_symbol<LCMfree_fn>(handle, "LCMfree"),
          find_symbol<int*>(handle, "A_trace")};
}

// ------------------------------------------------------------------ helpers

class TempDir {
 public:
  // mkdtemp rewrites the XXXXXX in place and creates the directory, which is why the pattern is a
  // writable array and not a string literal.
  TempDir() {
    char pattern[] = "/tmp/runcbl_test_XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload keeps the destructor from throwing; a directory that cannot be removed
  // is left behind silently.
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Copies are refused because two objects would both remove the same directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that cannot be opened yields an empty string, which the find() checks on logs then treat
// as "text not present".
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next line hands it to the runtime.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A command line with stable char* arguments, the last one null.
class CommandLine {
 public:
  // Pointers are taken only after args_ holds its final strings and args_ never changes later, so
  // they stay valid for the object's life; {"runcbl", "-e", "log"} gives argc 3 and an argv of
  // four entries, the last null.
  explicit CommandLine(std::vector<std::string> args) : args_(std::move(args)) {
    for (std::string& arg : args_) argv_.push_back(arg.data());
    argv_.push_back(nullptr);
  }
  // Counts the strings only, not the trailing null; acu_initv reports success by returning this
  // same count.
  int argc() const { return static_cast<int>(args_.size()); }
  char** argv() { return argv_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

// The linkage area as the worker builds it: eight slots describing 8-byte
// items; the three buffers come from the runtime's allocator.
class Linkage {
 public:
  // Size of each of the three buffers; res_len starts at it, which LINKAGE8 echoes as
  // RESCAP=00004096.
  static constexpr unsigned long kBufferSize = 4096;

  // The buffers come from LCMalloc so that LCMfree in the destructor hands them back to the
  // allocator that made them; they are zeroed so set_session and set_request need write no
  // terminator.
  explicit Linkage(const RuntimeLibrary& library) : library_(library) {
    ses = static_cast<char*>(library.LCMalloc(kBufferSize));
    req = static_cast<char*>(library.LCMalloc(kBufferSize));
    res = static_cast<char*>(library.LCMalloc(kBufferSize));
    memset(ses, 0, kBufferSize);
    memset(req, 0, kBufferSize);
    memset(res, 0, kBufferSize);
    // Slot i addresses the member at position i, so the slots for ses, req and res describe the
    // 8-byte pointer variables themselves, and the program reaches the buffers through them.
    void* items[8] = {&version, &ses, &ses_len, &req, &req_len, &res, &res_len, &progress_item};
    for (int i = 0; i < 8; ++i) {
      // Value-initialising first leaves every field not set below at zero; all eight slots get the
      // same length, type, digits and scale.
      slots[i] = ARGUMENT_ENTRY{};
      slots[i].a_address = static_cast<char*>(items[i]);
      slots[i].a_length = 8;
      slots[i].a_type = 14;
      slots[i].a_digits = 10;
      slots[i].a_scale = 0;
    }
  }
  // Frees whatever ses, req and res hold now, which the LINKAGE8 test checks are still the
  // pointers LCMalloc returned.
  ~Linkage() {
    library_.LCMfree(ses);
    library_.LCMfree(req);
    library_.LCMfree(res);
  }
  Linkage(const Linkage&) = delete;
  Linkage& operator=(const Linkage&) = delete;

  // Precondition: text is at most kBufferSize bytes. No terminator is written; the length goes to
  // the linkage item ses_len.
  void set_session(const std::string& text) {
    memcpy(ses, text.data(), text.size());
    ses_len = text.size();
  }
  void set_request(const std::string& text) {
    memcpy(req, text.data(), text.size());
    req_len = text.size();
  }
  // res_len is a linkage item, so the program can change the bound; the text also stops at the
  // first NUL within it.
  std::string response() const { return std::string(res, strnlen(res, res_len)); }
  // Read atomically because spin() polls it on a helper thread while the program writes it on the
  // calling thread; for example 0x5A5A5A5A5A5A0309 gives 0x0309, that is 777.
  uint16_t progress() const {
    uint64_t item = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(progress_item)).load();
    return static_cast<uint16_t>(item & 0xFFFF);  // little-endian: the item's first two bytes
  }

  // Slot 0's value; EndingCase replaces it for RAISESIG, and LINKAGE8 echoes the default as
  // VERSION=20211000.
  uint64_t version = 20211000;
  char* ses = nullptr;
  unsigned long ses_len = 0;
  char* req = nullptr;
  unsigned long req_len = 0;
  char* res = nullptr;
  unsigned long res_len = kBufferSize;
  // std::atomic_ref needs the object aligned to its required_alignment, hence the explicit 8.
  alignas(8) uint64_t progress_item = 0;
  ARGUMENT_ENTRY slots[8];

 private:
  const RuntimeLibrary& library_;
};

// Stands in Ending::message for a null exit_msg; Reports compares against this text, so a real
// message equal to it would count as null.
constexpr const char* kNoMessage = "(exit_msg null)";

// What a call reported, in one printable value.
struct Ending {
  // Copied from A_COBOL_INFO after the call, in the order call_program's aggregate initialiser
  // gives.
  int exit_code = 0;
  int call_error = 0;
  long return_code = 0;
  int signal_number = 0;
  std::string message = kNoMessage;
};

// Lets gtest print an Ending in failure messages and in Reports' explanation.
std::ostream& operator<<(std::ostream& out, const Ending& e) {
  return out << "{exit_code " << e.exit_code << ", call_error " << e.call_error << ", return_code "
             << e.return_code << ", signal " << e.signal_number << ", " << e.message << "}";
}

// An expected ending: the numbers, and a text that exit_msg holds (null:
// exit_msg is null).
struct Expected {
  // Same order as Ending; message is a substring to look for, not the whole text.
  int exit_code = 0;
  int call_error = 0;
  long return_code = 0;
  int signal_number = 0;
  const char* message = nullptr;
};

// A null message prints as kNoMessage, matching how Ending prints a null exit_msg.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
  return out << "{exit_code " << e.exit_code << ", call_error " << e.call_error << ", return_code "
             << e.return_code << ", signal " << e.signal_number << ", "
             << (e.message != nullptr ? e.message : kNoMessage) << "}";
}

::testing::AssertionResult Reports(const Ending& actual, const Expected& expected) {
  // A null expectation needs a null exit_msg; otherwise exit_msg must exist and contain the text,
  // so "NOSUCH" matches "program 'NOSUCH' not found in CODE_PREFIX (...)".
  bool message_ok = expected.message == nullptr
                        ? actual.message == kNoMessage
                        : actual.message != kNoMessage &&
                              actual.message.find(expected.message) != std::string::npos;
  if (actual.exit_code == expected.exit_code && actual.call_error == expected.call_error &&
      actual.return_code == expected.return_code &&
      actual.signal_number == expected.signal_number && message_ok) {
    return ::testing::AssertionSuccess();
  }
  // Both sides are printed, so a failing case shows every field at once rather than the first that
  // differs.
  return ::testing::AssertionFailure() << "reported " << actual << ", expected " << expected;
}

// Calls `program` with the linkage area, filling A_COBOL_INFO as the worker.
Ending call_program(const RuntimeLibrary& library, const std::string& program, Linkage& linkage,
                    int* result = nullptr) {
  // pgm_name is a non-const char*, so the name is copied into a string whose data() is writable
  // and null-terminated for the call's duration.
  std::string name = program;
  A_COBOL_INFO info{};
  // The size must be the full structure; the malformed-call test shows that a size of 8 makes
  // acu_cobol return non-zero.
  info.a_cobol_info_size = sizeof info;
  info.pgm_name = name.data();
  info.num_params = 8;
  info.params = linkage.slots;
  // no_stop and cache are set to 1 for every call, as the worker sets them.
  info.no_stop = 1;
  info.cache = 1;
  int returned = library.acu_cobol(&info);
  // The return value is kept apart from the Ending: well-formed calls expect 0 even when the
  // program failed, and failure shows in exit_code.
  if (result != nullptr) *result = returned;
  // The message keeps its kNoMessage default unless exit_msg is set.
  Ending ending{info.exit_code, info.call_error, info.cobol_return_code, info.signal_number};
  if (info.exit_msg != nullptr) ending.message = info.exit_msg;
  return ending;
}

// Name and value are passed with explicit lengths and no terminator is relied on. An ASSERT
// failure here returns only from put_variable, not from the test, though gtest still records it.
void put_variable(const RuntimeLibrary& library, const std::string& name,
                  const std::string& value) {
  ASSERT_EQ(library.ACPutEnvironment(name.data(), name.size(), value.data(), value.size(), 0), 0)
      << name;
}

// -------------------------------------------------------------- shared runtime

// The runtime of this process, started on first use with a runtime
// configuration file and a runtime log, as the worker starts it.
class Runtime {
 public:
  // A function-local static is built on the first get() and shared by every test in this process.
  // If its constructor throws, C++ retries the construction on the next get().
  static Runtime& get() {
    static Runtime runtime;
    return runtime;
  }

  // Members are initialised in declaration order, so the library is loaded and the directory
  // exists before log_path is formed and before the constructor body starts the runtime.
  const RuntimeLibrary library = load_library();
  const TempDir directory;
  const std::string log_path = directory.file("runcbl.log");

  std::string log() const { return read_file(log_path); }

  // Convenience overload with a fresh linkage area for calls whose response is not checked.
  Ending call(const std::string& program, const std::string& code_prefix) {
    Linkage linkage(library);
    return call(program, code_prefix, linkage);
  }
  // CODE_PREFIX is put before each call because an ACResetUserEnvironment in an earlier test would
  // have removed the last put.
  Ending call(const std::string& program, const std::string& code_prefix, Linkage& linkage) {
    put_variable(library, "CODE_PREFIX", code_prefix);
    int result = -1;
    Ending ending = call_program(library, program, linkage, &result);
    // EXPECT rather than ASSERT, so the Ending is still returned and its own checks still run.
    EXPECT_EQ(result, 0) << program;
    return ending;
  }

 private:
  // The first line ends in LF and the second in CRLF. VIAPATH later depends on COB_LIBRARY_PATH
  // naming libpath, and ENVREAD on the greeting's exact text.
  Runtime() {
    std::string config = directory.file("runcbl.cbc");
    write_file(config,
               "VNL_CFG_GREETING hello from config\n"
               "COB_LIBRARY_PATH " +
                   kLibPathDir + "\r\n");
    // argv[0] names no real file. -e gives the log and -c the configuration, and success is a
    // return equal to argc, here 7.
    CommandLine command({"/nonexistent/runcbl", "-b", "-f", "-e", log_path, "-c", config});
    if (library.acu_initv(command.argc(), command.argv()) != command.argc()) {
      // The log's text goes into the exception, so a failed start shows its cause in every test
      // that calls get().
      throw std::runtime_error("acu_initv failed; runtime log:\n" + read_file(log_path));
    }
  }
};

// What the memory bound is checked on: the resident set, except under a
// sanitizer, where freed blocks wait in a quarantine of up to hundreds of MiB
// (resident memory then says nothing about leaks) and the allocator's count
// of live bytes is the measure.
struct MemoryFigure {
  // The label is printed with the figure; measure returns bytes.
  const char* label;
  long (*measure)();
};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A captureless lambda converts to a plain function pointer, which is what lets this aggregate be
// constexpr.
constexpr MemoryFigure kMemoryFigure = {
    "live heap", [] { return static_cast<long>(__sanitizer_get_current_allocated_bytes()); }};
#else
// statm's first two fields are total and resident size in pages, so resident pages times page size
// gives bytes; if the read fails both stay 0.
long resident_bytes() {
  long pages_total = 0;
  long pages_resident = 0;
  std::ifstream("/proc/self/statm") >> pages_total >> pages_resident;
  return pages_resident * sysconf(_SC_PAGESIZE);
}
constexpr MemoryFigure kMemoryFigure = {"resident set", resident_bytes};
#endif

// Sends this process's standard output and error to files while alive.
class CapturedStandardStreams {
 public:
  // stdio buffers are flushed first so earlier output reaches the real streams. Descriptors 1 and
  // 2 are saved, then pointed at the files, so writes by the test, the runtime and libcob all land
  // there; closing the FILEs drops only the extra descriptors.
  explicit CapturedStandardStreams(const TempDir& directory)
      : out_path_(directory.file("stdout")), err_path_(directory.file("stderr")) {
    fflush(stdout);
    fflush(stderr);
    saved_out_ = dup(1);
    saved_err_ = dup(2);
    FILE* out = fopen(out_path_.c_str(), "w");
    FILE* err = fopen(err_path_.c_str(), "w");
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    fclose(out);
    fclose(err);
  }
  ~CapturedStandardStreams() { restore(); }
  // Safe to call twice: the first call sets the saved descriptors to -1 and the destructor's call
  // then does nothing. Flushing before dup2 sends buffered text to the files, not to the terminal.
  void restore() {
    if (saved_out_ < 0) return;
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out_, 1);
    dup2(saved_err_, 2);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  // Read only after restore(), since text still buffered in stdio would be missing.
  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  std::string out_path_, err_path_;
  int saved_out_ = -1, saved_err_ = -1;
};

// ===================================================================== calls

struct EndingCase {
  // first_item defaults to Linkage::version's value. An empty not_in_message means no absence
  // check.
  std::string program;
  Expected expected;
  uint64_t first_item = 20211000;  // what linkage slot 0 holds (RAISESIG: the signal)
  std::string not_in_message = {};
};

// Each case runs twice on a fresh linkage area, and then RETCODE must still end normally, so no
// ending may leave the runtime unusable.
TEST(RuncblCallTest, EveryEndingIsReportedAndTheNextCallWorks) {
  Runtime& runtime = Runtime::get();
  // Expected fields are exit_code, call_error, return_code and signal. From the table: plain
  // endings give 1 or 3, runtime errors and exit() give 6, signals give 5 with the signal number,
  // and a load failure gives 4 with call_error 1 when no file is found and 2 when a file is found
  // but unusable.
  const EndingCase cases[] = {
      {"RETCODE", {1, 0, 7, 0}},
      {"EXITPGM", {1, 0, 9, 0}},
      {"STOPRUN", {3, 0, 42, 0}},
      {"SUBSCR", {6, 0, 0, 0, "SUBSCR.cob:11: subscript of 'WS-ITEM' out of bounds: 5"}},
      {"NESTFAIL", {6, 0, 0, 0, "SUBSCR.cob:11: subscript of 'WS-ITEM' out of bounds: 5"}},
      // The location of the earlier error must not leak into this one.
      {"CALLMISS", {6, 0, 0, 0, "NO-SUCH-PROGRAM"}, 20211000, "SUBSCR.cob"},
      {"SEGV", {5, 0, 0, SIGSEGV, "SIGSEGV"}},
      {"RAISESIG", {5, 0, 0, SIGFPE, "SIGFPE"}, SIGFPE},
      {"RAISESIG", {5, 0, 0, SIGBUS, "SIGBUS"}, SIGBUS},
      {"RAISESIG", {5, 0, 0, SIGSEGV, "SIGSEGV"}, SIGSEGV},
      {"EXITCALL", {6, 0, 3, 0, "the program called exit(3)"}},
      {"NOSUCH", {4, 1, 0, 0, "program 'NOSUCH' not found in CODE_PREFIX"}},
      {"NOENTRY", {4, 2, 0, 0, "has no entry point 'NOENTRY'"}},
      {"GARBAGE", {4, 2, 0, 0, "cannot load program file"}},
      {kMainDir + "/RETCODE", {1, 0, 7, 0}},
      {kMainDir + "/RETCODE.so", {1, 0, 7, 0}},
      {kMainDir + "/NOSUCH", {4, 1, 0, 0, "NOSUCH"}},
      {kLib1Dir + "/NOENTRY", {4, 1, 0, 0, "NOENTRY"}},
  };
  // first_item is in the trace because RAISESIG appears three times and differs only by it.
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.program + " with first item " + std::to_string(c.first_item));
    // Twice: a second run of the same program must not fail as recursive.
    for (int round = 0; round < 2; ++round) {
      Linkage linkage(runtime.library);
      // For RAISESIG, slot 0 carries the signal the program is to raise.
      linkage.version = c.first_item;
      Ending ending = runtime.call(c.program, kMainDir, linkage);
      EXPECT_TRUE(Reports(ending, c.expected));
      if (!c.not_in_message.empty()) {
        EXPECT_EQ(ending.message.find(c.not_in_message), std::string::npos) << ending.message;
      }
    }
    // Run after every case, so each case's effect on the next call is checked on its own.
    EXPECT_TRUE(Reports(runtime.call("RETCODE", kMainDir), {1, 0, 7, 0}));
  }
  // Modules left mid-run by those endings can still be cancelled.
  EXPECT_EQ(runtime.library.acu_cancel_all(), 0);
}

// Directories in CODE_PREFIX are separated by spaces. The message must list them in the given
// order, joined by commas and tagged (CODE_PREFIX), after the calling program's own file.
TEST(RuncblCallTest, ACallOfAMissingProgramNamesEveryPlaceSearchedInOrder) {
  Runtime& runtime = Runtime::get();
  const Ending missing = runtime.call("CALLMISS", kMainDir + " " + kCobolDir + "/lib1");
  EXPECT_EQ(missing.exit_code, 6);
  const std::string searched = "module 'NO-SUCH-PROGRAM' not found; searched, in order: the "
                               "calling program's file, " +
                               kMainDir + ", " + kCobolDir + "/lib1 (CODE_PREFIX), then libcob's ";
  EXPECT_NE(missing.message.find(searched), std::string::npos) << missing.message;
  EXPECT_NE(missing.message.find("the current directory ("), std::string::npos) << missing.message;
}

// progress_item is pre-filled with a pattern so the test can see that the program's progress store
// touches only the low two bytes.
TEST(RuncblCallTest, ProgramReadsTheLinkageAreaAndWritesResponseAndProgress) {
  Runtime& runtime = Runtime::get();
  Linkage linkage(runtime.library);
  linkage.set_session(R"({"ses": {"user": "ada"}})");
  linkage.set_request("hello");
  linkage.progress_item = 0x5A5A5A5A5A5A0000;  // bytes 2..7 must stay as they are
  char* const buffers[3] = {linkage.ses, linkage.req, linkage.res};

  EXPECT_TRUE(Reports(runtime.call("LINKAGE8", kMainDir, linkage), {1, 0, 0, 0}));
  // The response echoes every input item, including res_len as RESCAP=00004096.
  EXPECT_EQ(linkage.response(),
            R"(VERSION=20211000;SES={"ses": {"user": "ada"}};REQ=hello;RESCAP=00004096)");
  EXPECT_EQ(linkage.progress(), 777);
  EXPECT_EQ(linkage.progress_item >> 16, 0x5A5A5A5A5A5Au);
  EXPECT_EQ(linkage.ses, buffers[0]);
  EXPECT_EQ(linkage.req, buffers[1]);
  EXPECT_EQ(linkage.res, buffers[2]);
}

// CODE_PREFIX tolerates repeated spaces and trailing slashes, and the first directory that holds
// CALLEE wins: lib2 before lib1 gives CALLEE-2.
TEST(RuncblCallTest, DynamicCallsSearchTheCallsCodePrefix) {
  Runtime& runtime = Runtime::get();
  struct Case {
    std::string code_prefix;
    Expected expected;
    std::string response;
  };
  const Case cases[] = {
      {kMainDir + " " + kLib1Dir, {1, 0, 0, 0}, "CALLEE-1+CALLER"},
      {kMainDir + "  " + kLib2Dir + " " + kLib1Dir, {1, 0, 0, 0}, "CALLEE-2+CALLER"},
      {kLib1Dir + "/ " + kMainDir + "/", {1, 0, 0, 0}, "CALLEE-1+CALLER"},
      // Both CALLEEs are loaded by now, but neither directory is searched.
      {kMainDir, {6, 0, 0, 0, "CALLEE"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("CODE_PREFIX=" + c.code_prefix);
    Linkage linkage(runtime.library);
    Ending ending = runtime.call("CALLER", c.code_prefix, linkage);
    EXPECT_TRUE(Reports(ending, c.expected));
    // The response is compared only on a normal ending; the failing case leaves it unchecked.
    if (ending.exit_code == 1) {
      EXPECT_EQ(linkage.response(), c.response);
    }
    // As the worker does after every call; resets the CALL sites too.
    EXPECT_EQ(runtime.library.acu_cancel_all(), 0);
  }

  // A program beside its caller in the same module needs no file of its own.
  EXPECT_TRUE(Reports(runtime.call("TWOPROGS", kMainDir), {1, 0, 11, 0}));

  // Relative directories are taken from the current directory of each call.
  fs::path saved = fs::current_path();
  // The current directory is process-wide, so it is restored right after the call; the next call
  // with the same relative CODE_PREFIX then fails, because main no longer resolves from there.
  fs::current_path(kCobolDir);
  Linkage linkage(runtime.library);
  EXPECT_TRUE(Reports(runtime.call("CALLER", "main lib2", linkage), {1, 0, 0, 0}));
  EXPECT_EQ(linkage.response(), "CALLEE-2+CALLER");
  fs::current_path(saved);
  // The message quotes the CODE_PREFIX value exactly as it was given.
  EXPECT_TRUE(Reports(runtime.call("CALLER", "main lib2"), {4, 1, 0, 0,
                                                            "program 'CALLER' not found in "
                                                            "CODE_PREFIX (main lib2)"}));
}

// ENVREAD takes a variable name in the request and answers with its value, here one set only by
// the configuration file.
TEST(RuncblCallTest, ConfigurationFileVariablesReachProgramsAndLibcob) {
  Runtime& runtime = Runtime::get();
  Linkage linkage(runtime.library);
  linkage.set_request("VNL_CFG_GREETING");
  EXPECT_TRUE(Reports(runtime.call("ENVREAD", kMainDir, linkage), {1, 0, 0, 0}));
  EXPECT_EQ(linkage.response(), "hello from config");
  // COB_LIBRARY_PATH came from the file before libcob started: libcob's own
  // search finds LIBPATHPGM, which no CODE_PREFIX directory holds.
  EXPECT_TRUE(Reports(runtime.call("VIAPATH", kMainDir), {1, 0, 5, 0}));
}

// COUNTER's return code counts the calls since its working storage was last fresh, 1, 2, 3; after
// acu_cancel_all it starts at 1 again.
TEST(RuncblCallTest, CancelAllGivesFreshWorkingStorage) {
  Runtime& runtime = Runtime::get();
  for (long expected : {1, 2, 3}) {
    EXPECT_EQ(runtime.call("COUNTER", kMainDir).return_code, expected);
  }
  EXPECT_EQ(runtime.library.acu_cancel_all(), 0);
  EXPECT_EQ(runtime.call("COUNTER", kMainDir).return_code, 1);

  // Also after a run that ended two modules deep.
  EXPECT_EQ(runtime.call("COUNTER", kMainDir).return_code, 2);
  // NESTFAIL ends with a runtime error two modules deep; cancelling afterwards must still reset
  // COUNTER.
  EXPECT_EQ(runtime.call("NESTFAIL", kMainDir).exit_code, 6);
  EXPECT_EQ(runtime.library.acu_cancel_all(), 0);
  EXPECT_EQ(runtime.call("COUNTER", kMainDir).return_code, 1);
}

// An A_COBOL_INFO is built by hand here so that single fields can be made wrong. num_params 17 and
// an empty name are refused inside the structure, with return 0 and ACU_NONFATAL_ERROR, whereas a
// wrong size or a null structure makes acu_cobol itself return non-zero.
TEST(RuncblCallTest, MalformedCallsAreRefusedWithAMessage) {
  Runtime& runtime = Runtime::get();
  Linkage linkage(runtime.library);
  std::string name = "RETCODE";
  A_COBOL_INFO info{};
  info.a_cobol_info_size = sizeof info;
  info.pgm_name = name.data();
  info.params = linkage.slots;

  info.num_params = 17;
  EXPECT_EQ(runtime.library.acu_cobol(&info), 0);
  EXPECT_EQ(info.exit_code, ACU_NONFATAL_ERROR);
  ASSERT_NE(info.exit_msg, nullptr);
  EXPECT_NE(std::string(info.exit_msg).find("17 parameters"), std::string::npos);

  info.num_params = 8;
  name.clear();
  info.pgm_name = name.data();
  EXPECT_EQ(runtime.library.acu_cobol(&info), 0);
  EXPECT_EQ(info.exit_code, ACU_NONFATAL_ERROR);

  // With the size wrong, the structure's result fields are not checked, only the return value.
  info.a_cobol_info_size = 8;
  EXPECT_NE(runtime.library.acu_cobol(&info), 0);
  EXPECT_NE(runtime.library.acu_cobol(nullptr), 0);
}

// ================================================================== buffers

// Whether the byte at `address` can be read, asked without touching it: the
// kernel answers EFAULT for an inaccessible one.
bool readable(const void* address) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const ssize_t written = write(fds[1], address, 1);
  close(fds[0]);
  close(fds[1]);
  return written == 1;
}

// For each size, the buffer must be zeroed and end exactly at a page boundary before an
// inaccessible page; its first page must be readable from its start, with an inaccessible page
// before it; after LCMfree the buffer itself must be inaccessible.
TEST(RuncblBufferTest, BuffersAreZeroAndLieBetweenInaccessiblePages) {
  Runtime& runtime = Runtime::get();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t size :
       {size_t{0}, size_t{1}, page - 1, page, page + 1, 3 * page + 5, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    auto* buffer = static_cast<char*>(runtime.library.LCMalloc(size));
    ASSERT_NE(buffer, nullptr);
    // A size of 0 still gets one usable byte, which is what the checks below treat as the buffer.
    const size_t usable = std::max<size_t>(size, 1);
    EXPECT_EQ(std::count(buffer, buffer + usable, '\0'), static_cast<std::ptrdiff_t>(usable));
    memset(buffer, 'x', usable);
    EXPECT_FALSE(readable(buffer + usable));  // the first byte past the end
    // Distance from the start of the buffer's first page back to the buffer. With a 4096-byte page
    // and size 4097, usable pages cover 8192 bytes, so slack is 4095; with size 4096, slack is 0
    // and the buffer is page-aligned.
    const size_t slack = (usable + page - 1) / page * page - usable;
    EXPECT_TRUE(readable(buffer - slack));
    EXPECT_FALSE(readable(buffer - slack - 1));
    runtime.library.LCMfree(buffer);
    EXPECT_FALSE(readable(buffer));
  }
}

// LCMfree(nullptr) is silent, while freeing a pointer inside a buffer, a stack address, or an
// already freed buffer is refused and logged, which makes three log lines.
TEST(RuncblBufferTest, FreeIgnoresNullAndRefusesWhatItDidNotHandOut) {
  Runtime& runtime = Runtime::get();
  runtime.library.LCMfree(nullptr);
  char* buffer = static_cast<char*>(runtime.library.LCMalloc(100));
  ASSERT_NE(buffer, nullptr);
  // After refusing a pointer into a buffer, the buffer must remain mapped.
  runtime.library.LCMfree(buffer + 1);  // inside a buffer: refused, the buffer stays
  EXPECT_TRUE(readable(buffer));
  int local = 0;
  runtime.library.LCMfree(&local);
  runtime.library.LCMfree(buffer);
  runtime.library.LCMfree(buffer);  // twice
  size_t refusals = 0;
  const std::string log = runtime.log();
  // The log is shared by every test in this process, so the count of 3 holds only while no other
  // test frees pointers LCMalloc did not hand out.
  for (size_t at = 0; (at = log.find("is not a buffer of LCMalloc", at)) != std::string::npos;
       ++at) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 3u) << log;
}

// ============================================================== environment

TEST(RuncblEnvironmentTest, ProgramsSeeVariablesPutForACallUntilReset) {
  // A put is seen by the program during the call, and ACResetUserEnvironment brings back the value
  // the process had before the first put, or no value, whatever was put in between.
  Runtime& runtime = Runtime::get();
  struct Case {
    std::string name;                   // what the program asks for
    std::optional<std::string> before;  // in the process before the call
    std::vector<std::string> puts;      // values put, in order
    std::string during;
    std::string after;
  };
  const Case cases[] = {
      {"VNL_RT_NEW", std::nullopt, {"abc"}, "abc", "<unset>"},
      {"VNL_RT_OLD", "before", {"during"}, "during", "before"},
      {"VNL_RT_TWICE", "original", {"first", "second"}, "second", "original"},
      {"VNL_RT_EMPTY", "kept", {""}, "", "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // setenv runs before any put, so the runtime sees a previous value it must restore.
    if (c.before) setenv(c.name.c_str(), c.before->c_str(), 1);
    for (const std::string& value : c.puts) put_variable(runtime.library, c.name, value);
    Linkage during(runtime.library);
    during.set_request(c.name);
    EXPECT_EQ(runtime.call("ENVREAD", kMainDir, during).exit_code, 1);
    EXPECT_EQ(during.response(), c.during);

    // The second reset is needed because runtime.call puts CODE_PREFIX again for the after call.
    EXPECT_EQ(runtime.library.ACResetUserEnvironment(), 0);
    Linkage after(runtime.library);
    after.set_request(c.name);
    EXPECT_EQ(runtime.call("ENVREAD", kMainDir, after).exit_code, 1);
    EXPECT_EQ(after.response(), c.after);
    EXPECT_EQ(runtime.library.ACResetUserEnvironment(), 0);
    const char* now = getenv(c.name.c_str());
    // The pre-set values are left in the process; the check is that the reset restored them
    // exactly.
    EXPECT_EQ(now != nullptr ? std::optional<std::string>(now) : std::nullopt, c.before);
  }
}

// Only the given lengths count: 13 bytes of the name give VNL_RT_LENGTH and 5 of the value give
// 12345.
TEST(RuncblEnvironmentTest, NamesAndValuesAreTakenByLengthAndBadNamesRefused) {
  Runtime& runtime = Runtime::get();
  const char name[] = "VNL_RT_LENGTHxyz";
  const char value[] = "12345zzz";
  ASSERT_EQ(runtime.library.ACPutEnvironment(name, 13, value, 5, 0), 0);
  EXPECT_STREQ(getenv("VNL_RT_LENGTH"), "12345");
  EXPECT_EQ(getenv("VNL_RT_LENGTHxyz"), nullptr);

  // Refused: a name containing '=', an empty name, and a value with an embedded NUL (length 10 is
  // VNL_RT_NUL, and the value is 3 bytes counting the NUL).
  EXPECT_NE(runtime.library.ACPutEnvironment("A=B", 3, "v", 1, 0), 0);
  EXPECT_NE(runtime.library.ACPutEnvironment("", 0, "v", 1, 0), 0);
  EXPECT_NE(runtime.library.ACPutEnvironment("VNL_RT_NUL", 10, "a\0b", 3, 0), 0);
  // The reset removes VNL_RT_LENGTH, which did not exist before the put.
  EXPECT_EQ(runtime.library.ACResetUserEnvironment(), 0);
  EXPECT_EQ(getenv("VNL_RT_LENGTH"), nullptr);
  EXPECT_NE(runtime.log().find("invalid environment variable name 'A=B'"), std::string::npos);
}

// Between the runtime's puts, others may set the same names (a program, the
// host); the runtime's buffers are reused from call to call, never read
// back as another's value.
TEST(RuncblEnvironmentTest, NamesSetByOthersBetweenPutsEndAsTheLastPutSays) {
  // Three rounds, so each round reuses what earlier rounds left: after a foreign setenv, a later
  // put must still win. The reset restores the state before the first put, so VNL_RT_OTHER ends
  // unset even though "theirs" was set in between.
  Runtime& runtime = Runtime::get();
  const auto value_of = [](const char* name) {
    const char* now = getenv(name);
    return now != nullptr ? std::optional<std::string>(now) : std::nullopt;
  };
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    put_variable(runtime.library, "VNL_RT_OTHER", "ours, long enough to be reused");
    setenv("VNL_RT_OTHER", "theirs", 1);
    put_variable(runtime.library, "VNL_RT_OTHER", "ours again");
    EXPECT_EQ(value_of("VNL_RT_OTHER"), "ours again");

    setenv("VNL_RT_HAD", "before", 1);
    // Values of 0, 3000 and 6000 bytes in the three rounds, so a reused buffer must also grow, and
    // the empty value must still be set, not dropped.
    put_variable(runtime.library, "VNL_RT_HAD", std::string(call * 3000, 'x'));
    EXPECT_EQ(value_of("VNL_RT_HAD"), std::string(call * 3000, 'x'));
    EXPECT_EQ(runtime.library.ACResetUserEnvironment(), 0);
    EXPECT_EQ(value_of("VNL_RT_OTHER"), std::nullopt);
    EXPECT_EQ(value_of("VNL_RT_HAD"), "before");
  }
  // The environment is process-wide, so the name this test left set is removed for later tests.
  unsetenv("VNL_RT_HAD");
}

// The process environment read in one pass: name to value, and the names
// found more than once.
std::map<std::string, std::string> environment_now(std::vector<std::string>* repeated) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    // emplace keeps the first value of a name already present and reports false, which is how a
    // name listed twice in environ is detected.
    if (!variables.emplace(text.substr(0, equals), text.substr(equals + 1)).second) {
      repeated->push_back(text.substr(0, equals));
    }
  }
  return variables;
}

// A session with tens of thousands of variables, some of them set before,
// some put twice, with others changing the environment in between.
TEST(RuncblEnvironmentTest, ManyVariablesArePutAndRestoredExactly) {
  // Every tenth name is set beforehand, every seventh is put twice, and another name is set and
  // unset by the host in the middle. For example, 70 must read "later 70" during and "before"
  // after, while 7 must read "later 7" and then be gone.
  Runtime& runtime = Runtime::get();
  constexpr int kVariables = 60000;
  const auto name = [](int i) { return "VNL_RT_MANY_" + std::to_string(i); };
  for (int i = 0; i < kVariables; i += 10) setenv(name(i).c_str(), "before", 1);

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kVariables; ++i) {
    put_variable(runtime.library, name(i), "first " + std::to_string(i));
    if (i % 7 == 0) put_variable(runtime.library, name(i), "later " + std::to_string(i));
    if (i == kVariables / 3) setenv("VNL_RT_MANY_OTHER", "set by another", 1);
    if (i == kVariables / 2) unsetenv("VNL_RT_MANY_OTHER");
  }
  const auto put = std::chrono::steady_clock::now();
  std::vector<std::string> repeated;
  std::map<std::string, std::string> during = environment_now(&repeated);
  const auto reset_start = std::chrono::steady_clock::now();
  EXPECT_EQ(runtime.library.ACResetUserEnvironment(), 0);
  const auto end = std::chrono::steady_clock::now();
  std::map<std::string, std::string> after = environment_now(&repeated);

  // repeated collects from both scans, so no name may appear twice in environ either during the
  // call or after the reset.
  EXPECT_EQ(repeated, std::vector<std::string>{});
  int wrong = 0;
  for (int i = 0; i < kVariables; ++i) {
    const std::string expected = (i % 7 == 0 ? "later " : "first ") + std::to_string(i);
    if (during[name(i)] != expected) ++wrong;
    const auto now = after.find(name(i));
    // Names that were set before must come back as "before"; all others must be absent.
    if (i % 10 == 0 ? now == after.end() || now->second != "before" : now != after.end()) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(after.count("VNL_RT_MANY_OTHER"), 0u);
  using Ms = std::chrono::duration<double, std::milli>;
  // The times are printed for reading, not asserted.
  printf("[ figure ] %d variables: put %.0f ms, reset %.0f ms\n", kVariables,
         Ms(put - start).count(), Ms(end - reset_start).count());
  // Removes the pre-set names, which the reset restored and which would otherwise stay in the
  // process.
  for (int i = 0; i < kVariables; i += 10) unsetenv(name(i).c_str());
}

// Warm-up cycles come first so the allocator's own growth is not counted; then 20000 more cycles
// may add under 1 MiB. The names include CODE_PREFIX and one set beforehand that must survive.
TEST(RuncblEnvironmentTest, MemoryStaysFlatOverPutAndResetCycles) {
  Runtime& runtime = Runtime::get();
  const std::string names[] = {"VNL_RT_CYCLE_A", "VNL_RT_CYCLE_B", "CODE_PREFIX"};
  setenv("VNL_RT_CYCLE_B", "there before", 1);
  auto cycle = [&](int i) {
    for (const std::string& name : names) {
      std::string value = name + "=" + std::to_string(i) + std::string(200, 'v');
      // The value itself holds '=', which values may contain though names may not.
      runtime.library.ACPutEnvironment(name.data(), name.size(), value.data(), value.size(), 0);
    }
    runtime.library.ACResetUserEnvironment();
  };
  for (int i = 0; i < 1000; ++i) cycle(i);  // let the allocator settle
  long before = kMemoryFigure.measure();
  constexpr int kCycles = 20000;
  for (int i = 1000; i < 1000 + kCycles; ++i) cycle(i);
  long growth = kMemoryFigure.measure() - before;
  printf("[ figure ] %s growth over %d put/reset cycles of 3 variables: %ld KiB\n",
         kMemoryFigure.label, kCycles, growth / 1024);
  EXPECT_LT(growth, 1L << 20);
  EXPECT_STREQ(getenv("VNL_RT_CYCLE_B"), "there before");
  EXPECT_EQ(getenv("VNL_RT_CYCLE_A"), nullptr);

  // Names of their own on every call (a session variable with the user's
  // name in it, say) are not kept for reuse without end.
  auto fresh_names = [&](int i) {
    const std::string name = "VNL_RT_FRESH_" + std::to_string(i);
    put_variable(runtime.library, name, std::string(200, 'v'));
    runtime.library.ACResetUserEnvironment();
  };
  for (int i = 0; i < 1000; ++i) fresh_names(i);
  before = kMemoryFigure.measure();
  for (int i = 1000; i < 1000 + kCycles; ++i) fresh_names(i);
  growth = kMemoryFigure.measure() - before;
  printf("[ figure ] %s growth over %d put/reset cycles of a new name each: %ld KiB\n",
         kMemoryFigure.label, kCycles, growth / 1024);
  EXPECT_LT(growth, 1L << 20);
  EXPECT_EQ(getenv("VNL_RT_FRESH_1000"), nullptr);
}

// ====================================================================== log

TEST(RuncblLogTest, RuntimeMessagesGoToTheLogNotToTheStandardStreams) {
  // The three calls are a runtime error with libcob's note, a missing module, and a traced call.
  // Tracing is switched off again before any other test runs, and the streams are restored before
  // reading so buffered text is in the files.
  Runtime& runtime = Runtime::get();
  TempDir capture_dir;
  CapturedStandardStreams captured(capture_dir);
  Ending subscript = runtime.call("SUBSCR", kMainDir);
  Ending missing = runtime.call("CALLMISS", kMainDir);
  *runtime.library.A_trace = 1;
  Ending traced = runtime.call("TRIVIAL", kMainDir);
  *runtime.library.A_trace = 0;
  captured.restore();

  EXPECT_EQ(subscript.exit_code, 6);
  EXPECT_EQ(missing.exit_code, 6);
  EXPECT_EQ(traced.exit_code, 1);
  std::string log = runtime.log();
  // The log must hold libcob's error and note, the missing name and the trace line, while both
  // standard streams stay empty.
  for (const char* text : {"SUBSCR.cob:11: error: subscript of 'WS-ITEM' out of bounds: 5",
                           "libcob: note: maximum subscript for 'WS-ITEM': 3", "NO-SUCH-PROGRAM",
                           "acu_cobol 'TRIVIAL' (8 parameters): exit_code 1"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << " not in the log:\n" << log;
  }
  EXPECT_EQ(captured.out(), "");
  EXPECT_EQ(captured.err(), "");
}

// ======================================================== own-process scenarios

// Runs the callable `scenario` in a child process of its own; it reports a
// failed step on standard error and returns non-zero, which the death test
// shows. The child ends with exit(), so a sanitizer's findings in it turn
// into a failing exit status too.
#define EXPECT_SCENARIO(scenario) EXPECT_EXIT(exit(scenario()), ::testing::ExitedWithCode(0), "")

// On failure, prints the line and the condition on standard error and returns 1 from the enclosing
// scenario lambda, which is why every scenario returns int.
#define STEP(condition)                                                      \
  do {                                                                       \
    if (!(condition)) {                                                      \
      fprintf(stderr, "step failed at line %d: %s\n", __LINE__, #condition); \
      return 1;                                                              \
    }                                                                        \
  } while (0)

// The threadsafe style re-executes the test binary for each child, so a child has not started the
// shared runtime and may start threads of its own.
class RuncblProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each case starts a runtime in its own child with SIGTERM set to SIG_IGN. The start must fail
// with the cause written to the log and leave that handler alone. The last case's bad tag sits in
// a libcob runtime.cfg named through COB_RUNTIME_CONFIG.
TEST_F(RuncblProcessTest, FailedStartsNameTheirCause) {
  struct Case {
    std::vector<std::string> extra_args;
    const char* cause;
    std::string libcob_config = {};  // a libcob runtime.cfg named by the "-c" file
  };
  const Case cases[] = {
      {{"-x"}, "unknown runtime option '-x'"},
      {{"-c", "/nonexistent/runcbl.cbc"}, "cannot read runtime configuration file"},
      {{"-c", "/tmp"}, "'/tmp' is not a regular file"},
      {{"-b", "-c"}, "runtime option -c needs a file name"},
      {{}, "unknown configuration tag 'no_such_tag'", "no_such_tag 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    auto scenario = [&c] {
      RuntimeLibrary library = load_library();
      TempDir directory;
      std::string log = directory.file("runcbl.log");
      std::vector<std::string> args = {"/nonexistent/runcbl", "-e", log};
      args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
      if (!c.libcob_config.empty()) {
        write_file(directory.file("runtime.cfg"), c.libcob_config);
        write_file(directory.file("runcbl.cbc"),
                   "COB_RUNTIME_CONFIG " + directory.file("runtime.cfg") + "\n");
        args.insert(args.end(), {"-c", directory.file("runcbl.cbc")});
      }
      CommandLine command(args);
      // Value-initialised, so sa_mask is empty and sa_flags is 0.
      struct sigaction host {};
      host.sa_handler = SIG_IGN;
      sigaction(SIGTERM, &host, nullptr);
      STEP(library.acu_initv(command.argc(), command.argv()) != command.argc());
      STEP(read_file(log).find(c.cause) != std::string::npos);
      // A failed start leaves the host's handlers as they were.
      sigaction(SIGTERM, nullptr, &host);
      STEP(host.sa_handler == SIG_IGN);
      return 0;
    };
    EXPECT_SCENARIO(scenario);
  }
}

// An invalid libcob value is only a warning: the start still succeeds, the warning is logged, and
// nothing reaches the standard streams.
TEST_F(RuncblProcessTest, LibcobConfigurationWarningsGoToTheLog) {
  auto scenario = [] {
    RuntimeLibrary library = load_library();
    TempDir directory;
    write_file(directory.file("runcbl.cbc"), "COB_PHYSICAL_CANCEL maybe\n");
    CommandLine command({"/nonexistent/runcbl", "-e", directory.file("runcbl.log"), "-c",
                         directory.file("runcbl.cbc")});
    CapturedStandardStreams captured(directory);
    int result = library.acu_initv(command.argc(), command.argv());
    captured.restore();
    STEP(result == command.argc());
    STEP(read_file(directory.file("runcbl.log")).find("invalid value 'maybe'") !=
         std::string::npos);
    STEP(captured.out().empty() && captured.err().empty());
    return 0;
  };
  EXPECT_SCENARIO(scenario);
}

// Before a start, shutdown and cancel_all return 0 and a call is refused. A second start fails
// with "already initialised". After shutdown, a repeated shutdown is harmless and calls are
// refused with "shut down".
TEST_F(RuncblProcessTest, StartsOnceAndShutsDownHarmlessly) {
  auto scenario = [] {
    RuntimeLibrary library = load_library();
    STEP(library.acu_shutdown() == 0);  // before the start
    STEP(library.acu_cancel_all() == 0);
    Linkage linkage(library);
    STEP(call_program(library, "RETCODE", linkage).exit_code == ACU_NONFATAL_ERROR);

    TempDir directory;
    CommandLine command({"/nonexistent/runcbl", "-d", "-z", "-e", directory.file("log")});
    STEP(library.acu_initv(command.argc(), command.argv()) == command.argc());
    STEP(library.acu_initv(command.argc(), command.argv()) != command.argc());
    STEP(read_file(directory.file("log")).find("already initialised") != std::string::npos);
    // Set in the process environment here rather than put, and the runtime finds it just the same.
    setenv("CODE_PREFIX", kMainDir.c_str(), 1);
    STEP(Reports(call_program(library, "RETCODE", linkage), {1, 0, 7, 0}));
    // Debug mode traces every call.
    STEP(read_file(directory.file("log")).find("acu_cobol 'RETCODE'") != std::string::npos);

    STEP(library.acu_shutdown() == 0);
    STEP(library.acu_shutdown() == 0);
    Ending after = call_program(library, "RETCODE", linkage);
    STEP(Reports(after, {ACU_NONFATAL_ERROR, 0, 0, 0, "shut down"}));
    return 0;
  };
  EXPECT_SCENARIO(scenario);
}

// SPINNER runs on the main thread until `release` lets it go; `while_running`
// runs on another thread once the program has set its progress counter to 1.
template <class Action>
Ending spin(const RuntimeLibrary& library, Linkage& linkage, Action while_running) {
  // The helper waits until SPINNER sets progress to 1, runs the action, then stores 'X' into the
  // request's first byte, which is what lets SPINNER finish. If the action ends the process, join
  // is never reached.
  std::thread helper([&] {
    while (linkage.progress() != 1) std::this_thread::yield();
    while_running();
    std::atomic_ref<char>(linkage.req[0]).store('X');
  });
  Ending ending = call_program(library, "SPINNER", linkage);
  helper.join();
  return ending;
}

// A shutdown from the helper returns 0 while SPINNER runs; the program still ends normally with
// progress 2, and a later RETCODE call still succeeds.
TEST_F(RuncblProcessTest, ShutdownFromAnotherThreadLeavesARunningProgramAlone) {
  auto scenario = [] {
    RuntimeLibrary library = load_library();
    TempDir directory;
    CommandLine command({"/nonexistent/runcbl", "-b", "-f", "-e", directory.file("log")});
    STEP(library.acu_initv(command.argc(), command.argv()) == command.argc());
    setenv("CODE_PREFIX", kMainDir.c_str(), 1);
    Linkage linkage(library);
    int shutdown_result = -1;
    Ending ending = spin(library, linkage, [&] { shutdown_result = library.acu_shutdown(); });
    STEP(shutdown_result == 0);
    STEP(Reports(ending, {1, 0, 0, 0}));
    STEP(linkage.progress() == 2);
    STEP(Reports(call_program(library, "RETCODE", linkage), {1, 0, 7, 0}));
    return 0;
  };
  EXPECT_SCENARIO(scenario);
}

// exit() called from a program is reported as that program's failure, but an exit() from the host
// after the call, or from another thread during one, must end the process with its own code.
TEST_F(RuncblProcessTest, ExitOutsideAProgramOrOnAnotherThreadEndsTheProcess) {
  auto start = [](RuntimeLibrary& library, TempDir& directory) {
    CommandLine command({"/nonexistent/runcbl", "-e", directory.file("log")});
    setenv("CODE_PREFIX", kMainDir.c_str(), 1);
    return library.acu_initv(command.argc(), command.argv()) == command.argc();
  };
  // After a program's exit() came back as its failure.
  auto after_a_program = [&] {
    RuntimeLibrary library = load_library();
    TempDir directory;
    Linkage linkage(library);
    if (start(library, directory) &&
        Reports(call_program(library, "EXITCALL", linkage), {6, 0, 3, 0, "exit(3)"})) {
      exit(7);
    }
    return 1;
  };
  // _exit wraps the scenario so that a scenario returning 1 ends the child with 1, which fails the
  // expected code 7.
  EXPECT_EXIT(_exit(after_a_program()), ::testing::ExitedWithCode(7), "");

  // While a program runs on another thread.
  auto beside_a_program = [&] {
    RuntimeLibrary library = load_library();
    TempDir directory;
    Linkage linkage(library);
    if (start(library, directory)) spin(library, linkage, [] { exit(9); });
    return 1;
  };
  EXPECT_EXIT(_exit(beside_a_program()), ::testing::ExitedWithCode(9), "");
}

// Ends the child with a code the death tests can recognise, using _exit, which may be called from
// a signal handler.
void exit_42(int) { _exit(42); }

// The host installs exit_42 for SIGSEGV and SIGTERM and sets the "C" locale before the start. The
// start must keep both, and a SIGSEGV raised outside any program, or on another thread during one,
// must reach exit_42.
TEST_F(RuncblProcessTest, HostKeepsItsSignalHandlersAndLocaleAndGetsForeignFaults) {
  struct sigaction host {};
  host.sa_handler = exit_42;
  auto start = [&host](RuntimeLibrary& library, TempDir& directory) {
    sigaction(SIGSEGV, &host, nullptr);
    sigaction(SIGTERM, &host, nullptr);
    setlocale(LC_ALL, "C");
    CommandLine command({"/nonexistent/runcbl", "-e", directory.file("log")});
    return library.acu_initv(command.argc(), command.argv()) == command.argc();
  };
  // Initialisation leaves the host's handlers and locale as they were.
  auto keeps_handlers = [&] {
    RuntimeLibrary library = load_library();
    TempDir directory;
    STEP(start(library, directory));
    struct sigaction now {};
    // Only SIGTERM's handler is read back; SIGSEGV's is checked by the two fault scenarios below.
    sigaction(SIGTERM, nullptr, &now);
    STEP(now.sa_handler == exit_42);
    STEP(strcmp(setlocale(LC_ALL, nullptr), "C") == 0);
    return 0;
  };
  EXPECT_SCENARIO(keeps_handlers);

  // A fault outside any program goes to the host's handler.
  auto fault_when_idle = [&] {
    RuntimeLibrary library = load_library();
    TempDir directory;
    if (start(library, directory)) raise(SIGSEGV);
    return 1;
  };
  EXPECT_EXIT(_exit(fault_when_idle()), ::testing::ExitedWithCode(42), "");

  // So does a fault on another thread while a program runs on this one.
  auto fault_beside_program = [&] {
    RuntimeLibrary library = load_library();
    TempDir directory;
    if (start(library, directory)) {
      setenv("CODE_PREFIX", kMainDir.c_str(), 1);
      Linkage linkage(library);
      spin(library, linkage, [] { raise(SIGSEGV); });
    }
    return 1;
  };
  EXPECT_EXIT(_exit(fault_beside_program()), ::testing::ExitedWithCode(42), "");
}

}  // namespace
