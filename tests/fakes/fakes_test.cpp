// Loads the test doubles by path, as the worker does, and checks the record
// lines and the scripted programs that the worker's tests rely on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_record.h"
#include "modcobol/acu_records.h"

namespace vnl::fake {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The macro must be defined when this file is compiled; every library the tests open is looked up
// under this directory.
const fs::path kVcblDir = VNL_FAKE_VCBL_DIR;

// RTLD_NOW resolves every reference when the library is opened, so a broken double fails here
// rather than at its first call. RTLD_LOCAL keeps its symbols out of the global namespace. A
// failure throws with the path and the dlerror text.
void* open_library(const char* file) {
  const std::string path = (kVcblDir / file).string();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw std::runtime_error(path + ": " + ::dlerror());
  return handle;
}

// Fn may be a function pointer type or a data pointer such as int* for A_trace. A symbol that
// resolves to a null address is reported as missing too.
template <class Fn>
Fn symbol(void* handle, const char* name) {
  void* p = ::dlsym(handle, name);
  if (p == nullptr) throw std::runtime_error(std::string("missing symbol ") + name);
  return reinterpret_cast<Fn>(p);
}

// The runtime double's interface, resolved once for the process.
struct Runcbl {
  acu_initv_fn initv;
  acu_cobol_fn cobol;
  acu_cancel_all_fn cancel_all;
  acu_shutdown_fn shutdown;
  ACPutEnvironment_fn put;
  ACResetUserEnvironment_fn reset;
  LCMalloc_fn malloc;
  LCMfree_fn free;
  // Points at the library's own A_trace variable, so writing through it changes the trace value
  // the double reports on its cobol line.
  int* trace;
};

// The function-local static is built once, and its initialisation is thread-safe. If opening or a
// lookup throws, the static stays unbuilt and the next call tries again. The handle is never
// closed, so the resolved pointers stay valid for the whole process.
const Runcbl& runcbl() {
  static const Runcbl rt = [] {
    void* h = open_library("libruncbl.so");
    return Runcbl{symbol<acu_initv_fn>(h, "acu_initv"),
                  symbol<acu_cobol_fn>(h, "acu_cobol"),
                  symbol<acu_cancel_all_fn>(h, "acu_cancel_all"),
                  symbol<acu_shutdown_fn>(h, "acu_shutdown"),
                  symbol<ACPutEnvironment_fn>(h, "ACPutEnvironment"),
                  symbol<ACResetUserEnvironment_fn>(h, "ACResetUserEnvironment"),
                  symbol<LCMalloc_fn>(h, "LCMalloc"),
                  symbol<LCMfree_fn>(h, "LCMfree"),
                  symbol<int*>(h, "A_trace")};
  }();
  return rt;
}

// What acu_cobol left behind.
struct Outcome {
  int result;
  int exit_code;
  int call_error;
  int signal_number;
  // The message is copied because the pointer belongs to the library. nullopt keeps a null message
  // apart from an empty one, which the EXIT5 case relies on.
  std::optional<std::string> exit_msg;
};

// The eight parameters and three buffers, set up the way the worker sets
// them up.
class Linkage {
 public:
  // The buffers come from the double's LCMalloc, so they show up as three malloc lines in the
  // order session, request, response. The destructor pairs them with free lines. The cobol-line
  // test depends on this order when it matches ids.
  Linkage(std::size_t ses_size, std::size_t req_size, std::size_t res_size)
      : ses_size_(ses_size), req_size_(req_size), res_size_(res_size) {
    ses_ptr_ = static_cast<char*>(runcbl().malloc(ses_size));
    req_ptr_ = static_cast<char*>(runcbl().malloc(req_size));
    res_ptr_ = static_cast<char*>(runcbl().malloc(res_size));
    // Each slot points at a member, not at a buffer, so slots 1, 3 and 5 carry the address of a
    // buffer pointer. The index in this array is the slot number the fault texts use: 2 is the
    // session length, 5 the response pointer and 6 the response size.
    void* targets[8] = {&version_, &ses_ptr_, &ses_len_,  &req_ptr_,
                        &req_len_, &res_ptr_, &res_size_, &progress_};
    for (int i = 0; i < 8; ++i) {
      // Value-initialising zeroes the union and every other field. The double records a fault when
      // slot 5's union is not zero.
      slots_[i] = ARGUMENT_ENTRY{};
      // Every slot gets the same length, type and digits. The faults test overrides the type of
      // one slot to provoke a fault line.
      slots_[i].a_address = static_cast<char*>(targets[i]);
      slots_[i].a_length = alignof(void*);
      slots_[i].a_type = 14;
      slots_[i].a_digits = 10;
    }
  }
  // Frees in the same order as the allocations. Tests scope a Linkage in braces so these free
  // lines are written before they read the record.
  ~Linkage() {
    runcbl().free(ses_ptr_);
    runcbl().free(req_ptr_);
    runcbl().free(res_ptr_);
  }
  // A copy would free the same three buffers twice.
  Linkage(const Linkage&) = delete;
  Linkage& operator=(const Linkage&) = delete;

  // Clears the buffers as the worker does before a call, except the response
  // buffer when it plays a fresh, uncleared one.
  Outcome call(const char* program, std::string_view session = {}, std::string_view request = {},
               bool clear_response = true) {
    // The whole of each buffer is zeroed, then the texts are copied without a terminating zero.
    // ses_len_ and req_len_ carry the byte counts, e.g. 11 for {"ses": {}} and 5 for hello.
    std::memset(ses_ptr_, 0, ses_size_);
    std::memset(req_ptr_, 0, req_size_);
    if (clear_response) std::memset(res_ptr_, 0, res_size_);
    session.copy(ses_ptr_, session.size());
    request.copy(req_ptr_, request.size());
    ses_len_ = session.size();
    req_len_ = request.size();
    // Zero-initialising leaves exit_msg and debug_method_string null, which the cobol line records
    // as "null". The size field lets the double check the structure it received.
    A_COBOL_INFO info{};
    info.a_cobol_info_size = sizeof info;
    info.pgm_name = const_cast<char*>(program);
    info.num_params = 8;
    info.params = slots_;
    info.no_stop = 1;
    info.cache = 1;
    // exit_code, call_error, signal_number and exit_msg are only read back from info after the
    // call returns.
    const int result = runcbl().cobol(&info);
    return {result, info.exit_code, info.call_error, info.signal_number,
            info.exit_msg != nullptr ? std::optional<std::string>(info.exit_msg) : std::nullopt};
  }

  // The response buffer up to its first zero byte, never past its end.
  std::string response() const { return std::string(res_ptr_, ::strnlen(res_ptr_, res_size_)); }
  std::uint64_t progress_item() const { return progress_; }
  // Returns a mutable reference, so a change to a slot lasts for every later call on the same
  // Linkage. The faults test sees the slot 2 and slot 5 faults twice for that reason.
  ARGUMENT_ENTRY& slot(int i) { return slots_[i]; }

 private:
  // Passed by address through slot 0 and recorded as version.
  unsigned long version_ = 20211000;
  std::size_t ses_size_, req_size_, res_size_;
  char* ses_ptr_;
  char* req_ptr_;
  char* res_ptr_;
  unsigned long ses_len_ = 0;
  unsigned long req_len_ = 0;
  // Starts at 0, so a program that leaves the counter alone is recorded with progress 0.
  std::uint64_t progress_ = 0;
  ARGUMENT_ENTRY slots_[8];
};

// A private directory with a runtime configuration file, and a runtime
// initialised with it, so that each test reads a record of its own.
class FakeRuntimeTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, and a failed ASSERT here stops the test. 7 is the result
  // acu_initv gives when nothing sets FAKE_INITV_RESULT, as the first case of the next test
  // checks.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vnl_fakes_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    record_path_ = dir_ / "record";
    cbc_path_ = dir_ / "runcbl.cbc";
    ASSERT_EQ(initv({"FAKE_RECORD " + record_path_.string()}), 7);
  }
  // Removes the record and the configuration file along with the directory.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the configuration file with these lines and runs acu_initv with a
  // command line like the worker's.
  int initv(const std::vector<std::string>& lines, std::string arg0 = "/opt/vcbl/runcbl") {
    std::ofstream(cbc_path_) << [&] {
      std::string text;
      for (const std::string& l : lines) text += l + "\n";
      return text;
    }();
    log_path_ = (dir_ / "runcbl.log").string();
    std::string cbc = cbc_path_.string();
    char* argv[] = {arg0.data(),
                    const_cast<char*>("-b"),
                    const_cast<char*>("-f"),
                    const_cast<char*>("-e"),
                    log_path_.data(),
                    const_cast<char*>("-c"),
                    cbc.data(),
                    nullptr};
    return runcbl().initv(7, argv);
  }

  std::vector<RecordEntry> record() const { return read_record(record_path_); }
  // Reads the raw bytes, so tests can check the escaping that read_record would undo.
  std::string record_text() const {
    std::ifstream in(record_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_, record_path_, cbc_path_;
  std::string log_path_;
};

// The cases order the sources. A value in the file beats the environment: 5 over 9. The
// environment is used only when the file has no setting, and FAKE_RECORD may come from either.
TEST_F(FakeRuntimeTest, InitvTakesItsSettingsFromTheConfigurationFileThenTheEnvironment) {
  const fs::path env_record = dir_ / "env_record";
  struct Case {
    std::vector<std::string> lines;
    const char* env_result;  // FAKE_INITV_RESULT in the environment, or null
    bool record_in_env;      // FAKE_RECORD only in the environment
    int expected;
  } cases[] = {
      {{"FAKE_RECORD " + env_record.string()}, nullptr, false, 7},
      {{"OTHER x y", "FAKE_RECORD " + env_record.string(), "FAKE_INITV_RESULT 0"},
       nullptr,
       false,
       0},
      {{"FAKE_RECORD " + env_record.string(), "FAKE_INITV_RESULT 5"}, "9", false, 5},
      {{"OTHER x"}, "-1", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.back());
    // Leaves the file empty so read_record sees only this case's initv line.
    fs::remove(env_record);
    if (c.env_result != nullptr) ::setenv("FAKE_INITV_RESULT", c.env_result, 1);
    if (c.record_in_env) ::setenv("FAKE_RECORD", env_record.c_str(), 1);
    // Both variables are unset right after the call so later cases and tests do not inherit them.
    EXPECT_EQ(initv(c.lines), c.expected);
    ::unsetenv("FAKE_INITV_RESULT");
    ::unsetenv("FAKE_RECORD");
    EXPECT_EQ(verbs(read_record(env_record)), std::vector<std::string>{"initv"});
  }
}

TEST_F(FakeRuntimeTest, InitvLineHoldsTheArgumentsEscaped) {
  // SetUp's initv already wrote a line, so the record is removed to leave exactly one.
  fs::remove(record_path_);
  ASSERT_EQ(initv({"FAKE_RECORD " + record_path_.string()}, "/opt/v\tcbl\\\n\xE9/runcbl"), 7);
  const std::string args = "\t-b\t-f\t-e\t" + log_path_ + "\t-c\t" + cbc_path_.string();
  // A tab, backslash, newline and byte 0xE9 in the argument are written as \t, \\, \n and
  // lowercase \xe9. The other arguments pass as-is, separated by tabs, after the argument count 7.
  // read_record decodes them back to the original bytes.
  EXPECT_EQ(record_text(), "initv\t7\t/opt/v\\tcbl\\\\\\n\\xe9/runcbl" + args + "\n");
  const std::vector<RecordEntry> rec = record();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].fields, (std::vector<std::string>{"7", "/opt/v\tcbl\\\n\xE9/runcbl", "-b", "-f",
                                                     "-e", log_path_, "-c", cbc_path_.string()}));
}

TEST_F(FakeRuntimeTest, CobolLineShowsTheCallAsTheProgramFindsIt) {
  const fs::path cwd = fs::current_path();
  {
    // trace is set only around the call and reset to 0 afterwards, so the recorded 3 is the value
    // at call time and later tests see 0.
    Linkage link(32, 48, 64);
    *runcbl().trace = 3;
    link.call("ECHO", "{\"ses\": {}}", "hello");
    *runcbl().trace = 0;
  }
  const std::vector<RecordEntry> rec = record();
  // The three mallocs come from the Linkage constructor and the three frees from its destructor at
  // the closing brace.
  EXPECT_EQ(verbs(rec), (std::vector<std::string>{"initv", "malloc", "malloc", "malloc", "cobol",
                                                  "free", "free", "free"}));
  const RecordEntry cobol = with_verb(rec, "cobol").at(0);
  const std::vector<RecordEntry> mallocs = with_verb(rec, "malloc");
  ASSERT_EQ(mallocs.size(), 3u);
  // ses, req and res are expected to match the ids on the malloc lines, so the double names the
  // allocation each pointer reaches. With every buffer zeroed by call, each _clear key is expected
  // to be 1.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"size", std::to_string(sizeof(A_COBOL_INFO))},
      {"num_params", "8"},
      {"exit_code", "0"},
      {"exit_msg", "null"},
      {"call_error", "0"},
      {"no_stop", "1"},
      {"cache", "1"},
      {"debug_method_string", "null"},
      {"trace", "3"},
      {"version", "20211000"},
      {"ses", mallocs[0].fields[1]},
      {"ses_len", "11"},
      {"ses_clear", "1"},
      {"req", mallocs[1].fields[1]},
      {"req_len", "5"},
      {"req_clear", "1"},
      {"res", mallocs[2].fields[1]},
      {"res_size", "64"},
      {"res_clear", "1"},
      {"progress", "0"},
      {"cwd", cwd.string()},
  };
  EXPECT_EQ(cobol.fields.at(0), "ECHO");
  for (const auto& [key, value] : expected) EXPECT_EQ(cobol.get(key), value) << key;
  EXPECT_EQ(mallocs[2].fields[0], "64");
  // Each malloc line holds the size and then the id, and the matching free line repeats both.
  EXPECT_EQ(with_verb(rec, "free").at(2).fields, mallocs[2].fields);  // size and id
}

TEST_F(FakeRuntimeTest, BrokenLinkageIsRecordedAsFaults) {
  {
    Linkage link(16, 16, 16);
    link.slot(2).a_type = 12;
    link.slot(5).u.a_pass_type = 1;
    // Slot 6 normally points at res_size_, which is 16 here; it is redirected to a larger claim.
    std::size_t claimed = 17;  // more than the response buffer holds
    link.slot(6).a_address = reinterpret_cast<char*>(&claimed);
    const Outcome out = link.call("FILL");
    // Despite the faults, FILL still runs and returns normally.
    EXPECT_EQ(out.exit_code, ACU_EXIT_PROGRAM);
    // FILL leaves no zero byte, so response() stops at the 16-byte buffer end through strnlen.
    EXPECT_EQ(link.response().size(), 16u);  // cut at the real buffer
    link.slot(6).a_address = nullptr;
    // With the size pointer null, the call ends in a fatal error. The earlier slot 2 and slot 5
    // changes still apply, so those two faults repeat before the new one.
    EXPECT_EQ(link.call("ECHO").exit_code, ACU_FATAL_ERROR);
  }
  std::vector<std::string> faults;
  for (const RecordEntry& e : with_verb(record(), "fault")) faults.push_back(e.fields.at(0));
  EXPECT_EQ(faults, (std::vector<std::string>{
                        "cobol: slot 2 a_type=12",
                        "cobol: slot 5 union is not zero",
                        "cobol: res size 17 exceeds its buffer of 16 bytes",
                        "cobol: slot 2 a_type=12",
                        "cobol: slot 5 union is not zero",
                        "cobol: slot 6 a_address is null",
                    }));
}

TEST_F(FakeRuntimeTest, ProgramsAnswerThroughTheResponseBuffer) {
  ::setenv("FAKES_TEST_SET", "a=b", 1);
  ::unsetenv("FAKES_TEST_UNSET");
  // An uncleared response buffer shows that a program ends its response
  // with a zero byte itself.
  struct Case {
    const char* program;
    std::string session, request;
    std::size_t res_size;
    bool clear_response;
    std::string response;
  } cases[] = {
      {"ECHO", "", "h\xE9llo\n", 16, false, "h\xE9llo\n"},
      {"ECHO", "", "hello world", 5, false, "hello"},  // cut, no zero byte
      {"/srv/app/ECHO", "", "x", 4, true, "x"},
      {"SESSION", R"({"ses": {"environ": {}}})", "ignored", 64, false,
       R"({"ses": {"environ": {}}})"},
      {"FILL", "", "", 6, false, "xxxxxx"},
      {"ENV", "", "FAKES_TEST_SET\nFAKES_TEST_UNSET\n", 64, false,
       "FAKES_TEST_SET=a=b\nFAKES_TEST_UNSET\n"},
      {"SLEEP", "", "1", 8, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " "s + c.request);
    Linkage link(64, 64, c.res_size);
    const Outcome out = link.call(c.program, c.session, c.request, c.clear_response);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.exit_code, ACU_EXIT_PROGRAM);
    EXPECT_EQ(out.exit_msg, std::nullopt);
    EXPECT_EQ(link.response(), c.response);
  }
  ::unsetenv("FAKES_TEST_SET");
  // None of these programs is expected to record a fault.
  EXPECT_EQ(with_verb(record(), "fault").size(), 0u);
}

TEST_F(FakeRuntimeTest, ExitOutcomesAreScriptedByTheRequest) {
  struct Case {
    const char* program;
    std::string request;
    int result, exit_code, call_error, signal_number;
    const char* exit_msg;  // null: exit_msg must stay null
    std::string response;
  } cases[] = {
      // cp1252 bytes, one of them undefined there, pass through raw.
      {"EXIT6", "msg=Erreur \xE9\x81 fatale\ncall_error=0\n", 0, 6, 0, 0, "Erreur \xE9\x81 fatale",
       ""},
      {"EXIT4", "call_error=2\nresult=-1", -1, 4, 2, 0, nullptr, ""},
      {"EXIT5", "signal_number=11\nmsg=", 0, 5, 0, 11, "", ""},
      {"EXIT42", "not a script", 0, 42, 0, 0, nullptr, ""},
      {"EXIT3", "response=stop-text\nmsg=m", 0, 3, 0, 0, "m", "stop-text"},
      {"RESULT7", "", 7, 1, 0, 0, nullptr, ""},
      {"RESULT-2", "", -2, 1, 0, 0, nullptr, ""},
      {"NOSUCH", "", -1, 4, 1, 0, nullptr, ""},
      {"EXIT", "", -1, 4, 1, 0, nullptr, ""},
      {"SLEEP", "soon", -1, 6, 0, 0, "SLEEP: the request is not a number of milliseconds", ""},
  };
  // One Linkage serves every case. call zeroes the buffers each time, so no response leaks into
  // the next case.
  Linkage link(16, 64, 32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // The request is a script of key=value lines. An unparseable request such as "not a script"
    // leaves the defaults, and an empty msg= gives an empty message rather than null.
    const Outcome out = link.call(c.program, "", c.request);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_EQ(out.call_error, c.call_error);
    EXPECT_EQ(out.signal_number, c.signal_number);
    EXPECT_EQ(out.exit_msg,
              c.exit_msg != nullptr ? std::optional<std::string>(c.exit_msg) : std::nullopt);
    EXPECT_EQ(link.response(), c.response);
  }
}

TEST_F(FakeRuntimeTest, ProgressStoresEachValueInTheCounterAndSleepsAfterIt) {
  Linkage link(16, 16, 16);
  const auto start = std::chrono::steady_clock::now();
  const Outcome out = link.call("PROGRESS", "", "3,65535,2;20");
  // Each of the three values is followed by a 20 ms sleep, so the call lasts at least 3 × 20 = 60
  // ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(out.exit_code, ACU_EXIT_PROGRAM);
  EXPECT_EQ(link.progress_item(), 2u);  // the last value; the rest of the item untouched
}

TEST_F(FakeRuntimeTest, WritefileCreatesFilesAndDirectoriesInTheCurrentDirectory) {
  const fs::path old_cwd = fs::current_path();
  // Relative paths in the request resolve against the process's current directory. The old
  // directory is restored before the checks so later tests run where they started.
  fs::current_path(dir_);
  Linkage link(16, 64, 16);
  // A line ending in / makes a directory, and missing parent directories are created for
  // deep/er/b.
  const Outcome out = link.call("WRITEFILE", "", "a.txt\nsub/\ndeep/er/b\n.hidden\n");
  fs::current_path(old_cwd);
  EXPECT_EQ(out.exit_code, ACU_EXIT_PROGRAM);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "a.txt"));
  EXPECT_TRUE(fs::is_directory(dir_ / "sub"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "deep/er/b"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / ".hidden"));
}

TEST_F(FakeRuntimeTest, PutSetsTheEnvironmentAndResetPutsItBack) {
  ::setenv("FAKES_PRE", "before", 1);
  ::unsetenv("FAKES_NEW");
  ::unsetenv("A");
  const auto put = [](std::string_view name, std::string_view value) {
    // The name and the value are each passed as a pointer plus a length, with a final 0 argument.
    runcbl().put(name.data(), name.size(), value.data(), value.size(), 0);
  };
  // Lengths shorter than the text: the bytes after them must not count.
  put(std::string_view("FAKES_PRExyz", 9), std::string_view("a\tbZZZ", 3));
  put("FAKES_NEW", "x");
  put("FAKES_NEW", "y");
  put("A=B", "c");
  EXPECT_STREQ(::getenv("FAKES_PRE"), "a\tb");
  EXPECT_STREQ(::getenv("FAKES_NEW"), "y");
  // A name containing = is not set in the environment, yet it is still recorded.
  EXPECT_EQ(::getenv("A"), nullptr);

  // Restores FAKES_PRE to the value it had before the first put and removes the variable that put
  // created.
  runcbl().reset();
  EXPECT_STREQ(::getenv("FAKES_PRE"), "before");
  EXPECT_EQ(::getenv("FAKES_NEW"), nullptr);
  ::unsetenv("FAKES_PRE");

  const std::vector<RecordEntry> rec = record();
  EXPECT_EQ(verbs(rec), (std::vector<std::string>{"initv", "put", "put", "put", "put", "reset"}));
  std::vector<std::pair<std::string, std::string>> puts;
  for (const RecordEntry& e : with_verb(rec, "put")) puts.push_back(e.assignment(0));
  EXPECT_EQ(puts,
            (std::vector<std::pair<std::string, std::string>>{
                {"FAKES_PRE", "a\tb"}, {"FAKES_NEW", "x"}, {"FAKES_NEW", "y"}, {"A=B", "c"}}));
  EXPECT_NE(record_text().find("\nput\tFAKES_PRE=a\\tb\n"), std::string::npos);
  // In the raw line, the = inside a name is written as \x3d so the name=value split stays
  // unambiguous.
  EXPECT_NE(record_text().find("\nput\tA\\x3dB=c\n"), std::string::npos);
}

TEST_F(FakeRuntimeTest, BuffersAreRecordedWithSizeAndIdAndBadFreesAreFaults) {
  void* p = runcbl().malloc(10);
  runcbl().free(p);
  // A second free of the same pointer is recorded with size 0 and id unknown, followed by a fault
  // line. A free of null gives size 0 and id null, also followed by a fault.
  runcbl().free(p);
  runcbl().free(nullptr);
  const std::vector<RecordEntry> rec = record();
  ASSERT_EQ(verbs(rec), (std::vector<std::string>{"initv", "malloc", "free", "free", "fault",
                                                  "free", "fault"}));
  EXPECT_EQ(rec[1].fields.at(0), "10");
  EXPECT_EQ(rec[2].fields, rec[1].fields);
  EXPECT_EQ(rec[3].fields, (std::vector<std::string>{"0", "unknown"}));
  EXPECT_EQ(rec[5].fields, (std::vector<std::string>{"0", "null"}));
}

TEST_F(FakeRuntimeTest, ScriptedAllocationsFailCountedFromTheInitialisation) {
  // This allocation is still recorded, with size 1 and id 1.
  runcbl().free(runcbl().malloc(1));  // before the next acu_initv: not counted
  // Appends to the same record. The schedule counts allocations from this initv, so the 2nd and
  // 4th fail, and the comma with a space is accepted.
  ASSERT_EQ(initv({"FAKE_RECORD " + record_path_.string(), "FAKE_LCMALLOC_FAIL 2, 4"}), 7);
  std::vector<void*> buffers;
  for (std::size_t size : {11, 12, 13, 14, 15}) buffers.push_back(runcbl().malloc(size));
  EXPECT_NE(buffers[0], nullptr);
  EXPECT_EQ(buffers[1], nullptr);
  EXPECT_NE(buffers[2], nullptr);
  EXPECT_EQ(buffers[3], nullptr);
  EXPECT_NE(buffers[4], nullptr);
  std::vector<std::vector<std::string>> mallocs;
  for (const RecordEntry& e : with_verb(record(), "malloc")) mallocs.push_back(e.fields);
  EXPECT_EQ(
      mallocs,
      (std::vector<std::vector<std::string>>{
          {"1", "1"}, {"11", "2"}, {"12", "null"}, {"13", "3"}, {"14", "null"}, {"15", "4"}}));
  for (void* b : buffers) {
    if (b != nullptr) runcbl().free(b);
  }
  EXPECT_TRUE(with_verb(record(), "fault").empty());
}

TEST_F(FakeRuntimeTest, AnotherThreadRecordsWholeLinesWhileProgramsRun) {
  constexpr int kCalls = 200;
  {
    Linkage link(16, 16, 16);
    // kCalls is constexpr, so the lambda uses it without a capture.
    std::thread other([] {
      for (int i = 0; i < kCalls; ++i) runcbl().shutdown();
    });
    for (int i = 0; i < kCalls; ++i) link.call("ECHO", "", "x");
    other.join();
  }
  runcbl().cancel_all();
  const std::vector<RecordEntry> rec = record();
  EXPECT_EQ(with_verb(rec, "shutdown").size(), static_cast<std::size_t>(kCalls));
  const std::vector<RecordEntry> calls = with_verb(rec, "cobol");
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(kCalls));
  // A cwd key on every cobol line shows no line was split or interleaved by the other thread.
  for (const RecordEntry& e : calls) ASSERT_TRUE(e.get("cwd").has_value());
  // cancel_all runs after the join and the Linkage destructor, so it must be the last line.
  EXPECT_EQ(rec.back().verb, "cancel_all");
}

TEST(FakeCtreeTest, CtInitAnswersAsScriptedAndBothCallsAreRecorded) {
  std::string dir = (fs::temp_directory_path() / "vnl_fakes_XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const fs::path record_path = fs::path(dir) / "record";
  ::setenv("FAKE_RECORD", record_path.c_str(), 1);
  void* h = open_library("libmtclient.so");
  const auto ct_init = symbol<int (*)(int, int*)>(h, "ct_init");
  const auto ct_exit = symbol<int (*)()>(h, "ct_exit");

  int array[1] = {0};
  // Without FAKE_CT_INIT_RESULT set, ct_init answers 1; with 0, it answers 0.
  for (const auto& [setting, expected] : {std::pair<const char*, int>{nullptr, 1}, {"0", 0}}) {
    if (setting != nullptr) ::setenv("FAKE_CT_INIT_RESULT", setting, 1);
    EXPECT_EQ(ct_init(1, array), expected);
  }
  EXPECT_EQ(ct_exit(), 0);
  ::unsetenv("FAKE_CT_INIT_RESULT");
  ::unsetenv("FAKE_RECORD");

  std::ifstream in(record_path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "ct_init\t1\t0\nct_init\t1\t0\nct_exit\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vnl::fake
