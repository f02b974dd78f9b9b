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

// The nullable readers: NULL is none, the right storage class is its value,
// any other class fails with the strict reader's own text.
TEST(StmtNullable, ReadsNoneValueOrTheStrictError) {
  auto conn = Conn::open(":memory:", 1000);
  ASSERT_TRUE(conn) << conn.error();
  struct Case {
    const char* expr;
    std::optional<int64_t> i64;          // expected value of get_opt_i64 when it succeeds
    std::optional<std::string> text;     // expected value of get_opt_text when it succeeds
    const char* i64_error;               // nullptr: get_opt_i64 succeeds
    const char* text_error;              // nullptr: get_opt_text succeeds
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
    auto i = st->get_opt_i64(0);
    if (c.i64_error) {
      ASSERT_FALSE(i);
      EXPECT_EQ(i.error(), c.i64_error);
      EXPECT_EQ(i.error(), st->get_i64(0).error());
    } else {
      ASSERT_TRUE(i) << i.error();
      EXPECT_EQ(*i, c.i64);
    }
    auto t = st->get_opt_text(0);
    if (c.text_error) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error(), c.text_error);
    } else {
      ASSERT_TRUE(t) << t.error();
      EXPECT_EQ(*t, c.text);
    }
  }
}

}  // namespace
