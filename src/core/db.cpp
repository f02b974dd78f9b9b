#include "core/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace tv {

namespace {

// A database holds the user's mail and settings: its file and the files
// SQLite keeps beside it are readable by the user alone, whatever the
// process's umask.  The database file is made (or tightened) before SQLite
// opens it; SQLite gives the -wal, -shm and -journal files it creates the
// database file's mode, and those left by an earlier run are tightened here.
// A failure is left to sqlite3_open_v2 to report.
void make_database_files_private(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) ::chmod((path + suffix).c_str(), 0600);
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::open(const std::string& path, int busy_timeout_ms) {
  make_database_files_private(path);
  sqlite3* db = nullptr;
  // The program serialises all access through one mutex: SQLite's own
  // connection mutex is not needed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close(db);
    return fail(fmt::format("{}: {}", msg, path));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  // A synchronisation stores mail a batch at a time, and the full-text
  // index rewrites many of the same pages in each: a page cache of 16 MiB
  // keeps them, and checkpointing the write-ahead log every 32 MiB instead
  // of every 4 MiB copies each page into the database once instead of
  // several times (about a third more messages stored per second).  The
  // log is cut back to 32 MiB after a checkpoint.  Durability is as before:
  // each commit still waits for the disk.
  rc = sqlite3_exec(db,
                    "PRAGMA cache_size = -16384; PRAGMA wal_autocheckpoint = 8192; "
                    "PRAGMA journal_size_limit = 33554432;",
                    nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close(db);
    return fail(fmt::format("{}: {}", msg, path));
  }
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  for (auto& [_, s] : cache_) sqlite3_finalize(s);
  sqlite3_close_v2(db_);
}

std::string Conn::errmsg() const { return sqlite3_errmsg(db_); }

Status Conn::exec_batch(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : errmsg();
    sqlite3_free(err);
    return fail(m);
  }
  return {};
}

Result<Stmt> Conn::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return Stmt(this, it->second);
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &s, nullptr) != SQLITE_OK) {
    return fail(errmsg());
  }
  if (!s) return fail("empty statement");
  cache_.emplace(std::string(sql), s);
  return Stmt(this, s);
}

Result<int64_t> Conn::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  TV_ASSIGN(Stmt st, prepare(sql));
  st.bind_all(params);
  while (true) {
    TV_ASSIGN(bool row, st.step());
    if (!row) break;
  }
  return changes();
}

Result<int64_t> Conn::query_i64(std::string_view sql, const std::vector<SqlValue>& params) {
  TV_ASSIGN(Stmt st, prepare(sql));
  st.bind_all(params);
  TV_ASSIGN(bool row, st.step());
  if (!row) return fail(kNoRows);
  RowReader r(st);
  TV_ASSIGN(int64_t v, r.strict_i64());
  TV_TRY(r.done());
  return v;
}

int64_t Conn::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Conn::changes() const { return sqlite3_changes64(db_); }

Stmt::~Stmt() {
  if (s_) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Stmt& Stmt::bind(int idx, const SqlValue& v) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(v)) {
    rc = sqlite3_bind_null(s_, idx);
  } else if (auto* i = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(s_, idx, *i);
  } else if (auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(s_, idx, *d);
  } else {
    const auto& t = std::get<std::string>(v);
    rc = sqlite3_bind_text64(s_, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK && bind_error_) bind_error_ = fail(conn_->errmsg());
  return *this;
}

Stmt& Stmt::bind_all(const std::vector<SqlValue>& vs) {
  for (size_t i = 0; i < vs.size(); ++i) bind(static_cast<int>(i + 1), vs[i]);
  return *this;
}

Result<bool> Stmt::step() {
  if (!bind_error_) return std::unexpected(bind_error_.error());
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string m = conn_->errmsg();
  sqlite3_reset(s_);
  return fail(m);
}

static const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

static std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* p = sqlite3_column_text(s, i);
  const int n = sqlite3_column_bytes(s, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

RowReader::RowReader(const Stmt& st) : s_(st.s_), count_(sqlite3_column_count(st.s_)) {}

RowReader::~RowReader() {
#ifdef TARVELO_TESTING
  if (!checked_ && (overrun_ || (!refused_ && pos_ != count_))) {
    std::fprintf(stderr, "RowReader: %s\n  in: %s\n", count_error().error().c_str(),
                 sqlite3_sql(s_));
    std::abort();
  }
#endif
}

int RowReader::next() {
  if (pos_ >= count_) {
    overrun_ = true;
    ++pos_;
    return -1;
  }
  return pos_++;
}

Result<int> RowReader::next_strict(int storage_class) {
  const int at = pos_;
  const int i = next();
  if (i < 0) return failf("Column {} read past the {} columns of the row", at, count_);
  const int t = sqlite3_column_type(s_, i);
  if (t != storage_class) {
    refused_ = true;
    return failf("Invalid column type {} at index: {}, name: {}", type_name(t), i,
                 sqlite3_column_name(s_, i));
  }
  return i;
}

Status RowReader::count_error() const {
  return failf("{} of the {} columns of the row were read", pos_, count_);
}

Status RowReader::done() {
  checked_ = true;
  if (overrun_ || pos_ != count_) return count_error();
  return {};
}

Result<int64_t> RowReader::strict_i64() {
  TV_ASSIGN(int i, next_strict(SQLITE_INTEGER));
  return sqlite3_column_int64(s_, i);
}

Result<std::string> RowReader::strict_text() {
  TV_ASSIGN(int i, next_strict(SQLITE_TEXT));
  return column_text(s_, i);
}

Result<std::optional<int64_t>> RowReader::strict_opt_i64() {
  if (pos_ < count_ && sqlite3_column_type(s_, pos_) == SQLITE_NULL) {
    ++pos_;
    return std::optional<int64_t>();
  }
  TV_ASSIGN(int64_t v, strict_i64());
  return std::optional<int64_t>(v);
}

Result<std::optional<std::string>> RowReader::strict_opt_text() {
  if (pos_ < count_ && sqlite3_column_type(s_, pos_) == SQLITE_NULL) {
    ++pos_;
    return std::optional<std::string>();
  }
  TV_ASSIGN(std::string v, strict_text());
  return std::optional<std::string>(std::move(v));
}

int64_t RowReader::loose_i64() {
  const int i = next();
  return i < 0 ? 0 : sqlite3_column_int64(s_, i);
}

double RowReader::loose_dbl() {
  const int i = next();
  return i < 0 ? 0.0 : sqlite3_column_double(s_, i);
}

std::string RowReader::loose_text() {
  const int i = next();
  return i < 0 ? std::string() : column_text(s_, i);
}

bool RowReader::is_null() {
  const int i = next();
  return i < 0 || sqlite3_column_type(s_, i) == SQLITE_NULL;
}

std::optional<int64_t> RowReader::loose_opt_i64() {
  const int i = next();
  if (i < 0 || sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s_, i);
}

std::optional<std::string> RowReader::loose_opt_text() {
  const int i = next();
  if (i < 0 || sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
  return column_text(s_, i);
}

std::unexpected<std::string> RowReader::refuse(std::string error) {
  refused_ = true;
  return fail(std::move(error));
}

RowReader& RowReader::skip(int n) {
  for (int k = 0; k < n; ++k) next();
  return *this;
}

}  // namespace tv
