/*
 * Tests the configuration loader through three entry points: json_config_from_file,
 * configuration_faults and the VarnelConfig object. Every case works on files written into a fresh
 * temporary directory. The ConfigTest fixture builds a minimal valid configuration, and each case
 * changes it, writes it as indented JSON and loads it. failure_of turns a thrown Error into a kind
 * and message pair, so tables of rows can state the exact expected failure. Some VarnelConfig
 * tests change file times, TMPDIR or the working directory, and restore the last two before they
 * end.
 */
#include "libconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/platform.h"
#include "file_text.h"

namespace vnl {
namespace {

namespace fs = std::filesystem;

// The kind and message of the failure of `action`; a test failure when it
// succeeds.
template <typename Action>
std::pair<std::string, std::string> failure_of(Action&& action) {
  // Only Error is caught here; any other exception thrown by action propagates out of failure_of
  // to the test.
  try {
    action();
  } catch (const Error& e) {
    return {e.kind(), e.what()};
  }
  // Reached only when action returned normally; the empty pair then makes the caller's comparisons
  // against non-empty kinds and messages fail as well.
  ADD_FAILURE() << "no failure";
  return {};
}

void write_bytes(const std::string& path, std::string_view bytes) {
  // trunc discards earlier contents, so one path can be rewritten row after row; binary mode
  // writes bytes such as 0xff or CR without newline translation.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// `text` with each LF replaced by the platform's line end.
std::string with_platform_line_ends(std::string_view text) {
  std::string out;
  // For example "a\nb" becomes "a", then platform::kLineEnd, then "b"; write_config's expected
  // file text is built this way.
  for (const char c : text) {
    if (c == '\n') {
      out += platform::kLineEnd;
    } else {
      out += c;
    }
  }
  return out;
}

void set_mtime(const std::string& path, std::int64_t nanoseconds) {
  using namespace std::chrono;
  // The count is taken as nanoseconds since the system clock's epoch and converted to the file
  // clock; 1'600'000'000'250'000'000 is 1600000000.25 seconds, which conf_mtime later reports as a
  // double.
  fs::last_write_time(path, file_clock::from_sys(sys_time<std::chrono::nanoseconds>(
                                std::chrono::nanoseconds(nanoseconds))));
}

// A worker entry with the nine members it must hold.
Json worker_entry() {
  // Each member has the kind the loader accepts; the WorkerWrongKind rows replace each one with a
  // value of another kind.
  return Json::parse(R"({"debug": false, "enabled": true, "encoding": "utf-8",
      "pool_size": 2, "proc_threads": 1, "variables": {}, "environ": {},
      "pooled_cmd": [], "batch_cmd": []})");
}

// A fresh directory per test, with a minimal valid configuration that each
// case changes before writing it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing X characters inside the buffer, so pattern afterwards holds
    // the created directory's name; the ASSERT ends SetUp if creation fails.
    std::string pattern = platform::temp_directory() + "/libconfig_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload does not throw, so a directory that cannot be fully removed does not
    // fail the test from TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // path_temp lies inside the per-test directory, so the directory the loader creates there is
  // removed with it. listen_port 8443 is the port that appears in the default node_url expected by
  // later tests.
  Json minimal() const {
    Json config = Json::object();
    config["service_name"] = "test";
    config["listen_port"] = 8443;
    config["path_ssl_crt"] = "crt.pem";
    config["path_ssl_key"] = "key.pem";
    config["path_temp"] = path("work");
    config["vnl_debug"] = false;
    // A single worker named cobol; the CTREE_CONF tests read and change its environ member.
    config["vnl_workers"] = {{"cobol", worker_entry()}};
    config["max_session_size"] = 1000;
    config["max_request_size"] = 2000;
    config["max_response_size"] = 3000;
    return config;
  }

  // Overwrites name (config.json by default) on each call, so a later write replaces the file a
  // VarnelConfig was built from.
  std::string write(const Json& config, std::string_view name = "config.json") const {
    const std::string file = path(name);
    write_bytes(file, json_indented(config));
    return file;
  }

  // Writes config and runs the loader on it, so each case goes through a real file read.
  Json load(const Json& config) const { return json_config_from_file(write(config)); }

  std::string dir_;
};

// ------------------------------------------------------------ invalid files

struct InvalidCase {
  // Used as the test name suffix by the generator below, so it must be unique and use only
  // letters, digits and underscores.
  std::string name;
  // Applied to a fresh minimal() configuration before it is written.
  std::function<void(Json&)> change;
  // The Error kind the load must throw; message is its exact what() text.
  std::string kind;
  std::string message;
};

// gtest prints a parameter with this; printing only the name keeps failure output short, since the
// std::function member has nothing useful to print.
void PrintTo(const InvalidCase& row, std::ostream* out) { *out << row.name; }

std::vector<InvalidCase> invalid_cases() {
  // Short aliases keep each row on as few lines as possible.
  const std::string A = "AssertionError";
  const std::string T = "TypeError";
  std::vector<InvalidCase> rows = {
      {"MissingMandatoryKey", [](Json& c) { c.erase("service_name"); }, A,
       "Missing parameter: 'service_name'"},
      {"MandatoryKeyNull", [](Json& c) { c["listen_port"] = nullptr; }, A,
       "Invalid parameter 'listen_port': must be 'integer', not 'null'"},
      {"IntegerWrittenWithFraction", [](Json& c) { c["listen_port"] = 80.0; }, A,
       "Invalid parameter 'listen_port': must be 'integer', not 'float'"},
      {"IntegerWrittenWithExponent", [](Json& c) { c["max_session_size"] = Json::parse("1e3"); }, A,
       "Invalid parameter 'max_session_size': must be 'integer', not 'float'"},
      {"BooleanGivenAsNumber", [](Json& c) { c["vnl_debug"] = 1; }, A,
       "Invalid parameter 'vnl_debug': must be 'boolean', not 'integer'"},
      {"NumberGivenAsText", [](Json& c) { c["worker_timeout"] = "5"; }, A,
       "Invalid parameter 'worker_timeout': must be 'number', not 'text'"},
      {"TextOrObjectGivenAsArray", [](Json& c) { c["jwt_private_key_data"] = Json::array(); }, A,
       "Invalid parameter 'jwt_private_key_data': must be 'text or object', not 'array'"},
      {"ProxiesGivenAsArray", [](Json& c) { c["vnl_proxies"] = Json::array(); }, A,
       "Invalid parameter 'vnl_proxies': must be 'object', not 'array'"},
      {"OptionalObjectGivenAsBoolean", [](Json& c) { c["shared_storage"] = true; }, A,
       "Invalid parameter 'shared_storage': must be 'object', not 'boolean'"},
      {"FirstFaultInTableOrderNotFileOrder",
       [](Json& c) {
         // Starts a new object with vnl_proxies so that key comes first in the written file; the
         // copied keys follow in their former order.
         Json front = {{"vnl_proxies", Json::array()}};
         for (const auto& [key, value] : c.items()) front[key] = value;
         // Assigning an existing key keeps its place. Although vnl_proxies precedes listen_port in
         // the file, the expected message names listen_port, so the loader checks keys in its own
         // order, not the file's.
         front["listen_port"] = "8443";
         c = std::move(front);
       },
       A, "Invalid parameter 'listen_port': must be 'integer', not 'text'"},
      {"WorkerMembersTestedInOrder",
       [](Json& c) {
         // Two problems in one worker, a wrong kind for debug and a missing environ; the message
         // names debug, the member checked first.
         c["vnl_workers"]["cobol"]["debug"] = 1;
         c["vnl_workers"]["cobol"].erase("environ");
       },
       A, "Invalid type for worker key 'debug'"},
      {"WorkerNamedInMessage",
       [](Json& c) {
         // A second worker lacking one member; the message names the worker, java, not the first
         // worker cobol.
         Json java = worker_entry();
         java.erase("enabled");
         c["vnl_workers"]["java"] = java;
       },
       A, "Invalid worker 'java', missing key 'enabled'"},
      {"WorkerEntryNotObject", [](Json& c) { c["vnl_workers"]["cobol"] = Json::array(); }, T,
       "Invalid value for worker 'cobol': must be 'object', not 'array'"},
      {"DevelSessionWithoutSes", [](Json& c) { c["devel_session"] = Json::object(); }, A,
       "Invalid devel_session parameter"},
      {"SharedStorageWithoutClass", [](Json& c) { c["shared_storage"] = Json::object(); }, A,
       "Invalid shared_storage parameter"},
      {"SharedStorageOtherClass",
       [](Json& c) {
         // Only cls values the loader knows pass; the message quotes the given class.
         c["shared_storage"] = {{"cls", "s3"}};
       },
       A, "Invalid shared_storage class 's3'"},
      {"SharedStorageClassNotText",
       [](Json& c) {
         // A non-text class is quoted as compact JSON, giving '[1, "a"]' in the message.
         c["shared_storage"] = {{"cls", {1, "a"}}};
       },
       A, "Invalid shared_storage class '[1, \"a\"]'"},
      {"NegativeConfigAutoreload", [](Json& c) { c["config_autoreload"] = -1; }, A,
       "Invalid negative value for variable config_autoreload"},
      {"NegativeBatchSpawnMinMen", [](Json& c) { c["batch_spawn_min_men"] = -1; }, A,
       "Invalid negative value for variable batch_spawn_min_men"},
      {"SignTestsInOrder",
       [](Json& c) {
         // All three are negative and config_autoreload is assigned last, yet it is the one
         // reported, so the sign checks run in the loader's order.
         c["worker_timeout"] = -1;
         c["batch_spawn_min_men"] = -1;
         c["config_autoreload"] = -1;
       },
       A, "Invalid negative value for variable config_autoreload"},
      {"BatchLimitCategoryNotObject",
       [](Json& c) {
         // Each category of batch_limits must itself be an object; a bare number is rejected.
         c["batch_limits"] = {{"running", 5}};
       },
       A, "Invalid value in batch_limits.running"},
      {"BatchLimitNotInteger",
       [](Json& c) {
         // Limit values must be integers; 2.5 fails while a boolean or an integer beyond 64 bits
         // passes elsewhere.
         c["batch_limits"] = {{"running", {{"user", 2.5}}}};
       },
       A, "Invalid value for batch_limits.running.user"},
      {"NegativeWorkerTimeout", [](Json& c) { c["worker_timeout"] = -1; }, A,
       "Invalid negative value for variable worker_timeout"},
      {"NegativeFractionalWorkerTimeout", [](Json& c) { c["worker_timeout"] = -0.5; }, A,
       "Invalid negative value for variable worker_timeout"},
      {"NegativeBigWorkerTimeout",
       [](Json& c) { c["worker_timeout"] = json_integer("-123456789012345678901234567890"); }, A,
       "Invalid negative value for variable worker_timeout"},
      {"BooleanGivenAsBigInteger",
       [](Json& c) { c["vnl_debug"] = json_integer("123456789012345678901234567890"); }, A,
       "Invalid parameter 'vnl_debug': must be 'boolean', not 'integer'"},
      {"ConfigAutoreloadNull", [](Json& c) { c["config_autoreload"] = nullptr; }, T,
       "Invalid value for variable config_autoreload: must be 'number', not 'null'"},
      {"BatchSpawnMinMenNull", [](Json& c) { c["batch_spawn_min_men"] = nullptr; }, T,
       "Invalid value for variable batch_spawn_min_men: must be 'number', not 'null'"},
      {"WorkerTimeoutNull", [](Json& c) { c["worker_timeout"] = nullptr; }, T,
       "Invalid value for variable worker_timeout: must be 'number', not 'null'"},
      {"BatchLimitsNull", [](Json& c) { c["batch_limits"] = nullptr; }, T,
       "Invalid value for batch_limits: must be 'object', not 'null'"},
      {"KeyFilePathNotText",
       [](Json& c) {
         // An object value for a key file path must map names to text; 5 under "*" is reported
         // with the member's dotted name.
         c["jwt_public_key_file"] = {{"*", 5}};
       },
       T, "Invalid value for jwt_public_key_file.*: must be 'text', not 'integer'"},
  };

  // Each of the nine members of a worker entry, missing and of another kind.
  const std::pair<const char*, Json> members[] = {
      {"debug", 1},          {"enabled", "true"},
      {"encoding", 8},       {"pool_size", 2.0},
      {"proc_threads", "1"}, {"variables", Json::array()},
      {"environ", "A=1"},    {"pooled_cmd", Json::object()},
      {"batch_cmd", "run"},
  };
  // Each of the nine members gives two rows, so eighteen generated rows follow the table above.
  for (const auto& [member, wrong] : members) {
    // A std::string copy, captured by value so the lambda owns its text after this iteration ends.
    const std::string name = member;
    rows.push_back({"WorkerMissing_" + name,
                    [name](Json& c) { c["vnl_workers"]["cobol"].erase(name); }, A,
                    "Invalid worker 'cobol', missing key '" + name + "'"});
    // The wrong value is captured by value too; pool_size 2.0 is a float even though it equals 2,
    // and floats fail the integer kind.
    rows.push_back({"WorkerWrongKind_" + name,
                    [name, wrong](Json& c) { c["vnl_workers"]["cobol"][name] = wrong; }, A,
                    "Invalid type for worker key '" + name + "'"});
  }
  return rows;
}

class InvalidConfigTest : public ConfigTest, public ::testing::WithParamInterface<InvalidCase> {};

// One instance per row; each gets its own temporary directory from the fixture.
TEST_P(InvalidConfigTest, FailsWithKindAndMessage) {
  Json config = minimal();
  GetParam().change(config);
  // The load must throw an Error; a returned result is recorded as a failure by failure_of.
  const auto [kind, message] = failure_of([&] { load(config); });
  EXPECT_EQ(kind, GetParam().kind);
  EXPECT_EQ(message, GetParam().message);
}

// The generator names each instance after its row, for example
// Rows/InvalidConfigTest.FailsWithKindAndMessage/MissingMandatoryKey.
INSTANTIATE_TEST_SUITE_P(Rows, InvalidConfigTest, ::testing::ValuesIn(invalid_cases()),
                         [](const auto& info) { return info.param.name; });

// Offsets count bytes from the start of the file. In the first row, '{' is byte 0, the quote
// before a is byte 1, a is byte 2, and counting on puts 0xff at byte 7. In the syntax row, '1' is
// byte 5, reported as column 6 because columns start at 1.
TEST_F(ConfigTest, FileFaultsNameThePathAndThePosition) {
  const std::string file = path("config.json");
  struct Row {
    std::string bytes;
    std::string kind;
    std::string message;
  } rows[] = {
      {"{\"a\": \"\xff\"}", "UnicodeDecodeError",
       "configuration file '" + file + "': invalid UTF-8 byte 0xff at offset 7"},
      {"\xef\xbb\xbf{}", "JSONDecodeError",
       "configuration file '" + file + "': unexpected UTF-8 byte-order mark at offset 0"},
      {"{\"a\" 1}", "JSONDecodeError",
       "configuration file '" + file +
           "': syntax error at line 1, column 6 (offset 5): expected ':' after a member name"},
      {"[1]", "TypeError",
       "Invalid value for configuration file '" + file + "': must be 'object', not 'array'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    // The same path is overwritten for each row, so the messages all name one file.
    write_bytes(file, row.bytes);
    const auto [kind, message] = failure_of([&] { json_config_from_file(file); });
    EXPECT_EQ(kind, row.kind);
    EXPECT_EQ(message, row.message);
  }

  // A missing file is an OSError whose message ends with the system's error text.
  const auto missing = failure_of([&] { json_config_from_file(path("none.json")); });
  EXPECT_EQ(missing.first, "OSError");
  EXPECT_EQ(missing.second, "cannot read configuration file '" + path("none.json") +
                                "': No such file or directory");
  // Passing the directory itself gives the directory error text rather than a parse error.
  const auto directory = failure_of([&] { json_config_from_file(dir_); });
  EXPECT_EQ(directory.first, "OSError");
  EXPECT_EQ(directory.second, "cannot read configuration file '" + dir_ + "': Is a directory");
}

TEST_F(ConfigTest, TheCheckListsEveryFaultOfAFileAtOnce) {
  // A valid file yields an empty list rather than an exception.
  EXPECT_EQ(configuration_faults(write(minimal())), std::vector<std::string>{});

  // Keys and worker members: all of them, in the loader's order.
  Json config = minimal();
  // The erases run proc_threads before encoding, yet the expected list names encoding first, so
  // worker members are reported in the loader's member order. These messages also differ in
  // wording from the ones load throws for the same problems.
  config.erase("service_name");
  config["max_request_size"] = "big";
  config["vnl_workers"]["cobol"].erase("proc_threads");
  config["vnl_workers"]["cobol"].erase("encoding");
  config["vnl_workers"]["cobol"]["pool_size"] = "2";
  // A worker entry that is not an object is reported together with the other key problems, not
  // instead of them.
  config["vnl_workers"]["other"] = 1;
  EXPECT_EQ(configuration_faults(write(config)),
            (std::vector<std::string>{
                "Missing parameter: 'service_name'",
                "Invalid parameter 'max_request_size': must be 'integer', not 'text'",
                "Invalid worker 'cobol', missing key 'encoding'",
                "Invalid worker 'cobol': 'pool_size' must be 'integer', not 'text'",
                "Invalid worker 'cobol', missing key 'proc_threads'",
                "Invalid worker 'other': must be 'object', not 'integer'",
            }));

  // Once the keys are sound, every further step's fault.
  config = minimal();
  // path_temp names a regular file, so its directory cannot be created.
  write_bytes(path("occupied"), "a file");
  config["path_temp"] = path("occupied");
  config["devel_session"] = Json::object();
  config["config_autoreload"] = -1;
  config["batch_limits"] = {{"running", {{"user", "six"}}}};
  // These four problems belong to later steps. Each fault text is prefixed with its kind, such as
  // "AssertionError: ", unlike the messages of the key checks above.
  const std::vector<std::string> faults = configuration_faults(write(config));
  // On a size mismatch the whole list is printed as compact JSON, to show which step was reported
  // or missed.
  ASSERT_EQ(faults.size(), 4u) << json_compact(Json(faults));
  EXPECT_TRUE(faults[0].starts_with("OSError: cannot create the directory path_temp")) << faults[0];
  EXPECT_EQ(faults[1], "AssertionError: Invalid devel_session parameter");
  EXPECT_EQ(faults[2], "AssertionError: Invalid negative value for variable config_autoreload");
  EXPECT_EQ(faults[3], "AssertionError: Invalid value for batch_limits.running.user");

  write_bytes(path("broken.json"), "{");
  // A file that does not parse gives exactly one entry, since no key can be checked.
  const std::vector<std::string> unreadable = configuration_faults(path("broken.json"));
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_TRUE(unreadable[0].starts_with("JSONDecodeError: configuration file '")) << unreadable[0];
}

TEST_F(ConfigTest, PathTempThatCannotBeCreatedFails) {
  write_bytes(path("occupied"), "a file");
  Json config = minimal();
  config["path_temp"] = path("occupied");
  const auto [kind, message] = failure_of([&] { load(config); });
  EXPECT_EQ(kind, "OSError");
  // Only the prefix is fixed; the rest is the system's error text.
  EXPECT_TRUE(
      message.starts_with("cannot create the directory path_temp '" + path("occupied") + "': "))
      << message;
}

TEST_F(ConfigTest, UnreadableKeyFileFails) {
  // Root reads any file whatever its mode; /proc/self/mem is a regular file
  // whose first page cannot be read.
  std::string key = path("key.pem");
  // Mode 0 makes the file unreadable for any user but root.
  write_bytes(key, "secret");
  ::chmod(key.c_str(), 0);
  if (::geteuid() == 0) key = "/proc/self/mem";
  Json config = minimal();
  // A text value is reported under the member name "*", as it is turned into a map with that key.
  config["jwt_private_key_file"] = key;
  const auto [kind, message] = failure_of([&] { load(config); });
  EXPECT_EQ(kind, "OSError");
  EXPECT_TRUE(message.starts_with("cannot read key file jwt_private_key_file.* '" + key + "': "))
      << message;
}

TEST_F(ConfigTest, PrivateKeyNeverAppearsInMessages) {
  // Text that must not appear in any error message.
  const std::string secret = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC";

  // A key written into the file with a bad escape: the reader's message
  // would quote the text it last read.
  write_bytes(path("config.json"),
              "{\"jwt_private_key_data\": \"" + secret + "\\q" + secret + "\"}");
  auto [kind, message] = failure_of([&] { json_config_from_file(path("config.json")); });
  EXPECT_EQ(kind, "JSONDecodeError");
  // The position is still reported, but no part of the key's text is quoted.
  EXPECT_NE(message.find("line 1, column"), std::string::npos) << message;
  EXPECT_EQ(message.find(secret.substr(0, 8)), std::string::npos) << message;

  // A key file that is not UTF-8.
  write_bytes(path("key.pem"), secret + "\xc3\x28" + secret);
  Json config = minimal();
  config["jwt_private_key_file"] = path("key.pem");
  std::tie(kind, message) = failure_of([&] { load(config); });
  EXPECT_EQ(kind, "UnicodeDecodeError");
  EXPECT_EQ(message, "key file jwt_private_key_file.* '" + path("key.pem") +
                         "' is not UTF-8 text (offset " + std::to_string(secret.size()) + ")");
}

// -------------------------------------------------------------- valid files

TEST_F(ConfigTest, MinimalFileIsCompletedInOrder) {
  Json config = minimal();
  // An unknown key with nested values passes through unchanged.
  config["custom"] = {{"x", {1, nullptr}}};
  const Json result = load(config);

  Json expected = config;
  const Json completed = Json::parse(R"({
      "node_url": "https://127.0.0.1:8443/",
      "node_uuid": "793d2401-4f2c-5545-928e-bfa0906958aa",
      "listen_address": "127.0.0.1",
      "server_threads": null,
      "jwt_public_key_file": null,
      "jwt_private_key_file": null,
      "jwt_public_key_data": {},
      "jwt_private_key_data": {},
      "batch_trashold": 86400,
      "batch_spawn_min_men": 134217728,
      "batch_latency": 3,
      "batch_limits": {"scheduled": {"user": 16, "tenant": 64, "server": 0},
                       "running": {"user": 6, "tenant": 12, "server": 36}},
      "batch_timeout": 86400,
      "worker_timeout": 5,
      "res_timeout": 300,
      "resources_db": {"https://127.0.0.1:8443/": "../etc/resources.json"},
      "vnl_auth_tpsid": {},
      "vnl_auth_pgsec": {},
      "devel_session": null,
      "shared_storage": {"path": "", "cls": "files", "maxdelay": 30},
      "path_websocket": "websocket",
      "path_www": "/www",
      "use_domain_tid": false,
      "auth_cache_timeout": 60,
      "auth_reqs_timeout": 5,
      "node_reqs_timeout": 60,
      "config_autoreload": 5,
      "enable_vnladmin": false,
      "enable_cttest": true,
      "session_min_iat": 0,
      "cache_cleanup_interval": 0,
      "vnl_proxies": []
  })");
  // Every default is appended after the file's keys in this order; assigning into expected keeps
  // the file's keys where they were.
  for (const auto& [key, value] : completed.items()) expected[key] = value;
  // The shared storage path is path_temp up to its last separator: dir_/work gives dir_.
  expected["shared_storage"]["path"] = dir_;
  // Comparing indented text also checks key order, which plain Json equality would not.
  EXPECT_EQ(json_indented(result), json_indented(expected));
  // One more entry than MANDATORY_PARAMETERS holds; the count fails if the loader adds or drops
  // any key.
  EXPECT_EQ(result.size(), MANDATORY_PARAMETERS.size() + 1);
}

TEST_F(ConfigTest, OptionalKeyGivenAsNullStaysNull) {
  Json config = minimal();
  // An explicit null is not replaced by the default for any of these keys.
  for (const char* key : {"listen_address", "server_threads", "batch_trashold", "path_www",
                          "resources_db", "vnl_auth_pgsec", "enable_cttest", "vnl_proxies"}) {
    config[key] = nullptr;
  }
  const Json result = load(config);
  for (const char* key : {"listen_address", "server_threads", "batch_trashold", "path_www",
                          "resources_db", "vnl_auth_pgsec", "enable_cttest", "vnl_proxies"}) {
    EXPECT_TRUE(result[key].is_null()) << key;
  }
}

// The number kinds accept booleans and keep each value as it was written rather than converting
// it.
TEST_F(ConfigTest, KindsAcceptBooleansAsNumbersAndNumbersAsWritten) {
  Json config = minimal();
  config["listen_port"] = true;
  config["worker_timeout"] = 0.5;
  config["batch_timeout"] = -3;
  config["session_min_iat"] = Json::parse("1e3");
  config["max_request_size"] = false;
  config["config_autoreload"] = 0;
  config["vnl_workers"]["cobol"]["pool_size"] = true;
  const Json result = load(config);
  EXPECT_EQ(result["listen_port"], true);
  // listen_port true is used as port 1 in the derived node_url, which in turn changes the derived
  // node_uuid.
  EXPECT_EQ(result["node_url"], "https://127.0.0.1:1/");
  EXPECT_EQ(result["node_uuid"], "222f9f97-d341-5f59-9661-a5caeb5f5d8c");
  EXPECT_EQ(result["worker_timeout"], 0.5);
  // batch_timeout takes a negative value, while worker_timeout and the other sign-checked values
  // reject one.
  EXPECT_EQ(result["batch_timeout"], -3);

  config["worker_timeout"] = 0;
  // Zero is not negative, so it passes the sign check.
  EXPECT_EQ(load(config)["worker_timeout"], 0);
}

TEST_F(ConfigTest, IntegersBeyond64BitsPassAsIntegersAndStayExact) {
  const Json big = json_integer("123456789012345678901234567890");
  Json config = minimal();
  config["listen_port"] = big;
  config["batch_timeout"] = big;
  config["batch_limits"] = {{"running", {{"user", big}}}};
  config["vnl_workers"]["cobol"]["pool_size"] = big;
  config["account"] = {{"number", json_integer("-18446744073709551616")}};
  const std::string file = write(config);
  // Confirms the writer put the digits into the file exactly, so the loader is really given a
  // number beyond 64 bits.
  ASSERT_NE(test::file_text(file).find(R"("listen_port": 123456789012345678901234567890,)"),
            std::string::npos);
  const Json result = json_config_from_file(file);
  // The node_url is built from the integer's full digits.
  EXPECT_EQ(result["node_url"], "https://127.0.0.1:123456789012345678901234567890/");
  EXPECT_EQ(result["batch_timeout"], big);
  EXPECT_EQ(json_compact(result["batch_limits"]["running"]),
            R"({"user": 123456789012345678901234567890, "tenant": 12, "server": 36})");
  // A large negative value inside an unknown key is kept exact through loading and writing.
  EXPECT_EQ(json_compact(result["account"]), R"({"number": -18446744073709551616})");
}

TEST_F(ConfigTest, BufferSizesBeyond64BitIntegersFailWithTheirName) {
  const std::pair<const char*, const char*> rows[] = {
      {"max_session_size", "123456789012345678901234567890"},
      {"max_request_size", "18446744073709551615"},
      {"max_response_size", "-123456789012345678901234567890"},
  };
  for (const auto& [key, value] : rows) {
    SCOPED_TRACE(key);
    Json config = minimal();
    config[key] = json_integer(value);
    const std::string file = write(config);
    // The loader accepts these values; only building a VarnelConfig, which stores the sizes as
    // 64-bit integers, rejects them.
    EXPECT_NO_THROW(json_config_from_file(file));
    const auto [kind, message] = failure_of([&] { VarnelConfig loaded(file); });
    EXPECT_EQ(kind, "OverflowError");
    EXPECT_EQ(message, "Invalid value for " + std::string(key) + ": " + value +
                           " does not fit a 64-bit integer");
  }
}

// node_uuid is derived from node_url's exact text: with or without the trailing slash, and with
// non-ASCII characters, each gives its own UUID. A given node_uuid is kept even when it is not a
// UUID.
TEST_F(ConfigTest, NodeUuidIsNameBasedOnNodeUrlAsWritten) {
  struct Row {
    Json node_url;
    Json node_uuid;
    std::string expected_url;
    std::string expected_uuid;
  } rows[] = {
      {nullptr, nullptr, "https://127.0.0.1:8443/", "793d2401-4f2c-5545-928e-bfa0906958aa"},
      {"https://127.0.0.1:8443", nullptr, "https://127.0.0.1:8443",
       "6ef66337-da39-5600-bdad-ca6de8245cea"},
      {"https://node.example:9000/", nullptr, "https://node.example:9000/",
       "ec976d06-7543-5438-8f8e-6297970ff3ca"},
      {"https://127.0.0.1:8443/\u00e9", nullptr, "https://127.0.0.1:8443/\u00e9",
       "5508d74b-3b6b-5961-a0d5-48dac926ebc9"},
      {nullptr, "not-a-uuid", "https://127.0.0.1:8443/", "not-a-uuid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected_url);
    Json config = minimal();
    config["node_url"] = row.node_url;
    config["node_uuid"] = row.node_uuid;
    const Json result = load(config);
    EXPECT_EQ(result["node_url"], row.expected_url);
    EXPECT_EQ(result["node_uuid"], row.expected_uuid);
  }
}

TEST_F(ConfigTest, SharedStorageIsCompleted) {
  Json config = minimal();
  config["path_temp"] = path("data/work/tmp/");
  // A trailing separator on path_temp leaves the whole directory as the shared storage path, and
  // the nested directories are all created.
  EXPECT_EQ(load(config)["shared_storage"],
            Json({{"path", path("data/work/tmp")}, {"cls", "files"}, {"maxdelay", 30}}));
  EXPECT_TRUE(fs::is_directory(path("data/work/tmp")));

  config["shared_storage"] = {{"cls", "files"}};
  // A given shared_storage only gains the missing maxdelay; no path is added to it.
  EXPECT_EQ(load(config)["shared_storage"], Json({{"cls", "files"}, {"maxdelay", 30}}));

  config["shared_storage"] = {{"maxdelay", 2}, {"cls", "files"}, {"bucket", "b"}};
  // Given members and unknown ones are kept, and nothing is added when maxdelay is already
  // present.
  EXPECT_EQ(load(config)["shared_storage"], config["shared_storage"]);

  // A relative path_temp without a separator: created in the system's
  // directory for temporary files, and the shared storage path is empty.
  const std::optional<std::string> tmpdir = platform::get_env("TMPDIR");
  ::setenv("TMPDIR", dir_.c_str(), 1);
  config.erase("shared_storage");
  // With TMPDIR set to dir_, the directory is created as dir_/tmp, and "tmp" has no separator, so
  // the storage path is empty.
  config["path_temp"] = "tmp";
  Json result;
  EXPECT_NO_THROW(result = load(config));
  EXPECT_EQ(result["shared_storage"]["path"], "");
  EXPECT_EQ(result["path_temp"], "tmp");  // the file's text, kept as it is
  EXPECT_TRUE(fs::is_directory(path("tmp")));
  // Every path derived from it is absolute, wherever the process is.
  const fs::path before = fs::current_path();
  // From the root directory, a relative result would resolve elsewhere; the accessor must still
  // give dir_/tmp.
  fs::current_path("/");
  EXPECT_EQ(VarnelConfig(write(config)).path_temp(), path("tmp"));
  // Restores the working directory, and then TMPDIR below, so later tests see the former process
  // state.
  fs::current_path(before);
  if (tmpdir) {
    ::setenv("TMPDIR", tmpdir->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST_F(ConfigTest, PathTempWithANulFailsBeforeCreatingAnything) {
  Json config = minimal();
  // The string keeps the NUL, so the path text goes on past it.
  config["path_temp"] = path("made") + std::string(1, '\0') + "cut";
  const auto [kind, message] = failure_of([&] { load(config); });
  EXPECT_EQ(kind, "AssertionError");
  EXPECT_EQ(message, "Invalid path_temp: a path cannot hold a NUL character");
  // The part before the NUL must not have been created as a directory.
  EXPECT_FALSE(fs::exists(path("made")));
}

// The file's categories come first, then any missing default categories; within a category, the
// file's members come first, then missing default members. For example scheduled with server 4 and
// extra 1 gains user 16 and tenant 64, but not the default server 0.
TEST_F(ConfigTest, BatchLimitsMergeFileFirstThenDefaults) {
  Json config = minimal();
  config["batch_limits"] = {{"running", {{"user", 2}}}};
  EXPECT_EQ(json_compact(load(config)["batch_limits"]),
            R"({"running": {"user": 2, "tenant": 12, "server": 36}, )"
            R"("scheduled": {"user": 16, "tenant": 64, "server": 0}})");

  config["batch_limits"] = {{"nightly", {{"burst", true}}},
                            {"scheduled", {{"server", 4}, {"extra", 1}}}};
  EXPECT_EQ(json_compact(load(config)["batch_limits"]),
            R"({"nightly": {"burst": true}, )"
            R"("scheduled": {"server": 4, "extra": 1, "user": 16, "tenant": 64}, )"
            R"("running": {"user": 6, "tenant": 12, "server": 36}})");
}

TEST_F(ConfigTest, TextValuesBecomeMapsAndLegacyKeyFillsNullTpsid) {
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    Json tpsid;
  } rows[] = {
      {"tpsid null takes the legacy key",
       [](Json& c) {
         c["vnl_auth_tpsid"] = nullptr;
         c["quendra_auth"] = "Q";
       },
       {{"*", "Q"}}},
      {"tpsid absent keeps its default", [](Json& c) { c["quendra_auth"] = "Q"; }, Json::object()},
      {"tpsid null without legacy key", [](Json& c) { c["vnl_auth_tpsid"] = nullptr; }, nullptr},
      {"tpsid text", [](Json& c) { c["vnl_auth_tpsid"] = "T"; }, {{"*", "T"}}},
  };
  for (const auto& row : rows) {
    // Each row starts from a fresh minimal configuration.
    SCOPED_TRACE(row.name);
    Json config = minimal();
    row.change(config);
    const Json result = load(config);
    EXPECT_EQ(result["vnl_auth_tpsid"], row.tpsid);
    // The legacy key is removed from the result in every row, whether or not it filled
    // vnl_auth_tpsid.
    EXPECT_FALSE(result.contains("quendra_auth"));
  }

  Json config = minimal();
  config["node_url"] = "https://node.example/";
  config["vnl_auth_pgsec"] = "P";
  config["resources_db"] = "/etc/res.json";
  const Json result = load(config);
  EXPECT_EQ(result["vnl_auth_pgsec"], Json({{"*", "P"}}));
  // A text resources_db is keyed by the node_url in effect, here the one given in the file.
  EXPECT_EQ(result["resources_db"], Json({{"https://node.example/", "/etc/res.json"}}));
}

TEST_F(ConfigTest, KeyFilesReplaceKeyData) {
  // CRLF and lone CR both become LF in the loaded data, and the UTF-8 bytes become é.
  write_bytes(path("public.pem"), "line1\r\nline2\rline3\n\xc3\xa9");
  write_bytes(path("private.pem"), "PRIVATE\r\n");
  Json config = minimal();
  config["jwt_public_key_data"] = "inline";
  config["jwt_public_key_file"] = path("public.pem");
  // h0 has no file entry and stays; h2's file is missing, so its inline value stays too.
  config["jwt_private_key_data"] = {{"h0", "zero"}, {"h2", "kept"}};
  // A path with a NUL names no file, not the file before the NUL.
  config["jwt_private_key_file"] = {{"h1", path("private.pem")},
                                    {"h2", path("missing.pem")},
                                    {"h3", dir_},
                                    {"h4", path("private.pem") + std::string(1, '\0') + "junk"}};
  const Json result = load(config);
  // The file contents replace the inline text, and the text path becomes a map under "*".
  EXPECT_EQ(result["jwt_public_key_data"], Json({{"*", "line1\nline2\nline3\n\u00e9"}}));
  EXPECT_EQ(result["jwt_public_key_file"], Json({{"*", path("public.pem")}}));
  // Only h1's file was read, and its entry is appended after the existing ones. The missing file,
  // the directory and the path with a NUL add nothing and raise nothing, unlike the unreadable
  // file in UnreadableKeyFileFails.
  EXPECT_EQ(json_compact(result["jwt_private_key_data"]),
            R"({"h0": "zero", "h2": "kept", "h1": "PRIVATE\n"})");
  EXPECT_EQ(result["jwt_private_key_file"], config["jwt_private_key_file"]);
}

TEST_F(ConfigTest, MemberGivenTwiceKeepsLaterValueAtFirstPlace) {
  Json config = minimal();
  std::string text = json_indented(config);
  // rfind finds the root object's closing brace, so the duplicate member goes last at top level.
  text.insert(text.rfind('}'), ", \"listen_port\": 9000");
  write_bytes(path("config.json"), text);
  const Json result = json_config_from_file(path("config.json"));
  EXPECT_EQ(result["listen_port"], 9000);
  // The second key of minimal() is listen_port; the later value replaces the first without moving
  // it.
  EXPECT_EQ(std::next(result.begin()).key(), "listen_port");
  // The derived node_url uses the value that was kept, 9000.
  EXPECT_EQ(result["node_url"], "https://127.0.0.1:9000/");
}

TEST_F(ConfigTest, LessCommonValidShapesPass) {
  Json config = minimal();
  config["devel_session"] = {{"ses", Json::object()}};
  config["vnl_workers"]["cobol"]["extra"] = {{"path_vcbl", "/opt/vcbl"}};
  // Extra worker members pass the member checks and are kept.
  EXPECT_EQ(load(config)["vnl_workers"], config["vnl_workers"]);

  config["vnl_workers"] = Json::object();
  // An empty set of workers is valid.
  EXPECT_EQ(load(config)["vnl_workers"], Json::object());
}

TEST_F(ConfigTest, PathTempCreatedBeforeALaterFaultStays) {
  Json config = minimal();
  config["path_temp"] = path("a/b/c");
  config["worker_timeout"] = -1;
  EXPECT_THROW(load(config), Error);
  // A later failure does not remove a directory already created for path_temp.
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
}

// ----------------------------------------------------------- VarnelConfig

TEST(ConfigFileArgument, SearchesArgumentsAfterProgramName) {
  using Args = std::vector<std::string>;
  // The expected value is the argument following the first -c or --config after the program name.
  struct Row {
    Args args;
    std::optional<std::string> file;
  } rows[] = {
      {{"prog"}, std::nullopt},
      {{"prog", "-c", "a.json", "--config", "b.json"}, "a.json"},
      {{"prog", "--config", "b.json", "-c", "a.json"}, "b.json"},
      {{"prog", "--config=a.json"}, std::nullopt},
      {{"prog", "-x", "-c", "-c"}, "-c"},
      {{"-c", "a.json"}, std::nullopt},
  };
  for (const auto& row : rows) {
    // Prints the argument list so a failing row can be identified.
    SCOPED_TRACE(::testing::PrintToString(row.args));
    EXPECT_EQ(VarnelConfig::config_file_argument(row.args), row.file);
  }
  // A flag with no following argument throws instead of returning nullopt.
  for (const Args& args : {Args{"prog", "-x", "-c"}, Args{"prog", "--config"}}) {
    const auto [kind, message] = failure_of([&] { VarnelConfig::config_file_argument(args); });
    EXPECT_EQ(kind, "AssertionError");
    EXPECT_EQ(message, "Missing config file name");
  }
}

TEST_F(ConfigTest, ConfigFileMustBeARegularFile) {
  // A directory and a missing path both give the same message, so only a regular file is accepted.
  for (const std::string& file : {dir_, path("none.json")}) {
    const auto [kind, message] = failure_of([&] { VarnelConfig{file}; });
    EXPECT_EQ(kind, "AssertionError");
    EXPECT_EQ(message, "Missing config file '" + file + "'");
  }
}

TEST(VarnelConfigDefaults, DefaultFileIsEtcConfigJsonUnderInstallPath) {
  // The install path is two levels above the running executable, the directory above the one that
  // holds it.
  const fs::path exe = fs::canonical("/proc/self/exe");
  const std::string install = exe.parent_path().parent_path().string();
  // The default file must be absent, or construction would not throw the expected error.
  ASSERT_FALSE(fs::exists(install + "/etc/config.json"));
  const auto [kind, message] = failure_of([] { VarnelConfig{}; });
  EXPECT_EQ(kind, "AssertionError");
  EXPECT_EQ(message, "Missing config file '" + install + "/etc/config.json'");
}

TEST_F(ConfigTest, ObjectExposesTheLoadedConfiguration) {
  const std::string file = write(minimal());
  set_mtime(file, 1'600'000'000'250'000'000);
  VarnelConfig config(file);
  EXPECT_EQ(config.config_file(), file);
  EXPECT_EQ(config.install_path(),
            fs::canonical("/proc/self/exe").parent_path().parent_path().string());
  // The sub-second part of the file time is kept: the 250'000'000 nanoseconds set above become
  // .25.
  EXPECT_DOUBLE_EQ(config.conf_mtime(), 1'600'000'000.25);
  EXPECT_EQ(config.version(), 20211000);
  EXPECT_EQ(config.config_json(), json_config_from_file(file));
  EXPECT_FALSE(config.vnl_debug());
  // json_indent is null while vnl_debug is false and 4 when it is true, as the end of this test
  // shows.
  EXPECT_TRUE(config.json_indent().is_null());
  EXPECT_EQ(config.path_temp(), path("work"));
  EXPECT_EQ(config.node_uuid(), "793d2401-4f2c-5545-928e-bfa0906958aa");
  EXPECT_EQ(config.max_session_size(), 1000);
  EXPECT_EQ(config.max_request_size(), 2000);
  EXPECT_EQ(config.max_response_size(), 3000);
  EXPECT_EQ(config.worker_timeout(), 5);
  EXPECT_EQ(config["listen_address"], "127.0.0.1");
  // No graceful_callback or logger is set after construction.
  EXPECT_FALSE(config.graceful_callback);
  EXPECT_FALSE(config.logger);

  // operator[] throws KeyError for keys the configuration does not hold.
  const auto [kind, message] = failure_of([&] { config["no_such_key"]; });
  EXPECT_EQ(kind, "KeyError");
  EXPECT_EQ(message, "Unknown configuration key 'no_such_key'");

  // The attribute is the stored value itself.
  config.vnl_workers()["cobol"]["debug"] = true;
  config["batch_limits"]["running"]["user"] = 1;
  EXPECT_EQ(config.config_json()["vnl_workers"]["cobol"]["debug"], true);
  EXPECT_EQ(config.config_json()["batch_limits"]["running"]["user"], 1);

  Json debug = minimal();
  debug["vnl_debug"] = true;
  EXPECT_EQ(VarnelConfig(write(debug)).json_indent(), 4);
}

TEST_F(ConfigTest, CtreeConfFromTheCobolWorkerEnviron) {
  // The file's time is set so the expected ctree_mtime can be given exactly.
  write_bytes(path("ctree.conf"), "x");
  set_mtime(path("ctree.conf"), 1'500'000'000'500'000'000);
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    Json ctree_conf;
    double ctree_mtime;
  } rows[] = {
      {"no cobol entry",
       [](Json& c) {
         c["vnl_workers"] = {{"java", worker_entry()}};
       },
       nullptr, 0},
      {"no member", [](Json&) {}, nullptr, 0},
      {"empty text", [](Json& c) { c["vnl_workers"]["cobol"]["environ"]["CTREE_CONF"] = ""; }, "",
       0},
      {"existing file",
       [this](Json& c) { c["vnl_workers"]["cobol"]["environ"]["CTREE_CONF"] = path("ctree.conf"); },
       path("ctree.conf"), 1'500'000'000.5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json config = minimal();
    row.change(config);
    // Each row builds a new object from a rewritten file.
    const VarnelConfig object(write(config));
    EXPECT_EQ(object._ctree_conf(), row.ctree_conf);
    EXPECT_DOUBLE_EQ(object._ctree_mtime(), row.ctree_mtime);
  }

  Json config = minimal();
  config["vnl_workers"]["cobol"]["environ"]["CTREE_CONF"] = path("missing.conf");
  // A named file that does not exist makes construction throw OSError.
  auto [kind, message] = failure_of([&] { VarnelConfig{write(config)}; });
  EXPECT_EQ(kind, "OSError");
  EXPECT_TRUE(message.starts_with("cannot read the modification time of CTREE_CONF '" +
                                  path("missing.conf") + "': "))
      << message;

  // A non-text CTREE_CONF is a TypeError naming the worker.
  config["vnl_workers"]["cobol"]["environ"]["CTREE_CONF"] = 5;
  std::tie(kind, message) = failure_of([&] { VarnelConfig{write(config)}; });
  EXPECT_EQ(kind, "TypeError");
  EXPECT_EQ(message,
            "Invalid value for CTREE_CONF of the worker 'cobol': must be 'text', not 'integer'");
}

TEST_F(ConfigTest, ReloadTakesNewValuesButNotConfMtime) {
  const std::string file = write(minimal());
  set_mtime(file, 1'600'000'000'000'000'000);
  VarnelConfig config(file);
  std::vector<std::vector<std::string>> logged;
  // The logger receives one vector of messages per call; logged is captured by reference and
  // outlives config.
  config.logger = [&](const std::vector<std::string>& messages) { logged.push_back(messages); };

  Json changed = minimal();
  changed["vnl_debug"] = true;
  changed["path_temp"] = path("other");
  changed["node_uuid"] = "fixed";
  changed["max_session_size"] = 7;
  changed["max_request_size"] = 8;
  changed["max_response_size"] = 9;
  // Rewriting the file also gives it a new modification time, yet conf_mtime below keeps the time
  // read at construction.
  write(changed);
  config.reload();

  EXPECT_EQ(logged,
            std::vector<std::vector<std::string>>{{"Reloading configuration from '" + file + "'"}});
  EXPECT_TRUE(config.vnl_debug());
  EXPECT_EQ(config.json_indent(), 4);
  EXPECT_EQ(config.path_temp(), path("other"));
  EXPECT_EQ(config.node_uuid(), "fixed");
  EXPECT_EQ(config.max_session_size(), 7);
  EXPECT_EQ(config.max_request_size(), 8);
  EXPECT_EQ(config.max_response_size(), 9);
  EXPECT_EQ(config.config_json(), json_config_from_file(file));
  // reload takes the new values but leaves conf_mtime as it was.
  EXPECT_DOUBLE_EQ(config.conf_mtime(), 1'600'000'000.0);
}

TEST_F(ConfigTest, FailedReloadKeepsEveryFormerValue) {
  write_bytes(path("ctree.conf"), "x");
  set_mtime(path("ctree.conf"), 1'500'000'000'000'000'000);
  Json first = minimal();
  first["vnl_workers"]["cobol"]["environ"]["CTREE_CONF"] = path("ctree.conf");
  const std::string file = write(first);
  VarnelConfig config(file);
  const Json before = config.config_json();

  Json broken = minimal();
  broken["vnl_debug"] = true;
  broken["max_session_size"] = 7;
  broken["worker_timeout"] = -1;
  write(broken);
  // The first reload fails on a value check and the second on parsing; neither changes any stored
  // value.
  EXPECT_THROW(config.reload(), Error);
  write_bytes(file, "{");
  EXPECT_THROW(config.reload(), Error);

  EXPECT_EQ(config.config_json(), before);
  EXPECT_FALSE(config.vnl_debug());
  EXPECT_TRUE(config.json_indent().is_null());
  EXPECT_EQ(config.max_session_size(), 1000);
  EXPECT_EQ(config._ctree_conf(), path("ctree.conf"));
  EXPECT_DOUBLE_EQ(config._ctree_mtime(), 1'500'000'000.0);

  // A fault of the c-tree file alone: the new configuration is in place, the
  // c-tree time keeps its former value.
  Json missing_ctree = minimal();
  missing_ctree["vnl_debug"] = true;
  missing_ctree["vnl_workers"]["cobol"]["environ"]["CTREE_CONF"] = path("missing.conf");
  write(missing_ctree);
  EXPECT_THROW(config.reload(), Error);
  EXPECT_TRUE(config.vnl_debug());
  EXPECT_EQ(config.json_indent(), 4);
  EXPECT_EQ(config.config_json()["vnl_debug"], true);
  EXPECT_EQ(config._ctree_conf(), path("missing.conf"));
  // The c-tree time is the one read from the former file, since the new one has none.
  EXPECT_DOUBLE_EQ(config._ctree_mtime(), 1'500'000'000.0);
}

TEST_F(ConfigTest, SourceConfigReturnsTheFileAsStored) {
  Json stored = minimal();
  stored["quendra_auth"] = "Q";
  stored["listen_port"] = 1;
  VarnelConfig config(write(stored));
  // The stored text comes back as written: no defaults are added and the legacy key stays.
  EXPECT_EQ(json_indented(config.source_config()), json_indented(stored));

  write_bytes(config.config_file(), "[1, 2");
  // The file is read again on each call, so an unparsable file now throws.
  const auto [kind, message] = failure_of([&] { config.source_config(); });
  EXPECT_EQ(kind, "JSONDecodeError");
  EXPECT_TRUE(message.starts_with("configuration file '" + config.config_file() + "': "))
      << message;
}

TEST_F(ConfigTest, WriteConfigReplacesTheFileWhole) {
  const std::string file = write(minimal());
  set_mtime(file, 1'600'000'000'000'000'000);
  ::chmod(file.c_str(), 0640);
  VarnelConfig config(file);
  const Json loaded = config.config_json();

  // The expected text shows the format: a top-level null member is dropped while a nested one is
  // kept, é is written as an escape, the indent is four spaces, lines end with the platform's line
  // end and there is no final line end.
  config.write_config(Json::parse(R"({"a": 1, "b": null, "c": {"d": null}, "e": "\u00e9"})"));
  const std::string expected = with_platform_line_ends(
      "{\n    \"a\": 1,\n    \"c\": {\n        \"d\": null\n    },\n"
      "    \"e\": \"\\u00e9\"\n}");
  EXPECT_EQ(test::file_text(file), expected);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file's permission bits survive the rewrite.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Writing does not reload: the loaded configuration and conf_mtime stay as they were.
  EXPECT_EQ(config.config_json(), loaded);
  EXPECT_DOUBLE_EQ(config.conf_mtime(), 1'600'000'000.0);

  // Nothing to write as JSON, or not an object: the file stays as it was.
  for (const Json& bad : {Json({{"a", Json::binary({1, 2})}}), Json::array()}) {
    // A binary value cannot be written as JSON and an array is not an object; in both cases the
    // file keeps its former text.
    EXPECT_THROW(config.write_config(bad), Error);
    EXPECT_EQ(test::file_text(file), expected);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Only the config file and the work directory made for path_temp remain, so no extra files are
  // left behind by writing.
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "work"}));
}

TEST_F(ConfigTest, WriteConfigThroughASymbolicLinkReplacesItsTarget) {
  const std::string target = write(minimal(), "real.json");
  fs::create_symlink(target, path("config.json"));
  VarnelConfig config(path("config.json"));
  config.write_config({{"a", 1}});
  // The link itself stays a link; the file it points to gets the new text.
  EXPECT_TRUE(fs::is_symlink(path("config.json")));
  EXPECT_EQ(test::file_text(target), with_platform_line_ends("{\n    \"a\": 1\n}"));
}

}  // namespace
}  // namespace vnl
