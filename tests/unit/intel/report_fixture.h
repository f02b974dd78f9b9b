#pragma once
// A store of tracked threads that covers every way the report counts a
// prospect: replies after the first mail, after follow-up 1 and 2 and after
// the fifth mail, a "dibalas" set by hand, bounces, deals with and without
// a price, several campaigns, mail that is no reply, and a thread without
// sent mail.
#include <cstdint>
#include <optional>
#include <string>

#include "core/db.h"
#include "unit/outreach/outreach_fixture.h"

namespace tvtest {

inline constexpr int64_t kT0 = 1700000000;
inline constexpr int64_t kDay = 86400;

struct ReportRow {
  std::string thread_key;
  std::string campaign;
  std::string status = "terkirim";
  std::string contact_email = "p@prospect.test";
  std::string contact_name = "Budi";
  std::optional<int64_t> bounced_at;
  std::optional<int64_t> price;
  bool auto_followup = false;
};

inline void add_report_row(tv::Conn& c, const ReportRow& r) {
  auto opt = [](const std::optional<int64_t>& v) { return v ? tv::SqlValue(*v) : tv::SqlValue(nullptr); };
  auto res = c.execute(
      "INSERT INTO outreach(thread_key, account_id, contact_email, contact_name, status, campaign, "
      "created_at, updated_at, auto_followup, bounced_at, price) VALUES (?1, 1, ?2, ?3, ?4, ?5, 0, "
      "0, ?6, ?7, ?8)",
      {r.thread_key, r.contact_email, r.contact_name, r.status, r.campaign,
       int64_t{r.auto_followup ? 1 : 0}, opt(r.bounced_at), opt(r.price)});
  EXPECT_TRUE(res.has_value()) << (res ? "" : res.error());
}

inline void add_mail(tv::Conn& c, const std::string& key, const std::string& folder, int64_t date,
                     const std::string& inbound_kind = "") {
  add_message(c, {.thread_key = key, .folder = folder, .date = date, .inbound_kind = inbound_kind});
}

// Threads t1..t11; t10 has no sent mail and stays out of the report.
inline void fill_report_fixture(tv::Conn& c) {
  add_account(c);
  // Reply after the first mail.
  add_report_row(c, {.thread_key = "t1", .campaign = "Alpha", .status = "dibalas",
                     .contact_email = "ani@alpha.test"});
  add_mail(c, "t1", "sent", kT0);
  add_mail(c, "t1", "inbox", kT0 + 600);
  // Reply in the same second as follow-up 1: the follow-up counts as before it.
  add_report_row(c, {.thread_key = "t2", .campaign = "Alpha", .status = "dibalas"});
  add_mail(c, "t2", "sent", kT0 + 100);
  add_mail(c, "t2", "sent", kT0 + 100 + kDay);
  add_mail(c, "t2", "inbox", kT0 + 100 + kDay);
  // Reply after follow-up 2; a priced deal.
  add_report_row(c, {.thread_key = "t3", .campaign = "Beta", .status = "deal", .price = 500000});
  for (int k = 0; k < 3; ++k) add_mail(c, "t3", "sent", kT0 + 200 + k * kDay);
  add_mail(c, "t3", "inbox", kT0 + 200 + 2 * kDay + 7200);
  // Reply after the fifth mail, then rejected.
  add_report_row(c, {.thread_key = "t4", .campaign = "Beta", .status = "ditolak"});
  for (int k = 0; k < 5; ++k) add_mail(c, "t4", "sent", kT0 + 300 + k * kDay);
  add_mail(c, "t4", "inbox", kT0 + 300 + 4 * kDay + 60);
  // "dibalas" by hand, no stored reply; the campaign with white space around it.
  add_report_row(c, {.thread_key = "t5", .campaign = " Alpha\t", .status = "dibalas"});
  add_mail(c, "t5", "sent", kT0 + 400);
  // Bounced, no campaign; the bounce notice is no reply.
  add_report_row(c, {.thread_key = "t6", .campaign = "", .bounced_at = kT0 + 560});
  add_mail(c, "t6", "sent", kT0 + 500);
  add_mail(c, "t6", "inbox", kT0 + 560, "bounce");
  // A deal without a price and without a stored reply.
  add_report_row(c, {.thread_key = "t7", .campaign = "Beta", .status = "deal"});
  add_mail(c, "t7", "sent", kT0 + 600);
  // Waiting, at a free-mail address that the domain cache also holds.
  add_report_row(c, {.thread_key = "t8", .campaign = "Gamma", .contact_email = "Siti@GMAIL.com"});
  add_mail(c, "t8", "sent", kT0 + 700);
  // Waiting: nothing in the thread is a real reply after the first mail.
  add_report_row(c, {.thread_key = "t9", .campaign = "Gamma", .status = "followup1",
                     .auto_followup = true});
  add_mail(c, "t9", "sent", kT0 + 800);
  add_mail(c, "t9", "sent", kT0 + 800 + kDay);
  add_mail(c, "t9", "inbox", kT0 + 800);  // same second as the first mail
  add_mail(c, "t9", "inbox", kT0 + 900, "auto");
  add_mail(c, "t9", "spam", kT0 + 1000);
  add_mail(c, "t9", "drafts", kT0 + 1100);
  add_mail(c, "t9", "trash", kT0 + 1200);
  // Never sent: left out, its campaign too, even with a reply.
  add_report_row(c, {.thread_key = "t10", .campaign = "Delta", .status = "dibalas"});
  add_mail(c, "t10", "inbox", kT0 + 50);
  // A deal priced 0, answered in an archive folder.
  add_report_row(c, {.thread_key = "t11", .campaign = "Beta", .status = "deal", .price = 0});
  add_mail(c, "t11", "sent", kT0 + 1000);
  add_mail(c, "t11", "archive", kT0 + 1030);

  auto cached = c.execute(
      "INSERT INTO domain_info(domain, fetched_at, score, data) VALUES ('gmail.com', 0, 90, '{}')");
  EXPECT_TRUE(cached.has_value());
}

}  // namespace tvtest
