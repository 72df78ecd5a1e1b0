// The runtime settings of the worker entry "cobol" and what the runtime
// context derives from them, without a runtime: checks, variable rendering,
// the default environment and the runtime command line.
#include "modcobol/runtime_settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/error.h"
#include "libconfig.h"
#include "worker_config.h"

namespace vnl {
namespace {

// Work directory shared by all the tests; nothing is created on disk, so any fixed text will do.
const std::string kWrk = "/tmp/wrk";

TEST(RenderVariable, DoubledBracesAreBracesAndOnlyTheWrkpathFieldIsKnown) {
  struct Case {
    std::string value;
    std::optional<std::string> rendered;  // nothing: a failure
    std::string failure;                  // kind and message
  };
  // '{{' and '}}' become single braces and '{wrkpath}' becomes kWrk. For example,
  // 'a{{{wrkpath}}}b' reads '{{' as '{', then the field, then '}}' as '}', giving 'a{/tmp/wrk}b'.
  // A '{' with no closing '}' opens no field, so '{{{' fails on its third brace. '{wrkpath}}'
  // fails because after the field only one '}' is left. Any field text other than exactly wrkpath
  // is a KeyError.
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", ""},
      {"{wrkpath}", kWrk, ""},
      {"{wrkpath}/x:{wrkpath}", kWrk + "/x:" + kWrk, ""},
      {"{{", "{", ""},
      {"}}", "}", ""},
      {"{{literal}}", "{literal}", ""},
      {"{{wrkpath}}", "{wrkpath}", ""},
      {"a{{{wrkpath}}}b", "a{" + kWrk + "}b", ""},
      {"{", std::nullopt,
       "ValueError: the value of the variable 'V' holds a '{' that opens no field"},
      {"x{wrkpath", std::nullopt,
       "ValueError: the value of the variable 'V' holds a '{' that opens no field"},
      {"{{{", std::nullopt,
       "ValueError: the value of the variable 'V' holds a '{' that opens no field"},
      {"}", std::nullopt, "ValueError: the value of the variable 'V' holds a lone '}'"},
      {"a}b", std::nullopt, "ValueError: the value of the variable 'V' holds a lone '}'"},
      {"{wrkpath}}", std::nullopt, "ValueError: the value of the variable 'V' holds a lone '}'"},
      {"{home}", std::nullopt,
       "KeyError: the value of the variable 'V' holds the field '{home}'; only {wrkpath} is known"},
      {"{}", std::nullopt,
       "KeyError: the value of the variable 'V' holds the field '{}'; only {wrkpath} is known"},
      {"{wrkpath!r}", std::nullopt,
       "KeyError: the value of the variable 'V' holds the field '{wrkpath!r}'; only {wrkpath} is "
       "known"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A case passes either by rendering to the expected text or by throwing an Error whose kind
    // and message match. A throw where a rendering was expected fails the first check in the
    // catch.
    try {
      const std::string rendered = render_variable("V", c.value, kWrk);
      EXPECT_EQ(std::optional<std::string>(rendered), c.rendered);
    } catch (const Error& e) {
      EXPECT_FALSE(c.rendered) << "failed: " << e.what();
      EXPECT_EQ(e.kind() + ": " + e.what(), c.failure);
    }
  }
}

// Every test starts from a configuration whose path_vcbl is /opt/vcbl.
class CobolSettingsTest : public ::testing::Test {
 protected:
  CobolSettingsTest() : files("/opt/vcbl") {}
  // The configuration object of `files` as the file now says.
  VarnelConfig load() { return VarnelConfig(files.write()); }

  test::WorkerConfig files;
};

// Variables are set B before A, and the settings keep that insertion order rather than sorting by
// name. read_cobol_settings also writes the resulting debug value back into the worker entry, so
// with allowdebug false the configured true becomes false. That is why each pass loads a fresh
// configuration.
TEST_F(CobolSettingsTest, TheDebugFlagSurvivesOnlyWhereDebuggingIsAllowed) {
  files.cobol()["debug"] = true;
  files.cobol()["variables"] = Json::object();
  files.cobol()["variables"]["B"] = "2";
  files.cobol()["variables"]["A"] = "1";
  for (const bool allowdebug : {false, true}) {
    SCOPED_TRACE(allowdebug);
    VarnelConfig config = load();
    const CobolSettings settings = read_cobol_settings(config, allowdebug);
    EXPECT_EQ(settings.path_vcbl, "/opt/vcbl");
    EXPECT_EQ(settings.debug, allowdebug);
    EXPECT_EQ(config.vnl_workers()["cobol"]["debug"], allowdebug);
    EXPECT_EQ(settings.variables,
              (std::vector<std::pair<std::string, std::string>>{{"B", "2"}, {"A", "1"}}));
  }
}

// Reading a damaged entry must throw. The kind and message name the missing or wrongly typed
// member, and for a wrong type they also give the JSON type of the value found.
TEST_F(CobolSettingsTest, AFaultyEntryIsRefusedNamingTheMember) {
  struct Case {
    const char* name;
    void (*spoil)(test::WorkerConfig&);
    const char* failure;
  };
  const Case cases[] = {
      {"no entry", [](test::WorkerConfig& c) { c.config["vnl_workers"].erase("cobol"); },
       "KeyError: the configuration has no worker entry 'cobol' in vnl_workers"},
      {"no path_vcbl", [](test::WorkerConfig& c) { c.cobol()["extra"] = Json::object(); },
       "KeyError: the worker entry 'cobol' has no member 'path_vcbl' in 'extra'"},
      {"path_vcbl not text", [](test::WorkerConfig& c) { c.cobol()["extra"]["path_vcbl"] = 1; },
       "TypeError: the member 'path_vcbl' of the worker entry 'cobol' must be a text, not "
       "integer"},
      {"variable not text", [](test::WorkerConfig& c) { c.cobol()["variables"]["N"] = true; },
       "TypeError: the variable 'N' of the worker entry 'cobol' must be a text, not boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WorkerConfig spoilt("/opt/vcbl");
    c.spoil(spoilt);
    VarnelConfig config(spoilt.write());
    try {
      read_cobol_settings(config, false);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind() + ": " + e.what(), c.failure);
    }
  }
}

// VARNELWS_PID is configured, so it keeps its second place but takes the pid 42 as value.
// VARNELWS_WRKPATH and VARNELWS_PATH_VCBL follow the configured names. With debug on and no
// variables, the four trace settings come after the three worker names. runtime_configuration_text
// writes each pair as name, space, value and newline.
TEST(DefaultEnvironment, ConfiguredVariablesComeFirstAndANameSetAgainKeepsItsPlace) {
  CobolSettings settings;
  settings.path_vcbl = "/opt/vcbl";
  settings.variables = {{"A", "{wrkpath}/a"}, {"VARNELWS_PID", "placeholder"}, {"Z", "z"}};
  using Items = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(default_environment(settings, kWrk, 42).items(),
            (Items{{"A", kWrk + "/a"},
                   {"VARNELWS_PID", "42"},
                   {"Z", "z"},
                   {"VARNELWS_WRKPATH", kWrk},
                   {"VARNELWS_PATH_VCBL", "/opt/vcbl"}}));
  settings.debug = true;
  settings.variables.clear();
  const OrderedEnviron traced = default_environment(settings, kWrk, 42);
  EXPECT_EQ(runtime_configuration_text(traced),
            "VARNELWS_PID 42\nVARNELWS_WRKPATH /tmp/wrk\nVARNELWS_PATH_VCBL /opt/vcbl\n"
            "FILE_TRACE 31\nTRACE_STYLE 31\nFILE_TRACE_FLUSH 1\nMAX_ERROR_LINES 0\n");
}

// runtime_files builds both library paths from path_vcbl. Debug swaps -b for -d and -f for -z and
// leaves the other arguments unchanged. argv ends with a null after its seven entries, as a C
// argument vector needs.
TEST(RuntimeCommandLine, SevenArgumentsWithTheDebugSwitchesAndAClosingNull) {
  const RuntimeFiles files = runtime_files("/opt/vcbl", kWrk);
  EXPECT_EQ(files.cbllib, "/opt/vcbl/libruncbl.so");
  EXPECT_EQ(files.ctmtcl, "/opt/vcbl/libmtclient.so");
  for (const bool debug : {false, true}) {
    RuntimeCommandLine line(files, debug);
    const std::vector<std::string> expected = {"/opt/vcbl/runcbl",   debug ? "-d" : "-b",
                                               debug ? "-z" : "-f",  "-e",
                                               kWrk + "/runcbl.log", "-c",
                                               kWrk + "/runcbl.cbc"};
    ASSERT_EQ(line.argc(), 7);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(line.argv()[i], expected[static_cast<std::size_t>(i)]);
    EXPECT_EQ(line.argv()[7], nullptr);
  }
}

}  // namespace
}  // namespace vnl
