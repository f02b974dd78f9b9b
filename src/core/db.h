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

 private:
  Conn* conn_;
  sqlite3_stmt* s_;
  Status bind_error_;
  friend class RowReader;
};

// The columns of the row a statement has ready, read in the order the
// SELECT names them; no caller counts column numbers.
//
// The contract:
// - Each read takes the next column.  skip() passes over a column the
//   caller has no use for (the id columns of a query plan's rows).
// - The strict reads (strict_*) refuse NULL and any storage class but
//   their own with "Invalid column type <class> at index: <i>, name: <name>";
//   their opt forms give none for NULL.  The loose reads (loose_*) take
//   SQLite's conversions: NULL is 0, "" or none, text is read as a number.
// - A read past the last column is a miscount: a strict read fails with
//   "Column <i> read past the <n> columns of the row", a loose read gives
//   what it gives for NULL.
// - done() checks the count: every column read or skipped, none read past
//   the last; otherwise "<k> of the <n> columns of the row were read".
//   A function that returns a Result ends each row with TV_TRY(r.done())
//   (collect_rows does it for its rows); one that passes errors over
//   leaves the count to the check below.
// - In builds with TARVELO_TESTING, a reader that goes away unchecked after
//   a miscount aborts the test with the statement's SQL: a column added to
//   a SELECT and not to its reader, or the reverse, fails the first test
//   that reads such a row even where the product would pass the error over.
//   Leaving a row early because a strict read refused a value, or because
//   the caller refused one it read (refuse()), is no miscount; leaving it
//   early for any other reason is, so a reader reads the whole row before
//   it acts on the values.
//
// A reader borrows the statement's current row: it is made after step()
// gave true and used before the next step().
class RowReader {
 public:
  explicit RowReader(const Stmt& st);
  RowReader(const RowReader&) = delete;
  RowReader& operator=(const RowReader&) = delete;
  ~RowReader();

  Result<int64_t> strict_i64();
  Result<std::string> strict_text();
  Result<std::optional<int64_t>> strict_opt_i64();
  Result<std::optional<std::string>> strict_opt_text();

  int64_t loose_i64();
  double loose_dbl();
  std::string loose_text();
  std::optional<int64_t> loose_opt_i64();
  std::optional<std::string> loose_opt_text();
  // Whether the column is NULL; it counts as read.
  bool is_null();
  RowReader& skip(int n = 1);
  // The index of the column the next read takes, for a caller's own error
  // text about a value it read.
  int position() const { return pos_; }
  // The caller's refusal of a value it read, as the error it returns: the
  // row ends there as it does after a refused strict read.
  std::unexpected<std::string> refuse(std::string error);

  Status done();

 private:
  // The index of the next column, or -1 past the last one.
  int next();
  Result<int> next_strict(int storage_class);
  Status count_error() const;

  sqlite3_stmt* s_;
  int count_;
  int pos_ = 0;
  bool overrun_ = false;
  bool refused_ = false;
  bool checked_ = false;
};

// Every remaining row of `st`, each read by `read_row(RowReader&)`, which
// returns Result<T>; the first failed step, read or count (done()) ends it
// with that error.
template <class F>
auto collect_rows(Stmt& st, F&& read_row)
    -> Result<std::vector<typename std::invoke_result_t<F&, RowReader&>::value_type>> {
  std::vector<typename std::invoke_result_t<F&, RowReader&>::value_type> out;
  while (true) {
    TV_ASSIGN(bool more, st.step());
    if (!more) break;
    RowReader r(st);
    auto row = read_row(r);
    if (!row) return std::unexpected(std::move(row.error()));
    TV_TRY(r.done());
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
