// The gateway's parts without sockets: settings from a real configuration
// file, path routing, the descriptor cache, the submit arguments, client
// addresses behind proxies and the Prometheus text. The behaviours that need
// HTTP are tested through a running gateway (tests/gateway/test_*.py).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "calls.h"
#include "common/error.h"
#include "common/json_value.h"
#include "common/json_writer.h"
#include "environments.h"
#include "http_server.h"
#include "libconfig.h"
#include "metrics.h"
#include "routing.h"
#include "settings.h"

namespace vnl::gateway {
namespace {

namespace fs = std::filesystem;

// Parent directories are created first so a test can write a file deep below the private
// directory. Truncation makes a rewrite replace the whole earlier content.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A private directory with a configuration whose worker entry and extra
// members each test sets.
class GatewayConfig : public testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable std::string
  // passed through data(). A null result means no directory was made, and the ASSERT stops the
  // test before dir_ is set.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vnl_gw_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // remove_all deletes the whole tree, including the etc, temp and env subdirectories the tests
  // create.
  void TearDown() override { fs::remove_all(dir_); }

  // Loads a configuration: the mandatory keys, the worker entry "cobol"
  // with `worker` merged in, then `extra` merged over the whole.
  std::unique_ptr<VarnelConfig> load(const Json& worker = Json::object(),
                                     const Json& extra = Json::object()) {
    // Baseline worker entry. The `worker` argument overrides only the members it names, so a test
    // can change or spoil one key while every other key stays valid.
    Json cobol = Json::parse(R"({"debug": false, "enabled": true, "encoding": "utf-8",
        "pool_size": 2, "proc_threads": 1, "variables": {}, "environ": {"A": "1"},
        "pooled_cmd": ["/opt/bin/varnelCBL_pooled", "-x"], "batch_cmd": ["/opt/bin/b"]})");
    cobol.update(worker);
    Json config = Json::object();
    config["service_name"] = "t";
    config["listen_port"] = 8443;
    config["path_ssl_crt"] = "c";
    config["path_ssl_key"] = "k";
    // path_temp lies inside the private directory so the snapshot location can be checked against
    // dir_/temp. The too-long-path test overrides this key through `extra`.
    config["path_temp"] = (dir_ / "temp").string();
    config["vnl_debug"] = false;
    config["vnl_workers"] = {{"cobol", cobol}};
    config["max_session_size"] = 100;
    config["max_request_size"] = 200;
    config["max_response_size"] = 300;
    // `extra` is merged last, so it can replace any mandatory key, including path_temp and
    // vnl_workers.
    config.update(extra);
    write_file(dir_ / "etc/config.json", json_compact(config));
    // The result is a unique_ptr so callers can either dereference it for settings_from_config or
    // turn it into a shared_ptr for DescriptorCache.
    return std::make_unique<VarnelConfig>((dir_ / "etc/config.json").string());
  }

  // Returns the message of the expected ConfigurationError. Any other exception type propagates
  // and fails the test. When nothing is thrown, the literal "no failure" comes back, so the
  // caller's substring search fails and prints it.
  std::string settings_failure(const Json& worker, const Json& extra = Json::object()) {
    try {
      settings_from_config(*load(worker, extra), 1);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ConfigurationError");
      return e.what();
    }
    return "no failure";
  }

  fs::path dir_;
};

TEST_F(GatewayConfig, SettingsTakeDefaultsAndTheWorkerEntry) {
  // Both listen_address and server_threads are given as null. The expectations below show that
  // null falls back to the defaults.
  const Settings s = settings_from_config(
      *load(Json::object(), Json::parse(R"({"listen_address": null, "server_threads": null,
          "vnl_proxies": {"10.0.0.1": {}, "10.0.0.2": {}}})")),
      1.5);
  EXPECT_EQ(s.listen_address, "127.0.0.1");
  EXPECT_EQ(s.server_threads, 2);
  EXPECT_EQ(s.config_file, (dir_ / "etc/config.json").string());
  // resources_db defaults to ../etc/resources.json, taken from the
  // configuration file's directory.
  EXPECT_EQ(s.resources_file, (dir_ / "etc/resources.json").string());
  // The keys of vnl_proxies become the trusted list. Their values, empty objects here, play no
  // part in this test.
  EXPECT_EQ(s.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(s.batch_limits.at("running").server, 36);

  // pools() holds entries for enabled kinds only (see DisabledKindsHaveNoPoolAndNeedNoCommand).
  // Here that is the single kind "cobol".
  const std::vector<PoolSettings> pools = s.pools();
  ASSERT_EQ(pools.size(), 1u);
  const PoolSettings& pool = pools.front();
  EXPECT_EQ(pool.kind, "cobol");
  EXPECT_EQ(pool.command, (std::vector<std::string>{"/opt/bin/varnelCBL_pooled", "-x"}));
  EXPECT_EQ(pool.environ, (std::map<std::string, std::string>{{"A", "1"}}));
  // Workers read the snapshot of the accepted file, in the gateway's own
  // directory below path_temp.
  EXPECT_EQ(pool.config_file, s.config_snapshot);
  // Two parent_path steps: the snapshot file sits in a per-gateway subdirectory of path_temp, so
  // its grandparent is dir_/temp.
  EXPECT_EQ(fs::path(s.config_snapshot).parent_path().parent_path(), dir_ / "temp");
  EXPECT_EQ(pool.pool_size, 2);
  // queue_size is absent from the baseline entry, and 64 is what the pool then receives.
  EXPECT_EQ(pool.queue_size, 64);
  EXPECT_FALSE(pool.max_calls.has_value());
  // slow_call comes from the second argument of settings_from_config (1.5 above), not from the
  // file.
  EXPECT_EQ(pool.slow_call, 1.5);
}

// An 80-character directory under path_temp pushes the workers' socket path past the 107-byte
// limit named in the message. The message also shows where that path would be, below the long
// directory, starting "vnl_gateway.".
TEST_F(GatewayConfig, APathTempTooLongForTheWorkersSocketsIsRefused) {
  Json extra = Json::object();
  extra["path_temp"] = (dir_ / std::string(80, 'p')).string();
  const std::string failure = settings_failure(Json::object(), extra);
  EXPECT_NE(failure.find("would be longer than the limit of 107 bytes"), std::string::npos)
      << failure;
  EXPECT_NE(failure.find(std::string(80, 'p') + "/vnl_gateway."), std::string::npos) << failure;
}

// queue_size 0 is accepted here as a value, whereas pool_size 0 is refused in
// SettingsFaultsNameTheKey. A null max_rss_mb is read as absent.
TEST_F(GatewayConfig, OptionalWorkerMembersReachThePool) {
  const Settings s = settings_from_config(
      *load(Json::parse(R"({"max_calls": 1000, "max_rss_mb": null, "queue_size": 0,
                            "ping_interval": 2.5, "start_timeout": 60})")),
      1);
  const PoolSettings pool = s.pools().front();
  EXPECT_EQ(pool.max_calls, 1000u);
  EXPECT_FALSE(pool.max_rss_mb.has_value());  // null is the same as absent
  EXPECT_EQ(pool.queue_size, 0);
  EXPECT_EQ(pool.ping_interval, 2.5);
  EXPECT_EQ(pool.start_timeout, 60);
}

// With enabled false, pool_size 0 and an empty pooled_cmd pass, though each is refused for an
// enabled kind. The kind still appears in worker_kinds, marked disabled.
TEST_F(GatewayConfig, DisabledKindsHaveNoPoolAndNeedNoCommand) {
  const Settings s = settings_from_config(
      *load(Json::parse(R"({"enabled": false, "pool_size": 0, "pooled_cmd": []})")), 1);
  EXPECT_TRUE(s.pools().empty());
  ASSERT_EQ(s.worker_kinds.size(), 1u);
  EXPECT_FALSE(s.worker_kinds.front().enabled);
}

TEST_F(GatewayConfig, SettingsFaultsNameTheKey) {
  // Each case merges one faulty member into either the worker entry or the whole configuration.
  // The message is a substring the error must contain, led by the dotted path of the key. The
  // resources_db case expects node_url to be built from the default listen address and listen_port
  // 8443.
  const struct {
    const char* worker;
    const char* extra;
    const char* message;
  } cases[] = {
      {R"({"pool_size": 0})", "{}", "vnl_workers.cobol.pool_size: 0"},
      {R"({"pooled_cmd": []})", "{}", "vnl_workers.cobol.pooled_cmd: the program"},
      {R"({"pooled_cmd": ["a", 1]})", "{}", "vnl_workers.cobol.pooled_cmd: every argument"},
      {R"({"environ": {"X": 1}})", "{}", "vnl_workers.cobol.environ.X: must be a text"},
      {R"({"max_calls": 0})", "{}", "vnl_workers.cobol.max_calls: must be an integer of 1"},
      {R"({"queue_size": 1.5})", "{}", "vnl_workers.cobol.queue_size: must be an integer of 0"},
      {R"({"ping_interval": 0})", "{}", "vnl_workers.cobol.ping_interval: must be a number"},
      {R"({"start_timeout": "1"})", "{}", "vnl_workers.cobol.start_timeout: must be a number"},
      {"{}", R"({"server_threads": 0})", "server_threads: 0 (must be 1 or more)"},
      {"{}", R"({"listen_port": 70000})", "listen_port: 70000"},
      {"{}", R"({"max_request_size": -1})", "max_request_size: -1"},
      {"{}", R"({"res_timeout": 0})", "res_timeout: 0"},
      {"{}", R"({"jwt_public_key_data": {"h": 1}})", "jwt_public_key_data.h: must be a PEM"},
      {"{}", R"({"jwt_issuer": 7})", "jwt_issuer: must be a text or an object"},
      {"{}", R"({"jwt_issuer": {"h": ""}})", "jwt_issuer.h: must be a non-empty text"},
      {"{}", R"({"resources_db": {"https://elsewhere/": "r.json"}})",
       "resources_db: no resources file for node_url 'https://127.0.0.1:8443/'"},
  };
  // settings_failure runs a second time only to print the full message when the substring is
  // missing. Each call writes and loads the file anew.
  for (const auto& c : cases) {
    EXPECT_NE(settings_failure(Json::parse(c.worker), Json::parse(c.extra)).find(c.message),
              std::string::npos)
        << c.worker << " " << c.extra << ": "
        << settings_failure(Json::parse(c.worker), Json::parse(c.extra));
  }
}

// from_json takes the JSON, the directory against which relative roots are resolved, and a label
// ("test") that appears in its error messages.
TEST(Environments, RootsAreTakenFromTheFilesDirectoryAndValuesChecked) {
  const Environments environments =
      Environments::from_json(Json::parse(R"({"a": {"PATH_AMBIENTE": "srv/a/", "SW_TEMP": null},
                      "b": {"PATH_AMBIENTE": "/abs/b"}})"),
                              "/etc/vnl", "test");
  // A relative PATH_AMBIENTE is joined to the given directory, and its trailing slash is dropped.
  // For example, "srv/a/" becomes "/etc/vnl/srv/a", while an absolute root such as "/abs/b" is
  // kept unchanged.
  EXPECT_EQ(environments.find("a")->root, "/etc/vnl/srv/a");
  // The entry is kept as JSON text, with the null SW_TEMP member still present.
  EXPECT_EQ(environments.find("a")->resources_json,
            R"({"PATH_AMBIENTE": "srv/a/", "SW_TEMP": null})");
  EXPECT_EQ(environments.find("b")->root, "/abs/b");
  // An unknown name yields nullptr rather than an exception.
  EXPECT_EQ(environments.find("c"), nullptr);

  // Every content must throw an Error whose message contains the given text. The name "-" is
  // reserved; in the routing test, a first segment of exactly "-" leads to OwnPath.
  const struct {
    const char* content;
    const char* message;
  } faults[] = {
      {"[]", "must be a JSON object of environments"},
      {R"({"a": 1})", "environment 'a' of the test: must be an object"},
      {R"({"a": {}})", "environment 'a' of the test: PATH_AMBIENTE"},
      {R"({"a": {"PATH_AMBIENTE": ""}})", "PATH_AMBIENTE"},
      {R"({"a": {"PATH_AMBIENTE": "/x", "N": 1}})", "N must be a text or null"},
      {R"({"-": {"PATH_AMBIENTE": "/x"}})", "environment '-' of the test: the name is reserved"},
  };
  for (const auto& f : faults) {
    try {
      Environments::from_json(Json::parse(f.content), "/", "test");
      // Reached only when from_json returns normally, which counts as a failure for that content.
      ADD_FAILURE() << f.content;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(f.message), std::string::npos) << e.what();
    }
  }
}

TEST(Routing, PathsLeadToServicesOwnPathsOrNowhere) {
  // Maps a path to "environment|service", or to "-" when the route is not a ServicePath.
  const auto service = [](std::string_view path) {
    const Route r = route_path(path);
    const auto* s = std::get_if<ServicePath>(&r);
    return s ? s->environment + "|" + s->service : std::string("-");
  };
  EXPECT_EQ(service("/demo/a"), "demo|a");
  EXPECT_EQ(service("/demo/a/b/c"), "demo|a/b/c");
  // Escapes are decoded after splitting: "/d%20e/%41" gives environment "d e" and service "A". A
  // "+" stays literal and does not become a space.
  EXPECT_EQ(service("/d%20e/%41"), "d e|A");
  EXPECT_EQ(service("/demo/a+b"), "demo|a+b");
  // All of these are NoRoute without the malformed flag. They cover empty segments, a trailing
  // slash, dot segments (also when escaped), an escaped slash or backslash, a raw backslash, an
  // escaped NUL and an escape sequence that is not valid UTF-8.
  for (const char* nowhere :
       {"/", "/demo", "/demo/", "//a", "/demo//a", "/demo/a/", "/demo/..", "/demo/%2E",
        "/demo/a%2Fb", "/demo/a%5cb", "/demo/a\\b", "/demo/%00", "/demo/%c3%28"}) {
    const Route r = route_path(nowhere);
    ASSERT_TRUE(std::holds_alternative<NoRoute>(r)) << nowhere;
    EXPECT_FALSE(std::get<NoRoute>(r).malformed) << nowhere;
  }
  // Only an incomplete escape or one with non-hex digits sets malformed.
  for (const char* malformed : {"/demo/%", "/demo/%4", "/demo/%g0"}) {
    EXPECT_TRUE(std::get<NoRoute>(route_path(malformed)).malformed) << malformed;
  }
  // A first segment of exactly "-" selects the gateway's own paths, and rest is what follows "/-/"
  // ("" for "/-"). By contrast, "/-x" is an ordinary environment.
  EXPECT_EQ(std::get<OwnPath>(route_path("/-/jobs/12")).rest, "jobs/12");
  EXPECT_EQ(std::get<OwnPath>(route_path("/-")).rest, "");
  EXPECT_TRUE(std::holds_alternative<ServicePath>(route_path("/-x/a")));

  // split_target accepts only targets beginning with "/", so "demo/a" and "*" give nothing. The
  // query is everything after the first "?", including any later "?".
  EXPECT_FALSE(split_target("demo/a").has_value());
  EXPECT_FALSE(split_target("*").has_value());
  const Target t = *split_target("/a/b?x=1?y");
  EXPECT_EQ(t.path, "/a/b");
  EXPECT_EQ(t.query, "x=1?y");
}

TEST_F(GatewayConfig, TheDescriptorCacheLoadsAFileOnceWhileItIsUnchanged) {
  // DescriptorCache shares ownership of the configuration, hence the conversion from the
  // unique_ptr that load() returns.
  auto config = std::shared_ptr<const VarnelConfig>(load());
  DescriptorCache cache(config);
  // The root is dir_/env, so service "sub/svc" is looked up as env/sub/svc.json.
  Environment environment{"demo", (dir_ / "env").string(), Json::object(), "{}"};
  const fs::path file = dir_ / "env/sub/svc.json";
  write_file(file, R"({"program": "P", "encoding": "utf-8", "lang": "cobol", "wait": true})");

  const auto first = cache.find(environment, "sub/svc");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->descriptor_json, json_compact(first->descriptor));
  // A descriptor with wait true gets the worker time limit. A descriptor with wait 0, further
  // down, is not pooled and gets the batch limit.
  EXPECT_EQ(first->time_limit, 5);  // the configuration's worker_timeout
  // While the file is unchanged, find returns the same shared pointer rather than a fresh load.
  EXPECT_EQ(cache.find(environment, "sub/svc"), first);

  write_file(file, R"({"program": "Q", "encoding": "utf-8", "lang": "cobol", "wait": 0})");
  // The rewritten content is picked up by the next find, without any explicit invalidation.
  const auto second = cache.find(environment, "sub/svc");
  EXPECT_EQ(second->program, "Q");
  EXPECT_FALSE(second->pooled);
  EXPECT_EQ(second->time_limit, 86400);  // batch_timeout

  fs::remove(file);
  // Once the file is removed, the earlier cached entry is no longer returned.
  EXPECT_EQ(cache.find(environment, "sub/svc"), nullptr);
  fs::create_directories(file);  // a directory in its place is no descriptor
  EXPECT_EQ(cache.find(environment, "sub/svc"), nullptr);
}

// request_fault judges only the method, the version and the headers. An empty result means the
// request is accepted.
TEST(RequestFault, AmbiguousFramingCredentialsOrHostAreRefused) {
  using R = HttpRefusal;
  // Transfer-Encoding values are combined across same-named headers regardless of case. "chunked"
  // is accepted despite spaces, empty list items or capitals. Anything after chunked, a repeated
  // chunked, TE on GET, TE with Content-Length, or TE in HTTP/1.0 is malformed, while a coding
  // before chunked is not implemented. Host is required only in HTTP/1.1, and a duplicate Host or
  // Authorization header differing only in case is malformed.
  const struct {
    std::string method;
    unsigned version;
    std::vector<HttpHeader> headers;
    std::optional<R> refusal;
  } cases[] = {
      {"POST", 11, {{"Host", "h"}, {"Transfer-Encoding", "chunked"}}, std::nullopt},
      {"POST", 11, {{"Host", "h"}, {"Transfer-Encoding", " , Chunked "}}, std::nullopt},
      {"POST", 11, {{"Host", "h"}, {"Transfer-Encoding", "chunked, identity"}}, R::kMalformed},
      {"GET", 11, {{"Host", "h"}, {"Transfer-Encoding", "identity"}}, R::kMalformed},
      {"POST",
       11,
       {{"Host", "h"}, {"Transfer-Encoding", "xchunked"}, {"Content-Length", "5"}},
       R::kMalformed},
      {"POST", 11, {{"Host", "h"}, {"Transfer-Encoding", "chunked, chunked"}}, R::kMalformed},
      {"POST", 10, {{"Transfer-Encoding", "chunked"}}, R::kMalformed},
      {"POST", 11, {{"Host", "h"}, {"Transfer-Encoding", "gzip, chunked"}}, R::kNotImplemented},
      {"POST",
       11,
       {{"Host", "h"}, {"transfer-encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       R::kNotImplemented},
      {"GET", 11, {}, R::kMalformed},
      {"GET", 10, {}, std::nullopt},
      {"GET", 11, {{"Host", "h"}, {"host", "h"}}, R::kMalformed},
      {"GET", 11, {{"Host", "h"}, {"Authorization", "a"}, {"authorization", "a"}}, R::kMalformed},
      {"FOO", 11, {{"Host", "h"}}, R::kNotImplemented},
      {"TRACE", 11, {{"Host", "h"}}, std::nullopt},  // the service answers 405
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.version = c.version;
    request.headers = c.headers;
    const auto fault = request_fault(request);
    std::string shown = c.method;
    for (const HttpHeader& h : c.headers) shown += " [" + h.name + ": " + h.value + "]";
    // The ASSERT checks presence first, so *c.refusal is dereferenced only when a refusal is
    // expected.
    ASSERT_EQ(fault.has_value(), c.refusal.has_value()) << shown;
    if (fault) {
      EXPECT_EQ(fault->refusal, *c.refusal) << shown;
      // Every refusal carries a non-empty detail.
      EXPECT_FALSE(fault->detail.empty()) << shown;
    }
  }
}

// take_absolute_form rewrites an absolute-form target in place. The target becomes path plus
// query, with "/" supplied when the path is missing, and Host is replaced by the URL's authority,
// port included. The scheme is matched without regard to case. An empty authority or userinfo is
// refused, and an origin-form target leaves Host as "h".
TEST(RequestFault, AnAbsoluteFormTargetGivesPathQueryAndHost) {
  const struct {
    std::string target;
    std::string path;  // "": refused
    std::string host;
  } cases[] = {
      {"http://api.example:8080/demo/x?a=1", "/demo/x?a=1", "api.example:8080"},
      {"HTTPS://api.example", "/", "api.example"},
      {"http://api.example?a=1", "/?a=1", "api.example"},
      {"/demo/x", "/demo/x", "h"},
      {"http:///demo/x", "", ""},
      {"http://user@api.example/demo/x", "", ""},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.target = c.target;
    request.headers = {{"Host", "h"}};
    const auto fault = take_absolute_form(request);
    if (c.path.empty()) {
      EXPECT_TRUE(fault.has_value()) << c.target;
      continue;
    }
    ASSERT_FALSE(fault.has_value()) << c.target;
    EXPECT_EQ(request.target, c.path);
    EXPECT_EQ(request.header("Host"), c.host);
  }
}

// submit_args joins three texts that are already compact into one object under the keys SVC, SES
// and RES. The comparison with json_compact of the assembled object means key order and the
// escaping of the non-ASCII name must match exactly.
TEST(SubmitArgs, AreTheCompactJsonOfTheThreeDocuments) {
  const Json svc = Json::parse(R"({"program": "P", "audience": ["a", "b"]})");
  const Json ses = Json::parse(R"({"ses": {"sub": "\u00e9"}, "http": {}})");
  const Json res = Json::parse(R"({"PATH_AMBIENTE": "/x", "SW_TEMP": null})");
  Json whole = Json::object();
  whole["SVC"] = svc;
  whole["SES"] = ses;
  whole["RES"] = res;
  EXPECT_EQ(submit_args(json_compact(svc), json_compact(ses), json_compact(res)),
            json_compact(whole));
}

TEST(ClientAddress, OnlyATrustedPeerMayNameTheClient) {
  const std::vector<std::string> proxies = {"10.0.0.1", "10.0.0.2"};
  const struct {
    const char* peer;
    const char* forwarded;  // nullptr: no header
    const char* client;
  } cases[] = {
      {"192.0.2.7", "203.0.113.1", "192.0.2.7"},
      {"10.0.0.1", nullptr, "10.0.0.1"},
      {"10.0.0.1", "203.0.113.1", "203.0.113.1"},
      {"10.0.0.1", "198.51.100.9, 203.0.113.1, 10.0.0.2", "203.0.113.1"},
      {"10.0.0.1", "10.0.0.2", "10.0.0.1"},
      {"10.0.0.1", " , ", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.remote_address = c.peer;
    // The header name is lowercase here, so the lookup must not depend on case.
    if (c.forwarded) request.headers.push_back({"x-forwarded-for", c.forwarded});
    EXPECT_EQ(client_address(request, proxies), c.client) << c.peer << " " << c.forwarded;
  }
}

TEST(Metrics, HistogramsAreCumulativeAndLabelsEscaped) {
  Metrics metrics;
  // Arguments: environment, service, status, duration, and queue wait (or nullopt). Two calls of
  // 0.003 s land above the 0.0025 bound but within 0.005. The 50 s call exceeds the 30 bound and
  // shows only at +Inf, so the buckets read 0, 2, 2, 3.
  metrics.record("env", "a\"b\\c", 200, 0.003, 0.0005);
  metrics.record("env", "a\"b\\c", 200, 0.003, std::nullopt);
  // Empty environment and service labels are still written, as empty quoted strings.
  metrics.record("", "", 404, 50, std::nullopt);
  // The idle count becomes a worker gauge labelled with kind and state. Each restart reason
  // becomes a counter labelled with kind and reason.
  PoolSnapshot pool;
  pool.kind = "cobol";
  pool.idle = 1;
  pool.restarts["exit_99"] = 3;
  const std::string text = metrics.prometheus_text({pool});
  // The expected line must sit between two newlines, so a line that merely begins with it does not
  // count.
  const auto has = [&](const std::string& line) {
    EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
  };
  has(R"(vnl_gateway_calls_total{environment="env",service="a\"b\\c",status="200"} 2)");
  has(R"(vnl_gateway_calls_total{environment="",service="",status="404"} 1)");
  has(R"(vnl_gateway_call_duration_seconds_bucket{le="0.0025"} 0)");
  has(R"(vnl_gateway_call_duration_seconds_bucket{le="0.005"} 2)");
  has(R"(vnl_gateway_call_duration_seconds_bucket{le="30"} 2)");
  has(R"(vnl_gateway_call_duration_seconds_bucket{le="+Inf"} 3)");
  has(R"(vnl_gateway_call_duration_seconds_count 3)");
  // Only the first record gave a queue wait, so this histogram counts one observation, 0.0005 s.
  has(R"(vnl_gateway_queue_wait_seconds_bucket{le="0.001"} 1)");
  has(R"(vnl_gateway_queue_wait_seconds_count 1)");
  has(R"(vnl_gateway_workers{kind="cobol",state="idle"} 1)");
  has(R"(vnl_gateway_worker_restarts_total{kind="cobol",reason="exit_99"} 3)");
}

}  // namespace
}  // namespace vnl::gateway
