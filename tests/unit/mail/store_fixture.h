/*
 * Opens a fresh application state in a temporary directory, makes sure the mail indexes exist, and
 * gives mail-store tests helpers for putting in data and reading it back. Each helper takes the
 * database lock for one call through with_db and reports a failure as a non-fatal expectation, so
 * the test keeps running. msg() builds a default parsed message, store() sends it through
 * store_message, exec() and count() run raw SQL for setup and checks, and add_outreach() inserts
 * an outreach record.
 */
#pragma once
// A prepared state object with helpers that put accounts, messages and
// outreach records into the store, for the tests of the mail store.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/db.h"
#include "mail/mail_indexes.h"
#include "mail/parse.h"
#include "mail/store.h"
#include "support/test_support.h"

namespace mailtest {

// A subclass that overrides SetUp must call this SetUp first, because state_ stays null until it
// runs.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = tv::test::open_app_state_for_testing(dir_.path());
    auto db = state_->db->lock();
    // A failure here is a fatal assertion in SetUp, so gtest skips the test body instead of
    // running it without the indexes.
    auto st = tv::ensure_mail_indexes(*db);
    ASSERT_TRUE(st.has_value()) << st.error();
  }

  tv::AppState& state() { return *state_; }

  // Holds the database lock for the whole callback and returns the callback's own result.
  template <class F>
  auto with_db(F&& f) {
    auto db = state_->db->lock();
    return f(*db);
  }

  int64_t add_account(const std::string& email) {
    return with_db([&](tv::Conn& c) {
      // ?1 fills name, email and username alike. The port of 1 with security none points at
      // loopback, where nothing is served.
      auto r = c.execute(
          "INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, "
          "smtp_port, smtp_security, username, created_at) VALUES (?1, ?1, '127.0.0.1', 1, "
          "'none', '127.0.0.1', 1, 'none', ?1, 0)",
          {email});
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
      return c.last_insert_rowid();
    });
  }

  // A message as the parser would give it; tests change what they need.
  static tv::ParsedMessage msg(int64_t account, const std::string& folder, int64_t date,
                               const std::string& subject = "Subjek") {
    tv::ParsedMessage m;
    m.account_id = account;
    m.folder = folder;
    // Only the folder "inbox" maps to the mailbox INBOX; any other folder reuses its own name as
    // the mailbox.
    m.mailbox = folder == "inbox" ? "INBOX" : folder;
    // The thread key comes from the date, so msg(a, "inbox", 77) gets "t-77". Messages with
    // different dates fall into different threads unless a test sets thread_key.
    m.thread_key = "t-" + std::to_string(date);
    m.from_name = "Pengirim";
    m.from_addr = "sender@example.test";
    m.to_addrs = "me@example.test";
    m.subject = subject;
    m.body_text = "Isi pesan " + subject;
    m.body_html = "<p>" + subject + "</p>";
    m.date = date;
    return m;
  }

  // Stores the message and returns its new id (0 when it was not inserted).
  int64_t store(const tv::ParsedMessage& m) {
    return with_db([&](tv::Conn& c) -> int64_t {
      auto r = tv::store_message(c, m);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
      // A false result from store_message means no row was inserted, so 0 is returned rather than
      // a rowid left over from an earlier insert.
      return r && *r ? c.last_insert_rowid() : 0;
    });
  }

  void exec(const std::string& sql, const std::vector<tv::SqlValue>& params = {}) {
    with_db([&](tv::Conn& c) {
      auto r = c.execute(sql, params);
      EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error());
      return 0;
    });
  }

  // Returns the first column of the first row. It returns -1 if the statement fails to prepare,
  // and an expectation fails when the query yields no row.
  int64_t count(const std::string& sql, const std::vector<tv::SqlValue>& params = {}) {
    return with_db([&](tv::Conn& c) -> int64_t {
      auto st = c.prepare(sql);
      EXPECT_TRUE(st.has_value());
      if (!st) return -1;
      st->bind_all(params);
      auto row = st->step();
      EXPECT_TRUE(row.has_value() && *row);
      return tv::RowReader(*st).loose_i64();
    });
  }

  void add_outreach(const std::string& thread_key, int64_t account,
                    const std::string& status = "terkirim",
                    std::optional<int64_t> price = std::nullopt) {
    exec("INSERT INTO outreach(thread_key, account_id, contact_email, status, created_at, "
         "updated_at, price) VALUES (?1, ?2, 'prospect@example.test', ?3, 0, 0, ?4)",
         {thread_key, account, status, price ? tv::SqlValue(*price) : tv::SqlValue(nullptr)});
  }

  tv::test::TempDir dir_;
  std::shared_ptr<tv::AppState> state_;
};

}  // namespace mailtest
