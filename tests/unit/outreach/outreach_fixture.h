#pragma once
// Shared helpers of the outreach tests: a migrated in-memory database with
// one account, message and outreach rows, and a pinned time zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/db.h"
#include "core/schema.h"
#include "core/settings.h"

namespace tvtest {

// Sets TZ for the lifetime of the object and restores the previous value.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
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
  auto st = tv::prepare_database(**c);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
  return std::move(*c);
}

inline int64_t add_account(tv::Conn& c, const std::string& email = "me@example.com") {
  auto r = c.execute(
      "INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, "
      "smtp_port, smtp_security, username, created_at) VALUES ('Me', ?1, 'imap.test', 993, "
      "'ssl', 'smtp.test', 465, 'ssl', ?1, 0)",
      {email});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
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
};

inline int64_t add_message(tv::Conn& c, const Msg& m) {
  auto r = c.execute(
      "INSERT INTO messages(account_id, folder, mailbox, thread_key, from_name, from_addr, "
      "to_addrs, subject, date, inbound_kind) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {m.account_id, m.folder, m.thread_key, m.from_name, m.from_addr, m.to_addrs, m.subject,
       m.date, m.inbound_kind});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return c.last_insert_rowid();
}

// Pins now_unix() for the lifetime of the object.
class FixedClock {
 public:
  explicit FixedClock(int64_t t) : t_(std::make_shared<int64_t>(t)) {
    auto p = t_;
    tv::set_clock_for_testing([p] { return *p; });
  }
  ~FixedClock() { tv::set_clock_for_testing({}); }
  void set(int64_t t) { *t_ = t; }

 private:
  std::shared_ptr<int64_t> t_;
};

}  // namespace tvtest
