/*
 * Every helper writes rows with plain SQL and reports problems through EXPECT, which records a
 * gtest failure but keeps the test running. Inserts return the new rowid, except add_outreach,
 * whose rows are addressed by thread_key. Defaults match a fresh database: account_id 1 is the row
 * add_account writes first, follow-ups get created_at and updated_at 0, and every outreach row has
 * the same contact email and name. FixedClock and ScopedTz change process-wide state and undo it
 * in their destructors, so each must live only as long as one test.
 */
#pragma once
// Shared helpers of the outreach tests: a migrated in-memory database with
// one account, message and outreach rows, and a pinned time zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/schema.h"
#include "core/settings.h"

namespace tvtest {

// Sets TZ for the lifetime of the object and restores the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is saved only when TZ was set, so the destructor knows whether to restore it
    // or unset it.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; without it, local-time conversions would keep the
    // previous zone.
    tzset();
  }
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

inline std::unique_ptr<tv::Conn> open_test_db() {
  auto c = tv::Conn::open(":memory:", 5000);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
  // Creates the schema, so the tables the helpers insert into exist before any test runs.
  auto st = tv::prepare_database(**c);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
  return std::move(*c);
}

inline int64_t add_account(tv::Conn& c, const std::string& email = "me@example.com") {
  // ?1 is bound once and used for both the email and the username column.
  auto r = c.execute(
      "INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, "
      "smtp_port, smtp_security, username, created_at) VALUES ('Me', ?1, 'imap.test', 993, "
      "'ssl', 'smtp.test', 465, 'ssl', ?1, 0)",
      {email});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  // In a fresh database the first account gets rowid 1, which is the account_id default of Msg,
  // Rec and Fu.
  return c.last_insert_rowid();
}

struct Msg {
  int64_t account_id = 1;
  std::string thread_key;
  std::string folder = "inbox";
  int64_t date = 0;
  std::string subject = "";
  std::string from_addr = "";
  std::string from_name = "";
  std::string to_addrs = "";
  std::string inbound_kind = "";
  std::string message_id = "";
};

inline int64_t add_message(tv::Conn& c, const Msg& m) {
  // The folder value is bound to both folder and mailbox through the shared ?2.
  auto r = c.execute(
      "INSERT INTO messages(account_id, folder, mailbox, thread_key, from_name, from_addr, "
      "to_addrs, subject, date, inbound_kind, message_id) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, "
      "?7, ?8, ?9, ?10)",
      {m.account_id, m.folder, m.thread_key, m.from_name, m.from_addr, m.to_addrs, m.subject,
       m.date, m.inbound_kind, m.message_id});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return c.last_insert_rowid();
}


struct Rec {
  std::string thread_key;
  std::string status = "terkirim";
  bool auto_followup = false;
  std::optional<int64_t> bounced_at;
  int64_t followup_days = 4;
  int64_t updated_at = 0;
  int64_t account_id = 1;
};

// An outreach row written directly, bypassing the code under test.
inline void add_outreach(tv::Conn& c, const Rec& r) {
  auto res = c.execute(
      "INSERT INTO outreach(thread_key, account_id, contact_email, contact_name, status, "
      "followup_days, created_at, updated_at, auto_followup, bounced_at) VALUES (?1, ?2, "
      "'p@prospect.test', 'Budi', ?3, ?4, 0, ?5, ?6, ?7)",
      {r.thread_key, r.account_id, r.status, r.followup_days, r.updated_at,
       int64_t{r.auto_followup ? 1 : 0},
       r.bounced_at ? tv::SqlValue(*r.bounced_at) : tv::SqlValue(nullptr)});
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error());
}

struct Fu {
  std::string thread_key;
  int64_t step = 1;
  std::string status = "queued";
  int64_t due_at = 0;
  bool force_now = false;
  std::string subject = "";
  std::string body = "";
  int64_t account_id = 1;
};

inline int64_t add_followup(tv::Conn& c, const Fu& f) {
  // created_at and updated_at are fixed at 0, so a later nonzero value can only come from the code
  // under test.
  auto res = c.execute(
      "INSERT INTO followups(thread_key, account_id, step, status, due_at, force_now, subject, "
      "body, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, 0)",
      {f.thread_key, f.account_id, f.step, f.status, f.due_at, int64_t{f.force_now ? 1 : 0},
       f.subject, f.body});
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error());
  return c.last_insert_rowid();
}

struct FuState {
  std::string status;
  std::string reason;
  int64_t due_at = 0;
  int64_t updated_at = 0;
  bool force_now = false;
  std::optional<int64_t> sent_at;
};

// Reads the follow-up straight from the table, not through the module under test, so tests check
// what was actually stored.
inline FuState followup_state(tv::Conn& c, int64_t id) {
  auto st = c.prepare("SELECT status, reason, due_at, updated_at, force_now, sent_at FROM "
                      "followups WHERE id=?1");
  EXPECT_TRUE(st.has_value());
  st->bind(1, id);
  auto row = st->step();
  EXPECT_TRUE(row.has_value() && *row) << "no follow-up " << id;
  FuState s;
  // A missing row is recorded as a failure, and a default state is returned so the caller's
  // comparisons still run.
  if (!row || !*row) return s;
  // RowReader consumes columns in order, so these reads must follow the order of the SELECT list.
  tv::RowReader r(*st);
  s.status = r.loose_text();
  s.reason = r.loose_text();
  s.due_at = r.loose_i64();
  s.updated_at = r.loose_i64();
  s.force_now = r.loose_i64() != 0;
  s.sent_at = r.loose_opt_i64();
  return s;
}

// Returns the first column of the first row as an integer. Tests also use it to read a single
// value such as updated_at, or a boolean expression that gives 1 or 0.
inline int64_t count_rows(tv::Conn& c, const std::string& sql, const std::vector<tv::SqlValue>& p = {}) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
  st->bind_all(p);
  auto row = st->step();
  EXPECT_TRUE(row.has_value() && *row);
  return tv::RowReader(*st).loose_i64();
}

// Pins now_unix() for the lifetime of the object.
class FixedClock {
 public:
  // The lambda and set() share one heap value through the shared_ptr, so set() moves the clock
  // that was already installed.
  explicit FixedClock(int64_t t) : t_(std::make_shared<int64_t>(t)) {
    auto p = t_;
    tv::set_clock_for_testing([p] { return *p; });
  }
  // Passing an empty function ends the pin, so later tests do not see this time.
  ~FixedClock() { tv::set_clock_for_testing({}); }
  void set(int64_t t) { *t_ = t; }

 private:
  std::shared_ptr<int64_t> t_;
};

}  // namespace tvtest
