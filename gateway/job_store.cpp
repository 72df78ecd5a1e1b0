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
// times a second (batch_jobs.cpp coalesces them).
#include "job_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "common/error.h"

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
  reason TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS jobs_by_user ON jobs (user, seq);
CREATE INDEX IF NOT EXISTS jobs_by_state ON jobs (state);
CREATE INDEX IF NOT EXISTS jobs_by_end ON jobs (ended);
)";

// The columns a view is read from, in this order.
constexpr const char* kViewColumns =
    "id, environment, service, state, progress, maxvalue, created, started, ended, status, "
    "failure, reason";

struct FailureName {
  JobFailure failure;
  const char* name;
};
constexpr FailureName kFailureNames[] = {
    {JobFailure::kNone, ""},
    {JobFailure::kTimedOut, "timed_out"},
    {JobFailure::kWorkerLost, "worker_lost"},
    {JobFailure::kStartFailed, "start_failed"},
    {JobFailure::kResultNotSaved, "result_not_saved"},
    {JobFailure::kGatewayStopped, "gateway_stopped"},
};

JobFailure failure_of(std::string_view name) {
  for (const FailureName& row : kFailureNames) {
    if (name == row.name) return row.failure;
  }
  return JobFailure::kWorkerLost;
}

const char* failure_name(JobFailure failure) {
  for (const FailureName& row : kFailureNames) {
    if (row.failure == failure) return row.name;
  }
  return "";
}

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw Error("SQLiteError", what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

// One prepared statement, its parameters bound by position from 1.
class JobStore::Statement {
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
    v.state = column_text(first + 3);
    v.progress = column_integer(first + 4);
    v.maxvalue = column_integer(first + 5);
    v.created = column_real(first + 6);
    if (!column_null(first + 7)) v.started = column_real(first + 7);
    if (!column_null(first + 8)) v.ended = column_real(first + 8);
    if (!column_null(first + 9)) v.status = static_cast<int>(column_integer(first + 9));
    v.failure = failure_of(column_text(first + 10));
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

JobStore::JobStore(const std::string& directory)
    : directory_(directory), results_(directory + "/results") {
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
  const std::string file = directory_ + "/jobs.sqlite3";
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error("SQLiteError", "cannot open the job store '" + file + "': " + message);
  }
  ::chmod(file.c_str(), 0600);
  try {
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec(kSchema);
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

JobStore::~JobStore() { sqlite3_close(db_); }

void JobStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "unknown failure";
    sqlite3_free(message);
    throw Error("SQLiteError", "the job store failed: " + text);
  }
}

std::string JobStore::new_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("getrandom", errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

void JobStore::insert(const std::string& id, const NewJob& job, double created) {
  const std::lock_guard lock(mutex_);
  Statement(db_,
            "INSERT INTO jobs (id, user, tenant, request_id, environment, service, kind, program, "
            "content_type, time_limit, maxvalue, args, request, state, created) "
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
}

void JobStore::mark_running(const std::string& id, double started) {
  const std::lock_guard lock(mutex_);
  // What it runs with is in memory now; the session need not stay on disk.
  Statement(db_,
            "UPDATE jobs SET state = 'running', started = ?, args = NULL, request = NULL "
            "WHERE id = ?")
      .real(started)
      .text(id)
      .run();
}

void JobStore::set_progress(const std::string& id, std::int64_t progress) {
  const std::lock_guard lock(mutex_);
  Statement(db_, "UPDATE jobs SET progress = ? WHERE id = ?").integer(progress).text(id).run();
}

void JobStore::finish(const std::string& id, const std::string& state, double ended,
                      std::optional<int> status, JobFailure failure, const std::string& reason,
                      std::int64_t progress) {
  const std::lock_guard lock(mutex_);
  Statement s(db_,
              "UPDATE jobs SET state = ?, ended = ?, status = ?, failure = ?, reason = ?, "
              "progress = ?, args = NULL, request = NULL WHERE id = ?");
  s.text(state).real(ended);
  if (status) {
    s.integer(*status);
  } else {
    s.null();
  }
  s.text(failure_name(failure)).text(reason).integer(progress).text(id).run();
}

std::optional<JobRecord> JobStore::find(const std::string& id) {
  const std::lock_guard lock(mutex_);
  Statement s(db_, std::string("SELECT ") + kViewColumns +
                       ", user, tenant, content_type FROM jobs WHERE id = ?");
  s.text(id);
  if (!s.step()) return std::nullopt;
  JobRecord record;
  record.view = s.view();
  record.job.owner = {s.column_text(12), s.column_text(13)};
  record.job.content_type = s.column_text(14);
  return record;
}

std::vector<JobView> JobStore::list(const std::string& user) {
  const std::lock_guard lock(mutex_);
  Statement s(
      db_, std::string("SELECT ") + kViewColumns + " FROM jobs WHERE user = ? ORDER BY seq DESC");
  s.text(user);
  std::vector<JobView> views;
  while (s.step()) views.push_back(s.view());
  return views;
}

std::vector<JobRecord> JobStore::recover(double now) {
  const std::lock_guard lock(mutex_);
  Statement(db_,
            "UPDATE jobs SET state = 'lost', ended = ?, failure = 'gateway_stopped', "
            "reason = 'the gateway ended while the job ran', args = NULL, request = NULL "
            "WHERE state = 'running'")
      .real(now)
      .run();
  Statement s(db_, std::string("SELECT ") + kViewColumns +
                       ", user, tenant, content_type, request_id, kind, program, time_limit, "
                       "args, request FROM jobs WHERE state = 'scheduled' ORDER BY seq");
  std::vector<JobRecord> scheduled;
  while (s.step()) {
    JobRecord r;
    r.view = s.view();
    r.job.owner = {s.column_text(12), s.column_text(13)};
    r.job.content_type = s.column_text(14);
    r.job.request_id = s.column_text(15);
    r.job.environment = r.view.environment;
    r.job.service = r.view.service;
    r.job.kind = s.column_text(16);
    r.job.program = s.column_text(17);
    r.job.time_limit = s.column_real(18);
    r.job.args = s.column_text(19);
    r.job.request = s.column_text(20);
    r.job.maxvalue = r.view.maxvalue;
    scheduled.push_back(std::move(r));
  }
  return scheduled;
}

std::size_t JobStore::purge(double before) {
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

std::map<std::string, std::uint64_t> JobStore::counts_by_state() {
  const std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT state, count(*) FROM jobs GROUP BY state");
  std::map<std::string, std::uint64_t> counts;
  while (s.step()) counts[s.column_text(0)] = static_cast<std::uint64_t>(s.column_integer(1));
  return counts;
}

std::string JobStore::result_path(const std::string& id) const { return results_ + "/" + id; }

void JobStore::write_result(const std::string& id, const std::string& body) {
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

std::optional<std::string> JobStore::read_result(const std::string& id) const {
  std::ifstream in(result_path(id), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vnl::gateway
