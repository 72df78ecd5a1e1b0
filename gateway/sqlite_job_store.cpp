// The embedded job store: one SQLite database and a directory of result
// files below path_temp, for one gateway.
//
// Design. One SQLite connection in WAL mode, shared by every thread and
// serialised by one mutex; each change is one short transaction (an
// INSERT or an UPDATE of one row, or the recovery at start), so no thread
// holds the lock for long and no writer thread is needed. synchronous=NORMAL:
// in WAL mode a commit survives the end of the process (SIGKILL included)
// at once, and a loss of power may take back the last commits but never
// corrupts the database. A job's record is committed before its id is
// handed out, so a client never holds the id of a job that is not stored.
//
// Results are files named by the job id in results/, written to a
// temporary name and renamed, so a reader (or a restart after the gateway
// was killed) finds a whole result or none; temporary files left by a
// killed gateway are removed at the next start. Like the database's
// commits, they are not synced to the disk one by one (a file sync and a
// directory sync cost about 12 ms here, more than a batch worker's start):
// a loss of power may take back the last results as it takes back the last
// commits. A result file is written before the record
// says the job ended, so an ended job with a reply always has its file.
//
// Progress values are written by the job's own thread, at most a few
// times a second (batch_jobs.cpp coalesces them). One gateway uses the
// store, so it has no news from other nodes, and at a start every job that
// was running is lost at once, without waiting for its lease.
#include "job_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/error.h"
#include "times.h"

namespace vnl::gateway {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS jobs (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  user TEXT NOT NULL,
  tenant TEXT NOT NULL,
  request_id TEXT NOT NULL,
  environment TEXT NOT NULL,
  service TEXT NOT NULL,
  kind TEXT NOT NULL,
  program TEXT NOT NULL,
  content_type TEXT NOT NULL,
  time_limit REAL NOT NULL,
  maxvalue INTEGER NOT NULL,
  args BLOB,
  request BLOB,
  state TEXT NOT NULL,
  progress INTEGER NOT NULL DEFAULT 0,
  created REAL NOT NULL,
  started REAL,
  ended REAL,
  status INTEGER,
  failure TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  node TEXT,
  lease_until REAL,
  cancel_asked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS jobs_by_user ON jobs (user, seq);
CREATE INDEX IF NOT EXISTS jobs_by_state ON jobs (state);
CREATE INDEX IF NOT EXISTS jobs_by_end ON jobs (ended);
)";

// The columns a view is read from, in this order.
constexpr const char* kViewColumns =
    "id, environment, service, state, progress, maxvalue, created, started, ended, status, "
    "failure, reason";

// Stores made before leases lack their three columns.
constexpr int kSchemaVersion = 2;
constexpr const char* kLeaseColumns[] = {
    "ALTER TABLE jobs ADD COLUMN node TEXT",
    "ALTER TABLE jobs ADD COLUMN lease_until REAL",
    "ALTER TABLE jobs ADD COLUMN cancel_asked INTEGER NOT NULL DEFAULT 0",
};

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw Error("SQLiteError", what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace


namespace {

// One prepared statement, its parameters bound by position from 1.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      fail(db, "cannot prepare a statement of the job store");
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& text(const std::string& value) {
    check(sqlite3_bind_text(stmt_, ++bound_, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& blob(const std::string& value) {
    check(sqlite3_bind_blob(stmt_, ++bound_, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& integer(std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, ++bound_, value));
    return *this;
  }
  Statement& real(double value) {
    check(sqlite3_bind_double(stmt_, ++bound_, value));
    return *this;
  }
  Statement& null() {
    check(sqlite3_bind_null(stmt_, ++bound_));
    return *this;
  }

  // The next row (true) or the end (false).
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "the job store failed");
  }
  void run() {
    while (step()) {
    }
  }
  // Runs the statement; how many rows it changed.
  int changes() {
    run();
    return sqlite3_changes(db_);
  }

  std::string column_text(int i) const {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
    return data != nullptr
               ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
               : std::string();
  }
  std::int64_t column_integer(int i) const { return sqlite3_column_int64(stmt_, i); }
  double column_real(int i) const { return sqlite3_column_double(stmt_, i); }
  bool column_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

  // The view in the columns kViewColumns, from column `first` on.
  JobView view(int first = 0) const {
    JobView v;
    v.id = column_text(first);
    v.environment = column_text(first + 1);
    v.service = column_text(first + 2);
    v.state = state_named(column_text(first + 3)).value_or(JobState::kLost);
    v.progress = column_integer(first + 4);
    v.maxvalue = column_integer(first + 5);
    v.created = column_real(first + 6);
    if (!column_null(first + 7)) v.started = column_real(first + 7);
    if (!column_null(first + 8)) v.ended = column_real(first + 8);
    if (!column_null(first + 9)) v.status = static_cast<int>(column_integer(first + 9));
    v.failure = failure_named(column_text(first + 10));
    v.reason = column_text(first + 11);
    return v;
  }

 private:
  void check(int rc) const {
    if (rc != SQLITE_OK) fail(db_, "cannot bind a value of the job store");
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int bound_ = 0;
};

class SqliteJobStore final : public JobStore {
 public:
  explicit SqliteJobStore(const std::string& directory);
  ~SqliteJobStore() override { sqlite3_close(db_); }
  SqliteJobStore(const SqliteJobStore&) = delete;
  SqliteJobStore& operator=(const SqliteJobStore&) = delete;

  std::string describe() const override { return "SQLite '" + file_ + "'"; }
  std::int64_t result_limit() const override { return 0; }
  std::size_t recover(double now) override;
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
  std::optional<std::string> health() override { return std::nullopt; }
  void on_news(std::function<void()> /*wake*/) override {}

 private:
  void exec(const char* sql);
  void migrate();
  std::string result_path(const std::string& id) const { return results_ + "/" + id; }
  void write_result(const std::string& id, const std::string& body);

  std::string directory_;
  std::string results_;
  std::string file_;
  std::mutex mutex_;  // serialises every use of db_
  sqlite3* db_ = nullptr;
};

// Runs `change` in one transaction of `db`: committed when it returns,
// rolled back when it throws.
template <typename Change>
auto in_transaction(sqlite3* db, Change&& change) {
  const auto exec = [db](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(db, "the job store failed");
    }
  };
  exec("BEGIN IMMEDIATE");
  try {
    auto result = change();
    exec("COMMIT");
    return result;
  } catch (...) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

SqliteJobStore::SqliteJobStore(const std::string& directory)
    : directory_(directory), results_(directory + "/results"), file_(directory + "/jobs.sqlite3") {
  for (const std::string& dir : {directory_, results_}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      throw os_failure("cannot create the job store directory '" + dir + "': " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  // Temporary result files of a gateway that was killed while writing.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(results_, ec)) {
    if (entry.path().extension() == ".tmp") fs::remove(entry.path(), ec);
  }
  if (sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error("SQLiteError", "cannot open the job store '" + file_ + "': " + message);
  }
  ::chmod(file_.c_str(), 0600);
  try {
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec(kSchema);
    migrate();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

void SqliteJobStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "unknown failure";
    sqlite3_free(message);
    throw Error("SQLiteError", "the job store failed: " + text);
  }
}

void SqliteJobStore::migrate() {
  Statement version(db_, "PRAGMA user_version");
  if (version.step() && version.column_integer(0) >= kSchemaVersion) return;
  Statement has_node(db_, "SELECT count(*) FROM pragma_table_info('jobs') WHERE name = 'node'");
  if (has_node.step() && has_node.column_integer(0) == 0) {
    for (const char* sql : kLeaseColumns) exec(sql);
  }
  exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
}

std::size_t SqliteJobStore::recover(double now) {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      Statement(db_,
                "UPDATE jobs SET state = 'lost', ended = ?, failure = 'gateway_stopped', "
                "reason = 'the gateway ended while the job ran', args = NULL, request = NULL "
                "WHERE state = 'running'")
          .real(now)
          .changes());
}

std::optional<std::string> SqliteJobStore::insert(const std::string& id, const NewJob& job,
                                                  double created, const BatchLimits& limit) {
  const std::lock_guard lock(mutex_);
  return in_transaction(db_, [&]() -> std::optional<std::string> {
    Statement count(db_,
                    "SELECT coalesce(sum(user = ?), 0), coalesce(sum(? <> '' AND tenant = ?), 0), "
                    "count(*) FROM jobs WHERE state = 'scheduled'");
    count.text(job.owner.user).text(job.owner.tenant).text(job.owner.tenant).step();
    const std::int64_t counts[] = {count.column_integer(0), count.column_integer(1),
                                   count.column_integer(2)};
    const std::int64_t limits[] = {limit.user, limit.tenant, limit.server};
    const char* who[] = {"the user", "the tenant", "the server"};
    for (int i = 0; i < 3; ++i) {
      if (limits[i] > 0 && counts[i] >= limits[i]) {
        return std::string(who[i]) + " has " + std::to_string(limits[i]) + " scheduled job(s)";
      }
    }
    Statement(db_,
              "INSERT INTO jobs (id, user, tenant, request_id, environment, service, kind, "
              "program, content_type, time_limit, maxvalue, args, request, state, created) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'scheduled', ?)")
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
        .blob(job.args)
        .blob(job.request)
        .real(created)
        .run();
    return std::nullopt;
  });
}

std::optional<ClaimedJob> SqliteJobStore::claim(const std::string& node, const BatchLimits& limit,
                                                double now, double lease_until) {
  const std::lock_guard lock(mutex_);
  // Stamped under the store's lock: a job whose end freed the place was
  // recorded before this, so its end never lies after this start.
  now = std::max(now, wall_seconds());
  return in_transaction(db_, [&]() -> std::optional<ClaimedJob> {
    Statement s(db_,
                "SELECT id, user, tenant, request_id, environment, service, kind, program, "
                "content_type, time_limit, maxvalue, args, request FROM jobs j "
                "WHERE state = 'scheduled' "
                "AND (?1 = 0 OR (SELECT count(*) FROM jobs WHERE state = 'running') < ?1) "
                "AND (?2 = 0 OR (SELECT count(*) FROM jobs r "
                "  WHERE r.state = 'running' AND r.user = j.user) < ?2) "
                "AND (?3 = 0 OR j.tenant = '' OR (SELECT count(*) FROM jobs r "
                "  WHERE r.state = 'running' AND r.tenant = j.tenant) < ?3) "
                "ORDER BY seq LIMIT 1");
    s.integer(limit.server).integer(limit.user).integer(limit.tenant);
    if (!s.step()) return std::nullopt;
    ClaimedJob c;
    c.id = s.column_text(0);
    c.job.owner = {s.column_text(1), s.column_text(2)};
    c.job.request_id = s.column_text(3);
    c.job.environment = s.column_text(4);
    c.job.service = s.column_text(5);
    c.job.kind = s.column_text(6);
    c.job.program = s.column_text(7);
    c.job.content_type = s.column_text(8);
    c.job.time_limit = s.column_real(9);
    c.job.maxvalue = s.column_integer(10);
    c.job.args = s.column_text(11);
    c.job.request = s.column_text(12);
    // What it runs with is in memory now; the session need not stay on disk.
    Statement(db_,
              "UPDATE jobs SET state = 'running', started = ?, node = ?, lease_until = ?, "
              "args = NULL, request = NULL WHERE id = ?")
        .real(now)
        .text(node)
        .real(lease_until)
        .text(c.id)
        .run();
    return c;
  });
}

void SqliteJobStore::set_progress(const std::string& id, std::int64_t progress) {
  const std::lock_guard lock(mutex_);
  Statement(db_, "UPDATE jobs SET progress = ? WHERE id = ?").integer(progress).text(id).run();
}

bool SqliteJobStore::finish(const std::string& id, const std::string& node, const JobEnd& end,
                            const std::string* body) {
  if (body != nullptr) write_result(id, *body);
  const std::lock_guard lock(mutex_);
  Statement s(db_,
              "UPDATE jobs SET state = ?, ended = ?, status = ?, failure = ?, reason = ?, "
              "progress = ?, args = NULL, request = NULL "
              "WHERE id = ? AND state = 'running' AND node = ?");
  s.text(state_name(end.state)).real(end.ended);
  if (end.status) {
    s.integer(*end.status);
  } else {
    s.null();
  }
  s.text(failure_name(end.failure)).text(end.reason).integer(end.progress).text(id).text(node);
  if (s.changes() > 0) return true;
  std::error_code ec;
  if (body != nullptr) fs::remove(result_path(id), ec);
  return false;
}

CancelOutcome SqliteJobStore::cancel(const std::string& user, const std::string& id, double now) {
  const std::lock_guard lock(mutex_);
  return in_transaction(db_, [&] {
    Statement s(db_, "SELECT state FROM jobs WHERE id = ? AND user = ?");
    s.text(id).text(user);
    if (!s.step()) return CancelOutcome::kNotFound;
    const auto state = state_named(s.column_text(0));
    if (state == JobState::kScheduled) {
      Statement(db_,
                "UPDATE jobs SET state = 'cancelled', ended = ?, "
                "reason = 'cancelled by its owner while scheduled', args = NULL, request = NULL "
                "WHERE id = ?")
          .real(now)
          .text(id)
          .run();
      return CancelOutcome::kDropped;
    }
    if (state == JobState::kRunning) {
      Statement(db_, "UPDATE jobs SET cancel_asked = 1 WHERE id = ?").text(id).run();
      return CancelOutcome::kCancelling;
    }
    return CancelOutcome::kEnded;
  });
}

std::vector<std::string> SqliteJobStore::renew(const std::string& node, double lease_until) {
  const std::lock_guard lock(mutex_);
  Statement(db_, "UPDATE jobs SET lease_until = ? WHERE state = 'running' AND node = ?")
      .real(lease_until)
      .text(node)
      .run();
  Statement s(db_, "SELECT id FROM jobs WHERE state = 'running' AND node = ? AND cancel_asked");
  s.text(node);
  std::vector<std::string> ids;
  while (s.step()) ids.push_back(s.column_text(0));
  return ids;
}

std::vector<std::string> SqliteJobStore::expire(double now) {
  const std::lock_guard lock(mutex_);
  return in_transaction(db_, [&] {
    Statement s(db_, "SELECT id FROM jobs WHERE state = 'running' AND lease_until < ?");
    s.real(now);
    std::vector<std::string> ids;
    while (s.step()) ids.push_back(s.column_text(0));
    Statement(db_,
              "UPDATE jobs SET state = 'lost', ended = ?, failure = 'lease_expired', "
              "reason = 'its gateway stopped renewing its lease while it ran' "
              "WHERE state = 'running' AND lease_until < ?")
        .real(now)
        .real(now)
        .run();
    return ids;
  });
}

std::optional<JobRecord> SqliteJobStore::find(const std::string& id) {
  const std::lock_guard lock(mutex_);
  Statement s(db_, std::string("SELECT ") + kViewColumns +
                       ", user, tenant, content_type FROM jobs WHERE id = ?");
  s.text(id);
  if (!s.step()) return std::nullopt;
  JobRecord record;
  record.view = s.view();
  record.owner = {s.column_text(12), s.column_text(13)};
  record.content_type = s.column_text(14);
  return record;
}

std::vector<JobView> SqliteJobStore::list(const std::string& user) {
  const std::lock_guard lock(mutex_);
  Statement s(
      db_, std::string("SELECT ") + kViewColumns + " FROM jobs WHERE user = ? ORDER BY seq DESC");
  s.text(user);
  std::vector<JobView> views;
  while (s.step()) views.push_back(s.view());
  return views;
}

std::size_t SqliteJobStore::purge(double before) {
  std::vector<std::string> ids;
  {
    const std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT id FROM jobs WHERE ended IS NOT NULL AND ended < ?");
    s.real(before);
    while (s.step()) ids.push_back(s.column_text(0));
    if (ids.empty()) return 0;
    Statement(db_, "DELETE FROM jobs WHERE ended IS NOT NULL AND ended < ?").real(before).run();
  }
  std::error_code ec;
  for (const std::string& id : ids) fs::remove(result_path(id), ec);
  return ids.size();
}

std::map<JobState, std::uint64_t> SqliteJobStore::counts_by_state() {
  const std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT state, count(*) FROM jobs GROUP BY state");
  std::map<JobState, std::uint64_t> counts;
  while (s.step()) {
    if (const auto state = state_named(s.column_text(0))) {
      counts[*state] = static_cast<std::uint64_t>(s.column_integer(1));
    }
  }
  return counts;
}

void SqliteJobStore::write_result(const std::string& id, const std::string& body) {
  const std::string path = result_path(id);
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error("cannot create '" + temporary + "'", errno);
  int code = 0;
  std::size_t written = 0;
  while (code == 0 && written < body.size()) {
    const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      code = errno;
    }
  }
  if (::close(fd) != 0 && code == 0) code = errno;
  if (code != 0) {
    ::unlink(temporary.c_str());
    throw os_error("cannot write '" + temporary + "'", code);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    throw os_error("cannot rename '" + temporary + "'", code);
  }
}

std::optional<std::string> SqliteJobStore::read_result(const std::string& id) {
  std::ifstream in(result_path(id), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::unique_ptr<JobStore> make_sqlite_job_store(const std::string& directory) {
  return std::make_unique<SqliteJobStore>(directory);
}

}  // namespace vnl::gateway
