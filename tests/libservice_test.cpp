// The service descriptor loader against real files: each case writes a
// descriptor below a private root and compares the whole result (members and
// their order, as compact JSON) or the failure's kind and exact message.
// "@ROOT@" and "@FILE@" in expected texts stand for the root and the path of
// the descriptor file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/platform.h"
#include "libconfig.h"
#include "libservice.h"

namespace vnl {
namespace {

namespace fs = std::filesystem;

// The next search starts after the inserted text, so a replacement that contains `from` is not
// rescanned; for example "@ROOT@/svc" with root "/t/env" becomes "/t/env/svc".
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // Binary mode writes bytes such as a byte-order mark or 0xff exactly as given, and trunc drops
  // any earlier, longer content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // ASSERT in a void helper only returns from the helper; the calling case continues but is marked
  // failed.
  ASSERT_TRUE(out.good()) << path;
}

// A private directory holding two configurations (vnl_debug off and on) with
// the worker kinds "cobol" and "python", max_response_size 65536,
// worker_timeout 7 and batch_timeout 3600, and the environment root env/.
class ServiceLoader : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in the buffer in place, so `pattern` then holds the created
    // directory's name.
    std::string pattern = (fs::path(platform::temp_directory()) / "vnl_svc_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    base_ = new fs::path(pattern);
    // Both configurations are built once per suite and kept as raw pointers that TearDownTestSuite
    // deletes.
    config_ = make_config(false).release();
    debug_config_ = make_config(true).release();
  }

  static void TearDownTestSuite() {
    delete config_;
    delete debug_config_;
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing if the directory is already partly gone.
    fs::remove_all(*base_, ec);
    delete base_;
  }

  static std::unique_ptr<VarnelConfig> make_config(bool debug) {
    const std::string worker = R"({"debug": false, "enabled": true, "encoding": "utf-8",
        "pool_size": 1, "proc_threads": 1, "variables": {}, "environ": {},
        "pooled_cmd": [], "batch_cmd": []})";
    // Each configuration is written as a real file and read back through VarnelConfig's path
    // constructor.
    const fs::path file = *base_ / (debug ? "debug.json" : "config.json");
    write_file(file, std::string(R"({"service_name": "t", "listen_port": 8000,
        "path_ssl_crt": "c", "path_ssl_key": "k", "path_temp": ")") +
                         (*base_ / "tmp").string() + R"(", "vnl_debug": )" +
                         (debug ? "true" : "false") + R"(, "vnl_workers": {"cobol": )" + worker +
                         R"(, "python": )" + worker + R"(}, "max_session_size": 1024,
        "max_request_size": 1024, "max_response_size": 65536,
        "worker_timeout": 7, "batch_timeout": 3600})");
    return std::make_unique<VarnelConfig>(file.string());
  }

  void SetUp() override {
    root_ = (*base_ / "env").string();
    std::error_code ec;
    // The environment root is emptied before each case so files left by an earlier case cannot be
    // found.
    fs::remove_all(root_, ec);
    fs::create_directories(root_);
  }

  // Writes `content` as <root>/svc/x.json and loads it as "svc/x.json".
  ServiceDescriptor load_text(std::string_view content) {
    write_file(fs::path(root_) / "svc/x.json", content);
    // The root and descriptor path are passed separately, the way the loader receives them.
    return get_service_from_file(*config_, root_, "svc/x.json");
  }

  std::string file_path() const { return root_ + "/svc/x.json"; }

  std::string expand(std::string_view text) const {
    // "@FILE@" is replaced first; its replacement is the root plus "/svc/x.json", so the later
    // "@ROOT@" pass finds nothing new in it.
    return replace_all(replace_all(std::string(text), "@FILE@", file_path()), "@ROOT@", root_);
  }

  // Runs `load`, which must fail with `kind` and `message` (after expand).
  void expect_failure(const std::function<void()>& load, std::string_view kind,
                      std::string_view message) {
    try {
      // A load that returns normally records a failure; an exception not derived from Error
      // escapes and fails the case.
      load();
      ADD_FAILURE() << "no failure; expected " << kind << ": " << expand(message);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
      // The message is compared exactly after the placeholders are expanded.
      EXPECT_EQ(e.what(), expand(message));
    }
  }

  static inline fs::path* base_ = nullptr;
  static inline VarnelConfig* config_ = nullptr;
  static inline VarnelConfig* debug_config_ = nullptr;
  std::string root_;
};

// The four required members; cases add to or replace them.
constexpr std::string_view kRequired =
    R"("program": "PROG", "encoding": "cp1252", "lang": "cobol", "wait": true)";

// One case of a whole-descriptor load: the file text and the expected compact JSON.
struct Loaded {
  const char* name;
  std::string_view file;      // the descriptor file's text
  std::string_view expected;  // compact JSON of the result
};

// The expected texts show the result's order: _path_ambiente and _path_json, then the defaults
// (content-type, response-size from max_response_size 65536, batch-maxvalue 100, audience), then
// the file's members in file order, then _service_json, worker-timeout and _service_path. With
// "wait": true, worker-timeout is worker_timeout, 7; with "wait": null it is batch_timeout, 3600.
const Loaded kLoaded[] = {
    {"RequiredMembersOnly",
     R"({"program": "PROG", "encoding": "cp1252", "lang": "cobol", "wait": true})",
     R"({"_path_ambiente": "@ROOT@", "_path_json": "svc/x.json", "content-type": "application/json", )"
     R"("response-size": 65536, "batch-maxvalue": 100, "audience": ["urn:briselws"], "program": "PROG", )"
     R"("encoding": "cp1252", "lang": "cobol", "wait": true, "_service_json": "@FILE@", )"
     R"("worker-timeout": 7, "_service_path": "@ROOT@/svc"})"},
    {"FileMembersReplaceDefaultsInTheirPlace",
     R"({"wait": 1, "audience": [], "lang": "python", "response-size": 9, "program": "P",
         "encoding": "e", "content-type": "text/plain", "batch-maxvalue": 5})",
     R"({"_path_ambiente": "@ROOT@", "_path_json": "svc/x.json", "content-type": "text/plain", )"
     R"("response-size": 9, "batch-maxvalue": 5, "audience": [], "wait": 1, "lang": "python", )"
     R"("program": "P", "encoding": "e", "_service_json": "@FILE@", "worker-timeout": 7, )"
     R"("_service_path": "@ROOT@/svc"})"},
    // The loader's members replace the file's in the file's place; the file's
    // _path_ambiente stays, and the program is still joined with the root.
    {"LoaderMembersReplaceFileMembersAndRootArgumentWins",
     R"({"_service_path": "/x", "_path_ambiente": "/elsewhere", "_path_json": "other.json",
         "program": "sub/P", "encoding": "e", "lang": "cobol", "wait": true, "_service_json": "/y"})",
     R"({"_path_ambiente": "/elsewhere", "_path_json": "other.json", "content-type": "application/json", )"
     R"("response-size": 65536, "batch-maxvalue": 100, "audience": ["urn:briselws"], )"
     R"("_service_path": "@ROOT@/svc", "program": "@ROOT@/sub/P", "encoding": "e", "lang": "cobol", )"
     R"("wait": true, "_service_json": "@FILE@", "worker-timeout": 7})"},
    {"UnknownMembersAreDropped",
     R"({"description": "a service", "program": "P", "x": {"y": 1}, "encoding": "e", "lang": "cobol",
         "wait": null, "WAIT": 0, "batch_maxvalue": 0})",
     R"({"_path_ambiente": "@ROOT@", "_path_json": "svc/x.json", "content-type": "application/json", )"
     R"("response-size": 65536, "batch-maxvalue": 100, "audience": ["urn:briselws"], "program": "P", )"
     R"("encoding": "e", "lang": "cobol", "wait": null, "_service_json": "@FILE@", )"
     R"("worker-timeout": 3600, "_service_path": "@ROOT@/svc"})"},
    // worker_timeout wins and lands where worker-timeout stood.
    {"BothTimeLimitNames",
     R"({"worker-timeout": 20, "program": "P", "worker_timeout": 10, "encoding": "e", "lang": "cobol",
         "wait": false})",
     R"({"_path_ambiente": "@ROOT@", "_path_json": "svc/x.json", "content-type": "application/json", )"
     R"("response-size": 65536, "batch-maxvalue": 100, "audience": ["urn:briselws"], )"
     R"("worker-timeout": 10, "program": "P", "encoding": "e", "lang": "cobol", "wait": false, )"
     R"("_service_json": "@FILE@", "_service_path": "@ROOT@/svc"})"},
    // The second name alone is renamed after _service_json; an explicit 0 is
    // kept even where wait would select another default.
    {"SecondTimeLimitNameAlone",
     R"({"worker_timeout": 0, "program": "P", "encoding": "e", "lang": "cobol", "wait": true})",
     R"({"_path_ambiente": "@ROOT@", "_path_json": "svc/x.json", "content-type": "application/json", )"
     R"("response-size": 65536, "batch-maxvalue": 100, "audience": ["urn:briselws"], "program": "P", )"
     R"("encoding": "e", "lang": "cobol", "wait": true, "_service_json": "@FILE@", )"
     R"("worker-timeout": 0, "_service_path": "@ROOT@/svc"})"},
    {"LaterOfTwoEqualNamesCountsInTheFirstPlace",
     R"({"lang": "x", "program": "P", "encoding": "e", "wait": true, "lang": "cobol"})",
     R"({"_path_ambiente": "@ROOT@", "_path_json": "svc/x.json", "content-type": "application/json", )"
     R"("response-size": 65536, "batch-maxvalue": 100, "audience": ["urn:briselws"], "lang": "cobol", )"
     R"("program": "P", "encoding": "e", "wait": true, "_service_json": "@FILE@", )"
     R"("worker-timeout": 7, "_service_path": "@ROOT@/svc"})"},
};

TEST_F(ServiceLoader, LoadsTheExactDescriptor) {
  for (const Loaded& c : kLoaded) {
    SCOPED_TRACE(c.name);
    // The results are compared as compact JSON strings, so member order matters as much as member
    // values.
    EXPECT_EQ(json_compact(load_text(c.file)), expand(c.expected));
  }
}

// A member of the result, the descriptor being the required members and
// then `extra`.
struct MemberCase {
  // The members added after kRequired in the descriptor text.
  std::string_view extra;
  // The result member whose value is compared.
  std::string_view member;
  std::string_view expected;  // compact JSON of the member's value
};

// batch-maxvalue passes in 1..65535 after conversion and stays as written.
const MemberCase kBatchMaxvaluePasses[] = {
    {R"("batch-maxvalue": "42")", "batch-maxvalue", R"("42")"},
    {R"("batch-maxvalue": " +0042 ")", "batch-maxvalue", R"(" +0042 ")"},
    {R"("batch-maxvalue": 65535.5)", "batch-maxvalue", "65535.5"},
    {R"("batch-maxvalue": 1.9)", "batch-maxvalue", "1.9"},
    {R"("batch-maxvalue": true)", "batch-maxvalue", "true"},
    {R"("batch-maxvalue": 1)", "batch-maxvalue", "1"},
    {R"("batch-maxvalue": 65535)", "batch-maxvalue", "65535"},
    {R"("batch-maxvalue": "65535")", "batch-maxvalue", R"("65535")"},
};

// Without a time limit in the file, wait selects batch_timeout (3600) when
// false-like and worker_timeout (7) otherwise.
const MemberCase kWaitSelectsTheTimeLimit[] = {
    {R"("wait": false)", "worker-timeout", "3600"},
    {R"("wait": null)", "worker-timeout", "3600"},
    {R"("wait": 0)", "worker-timeout", "3600"},
    {R"("wait": 0.0)", "worker-timeout", "3600"},
    {R"("wait": -0.0)", "worker-timeout", "3600"},
    {R"("wait": "")", "worker-timeout", "3600"},
    {R"("wait": [])", "worker-timeout", "3600"},
    {R"("wait": {})", "worker-timeout", "3600"},
    {R"("wait": "no")", "worker-timeout", "7"},
    {R"("wait": "0")", "worker-timeout", "7"},
    {R"("wait": "false")", "worker-timeout", "7"},
    {R"("wait": 0.001)", "worker-timeout", "7"},
    {R"("wait": -1)", "worker-timeout", "7"},
    {R"("wait": [0])", "worker-timeout", "7"},
    {R"("wait": {"a": null})", "worker-timeout", "7"},
    {R"("wait": -123456789012345678901234567890)", "worker-timeout", "7"},
    // A time limit of any size stays as written.
    {R"("worker-timeout": 123456789012345678901234567890)", "worker-timeout",
     "123456789012345678901234567890"},
    {R"("response-size": 18446744073709551616)", "response-size", "18446744073709551616"},
};

// A program without a directory part loses ".acu" in any case; one with a
// directory part is joined with the root and normalised, its ending kept.
const MemberCase kProgramPath[] = {
    {R"("program": "PROG.ACU")", "program", R"("PROG")"},
    {R"("program": "prog.aCu")", "program", R"("prog")"},
    {R"("program": "PROG.acux")", "program", R"("PROG.acux")"},
    {R"("program": "PROG.ac")", "program", R"("PROG.ac")"},
    {R"("program": "sub/PROG.acu")", "program", R"("@ROOT@/sub/PROG.acu")"},
    {R"("program": "./PROG.ACU")", "program", R"("@ROOT@/PROG.ACU")"},
    {R"("program": "sub//./x/../PROG/")", "program", R"("@ROOT@/sub/PROG")"},
    {R"("program": "../bin/PROG")", "program", R"("@BASE@/bin/PROG")"},
    {R"("program": "/abs/PROG")", "program", R"("/abs/PROG")"},
    {R"("program": "/abs/../x/./PROG.acu")", "program", R"("/x/PROG.acu")"},
    {R"("program": "a\\b.acu")", "program", R"("a\\b")"},
};

// A given audience replaces the default ["urn:briselws"], and an empty array is kept as empty.
const MemberCase kAudience[] = {
    {R"("audience": [])", "audience", "[]"},
    {R"("audience": ["a", "b"])", "audience", R"(["a", "b"])"},
};

TEST_F(ServiceLoader, MemberValues) {
  // One loop runs all four tables; each span views a whole table, so the tables can differ in
  // length.
  for (const auto& table :
       {std::span<const MemberCase>(kBatchMaxvaluePasses),
        std::span<const MemberCase>(kWaitSelectsTheTimeLimit),
        std::span<const MemberCase>(kProgramPath), std::span<const MemberCase>(kAudience)}) {
    for (const MemberCase& c : table) {
      SCOPED_TRACE(c.extra);
      // Given after the required members, `extra` replaces the one of its
      // name: the later of two equal names counts.
      const ServiceDescriptor svc =
          load_text("{" + std::string(kRequired) + ", " + std::string(c.extra) + "}");
      EXPECT_EQ(json_compact(svc.at(std::string(c.member))),
                replace_all(expand(c.expected), "@BASE@", base_->string()));
    }
  }
}

// A descriptor text that must fail, with the expected error kind and message.
struct Rejected {
  std::string_view file;
  std::string_view kind;
  std::string_view message;
};

// Each case fails at the first failed check, so cases leave out members that are checked later;
// the order shown is lang, batch-maxvalue, then program, encoding and wait. Out-of-range
// batch-maxvalue messages show the converted integer (0.99 gives 0, " -007 " gives -7, 1e20 gives
// 100000000000000000000), while values that convert to no integer show their JSON text. The offset
// 11 in the UTF-8 cases is the byte right after "c" in `{"lang": "c`.
const Rejected kRejected[] = {
    // lang is checked before the other required members.
    {R"({"encoding": "e", "wait": true})", "InvalidServiceDescriptor",
     "Missing key 'lang' in '@FILE@'"},
    {R"({"program": "P", "encoding": "e", "lang": "COBOL", "wait": true})",
     "InvalidServiceDescriptor", "This varnelWS server does not support 'COBOL' services"},
    {R"({"lang": ""})", "InvalidServiceDescriptor",
     "This varnelWS server does not support '' services"},
    {R"({"lang": 5})", "InvalidServiceDescriptor",
     "This varnelWS server does not support '5' services"},
    {R"({"lang": null})", "InvalidServiceDescriptor",
     "This varnelWS server does not support 'null' services"},
    {R"({"lang": ["cobol"]})", "InvalidServiceDescriptor",
     "Invalid lang in '@FILE@': must be a text, not array"},
    {R"({"lang": {"cobol": 1}})", "InvalidServiceDescriptor",
     "Invalid lang in '@FILE@': must be a text, not object"},
    // batch-maxvalue: the converted integer out of range, before the other
    // required members are checked.
    {R"({"lang": "cobol", "batch-maxvalue": 0})", "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: '0'"},
    {R"({"lang": "cobol", "batch-maxvalue": 65536})", "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: '65536'"},
    {R"({"lang": "cobol", "batch-maxvalue": false})", "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: '0'"},
    {R"({"lang": "cobol", "batch-maxvalue": 0.99})", "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: '0'"},
    {R"({"lang": "cobol", "batch-maxvalue": -0.5})", "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: '0'"},
    {R"({"lang": "cobol", "batch-maxvalue": -7})", "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: '-7'"},
    {R"({"lang": "cobol", "batch-maxvalue": " -007 "})", "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: '-7'"},
    {R"({"lang": "cobol", "batch-maxvalue": "-0"})", "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: '0'"},
    {R"({"lang": "cobol", "batch-maxvalue": "000000000000000000000065536"})",
     "InvalidServiceDescriptor", "Invalid value for batch-maxvalue: '65536'"},
    {R"({"lang": "cobol", "batch-maxvalue": "123456789012345678901234567890"})",
     "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: '123456789012345678901234567890'"},
    {R"({"lang": "cobol", "batch-maxvalue": 18446744073709551615})", "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: '18446744073709551615'"},
    {R"({"lang": "cobol", "batch-maxvalue": -123456789012345678901234567890})",
     "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: '-123456789012345678901234567890'"},
    {R"({"lang": "cobol", "batch-maxvalue": 1e20})", "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: '100000000000000000000'"},
    {R"({"lang": "cobol", "batch-maxvalue": 1.5e300})", "InvalidServiceDescriptor",
     "Invalid value for batch-maxvalue: "
     "'15000000000000000787571403828066303730567028716622387323737811732677036869833622936795570626"
     "2067"
     "179606555666574932581726541378485304064586346718827718006047427258080138986370560674535069218"
     "213"
     "508905342985245619991762167855845146132011197911417021374186888818323008526425717350420829458"
     "029"
     "8189100810240'"},
    // batch-maxvalue that converts to no integer.
    {R"({"lang": "cobol", "batch-maxvalue": "4 2"})", "InvalidServiceDescriptor",
     R"(Invalid value for batch-maxvalue in '@FILE@': "4 2" is not an integer)"},
    {R"({"lang": "cobol", "batch-maxvalue": "1.5"})", "InvalidServiceDescriptor",
     R"(Invalid value for batch-maxvalue in '@FILE@': "1.5" is not an integer)"},
    {R"({"lang": "cobol", "batch-maxvalue": "0x10"})", "InvalidServiceDescriptor",
     R"(Invalid value for batch-maxvalue in '@FILE@': "0x10" is not an integer)"},
    {R"({"lang": "cobol", "batch-maxvalue": " "})", "InvalidServiceDescriptor",
     R"(Invalid value for batch-maxvalue in '@FILE@': " " is not an integer)"},
    {R"({"lang": "cobol", "batch-maxvalue": "+"})", "InvalidServiceDescriptor",
     R"(Invalid value for batch-maxvalue in '@FILE@': "+" is not an integer)"},
    {R"({"lang": "cobol", "batch-maxvalue": null})", "InvalidServiceDescriptor",
     R"(Invalid value for batch-maxvalue in '@FILE@': null is not an integer)"},
    {R"({"lang": "cobol", "batch-maxvalue": [1]})", "InvalidServiceDescriptor",
     R"(Invalid value for batch-maxvalue in '@FILE@': [1] is not an integer)"},
    // The other required members, in their order.
    {R"({"lang": "cobol"})", "InvalidServiceDescriptor", "Missing key 'program' in '@FILE@'"},
    {R"({"lang": "cobol", "program": "P", "wait": 1})", "InvalidServiceDescriptor",
     "Missing key 'encoding' in '@FILE@'"},
    {R"({"lang": "cobol", "program": "P", "encoding": "e"})", "InvalidServiceDescriptor",
     "Missing key 'wait' in '@FILE@'"},
    // audience: the kind of the value, then of the first element that is no text.
    {R"({"lang": "cobol", "program": "P", "encoding": "e", "wait": 1, "audience": "urn:x"})",
     "InvalidServiceDescriptor", "Invalid audience type 'text'"},
    {R"({"lang": "cobol", "program": "P", "encoding": "e", "wait": 1, "audience": null})",
     "InvalidServiceDescriptor", "Invalid audience type 'null'"},
    {R"({"lang": "cobol", "program": "P", "encoding": "e", "wait": 1, "audience": {}})",
     "InvalidServiceDescriptor", "Invalid audience type 'object'"},
    {R"({"lang": "cobol", "program": "P", "encoding": "e", "wait": 1, "audience": ["a", 1, null]})",
     "InvalidServiceDescriptor", "Invalid audience key type 'integer'"},
    {R"({"lang": "cobol", "program": "P", "encoding": "e", "wait": 1, "audience": [1.5]})",
     "InvalidServiceDescriptor", "Invalid audience key type 'float'"},
    {R"({"lang": "cobol", "program": "P", "encoding": "e", "wait": 1,
        "audience": ["a", 18446744073709551616]})",
     "InvalidServiceDescriptor", "Invalid audience key type 'integer'"},
    {R"({"lang": "cobol", "program": "P", "encoding": "e", "wait": 1, "audience": [["a"]]})",
     "InvalidServiceDescriptor", "Invalid audience key type 'array'"},
    // program must be a text, null included.
    {R"({"lang": "cobol", "program": null, "encoding": "e", "wait": 1})",
     "InvalidServiceDescriptor", "Invalid program in '@FILE@': must be a text, not null"},
    {R"({"lang": "cobol", "program": ["P"], "encoding": "e", "wait": 1})",
     "InvalidServiceDescriptor", "Invalid program in '@FILE@': must be a text, not array"},
    // Top levels that are not objects, an array of name/value pairs included.
    {R"([["lang", "cobol"], ["program", "P"], ["encoding", "e"], ["wait", 1]])",
     "InvalidServiceDescriptor", "The service file '@FILE@' does not hold a JSON object but array"},
    {R"("text")", "InvalidServiceDescriptor",
     "The service file '@FILE@' does not hold a JSON object but text"},
    {"null", "InvalidServiceDescriptor",
     "The service file '@FILE@' does not hold a JSON object but null"},
    // Bytes that are not UTF-8 or not JSON.
    {"\xef\xbb\xbf{\"lang\": \"cobol\"}", "JSONDecodeError",
     "The service file '@FILE@' is not valid JSON: unexpected UTF-8 byte-order mark at offset 0"},
    {"{\"lang\": \"c\xff\"}", "UnicodeDecodeError",
     "The service file '@FILE@' is not UTF-8: invalid UTF-8 byte 0xff at offset 11"},
    {"{\"lang\": \"c\xc0\xaf\"}", "UnicodeDecodeError",
     "The service file '@FILE@' is not UTF-8: invalid UTF-8 byte 0xc0 at offset 11"},
};

TEST_F(ServiceLoader, RejectsWithTheExactMessage) {
  for (const Rejected& c : kRejected) {
    SCOPED_TRACE(c.file);
    // Each table row goes through expect_failure, which checks both the kind and the expanded
    // message.
    expect_failure([&] { load_text(c.file); }, c.kind, c.message);
  }
}

// Syntax errors keep the reader's position and reason after the file's name.
TEST_F(ServiceLoader, RejectsTextThatIsNotJson) {
  for (const std::string_view text :
       {"", "{", "{\"lang\": \"cobol\",}", "{} {}", "{\"a\": NaN}", "{\"a\": 1e400}"}) {
    SCOPED_TRACE(text);
    try {
      load_text(text);
      ADD_FAILURE() << "no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "JSONDecodeError");
      const std::string prefix = expand("The service file '@FILE@' is not valid JSON: ");
      // Only the prefix is fixed; the rest is the reader's own reason, which must not be empty.
      EXPECT_TRUE(std::string_view(e.what()).starts_with(prefix)) << e.what();
      EXPECT_GT(std::string_view(e.what()).size(), prefix.size()) << "no reason given";
    }
  }
}

// A descriptor of `size` bytes: a valid object padded with spaces.
std::string descriptor_of_size(std::size_t size) {
  // `resize` pads with spaces, which JSON ignores; a size below the object's own length would cut
  // it and give invalid JSON.
  std::string text = "{" + std::string(kRequired) + "}";
  text.resize(size, ' ');
  return text;
}

TEST_F(ServiceLoader, LargestFileIs4095Bytes) {
  // 4095 bytes still loads, while 4096 bytes, one more, is refused.
  EXPECT_EQ(load_text(descriptor_of_size(4095)).at("program"), "PROG");
  expect_failure([&] { load_text(descriptor_of_size(4096)); }, "InvalidServiceDescriptor",
                 "The service file '@FILE@' is too big");
  // A much larger file gets the same message as one just over the limit.
  expect_failure([&] { load_text(descriptor_of_size(1 << 20)); }, "InvalidServiceDescriptor",
                 "The service file '@FILE@' is too big");
}

// A loader that read the whole file would take hours here; reading 4096
// bytes takes no time.
TEST_F(ServiceLoader, ReadsNoMoreThan4096BytesOfAHugeFile) {
  const fs::path file = fs::path(root_) / "svc/x.json";
  write_file(file, descriptor_of_size(4096));
  std::error_code ec;
  // This asks for a sparse file of 2^40 bytes; the error_code overload reports filesystems that
  // refuse it, and the case is then skipped.
  fs::resize_file(file, std::uintmax_t{1} << 40, ec);
  if (ec) GTEST_SKIP() << "no sparse file of 1 TiB here: " << ec.message();
  expect_failure([&] { get_service_from_file(*config_, root_, "svc/x.json"); },
                 "InvalidServiceDescriptor", "The service file '@FILE@' is too big");
}

TEST_F(ServiceLoader, DescriptorPathIsRelativeToTheRoot) {
  write_file(fs::path(root_) / "svc/x.json", "{" + std::string(kRequired) + "}");
  // Leading "/" of the descriptor path are dropped below a root.
  for (const char* path_json : {"svc/x.json", "/svc/x.json", "//svc/x.json"}) {
    const ServiceDescriptor svc = get_service_from_file(*config_, root_, path_json);
    EXPECT_EQ(svc.at("_service_json"), file_path()) << path_json;
    EXPECT_EQ(svc.at("_path_json"), path_json);
  }
  // A root that ends with a separator takes no second one.
  EXPECT_EQ(get_service_from_file(*config_, root_ + "/", "svc/x.json").at("_service_json"),
            file_path());
  // ".." is followed: opening what the path names is the job.
  write_file(*base_ / "other/y.json", "{" + std::string(kRequired) + "}");
  EXPECT_EQ(get_service_from_file(*config_, root_, "../other/y.json").at("_service_json"),
            root_ + "/../other/y.json");
}

TEST_F(ServiceLoader, EmptyRootUsesTheDescriptorPathAsGiven) {
  write_file(fs::path(root_) / "svc/x.json", R"({"program": "./sub//P.acu", "encoding": "e",
      "lang": "cobol", "wait": 1})");
  // With an empty root, the path is used as given and the program is not joined with any root.
  const ServiceDescriptor absolute = get_service_from_file(*config_, "", file_path());
  EXPECT_EQ(
      json_compact(absolute),
      expand(R"({"_path_ambiente": "", "_path_json": "@FILE@", )"
             R"("content-type": "application/json", "response-size": 65536, )"
             R"("batch-maxvalue": 100, "audience": ["urn:briselws"], "program": "sub/P.acu", )"
             R"("encoding": "e", "lang": "cobol", "wait": 1, "_service_json": "@FILE@", )"
             R"("worker-timeout": 7, "_service_path": "@ROOT@/svc"})"));

  // A relative descriptor path names a file below the current directory.
  const fs::path previous = fs::current_path();
  // This changes the process's working directory; it is restored before the checks, and
  // EXPECT_NO_THROW ensures the restore is reached even if the load throws.
  fs::current_path(root_);
  ServiceDescriptor relative;
  EXPECT_NO_THROW(relative = get_service_from_file(*config_, "", "svc/x.json"));
  fs::current_path(previous);
  // `value` with a default of "" makes a missing member a plain mismatch rather than an exception.
  EXPECT_EQ(relative.value("_service_json", ""), "svc/x.json");
  EXPECT_EQ(relative.value("_service_path", ""), "svc");
  EXPECT_EQ(relative.value("program", ""), "sub/P.acu");
}

TEST_F(ServiceLoader, MissingFileIsJsonNotFoundWithTheDebugLineOnlyInDebug) {
  // A directory named like the descriptor must be reported like a missing file.
  fs::create_directories(fs::path(root_) / "svc/dir.json");
  struct Case {
    const char* path_json;
    std::string file;
  };
  const Case cases[] = {
      {"svc/none.json", root_ + "/svc/none.json"},
      {"svc/dir.json", root_ + "/svc/dir.json"},  // a directory in its place
      {"", root_ + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path_json);
    for (const VarnelConfig* config : {config_, debug_config_}) {
      // Standard output is captured for each configuration, so only the debug configuration may
      // print the "Debug:" line naming the file looked for.
      testing::internal::CaptureStdout();
      expect_failure([&] { get_service_from_file(*config, root_, c.path_json); }, "Exception",
                     "JSON_NOT_FOUND");
      const std::string out = testing::internal::GetCapturedStdout();
      EXPECT_EQ(out, config->vnl_debug() ? "Debug: JSON_NOT_FOUND '" + c.file + "'\n" : "");
    }
  }
  // Nothing on standard output when the file is found, debug or not.
  write_file(fs::path(root_) / "svc/x.json", "{" + std::string(kRequired) + "}");
  testing::internal::CaptureStdout();
  get_service_from_file(*debug_config_, root_, "svc/x.json");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A NUL byte would cut the path short at the system call and open another
// file, here svc/x.json.
TEST_F(ServiceLoader, PathWithNulByteNamesNoFile) {
  write_file(fs::path(root_) / "svc/x.json", "{" + std::string(kRequired) + "}");
  using namespace std::string_view_literals;
  // The sv literal keeps the embedded NUL, so the view is longer than the C string up to that NUL.
  expect_failure([&] { get_service_from_file(*config_, root_, "svc/x.json\0.bak"sv); }, "Exception",
                 "JSON_NOT_FOUND");
  expect_failure(
      [&] { get_service_from_file(*config_, std::string(root_).append("\0/x"sv), "svc/x.json"); },
      "Exception", "JSON_NOT_FOUND");
}

// Counts the entries in /proc/self/fd; the iterator's own descriptor appears in both counts, so
// they stay comparable.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Failures after the file was opened close it again.
TEST_F(ServiceLoader, FailedLoadLeavesNoOpenFile) {
  // Skipped where the process's descriptors are not listed under /proc.
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd";
  const std::size_t before = open_descriptors();
  // Each text fails only after the file has been opened: too big, unfinished JSON, not an object,
  // and a missing program.
  for (const std::string& text : {descriptor_of_size(5000), std::string("{"), std::string("[]"),
                                  std::string(R"({"lang": "cobol"})")}) {
    EXPECT_THROW(load_text(text), Error);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace vnl
