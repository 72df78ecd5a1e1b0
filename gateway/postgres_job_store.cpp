// The shared job store: one PostgreSQL database that every gateway of a
// service uses, so that any node lists, follows, cancels and reads any job.
//
// Design. Two connections through libpq: one for the store's statements,
// serialised by a mutex (each is one short statement or transaction, as in
// the SQLite store), and one that only LISTENs, on a thread of its own, and
// wakes the scheduler when another node submitted a job or asked for a
// cancel. Notifications are a hint: the scheduler also looks at the store
// every batch_latency seconds, so a lost notification (a reconnect) costs
// latency, never a job. Every statement is parameterised.
//
// Claims and the cluster-wide limits. A claim takes a transaction-level
// advisory lock, so that claims of all nodes count the running jobs one at
// a time (two nodes never both take the last place under a limit), then the
// oldest eligible job FOR UPDATE SKIP LOCKED. Inserts take another advisory
// lock for the scheduled limits. Purges take a session-level try-lock: one
// node purges, the others skip.
//
// Connection failures. A statement that fails because the connection broke
// drops it, and the next statement connects again; nothing is retried
// here. The scheduler tries its work again with backoff, and every change
// it makes is safe to repeat: an end is stored only WHERE the job still
// runs on this node, and a claim whose reply was lost leaves a job that no
// node runs, which its lease turns lost (never run twice). A submit that
// fails is answered 503, and the client submits again. health() says why
// the store cannot be used while it cannot.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "job_store.h"
#include "times.h"

namespace vnl::gateway {

namespace {

constexpr int kSchemaVersion = 1;

// Keys of the advisory locks, one per purpose ("vnl" and a number).
constexpr const char* kInsertLock = "7761283001";
constexpr const char* kClaimLock = "7761283002";
constexpr const char* kPurgeLock = "7761283003";
constexpr const char* kMigrateLock = "7761283004";

constexpr const char* kChannel = "vnl_jobs";

// The schema, by version: each entry takes the store from the version
// before it to its own.
constexpr const char* kMigrations[] = {
    R"(
CREATE TABLE vnl_jobs (
  seq BIGSERIAL PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  owner TEXT NOT NULL,
  tenant TEXT NOT NULL,
  request_id TEXT NOT NULL,
  environment TEXT NOT NULL,
  service TEXT NOT NULL,
  kind TEXT NOT NULL,
  program TEXT NOT NULL,
  content_type TEXT NOT NULL,
  time_limit DOUBLE PRECISION NOT NULL,
  maxvalue BIGINT NOT NULL,
  args BYTEA,
  request BYTEA,
  state TEXT NOT NULL,
  progress BIGINT NOT NULL DEFAULT 0,
  created DOUBLE PRECISION NOT NULL,
  started DOUBLE PRECISION,
  ended DOUBLE PRECISION,
  status INTEGER,
  failure TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  result BYTEA,
  node TEXT,
  lease_until DOUBLE PRECISION,
  cancel_asked BOOLEAN NOT NULL DEFAULT false
);
CREATE INDEX vnl_jobs_by_owner ON vnl_jobs (owner, seq);
CREATE INDEX vnl_jobs_by_state ON vnl_jobs (state, seq);
CREATE INDEX vnl_jobs_by_end ON vnl_jobs (ended);
)",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

constexpr const char* kViewColumns =
    "id, environment, service, state, progress, maxvalue, created, started, ended, status, "
    "failure, reason";

[[noreturn]] void fail(const std::string& message) { throw Error("PostgreSQLError", message); }

// The text of a connection's last failure, on one line.
std::string error_text(const PGconn* conn) {
  std::string text = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text.empty() ? "unknown failure" : text;
}

// One result of libpq, cleared when it goes.
class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  Result& operator=(Result&&) = delete;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  ExecStatusType status() const { return PQresultStatus(result_); }
  std::string error() const {
    std::string text = result_ != nullptr ? PQresultErrorMessage(result_) : "out of memory";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    return text;
  }
  int rows() const { return PQntuples(result_); }
  int changes() const { return std::atoi(PQcmdTuples(result_)); }
  bool null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  std::string text(int row, int column) const {
    return {PQgetvalue(result_, row, column),
            static_cast<std::size_t>(PQgetlength(result_, row, column))};
  }
  // A bytea column of a text-format result.
  std::string bytes(int row, int column) const {
    if (null(row, column)) return {};
    std::size_t length = 0;
    unsigned char* raw = PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row, column)), &length);
    if (raw == nullptr) fail("cannot decode a value of the job store: out of memory");
    std::string value(reinterpret_cast<const char*>(raw), length);
    PQfreemem(raw);
    return value;
  }
  std::int64_t integer(int row, int column) const {
    return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
  }
  double real(int row, int column) const {
    return std::strtod(PQgetvalue(result_, row, column), nullptr);
  }

  // The view in the columns kViewColumns of `row`.
  JobView view(int row) const {
    JobView v;
    v.id = text(row, 0);
    v.environment = text(row, 1);
    v.service = text(row, 2);
    v.state = state_named(text(row, 3)).value_or(JobState::kLost);
    v.progress = integer(row, 4);
    v.maxvalue = integer(row, 5);
    v.created = real(row, 6);
    if (!null(row, 7)) v.started = real(row, 7);
    if (!null(row, 8)) v.ended = real(row, 8);
    if (!null(row, 9)) v.status = static_cast<int>(integer(row, 9));
    v.failure = failure_named(text(row, 10));
    v.reason = text(row, 11);
    return v;
  }

 private:
  PGresult* result_;
};

// The parameters of one statement: text values, and binary ones for bytes.
class Params {
 public:
  Params& text(std::string value) {
    add(std::move(value), 0);
    return *this;
  }
  Params& bytes(std::string value) {
    add(std::move(value), 1);
    return *this;
  }
  Params& integer(std::int64_t value) { return text(std::to_string(value)); }
  Params& real(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return text(buffer);
  }
  Params& null() {
    values_.emplace_back();
    nulls_.push_back(true);
    formats_.push_back(0);
    return *this;
  }

  int size() const { return static_cast<int>(values_.size()); }
  // Pointers into this object: valid while it lives unchanged.
  std::vector<const char*> pointers() const {
    std::vector<const char*> p;
    for (std::size_t i = 0; i < values_.size(); ++i) {
      p.push_back(nulls_[i] ? nullptr : values_[i].data());
    }
    return p;
  }
  std::vector<int> lengths() const {
    std::vector<int> l;
    for (const std::string& v : values_) l.push_back(static_cast<int>(v.size()));
    return l;
  }
  const int* formats() const { return formats_.data(); }

 private:
  void add(std::string value, int format) {
    values_.push_back(std::move(value));
    nulls_.push_back(false);
    formats_.push_back(format);
  }

  std::vector<std::string> values_;
  std::vector<bool> nulls_;
  std::vector<int> formats_;
};

// One connection. Not thread-safe; the store serialises its use.
class Connection {
 public:
  explicit Connection(std::string uri) : uri_(std::move(uri)) {}
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects when not connected; fails naming the cause.
  PGconn* get() {
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return conn_;
    PQfinish(conn_);
    // A store that does not answer fails a connect in 5 s, unless the URI
    // sets its own connect_timeout.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"5", uri_.c_str(), nullptr};
    conn_ = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
      const std::string text = error_text(conn_);
      PQfinish(conn_);
      conn_ = nullptr;
      fail("cannot connect to the job store: " + text);
    }
    // The server's notices ("table exists, skipping") are not failures.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    // Text results of doubles in full precision.
    Result(PQexec(conn_, "SET extra_float_digits = 3"));
    return conn_;
  }
  bool broken() const { return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }
  void drop() {
    PQfinish(conn_);
    conn_ = nullptr;
  }

  // Runs one statement; fails naming `what` and the cause.
  Result run(const char* what, const std::string& sql, const Params& params = Params()) {
    PGconn* conn = get();
    const auto values = params.pointers();
    const auto lengths = params.lengths();
    Result result(PQexecParams(conn, sql.c_str(), params.size(), nullptr, values.data(),
                               lengths.data(), params.formats(), 0));
    check(what, result);
    return result;
  }
  // Runs a statement without parameters (several, separated by ';').
  void exec(const char* what, const std::string& sql) {
    Result result(PQexec(get(), sql.c_str()));
    check(what, result);
  }

 private:
  void check(const char* what, const Result& result) {
    const ExecStatusType status = result.status();
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    std::string text = result.error();
    if (text.empty()) text = error_text(conn_);
    // A broken connection is made again by the next statement.
    if (broken()) drop();
    fail(std::string(what) + ": " + text);
  }

  std::string uri_;
  PGconn* conn_ = nullptr;
};

// Runs `change` between BEGIN and COMMIT on `c`; rolled back when it throws.
template <typename Change>
auto in_transaction(Connection& c, Change&& change) {
  c.exec("cannot begin a transaction of the job store", "BEGIN");
  try {
    auto result = change();
    c.exec("cannot commit to the job store", "COMMIT");
    return result;
  } catch (...) {
    if (!c.broken()) Result(PQexec(c.get(), "ROLLBACK"));
    throw;
  }
}

class PostgresJobStore final : public JobStore {
 public:
  PostgresJobStore(std::string uri, std::int64_t result_limit)
      : uri_(std::move(uri)), result_limit_(result_limit), db_(uri_) {
    const std::lock_guard lock(mutex_);
    migrate();
  }
  ~PostgresJobStore() override {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
  }
  PostgresJobStore(const PostgresJobStore&) = delete;
  PostgresJobStore& operator=(const PostgresJobStore&) = delete;

  std::string describe() const override { return "PostgreSQL"; }
  std::int64_t result_limit() const override { return result_limit_; }
  // Jobs of a node that is gone wait for their lease, as on any node.
  std::size_t recover(double /*now*/) override { return 0; }
  std::optional<std::string> insert(const std::string& id, const NewJob& job, double created,
                                    const BatchLimits& limit) override;
  std::optional<ClaimedJob> claim(const std::string& node, const BatchLimits& limit, double now,
                                  double lease_until) override;
  void set_progress(const std::string& id, std::int64_t progress) override;
  bool finish(const std::string& id, const std::string& node, const JobEnd& end,
              const std::string* body) override;
  CancelOutcome cancel(const std::string& user, const std::string& id, double now) override;
  std::vector<std::string> renew(const std::string& node, double lease_until) override;
  std::vector<std::string> expire(double now) override;
  std::optional<JobRecord> find(const std::string& id) override;
  std::vector<JobView> list(const std::string& user) override;
  std::optional<std::string> read_result(const std::string& id) override;
  std::size_t purge(double before) override;
  std::map<JobState, std::uint64_t> counts_by_state() override;
  std::optional<std::string> health() override;
  void on_news(std::function<void()> wake) override;

 private:
  void migrate();
  // Runs `use` with the connection, under the mutex; a failure is kept for
  // health() until a later use succeeds.
  template <typename Use>
  auto with_db(Use&& use) {
    const std::lock_guard lock(mutex_);
    try {
      auto result = use(db_);
      const std::lock_guard failure_lock(failure_mutex_);
      failure_.reset();
      return result;
    } catch (const std::exception& e) {
      if (db_.broken()) {
        const std::lock_guard failure_lock(failure_mutex_);
        failure_ = e.what();
      }
      throw;
    }
  }
  void listen(std::function<void()> wake);
  void notify(Connection& c) { c.exec("cannot notify the other gateways", std::string("NOTIFY ") + kChannel); }

  const std::string uri_;
  const std::int64_t result_limit_;
  std::mutex mutex_;  // guards db_
  Connection db_;
  std::mutex failure_mutex_;  // guards failure_, apart: health() never waits for a statement
  std::optional<std::string> failure_;  // why the last use failed, when its connection broke
  std::atomic<bool> stop_{false};
  std::thread listener_;
};

void PostgresJobStore::migrate() {
  in_transaction(db_, [&] {
    db_.run("cannot lock the job store's schema",
            std::string("SELECT pg_advisory_xact_lock(") + kMigrateLock + ")");
    db_.exec("cannot create the job store's version table",
             "CREATE TABLE IF NOT EXISTS vnl_schema (version INTEGER NOT NULL)");
    const Result version = db_.run("cannot read the job store's version",
                                   "SELECT coalesce(max(version), 0) FROM vnl_schema");
    const std::int64_t have = version.integer(0, 0);
    if (have > kSchemaVersion) {
      fail("the job store's schema is version " + std::to_string(have) +
           ", newer than this gateway's (" + std::to_string(kSchemaVersion) + ")");
    }
    for (std::int64_t v = have; v < kSchemaVersion; ++v) {
      db_.exec("cannot migrate the job store's schema", kMigrations[v]);
    }
    if (have < kSchemaVersion) {
      db_.exec("cannot record the job store's version", "DELETE FROM vnl_schema");
      db_.run("cannot record the job store's version", "INSERT INTO vnl_schema VALUES ($1)",
              Params().integer(kSchemaVersion));
    }
    return 0;
  });
}

std::optional<std::string> PostgresJobStore::insert(const std::string& id, const NewJob& job,
                                                    double created, const BatchLimits& limit) {
  return with_db([&](Connection& c) {
    return in_transaction(c, [&]() -> std::optional<std::string> {
      if (limit.user > 0 || limit.tenant > 0 || limit.server > 0) {
        c.run("cannot lock the job store for a submit",
              std::string("SELECT pg_advisory_xact_lock(") + kInsertLock + ")");
        const Result count =
            c.run("cannot count the scheduled jobs",
                  "SELECT count(*) FILTER (WHERE owner = $1), "
                  "count(*) FILTER (WHERE $2 <> '' AND tenant = $2), count(*) "
                  "FROM vnl_jobs WHERE state = 'scheduled'",
                  Params().text(job.owner.user).text(job.owner.tenant));
        const std::int64_t limits[] = {limit.user, limit.tenant, limit.server};
        const char* who[] = {"the user", "the tenant", "the server"};
        for (int i = 0; i < 3; ++i) {
          if (limits[i] > 0 && count.integer(0, i) >= limits[i]) {
            return std::string(who[i]) + " has " + std::to_string(limits[i]) +
                   " scheduled job(s)";
          }
        }
      }
      c.run("cannot store the job",
            "INSERT INTO vnl_jobs (id, owner, tenant, request_id, environment, service, kind, "
            "program, content_type, time_limit, maxvalue, args, request, state, created) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, 'scheduled', $14)",
            Params()
                .text(id)
                .text(job.owner.user)
                .text(job.owner.tenant)
                .text(job.request_id)
                .text(job.environment)
                .text(job.service)
                .text(job.kind)
                .text(job.program)
                .text(job.content_type)
                .real(job.time_limit)
                .integer(job.maxvalue)
                .bytes(job.args)
                .bytes(job.request)
                .real(created));
      notify(c);
      return std::nullopt;
    });
  });
}

std::optional<ClaimedJob> PostgresJobStore::claim(const std::string& node,
                                                  const BatchLimits& limit, double now,
                                                  double lease_until) {
  return with_db([&](Connection& c) {
    return in_transaction(c, [&]() -> std::optional<ClaimedJob> {
      c.run("cannot lock the job store for a claim",
            std::string("SELECT pg_advisory_xact_lock(") + kClaimLock + ")");
      // Stamped under the claim lock: this node's ends that freed the
      // place were recorded before it.
      now = std::max(now, wall_seconds());
      const Result row = c.run(
          "cannot claim a job",
          "SELECT id, owner, tenant, request_id, environment, service, kind, program, "
          "content_type, time_limit, maxvalue, args, request FROM vnl_jobs j "
          "WHERE j.state = 'scheduled'"
          " AND ($1 = 0 OR (SELECT count(*) FROM vnl_jobs WHERE state = 'running') < $1)"
          " AND ($2 = 0 OR (SELECT count(*) FROM vnl_jobs r"
          "   WHERE r.state = 'running' AND r.owner = j.owner) < $2)"
          " AND ($3 = 0 OR j.tenant = '' OR (SELECT count(*) FROM vnl_jobs r"
          "   WHERE r.state = 'running' AND r.tenant = j.tenant) < $3)"
          " ORDER BY j.seq LIMIT 1 FOR UPDATE SKIP LOCKED",
          Params().integer(limit.server).integer(limit.user).integer(limit.tenant));
      if (row.rows() == 0) return std::nullopt;
      c.run("cannot claim a job",
            "UPDATE vnl_jobs SET state = 'running', started = $1, node = $2, lease_until = $3, "
            "args = NULL, request = NULL WHERE id = $4",
            Params().real(now).text(node).real(lease_until).text(row.text(0, 0)));
      ClaimedJob claimed;
      claimed.id = row.text(0, 0);
      NewJob& job = claimed.job;
      job.owner = {row.text(0, 1), row.text(0, 2)};
      job.request_id = row.text(0, 3);
      job.environment = row.text(0, 4);
      job.service = row.text(0, 5);
      job.kind = row.text(0, 6);
      job.program = row.text(0, 7);
      job.content_type = row.text(0, 8);
      job.time_limit = row.real(0, 9);
      job.maxvalue = row.integer(0, 10);
      job.args = row.bytes(0, 11);
      job.request = row.bytes(0, 12);
      return std::optional<ClaimedJob>(std::move(claimed));
    });
  });
}

void PostgresJobStore::set_progress(const std::string& id, std::int64_t progress) {
  with_db([&](Connection& c) {
    c.run("cannot store a job's progress", "UPDATE vnl_jobs SET progress = $1 WHERE id = $2",
          Params().integer(progress).text(id));
    return 0;
  });
}

bool PostgresJobStore::finish(const std::string& id, const std::string& node, const JobEnd& end,
                              const std::string* body) {
  if (body != nullptr && result_limit_ > 0 && static_cast<std::int64_t>(body->size()) > result_limit_) {
    fail("the result has " + std::to_string(body->size()) +
         " bytes, more than batch_result_size (" + std::to_string(result_limit_) + ")");
  }
  return with_db([&](Connection& c) {
    Params params;
    params.text(state_name(end.state)).real(end.ended);
    if (end.status) {
      params.integer(*end.status);
    } else {
      params.null();
    }
    params.text(failure_name(end.failure)).text(end.reason).integer(end.progress);
    if (body != nullptr) {
      params.bytes(*body);
    } else {
      params.null();
    }
    params.text(id).text(node);
    const Result done =
        c.run("cannot store a job's end",
              "UPDATE vnl_jobs SET state = $1, ended = $2, status = $3, failure = $4, "
              "reason = $5, progress = $6, result = $7, args = NULL, request = NULL "
              "WHERE id = $8 AND state = 'running' AND node = $9",
              params);
    return done.changes() > 0;
  });
}

CancelOutcome PostgresJobStore::cancel(const std::string& user, const std::string& id,
                                       double now) {
  return with_db([&](Connection& c) {
    return in_transaction(c, [&] {
      const Result row = c.run("cannot read the job",
                               "SELECT state FROM vnl_jobs WHERE id = $1 AND owner = $2 FOR UPDATE",
                               Params().text(id).text(user));
      if (row.rows() == 0) return CancelOutcome::kNotFound;
      const auto state = state_named(row.text(0, 0));
      if (state == JobState::kScheduled) {
        c.run("cannot cancel the job",
              "UPDATE vnl_jobs SET state = 'cancelled', ended = $1, "
              "reason = 'cancelled by its owner while scheduled', args = NULL, request = NULL "
              "WHERE id = $2",
              Params().real(now).text(id));
        return CancelOutcome::kDropped;
      }
      if (state == JobState::kRunning) {
        c.run("cannot cancel the job", "UPDATE vnl_jobs SET cancel_asked = true WHERE id = $1",
              Params().text(id));
        notify(c);
        return CancelOutcome::kCancelling;
      }
      return CancelOutcome::kEnded;
    });
  });
}

std::vector<std::string> PostgresJobStore::renew(const std::string& node, double lease_until) {
  return with_db([&](Connection& c) {
    const Result rows = c.run("cannot renew the leases of this gateway's jobs",
                              "UPDATE vnl_jobs SET lease_until = $1 "
                              "WHERE state = 'running' AND node = $2 RETURNING id, cancel_asked",
                              Params().real(lease_until).text(node));
    std::vector<std::string> cancelled;
    for (int i = 0; i < rows.rows(); ++i) {
      if (rows.text(i, 1) == "t") cancelled.push_back(rows.text(i, 0));
    }
    return cancelled;
  });
}

std::vector<std::string> PostgresJobStore::expire(double now) {
  return with_db([&](Connection& c) {
    const Result rows =
        c.run("cannot mark the jobs of a gone gateway lost",
              "UPDATE vnl_jobs SET state = 'lost', ended = $1, failure = 'lease_expired', "
              "reason = 'its gateway stopped renewing its lease while it ran', "
              "args = NULL, request = NULL WHERE state = 'running' AND lease_until < $1 "
              "RETURNING id",
              Params().real(now));
    std::vector<std::string> ids;
    for (int i = 0; i < rows.rows(); ++i) ids.push_back(rows.text(i, 0));
    return ids;
  });
}

std::optional<JobRecord> PostgresJobStore::find(const std::string& id) {
  return with_db([&](Connection& c) -> std::optional<JobRecord> {
    const Result row = c.run("cannot read the job",
                             std::string("SELECT ") + kViewColumns +
                                 ", owner, tenant, content_type FROM vnl_jobs WHERE id = $1",
                             Params().text(id));
    if (row.rows() == 0) return std::nullopt;
    JobRecord record;
    record.view = row.view(0);
    record.owner = {row.text(0, 12), row.text(0, 13)};
    record.content_type = row.text(0, 14);
    return record;
  });
}

std::vector<JobView> PostgresJobStore::list(const std::string& user) {
  return with_db([&](Connection& c) {
    const Result rows =
        c.run("cannot list the jobs",
              std::string("SELECT ") + kViewColumns +
                  " FROM vnl_jobs WHERE owner = $1 ORDER BY seq DESC",
              Params().text(user));
    std::vector<JobView> views;
    for (int i = 0; i < rows.rows(); ++i) views.push_back(rows.view(i));
    return views;
  });
}

std::optional<std::string> PostgresJobStore::read_result(const std::string& id) {
  return with_db([&](Connection& c) -> std::optional<std::string> {
    const Result row = c.run("cannot read the job's result",
                             "SELECT result FROM vnl_jobs WHERE id = $1", Params().text(id));
    if (row.rows() == 0 || row.null(0, 0)) return std::nullopt;
    return row.bytes(0, 0);
  });
}

std::size_t PostgresJobStore::purge(double before) {
  return with_db([&](Connection& c) {
    return in_transaction(c, [&]() -> std::size_t {
      const Result locked = c.run("cannot lock the job store for a purge",
                                  std::string("SELECT pg_try_advisory_xact_lock(") + kPurgeLock + ")");
      if (locked.text(0, 0) != "t") return 0;  // another node purges
      const Result gone = c.run("cannot remove ended jobs",
                                "DELETE FROM vnl_jobs WHERE ended IS NOT NULL AND ended < $1",
                                Params().real(before));
      return static_cast<std::size_t>(gone.changes());
    });
  });
}

std::map<JobState, std::uint64_t> PostgresJobStore::counts_by_state() {
  return with_db([&](Connection& c) {
    const Result rows =
        c.run("cannot count the jobs", "SELECT state, count(*) FROM vnl_jobs GROUP BY state");
    std::map<JobState, std::uint64_t> counts;
    for (int i = 0; i < rows.rows(); ++i) {
      if (const auto state = state_named(rows.text(i, 0))) {
        counts[*state] = static_cast<std::uint64_t>(rows.integer(i, 1));
      }
    }
    return counts;
  });
}

std::optional<std::string> PostgresJobStore::health() {
  const std::lock_guard lock(failure_mutex_);
  return failure_;
}

void PostgresJobStore::on_news(std::function<void()> wake) {
  listener_ = std::thread([this, wake = std::move(wake)] { listen(wake); });
}

void PostgresJobStore::listen(std::function<void()> wake) {
  Connection c(uri_);
  double pause = 0.25;
  while (!stop_) {
    try {
      PGconn* conn = c.get();
      c.exec("cannot listen to the other gateways", std::string("LISTEN ") + kChannel);
      pause = 0.25;
      // Whatever was missed while not listening.
      wake();
      while (!stop_) {
        pollfd fd{PQsocket(conn), POLLIN, 0};
        const int ready = ::poll(&fd, 1, 250);
        if (ready < 0 && errno != EINTR) fail("cannot wait for notifications");
        if (ready <= 0) continue;
        if (PQconsumeInput(conn) == 0) fail("the notification connection failed: " + error_text(conn));
        bool news = false;
        while (PGnotify* n = PQnotifies(conn)) {
          news = true;
          PQfreemem(n);
        }
        if (news) wake();
      }
    } catch (const std::exception&) {
      // The scheduler polls the store meanwhile; listen again soon.
      c.drop();
      for (double slept = 0; slept < pause && !stop_; slept += 0.05) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      pause = std::min(pause * 2, 5.0);
    }
  }
}

}  // namespace

std::unique_ptr<JobStore> make_postgres_job_store(const std::string& uri,
                                                  std::int64_t result_limit) {
  return std::make_unique<PostgresJobStore>(uri, result_limit);
}

}  // namespace vnl::gateway
