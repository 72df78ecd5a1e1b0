// The runtime context built in process against the scripted runtime and the
// c-tree stand-in: operations offered to in-process callers, debug mode, and
// the host operations on the process-wide context.
#include "modcobol/cobol_context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.h"
#include "fake_record.h"
#include "file_text.h"
#include "modcobol/host.h"
#include "worker_config.h"

namespace vnl {
namespace {

namespace fs = std::filesystem;
using test::file_text;

// Points each test at a freshly written worker configuration and sends the library calls' record
// to files.record_file(). TearDown clears the variables so that one test's settings cannot leak
// into the next.
class CobolContextTest : public ::testing::Test {
 protected:
  CobolContextTest() : files(VNL_FAKE_VCBL_DIR) {}
  void SetUp() override { ::setenv("FAKE_RECORD", files.record_file().c_str(), 1); }
  void TearDown() override {
    ::unsetenv("VNL_CONFIG_FILE");
    ::unsetenv("FAKE_RECORD");
    ::unsetenv("FAKE_CT_INIT_RESULT");
  }
  std::unique_ptr<CobolContext> build(bool allowdebug) {
    ::setenv("VNL_CONFIG_FILE", files.write().c_str(), 1);
    // The context reads VNL_CONFIG_FILE while it is constructed, so the variable is set first. The
    // null first argument means no channel, which the debug test relies on when it checks that no
    // cleanup action is registered.
    return std::make_unique<CobolContext>(nullptr, allowdebug, false);
  }
  std::vector<fake::RecordEntry> record() const { return fake::read_record(files.record_file()); }

  test::WorkerConfig files;
};

TEST_F(CobolContextTest, TheConfigurationFileMustBeNamedAndExist) {
  ::unsetenv("VNL_CONFIG_FILE");
  try {
    CobolContext ctx(nullptr, false, false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "AssertionError");
    EXPECT_STREQ(e.what(), "Missing config file name (VNL_CONFIG_FILE)");
  }
  ::setenv("VNL_CONFIG_FILE", files.directory().c_str(), 1);
  try {
    CobolContext ctx(nullptr, false, false);
    FAIL();
  } catch (const Error& e) {
    // A path that names a directory counts as a missing file, and the message quotes the path as
    // given.
    EXPECT_EQ(e.what(), "Missing config file VNL_CONFIG_FILE='" + files.directory() + "'");
  }
  // Both failed constructions must leave no temporary directory behind.
  EXPECT_FALSE(fs::exists(files.path_temp()));  // nothing created
}

TEST_F(CobolContextTest, DebugAllowedKeepsTheFlagAndTracesTheRuntime) {
  // Debug is honoured here only because build passes allowdebug true.
  files.cobol()["debug"] = true;
  // Captured so that any output written during construction stays out of the test log.
  testing::internal::CaptureStdout();
  auto ctx = build(/*allowdebug=*/true);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ctx->cobol_debug());
  // Only the text from VARNELWS_PATH_VCBL onward is compared, so earlier lines of the runtime
  // configuration may change without breaking this test.
  EXPECT_EQ(file_text(ctx->files().cbl_cbc_file)
                .substr(file_text(ctx->files().cbl_cbc_file).find("VARNELWS_PATH_VCBL")),
            "VARNELWS_PATH_VCBL " VNL_FAKE_VCBL_DIR
            "\nFILE_TRACE 31\nTRACE_STYLE 31\n"
            "FILE_TRACE_FLUSH 1\nMAX_ERROR_LINES 0\n");
  // The debug flag also puts -d and -z at positions 1 and 2 of the runtime command line.
  EXPECT_EQ(ctx->command_line().commandline()[1], "-d");
  EXPECT_EQ(ctx->command_line().commandline()[2], "-z");
  // Without a channel nothing is registered.
  EXPECT_EQ(file_text(ctx->worker_log().log_file()).find("Registered cleanup action"),
            std::string::npos);
}

TEST_F(CobolContextTest, TraceLevelAndCtreeClientNeedTheirLibraries) {
  testing::internal::CaptureStdout();
  auto ctx = build(false);
  // A_trace is the variable exported by the loaded runtime library, so the level set here is read
  // back through the runcbl() binding.
  ctx->set_trace_level(3);
  EXPECT_EQ(*ctx->runcbl()->A_trace, 3);

  // The record shows one ct_exit in total, so this early call reaches nothing.
  ctx->mtclient_ct_exit();  // nothing loaded yet: does nothing
  ctx->mtclient_ct_init();
  ::setenv("FAKE_CT_INIT_RESULT", "0", 1);
  try {
    ctx->mtclient_ct_init();
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "CANT_INIZIALIZE_CTREE");
  }
  ctx->mtclient_ct_exit();
  EXPECT_EQ(fake::verbs(fake::with_verb(record(), "ct_init")).size(), 2u);
  EXPECT_EQ(fake::with_verb(record(), "ct_init")[0].fields, (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(fake::with_verb(record(), "ct_exit").size(), 1u);

  // After an unload, runtime-dependent calls throw NOT_INIZIALIZED, and a second load throws
  // ALREADY_INIZIALIZED, so load and unload must alternate.
  ctx->unload_acu_library();
  try {
    ctx->set_trace_level(1);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "Exception");
    EXPECT_STREQ(e.what(), "NOT_INIZIALIZED");
  }
  ctx->load_acu_library();
  try {
    ctx->load_acu_library();
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "ALREADY_INIZIALIZED");
  }
  testing::internal::GetCapturedStdout();
  // Both client calls are logged whatever their outcome, including the ct_init that failed.
  const std::string log = file_text(ctx->worker_log().log_file());
  EXPECT_NE(log.find(" - Calling mtclient_ct_init()\n"), std::string::npos);
  EXPECT_NE(log.find(" - Calling mtclient_ct_exit()\n"), std::string::npos);
}

// Unloading must call shutdown first and then free exactly the three buffers allocated while
// building, in allocation order. Each free is matched to its malloc by the id field.
TEST_F(CobolContextTest, UnloadingFreesTheBuffersInOrderAfterTheShutdown) {
  testing::internal::CaptureStdout();
  auto ctx = build(false);
  ctx->unload_acu_library();
  testing::internal::GetCapturedStdout();
  const auto entries = record();
  const auto mallocs = fake::with_verb(entries, "malloc");
  ASSERT_EQ(mallocs.size(), 3u);
  std::vector<std::string> tail;
  for (const auto& e : entries) {
    if (e.verb == "shutdown") tail.push_back("shutdown");
    if (e.verb == "free") tail.push_back("free " + e.fields.at(1));
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"shutdown", "free " + mallocs[0].fields.at(1),
                                            "free " + mallocs[1].fields.at(1),
                                            "free " + mallocs[2].fields.at(1)}));
  // The linkage pointers are cleared, so nothing keeps the freed addresses.
  EXPECT_EQ(ctx->linkage().ses_ptr, nullptr);
  EXPECT_EQ(ctx->linkage().res_ptr, nullptr);
}

// The host functions work on one context per process: with no context, shutdown and log do nothing
// and print nothing, and a second init keeps the first instance.
TEST_F(CobolContextTest, HostOperationsActOnTheOneProcessContext) {
  // With vnl_debug on, the empty capture shows that the log call made without a context wrote
  // nothing.
  files.config["vnl_debug"] = true;
  ::setenv("VNL_CONFIG_FILE", files.write().c_str(), 1);
  testing::internal::CaptureStdout();
  cobol_ctx_shutdown();  // no context: nothing
  cobol_ctx_log({"dropped"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(cobol_ctx_exists());

  testing::internal::CaptureStdout();
  cobol_ctx_init();
  CobolContext* first = cobol_ctx();
  cobol_ctx_init();
  EXPECT_EQ(cobol_ctx(), first);
  EXPECT_TRUE(cobol_ctx_exists());
  first->unload_acu_library();
  // Shutdown on a context whose runtime is unloaded logs the call and the RuntimeError instead of
  // throwing.
  cobol_ctx_shutdown();  // the runtime is gone: logged, not passed on
  testing::internal::GetCapturedStdout();
  const std::string log = file_text(first->worker_log().log_file());
  EXPECT_NE(log.find(" - Calling CTX.runcbl.acu_shutdown()\n"), std::string::npos);
  EXPECT_NE(log.find(" - Error calling CTX.runcbl.acu_shutdown():\nRuntimeError: the COBOL runtime "
                     "is not loaded\n"),
            std::string::npos);
  first->load_acu_library();  // so the process's normal end shuts it down cleanly
}

}  // namespace
}  // namespace vnl
