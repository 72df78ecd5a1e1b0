// The job stores' contract, the same cases for each store: the embedded
// SQLite store always, the shared PostgreSQL store when VNL_TEST_PG_URI
// names a database (tests/gateway/with_postgres.py runs this program so,
// against a throw-away cluster). Claims in arrival order under the
// running limits, the scheduled limits, cancels in every state, ends stored
// only by the node that runs the job, leases, results and purges.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "common/error.h"
#include "job_store.h"

namespace vnl::gateway {
namespace {

namespace fs = std::filesystem;

NewJob job_of(const std::string& user, const std::string& tenant = "t",
              const std::string& request = "req") {
  NewJob job;
  job.owner = {user, tenant};
  job.request_id = "r-" + user;
  job.environment = "demo";
  job.service = "nap";
  job.kind = "cobol";
  job.program = "NAP";
  job.content_type = "application/json";
  job.args = R"({"SVC": {}})";
  job.request = request;
  job.time_limit = 5;
  job.maxvalue = 100;
  return job;
}

JobEnd end_of(JobState state, std::optional<int> status = std::nullopt) {
  JobEnd end;
  end.state = state;
  end.ended = 1000;
  end.status = status;
  end.progress = 7;
  return end;
}

struct StoreKind {
  const char* name;
  std::function<std::unique_ptr<JobStore>(const std::string& directory)> make;
};

class JobStoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vnl_job_store_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    directory_ = pattern;
    store_ = GetParam().make(directory_);
    if (!store_) GTEST_SKIP() << "VNL_TEST_PG_URI names no PostgreSQL database";
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(directory_);
  }

  std::string insert(const NewJob& job, const BatchLimits& limit = {}) {
    const std::string id = new_job_id();
    const auto refused = store_->insert(id, job, ++clock_, limit);
    EXPECT_FALSE(refused) << *refused;
    return id;
  }
  std::optional<ClaimedJob> claim(const BatchLimits& limit = {}, const std::string& node = "a") {
    const double now = ++clock_;
    return store_->claim(node, limit, now, now + 30);
  }

  std::string directory_;
  std::unique_ptr<JobStore> store_;
  double clock_ = 100;
};

TEST_P(JobStoreTest, ClaimsTheOldestJobUnderTheRunningLimits) {
  const std::string a1 = insert(job_of("ann", "t1", "first"));
  const std::string a2 = insert(job_of("ann", "t1"));
  const std::string b1 = insert(job_of("bob", "t1"));
  const std::string c1 = insert(job_of("cid", "t2"));
  const std::string d1 = insert(job_of("dan", ""));

  const auto first = claim({.user = 1, .tenant = 2, .server = 4});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, a1);
  EXPECT_EQ(first->job.request, "first");  // what it runs with comes along
  EXPECT_EQ(first->job.owner.tenant, "t1");
  EXPECT_EQ(first->job.time_limit, 5);
  // ann is at her limit: bob's job is next, then t1 is at its limit.
  EXPECT_EQ(claim({.user = 1, .tenant = 2, .server = 4})->id, b1);
  EXPECT_EQ(claim({.user = 1, .tenant = 2, .server = 4})->id, c1);
  // A job without a tenant counts against no tenant's limit.
  EXPECT_EQ(claim({.user = 1, .tenant = 1, .server = 4})->id, d1);
  EXPECT_FALSE(claim({.user = 1, .tenant = 2, .server = 4}));  // the server is full
  EXPECT_FALSE(claim({.user = 1, .tenant = 2, .server = 0}));  // ann and t1 still are

  ASSERT_TRUE(store_->finish(a1, "a", end_of(JobState::kDone, 200), nullptr));
  EXPECT_EQ(claim({.user = 1, .tenant = 2, .server = 4})->id, a2);
  EXPECT_EQ(store_->find(a2)->view.state, JobState::kRunning);
  EXPECT_EQ(store_->counts_by_state()[JobState::kRunning], 4U);
}

TEST_P(JobStoreTest, RefusesJobsPastTheScheduledLimits) {
  const BatchLimits limit{.user = 2, .tenant = 3, .server = 4};
  insert(job_of("ann", "t1"), limit);
  insert(job_of("ann", "t1"), limit);
  EXPECT_EQ(store_->insert(new_job_id(), job_of("ann", "t1"), 1, limit),
            "the user has 2 scheduled job(s)");
  insert(job_of("bob", "t1"), limit);
  EXPECT_EQ(store_->insert(new_job_id(), job_of("bob", "t1"), 1, limit),
            "the tenant has 3 scheduled job(s)");
  insert(job_of("bob", "t2"), limit);
  EXPECT_EQ(store_->insert(new_job_id(), job_of("cid", "t3"), 1, limit),
            "the server has 4 scheduled job(s)");
  // A running job no longer counts as scheduled.
  ASSERT_TRUE(claim());
  insert(job_of("cid", "t3"), limit);
  EXPECT_EQ(store_->list("ann").size() + store_->list("bob").size() + store_->list("cid").size(),
            5U);
}

TEST_P(JobStoreTest, CancelsInEveryState) {
  const std::string running = insert(job_of("ann"));
  const std::string scheduled = insert(job_of("ann"));
  ASSERT_EQ(claim()->id, running);

  EXPECT_EQ(store_->cancel("bob", scheduled, 5), CancelOutcome::kNotFound);
  EXPECT_EQ(store_->cancel("ann", new_job_id(), 5), CancelOutcome::kNotFound);
  EXPECT_EQ(store_->cancel("ann", scheduled, 5), CancelOutcome::kDropped);
  EXPECT_EQ(store_->find(scheduled)->view.state, JobState::kCancelled);
  EXPECT_FALSE(claim());  // a cancelled job never runs

  EXPECT_TRUE(store_->renew("a", 500).empty());
  EXPECT_EQ(store_->cancel("ann", running, 5), CancelOutcome::kCancelling);
  // The node running it learns of the cancel when it renews its leases.
  EXPECT_EQ(store_->renew("b", 500), std::vector<std::string>{});
  EXPECT_EQ(store_->renew("a", 500), std::vector<std::string>{running});
  ASSERT_TRUE(store_->finish(running, "a", end_of(JobState::kCancelled), nullptr));
  EXPECT_EQ(store_->cancel("ann", running, 5), CancelOutcome::kEnded);
}

TEST_P(JobStoreTest, AnExpiredLeaseLosesTheJobForGood) {
  const std::string id = insert(job_of("ann"));
  const auto claimed = store_->claim("a", {}, 10, 40);
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(store_->expire(39).empty());
  EXPECT_TRUE(store_->renew("a", 80).empty());
  EXPECT_TRUE(store_->expire(79).empty());
  EXPECT_EQ(store_->expire(81), std::vector<std::string>{id});
  const JobView lost = store_->find(id)->view;
  EXPECT_EQ(lost.state, JobState::kLost);
  EXPECT_EQ(lost.failure, JobFailure::kLeaseExpired);
  // Its node comes back: its end is not stored, and no node claims it.
  const std::string body = "late";
  EXPECT_FALSE(store_->finish(id, "a", end_of(JobState::kDone, 200), &body));
  EXPECT_EQ(store_->find(id)->view.state, JobState::kLost);
  EXPECT_FALSE(store_->read_result(id));
  EXPECT_FALSE(store_->claim("b", {}, 90, 120));
}

TEST_P(JobStoreTest, KeepsResultsAndPurgesEndedJobs) {
  const std::string done = insert(job_of("ann"));
  const std::string open = insert(job_of("ann"));
  ASSERT_EQ(claim()->id, done);
  // Only the node that runs a job ends it.
  const std::string body("{\"x\": \"\0\xff\"}", 12);
  EXPECT_FALSE(store_->finish(done, "b", end_of(JobState::kDone, 200), &body));
  ASSERT_TRUE(store_->finish(done, "a", end_of(JobState::kDone, 200), &body));
  const auto record = store_->find(done);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->view.status, 200);
  EXPECT_EQ(record->view.progress, 7);
  EXPECT_EQ(record->view.ended, 1000);
  EXPECT_EQ(record->owner.user, "ann");
  EXPECT_EQ(record->content_type, "application/json");
  EXPECT_EQ(store_->read_result(done), body);

  EXPECT_EQ(store_->purge(1000), 0U);
  EXPECT_EQ(store_->purge(1001), 1U);
  EXPECT_FALSE(store_->find(done));
  EXPECT_FALSE(store_->read_result(done));
  EXPECT_TRUE(store_->find(open));
  EXPECT_FALSE(store_->health());
}

INSTANTIATE_TEST_SUITE_P(
    Stores, JobStoreTest,
    ::testing::Values(
        StoreKind{"SQLite", [](const std::string& dir) { return make_sqlite_job_store(dir); }},
        StoreKind{"PostgreSQL",
                  [](const std::string&) -> std::unique_ptr<JobStore> {
                    const char* uri = std::getenv("VNL_TEST_PG_URI");
                    if (uri == nullptr || *uri == '\0') return nullptr;
                    // Each case starts from an empty store.
                    PGconn* conn = PQconnectdb(uri);
                    PQclear(PQexec(conn, "DROP TABLE IF EXISTS vnl_jobs, vnl_schema"));
                    const bool ok = PQstatus(conn) == CONNECTION_OK;
                    PQfinish(conn);
                    if (!ok) throw Error("TestError", std::string("cannot connect to ") + uri);
                    return make_postgres_job_store(uri, 1 << 20);
                  }}),
    [](const ::testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vnl::gateway
