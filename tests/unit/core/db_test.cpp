#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/db.h"
#include "support/test_support.h"

using namespace tv;

namespace {

// The database file and the files beside it are the user's alone, made so
// under the usual umask and tightened when an earlier run left them open.
TEST(ConnOpen, DatabaseFilesAreReadableByTheUserAlone) {
  namespace fs = std::filesystem;
  const mode_t old_umask = ::umask(022);
  test::TempDir dir;
  const std::string path = (dir.path() / "t.db").string();
  auto mode_of = [](const std::string& p) -> int {
    struct stat sb{};
    if (::stat(p.c_str(), &sb) != 0) return -1;
    return sb.st_mode & 0777;
  };
  auto first = Conn::open(path, 1000);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE((*first)->exec_batch("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path + suffix), 0600) << "t.db" << suffix;

  for (const char* suffix : {"", "-wal", "-shm"}) fs::permissions(path + suffix, fs::perms(0644));
  auto second = Conn::open(path, 1000);
  ASSERT_TRUE(second) << second.error();
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path + suffix), 0600) << "t.db" << suffix;
  ::umask(old_umask);
}

// The strict reads and their nullable forms: NULL is none for the opt forms,
// the right storage class is its value, any other class fails with the
// strict reader's own text.
TEST(RowReader, StrictReadsGiveNoneValueOrTheStrictError) {
  auto conn = Conn::open(":memory:", 1000);
  ASSERT_TRUE(conn) << conn.error();
  struct Case {
    const char* expr;
    std::optional<int64_t> i64;          // expected value of strict_opt_i64 when it succeeds
    std::optional<std::string> text;     // expected value of strict_opt_text when it succeeds
    const char* i64_error;               // nullptr: strict_opt_i64 succeeds
    const char* text_error;              // nullptr: strict_opt_text succeeds
  };
  const Case cases[] = {
      {"NULL", std::nullopt, std::nullopt, nullptr, nullptr},
      {"42", 42, std::nullopt, nullptr, "Invalid column type Integer at index: 0, name: v"},
      {"'abc'", std::nullopt, "abc", "Invalid column type Text at index: 0, name: v", nullptr},
      {"''", std::nullopt, "", "Invalid column type Text at index: 0, name: v", nullptr},
      {"1.5", std::nullopt, std::nullopt, "Invalid column type Real at index: 0, name: v",
       "Invalid column type Real at index: 0, name: v"},
      {"x'00'", std::nullopt, std::nullopt, "Invalid column type Blob at index: 0, name: v",
       "Invalid column type Blob at index: 0, name: v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto st = (*conn)->prepare(std::string("SELECT ") + c.expr + " AS v");
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->step().value_or(false));
    auto i = RowReader(*st).strict_opt_i64();
    if (c.i64_error) {
      ASSERT_FALSE(i);
      EXPECT_EQ(i.error(), c.i64_error);
      EXPECT_EQ(i.error(), RowReader(*st).strict_i64().error());
    } else {
      ASSERT_TRUE(i) << i.error();
      EXPECT_EQ(*i, c.i64);
    }
    auto t = RowReader(*st).strict_opt_text();
    if (c.text_error) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error(), c.text_error);
      EXPECT_EQ(t.error(), RowReader(*st).strict_text().error());
    } else {
      ASSERT_TRUE(t) << t.error();
      EXPECT_EQ(*t, c.text);
    }
  }
}

class RowReaderRow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Conn::open(":memory:", 1000);
    ASSERT_TRUE(c) << c.error();
    conn = std::move(*c);
  }
  // The statement, stepped onto its first row.
  Stmt row_of(const std::string& sql) {
    auto st = conn->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    EXPECT_TRUE(st->step().value_or(false)) << sql;
    return std::move(*st);
  }
  std::unique_ptr<Conn> conn;
};

// Each read takes the next column, whatever kind of read it is; skip()
// passes one over; the loose reads take SQLite's conversions.
TEST_F(RowReaderRow, ReadsTheColumnsInOrder) {
  Stmt st = row_of(
      "SELECT 7, 'sept', NULL, 2.5, 'x', 'ignored', NULL, '12', NULL, NULL, 3, NULL");
  RowReader r(st);
  EXPECT_EQ(r.strict_i64().value_or(-1), 7);
  EXPECT_EQ(r.strict_text().value_or(""), "sept");
  EXPECT_EQ(r.strict_opt_i64().value_or(5), std::nullopt);
  EXPECT_DOUBLE_EQ(r.loose_dbl(), 2.5);
  EXPECT_EQ(r.strict_opt_text().value_or(std::nullopt), "x");
  EXPECT_EQ(r.position(), 5);
  r.skip();
  EXPECT_EQ(r.loose_text(), "") << "NULL read as text";
  EXPECT_EQ(r.loose_i64(), 12) << "text read as a number";
  EXPECT_EQ(r.loose_opt_i64(), std::nullopt);
  EXPECT_EQ(r.loose_opt_text(), std::nullopt);
  EXPECT_FALSE(r.is_null());
  EXPECT_TRUE(r.is_null());
  EXPECT_TRUE(r.done()) << r.done().error();
}

// A column left unread and a read past the last column are both a miscount
// that done() reports, for the loose reads and the strict ones alike.
TEST_F(RowReaderRow, AMiscountedRowIsAnError) {
  {
    Stmt st = row_of("SELECT 1 AS a, 'b' AS b, 3 AS c");
    RowReader r(st);
    ASSERT_TRUE(r.strict_i64());
    ASSERT_TRUE(r.strict_text());
    auto d = r.done();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "2 of the 3 columns of the row were read");
  }
  {
    Stmt st = row_of("SELECT 1 AS a");
    RowReader r(st);
    ASSERT_TRUE(r.strict_i64());
    auto past = r.strict_i64();
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "Column 1 read past the 1 columns of the row");
    EXPECT_FALSE(r.done());
    RowReader opt(st);
    EXPECT_FALSE(opt.skip().strict_opt_text()) << "the opt forms too";
    EXPECT_FALSE(opt.done());
  }
  {
    Stmt st = row_of("SELECT 1 AS a");
    RowReader r(st);
    EXPECT_EQ(r.loose_i64(), 1);
    EXPECT_EQ(r.loose_i64(), 0) << "a loose read past the end reads as NULL";
    auto d = r.done();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "2 of the 1 columns of the row were read");
  }
}

// collect_rows checks every row's count itself.
TEST_F(RowReaderRow, CollectRowsFailsOnAColumnLeftUnread) {
  auto st = conn->prepare("SELECT 1, 2 UNION ALL SELECT 3, 4");
  ASSERT_TRUE(st) << st.error();
  auto rows = collect_rows(*st, [](RowReader& r) -> Result<int64_t> { return r.strict_i64(); });
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error(), "1 of the 2 columns of the row were read");
}

// In testing builds a reader that goes away unchecked after a miscount stops
// the program; one that left the row because a strict read refused a value
// does not.
TEST_F(RowReaderRow, AnUncheckedMiscountStopsATestingBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Stmt st = row_of("SELECT 1, 2");
        RowReader(st).loose_i64();
      },
      "1 of the 2 columns of the row were read\n  in: SELECT 1, 2");
  EXPECT_DEATH(
      {
        Stmt st = row_of("SELECT 1");
        RowReader r(st);
        (void)r.strict_i64();
        (void)r.strict_opt_i64();
      },
      "2 of the 1 columns");
  Stmt st = row_of("SELECT 'text', 2");
  (void)RowReader(st).strict_i64();  // refused: the caller leaves the row with that error
}

}  // namespace
