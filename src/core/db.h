#pragma once
// The one SQLite connection of the process and its statement helpers.
//
// All access goes through Db::lock(): one non-re-entrant mutex, taken around
// SQL only and never across network I/O.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <type_traits>
#include <vector>

#include "core/result.h"

namespace tv {

// The database layer's text for a lookup that found no row; commands pass it on.
inline constexpr const char* kNoRows = "Query returned no rows";

using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

class Stmt;

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> open(const std::string& path, int busy_timeout_ms);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* raw() { return db_; }
  std::string errmsg() const;

  // Runs a batch of statements (no parameters).
  Status exec_batch(const std::string& sql);
  // Prepares (and caches) one statement, resetting it for a new use.
  Result<Stmt> prepare(std::string_view sql);
  // Runs one statement with parameters ?1..?N; returns the number of changed rows.
  Result<int64_t> execute(std::string_view sql, const std::vector<SqlValue>& params = {});
  // The integer in the first column of the first row (a COUNT, a MAX that
  // is never NULL); "Query returned no rows" when there is no row.
  Result<int64_t> query_i64(std::string_view sql, const std::vector<SqlValue>& params = {});
  int64_t last_insert_rowid() const;
  int64_t changes() const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
  // Looked up by the caller's text as it is: no copy of the SQL per call.
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> cache_;
  friend class Stmt;
};

// A prepared statement borrowed from the connection's cache; resets itself
// (and clears its bindings) when it goes out of scope.
class Stmt {
 public:
  Stmt(Conn* c, sqlite3_stmt* s) : conn_(c), s_(s) {}
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  Stmt& bind(int idx, const SqlValue& v);
  Stmt& bind_all(const std::vector<SqlValue>& vs);
  // true: a row is ready; false: done.
  Result<bool> step();

  int64_t col_i64(int i) const;
  double col_double(int i) const;
  std::string col_text(int i) const;
  bool col_null(int i) const;
  int col_type(int i) const;
  std::optional<int64_t> col_opt_i64(int i) const;
  std::optional<std::string> col_opt_text(int i) const;
  // Typed reads that refuse NULL and wrong storage classes, as a strict row reader does.
  Result<int64_t> get_i64(int i) const;
  Result<std::string> get_text(int i) const;
  // The same strict reads for a column that may be NULL: NULL gives none.
  Result<std::optional<int64_t>> get_opt_i64(int i) const;
  Result<std::optional<std::string>> get_opt_text(int i) const;

 private:
  Conn* conn_;
  sqlite3_stmt* s_;
  Status bind_error_;
};

// Every remaining row of `st`, each read by `read_row(const Stmt&)`, which
// returns Result<T>; the first failed step or read ends it with that error.
template <class F>
auto collect_rows(Stmt& st, F&& read_row)
    -> Result<std::vector<typename std::invoke_result_t<F&, const Stmt&>::value_type>> {
  std::vector<typename std::invoke_result_t<F&, const Stmt&>::value_type> out;
  while (true) {
    TV_ASSIGN(bool more, st.step());
    if (!more) break;
    auto row = read_row(static_cast<const Stmt&>(st));
    if (!row) return std::unexpected(std::move(row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

class Db;

// The lock on the database: holds the mutex for its lifetime.
class DbLock {
 public:
  DbLock(std::mutex& m, Conn& c) : lk_(m), conn_(&c) {}
  Conn& conn() { return *conn_; }
  Conn* operator->() { return conn_; }
  Conn& operator*() { return *conn_; }

 private:
  std::unique_lock<std::mutex> lk_;
  Conn* conn_;
};

class Db {
 public:
  explicit Db(std::unique_ptr<Conn> c) : conn_(std::move(c)) {}
  DbLock lock() { return DbLock(mu_, *conn_); }

 private:
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
};

using DbHandle = std::shared_ptr<Db>;

// A batch of statements run as one transaction: one commit instead of one
// per row, an interruption (the process killed) leaves all of them or none,
// and reads see one state of the database.  It is not all-or-nothing on
// failure: the batch is committed when it ends (at commit() or on leaving
// the scope), also after a statement failed, so whatever ran before the
// failure is kept, as it would be without the transaction; only rollback()
// discards it.  Inside a transaction the caller already has open it does
// nothing: the statements belong to that one.  (The BEGIN is deferred, so
// statements that only read take no write lock.)
class BatchTxn {
 public:
  explicit BatchTxn(Conn& c) : c_(c) {
    if (sqlite3_get_autocommit(c_.raw())) open_ = c_.exec_batch("BEGIN").has_value();
  }
  BatchTxn(const BatchTxn&) = delete;
  BatchTxn& operator=(const BatchTxn&) = delete;
  ~BatchTxn() {
    if (open_ && !commit()) (void)c_.exec_batch("ROLLBACK");
  }
  Status commit() {
    if (!open_) return {};
    open_ = false;
    // A failed statement may already have rolled the transaction back.
    if (sqlite3_get_autocommit(c_.raw())) return {};
    return c_.exec_batch("COMMIT");
  }
  // Discards what ran so far; later statements run on their own.
  void rollback() {
    if (!open_) return;
    open_ = false;
    if (!sqlite3_get_autocommit(c_.raw())) (void)c_.exec_batch("ROLLBACK");
  }

 private:
  Conn& c_;
  bool open_ = false;
};

}  // namespace tv
