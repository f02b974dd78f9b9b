// The outbox worker against the harness's real Dovecot and SMTP sink: the
// sending account is carol's, prospects have addresses outside the test
// domain (the sink records them without delivering), and their answers and
// bounces are delivered into carol's INBOX as dovecot-lda does.  Local time
// is UTC and the clock is pinned to 10:00 of the current day.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts.h"
#include "core/events.h"
#include "core/settings.h"
#include "mail/reader.h"
#include "send/followup_commands.h"
#include "outreach/followups.h"
#include "outreach/outreach.h"
#include "outreach/sequence_settings.h"
#include "send/drafts.h"
#include "send/server_drafts.h"
#include "send/outbox.h"
#include "kill_harness.h"
#include "send/pipeline.h"
#include "support/peers.h"
#include "support/peers_fixture.h"
#include "support/test_support.h"

extern char** environ;

using namespace tv;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSender = "carol@example.test";
constexpr int64_t kDay = 86400;

std::string token() {
  static int n = 0;
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 100000000000) + "-" +
         std::to_string(++n);
}

std::string rfc2822(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

using tvkill::sunk_for;

std::string header_line(const std::string& eml, const std::string& name) {
  auto p = eml.find("\n" + name + ":");
  if (p == std::string::npos) return "";
  auto e = eml.find('\n', p + 1);
  return eml.substr(p + 1, e - p - 1);
}

class Outbox : public test::PeersTest {
 protected:
  void SetUpPeers() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    open_state();
    events_ = state_->events->subscribe();
    t0_ = local_day_start(std::time(nullptr)) + 10 * 3600;
    clock_ = std::make_shared<int64_t>(t0_);
    auto c = clock_;
    set_clock_for_testing([c] { return *c; });
    account_id_ = add_account({.email = kSender, .name = "Carol Penjual",
                               .signature = "Salam hangat,\nCarol (Tim Konten)"})
                      .id;
    // carol's server Sent folder keeps the mail of earlier runs, some of it
    // dated on this test's pinned days: a cap is set only where it is tested.
    write_sequence(R"({"fu1_days":3,"fu2_days":4,"start_hour":8,"end_hour":17,"skip_weekend":false,
                       "daily_cap":500,"include_quote":true,"default_on":true})");
  }
  void TearDown() override {
    set_clock_for_testing({});
    PeersTest::TearDown();
  }

  void write_sequence(const std::string& json_text) {
    auto c = state_->db->lock();
    ASSERT_TRUE(write_setting(*c, kSequenceSettingKey, json_text));
  }

  void set_now(int64_t t) { *clock_ = t; }

  OutboxOptions fast_options() {
    OutboxOptions o;
    o.pass_pause_s = 0;
    o.guard_pause_s = 0.01;
    o.sleep = [](const std::atomic<bool>*, double s) { std::this_thread::sleep_for(std::chrono::duration<double>(std::min(s, 0.05))); };
    return o;
  }

  // A tracked mail to the prospect sent through the one send path; returns
  // its thread key.
  std::string send_initial(const std::string& prospect, const std::string& subject,
                           const std::string& body = "Halo, kami ingin menawarkan kerja sama konten.") {
    SendRequest req;
    req.account_id = account_id_;
    req.to = prospect;
    req.subject = subject;
    req.body = body;
    req.track = Track{"Kampanye Uji", 3, "Budi", true};
    auto r = send_prepared_mail(*state_, req, [](int64_t id) { return read_password(id); });
    EXPECT_TRUE(r) << r.error();
    return r ? *r : "";
  }

  std::vector<FollowupRow> rows_of(const std::string& thread_key) {
    auto c = state_->db->lock();
    auto r = query_followups(*c, kFollowupByThread, {thread_key});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<FollowupRow>{};
  }

  Outreach record_of(const std::string& thread_key) {
    auto c = state_->db->lock();
    auto r = read_outreach(*c, thread_key);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : Outreach{};
  }

  Message first_sent(const std::string& thread_key) {
    auto c = state_->db->lock();
    auto ms = load_thread_messages(*c, thread_key);
    EXPECT_TRUE(ms && !ms->empty());
    return ms && !ms->empty() ? ms->front() : Message{};
  }

  // Events emitted so far, by name.
  std::vector<Event> drain(const std::string& name) {
    while (auto e = events_->next(100)) seen_.push_back(*e);
    std::vector<Event> out;
    for (const auto& e : seen_)
      if (e.name == name) out.push_back(e);
    return out;
  }

  Status deliver_to_sender(const std::string& raw) { return test::deliver_mail(kSender, raw); }

  std::shared_ptr<EventSubscription> events_;
  std::vector<Event> seen_;
  std::shared_ptr<int64_t> clock_;
  int64_t t0_ = 0;
  int64_t account_id_ = 0;
};

TEST_F(Outbox, ScheduledDraftIsSentOnceAtItsTimeAndReported) {
  const std::string tok = token();
  const std::string to = "jadwal." + tok + "@prospek-outbox.test";
  const std::string missed_to = "lewat." + tok + "@prospek-outbox.test";
  auto payload = [&](const std::string& addr, const std::string& subject) {
    SendRequest req;
    req.account_id = account_id_;
    req.to = addr;
    req.subject = subject;
    req.body = "Isi yang dijadwalkan.";
    ojson p = ojson::object();
    p["req"] = send_request_to_json(req);
    p["mode"] = "new";
    return dump_json(p);
  };
  auto id = save_draft(*state_->db, std::nullopt, payload(to, "Terjadwal " + tok));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(schedule_draft(state_->db, *id, t0_ + 120));
  auto missed = save_draft(*state_->db, std::nullopt, payload(missed_to, "Terlewat " + tok));
  ASSERT_TRUE(missed) << missed.error();
  ASSERT_TRUE(schedule_draft(state_->db, *missed, t0_));
  {
    auto c = state_->db->lock();
    ASSERT_TRUE(c->execute("UPDATE drafts SET scheduled_at=?2 WHERE id=?1", {*missed, t0_ - 13 * 3600}));
  }

  OutboxWorker w(state_, fast_options());
  w.run_pass();  // before its time: untouched; the missed one fails without a send
  {
    auto c = state_->db->lock();
    auto d = load_draft(*c, *id);
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->status, "scheduled");
    auto m = load_draft(*c, *missed);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->status, "failed");
    EXPECT_EQ((*m)->last_error, kMissedText);
  }
  EXPECT_TRUE(drain("scheduled-result").empty());

  set_now(t0_ + 150);
  w.run_pass();
  w.run_pass();  // a second pass finds nothing more to send
  EXPECT_EQ(tvkill::sink_count_for(to, 1), 1u);
  EXPECT_EQ(tvkill::sink_count_for(missed_to, 0), 0u);
  {
    auto c = state_->db->lock();
    auto d = load_draft(*c, *id);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->has_value()) << "a sent draft is deleted";
  }
  auto results = drain("scheduled-result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload_json,
            dump_json(ojson::parse(R"({"id":)" + std::to_string(*id) + R"(,"ok":true,"subject":"Terjadwal )" +
                                   tok + R"(","to":")" + to + R"(","late_secs":30,"error":null})")));
}

TEST_F(Outbox, SendsCutOffByAnEndedProcessAreFailedAtStartAndNotResent) {
  const std::string tok = token();
  const std::string to = "putus." + tok + "@prospek-outbox.test";
  SendRequest req;
  req.account_id = account_id_;
  req.to = to;
  req.subject = "Putus " + tok;
  req.body = "x";
  ojson p = ojson::object();
  p["req"] = send_request_to_json(req);
  auto id = save_draft(*state_->db, std::nullopt, dump_json(p));
  ASSERT_TRUE(id) << id.error();
  int64_t fu = 0;
  {
    auto c = state_->db->lock();
    ASSERT_TRUE(c->execute("UPDATE drafts SET status='sending', scheduled_at=?2 WHERE id=?1", {*id, t0_ - 60}));
    ASSERT_TRUE(c->execute("INSERT INTO outreach(thread_key, account_id, contact_email, status, created_at, "
                           "updated_at, auto_followup) VALUES ('t-putus', ?1, ?2, 'terkirim', 0, 0, 1)",
                           {account_id_, to}));
    ASSERT_TRUE(c->execute("INSERT INTO followups(thread_key, account_id, step, status, due_at, force_now, "
                           "created_at, updated_at) VALUES ('t-putus', ?1, 1, 'sending', ?2, 1, 0, 0)",
                           {account_id_, t0_ - 60}));
    fu = c->last_insert_rowid();
  }

  OutboxWorker w(state_, fast_options());
  EXPECT_EQ(w.repair_interrupted(), 2);
  auto interrupted = drain("scheduled-interrupted");
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0].payload_json, "2");
  w.run_pass();
  {
    auto c = state_->db->lock();
    auto d = load_draft(*c, *id);
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->status, "failed");
    EXPECT_EQ((*d)->last_error, kInterruptedText);
    auto f = load_followup(*c, fu);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->status, "failed");
    EXPECT_EQ((*f)->reason, kInterruptedText);
    EXPECT_FALSE((*f)->force_now);
  }
  EXPECT_EQ(tvkill::sink_count_for(to, 0), 0u);
  EXPECT_EQ(w.repair_interrupted(), 0);
  EXPECT_EQ(drain("scheduled-interrupted").size(), 1u) << "no event when nothing was cut off";
}

TEST_F(Outbox, FollowupOneIsSentInTheWindowAsAReplyToTheNewestSentMail) {
  const std::string tok = token();
  const std::string prospect = "budi." + tok + "@prospek-outbox.test";
  const std::string thread = send_initial(prospect, "Fwd:  RE: Kerja sama " + tok);
  ASSERT_FALSE(thread.empty());
  const Message initial = first_sent(thread);
  auto queued = rows_of(thread);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].step, 1);
  EXPECT_GE(queued[0].due_at, t0_ + 3 * kDay);
  EXPECT_LE(queued[0].due_at, t0_ + 3 * kDay + 2400);
  // An unsent draft in the thread, newer than the sent mail: it must be
  // neither answered nor quoted.
  {
    auto c = state_->db->lock();
    ASSERT_TRUE(c->execute("INSERT INTO messages(account_id, folder, mailbox, message_id, thread_key, from_addr, "
                           "to_addrs, subject, date, body_text) VALUES (?1, 'drafts', 'Drafts', ?2, ?3, ?4, ?5, "
                           "'Re: Kerja sama', ?6, 'RAHASIA-DRAF harga khusus')",
                           {account_id_, "<draf-" + tok + "@local>", thread, std::string(kSender), prospect,
                            t0_ + 2 * kDay}));
  }

  set_now(t0_ + 3 * kDay + 3 * 3600);  // 13:00, inside 08-17
  OutboxWorker w(state_, fast_options());
  w.run_pass();

  auto rows = rows_of(thread);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "sent");
  EXPECT_EQ(rows[0].reason, "");
  EXPECT_EQ(rows[0].sent_at, t0_ + 3 * kDay + 3 * 3600);
  EXPECT_EQ(rows[1].step, 2);
  EXPECT_EQ(rows[1].status, "queued");
  EXPECT_GE(rows[1].due_at, t0_ + 7 * kDay + 3 * 3600);
  EXPECT_EQ(record_of(thread).status, "followup1");
  const auto& pace = w.pacing().at(account_id_);
  EXPECT_GE(pace.next_auto_send, t0_ + 3 * kDay + 3 * 3600 + 120);
  EXPECT_LE(pace.next_auto_send, t0_ + 3 * kDay + 3 * 3600 + 420);

  auto results = drain("followup-result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload_json, dump_json(ojson::parse(R"({"id":)" + std::to_string(rows[0].id) +
                                                            R"(,"ok":true,"step":1,"to":")" + prospect +
                                                            R"(","subject":"Re: Kerja sama )" + tok +
                                                            R"(","error":null})")));

  auto sunk = sunk_for(prospect);
  ASSERT_EQ(tvkill::sink_count_for(prospect, 2), 2u) << "the first mail and one follow-up";
  sunk = sunk_for(prospect);
  const tvkill::SunkMail* fu = nullptr;
  for (const auto& m : sunk)
    if (!header_line(m.eml, "In-Reply-To").empty()) fu = &m;
  ASSERT_NE(fu, nullptr);
  EXPECT_NE(header_line(fu->eml, "In-Reply-To").find("<" + initial.message_id + ">"), std::string::npos);
  EXPECT_EQ(fu->eml.find("RAHASIA"), std::string::npos);

  // The stored copy of what was sent: template text, signature, quote.
  auto c = state_->db->lock();
  auto thread_msgs = load_thread_messages(*c, thread);
  ASSERT_TRUE(thread_msgs);
  std::string body;
  for (const auto& m : *thread_msgs)
    if (m.folder == "sent" && m.subject == "Re: Kerja sama " + tok) body = m.body_text;
  std::erase(body, '\r');
  EXPECT_NE(body.find("Halo Budi,\n\nMenindaklanjuti email saya sebelumnya."), std::string::npos) << body;
  EXPECT_NE(body.find("Terima kasih,\n\nSalam hangat,\nCarol (Tim Konten)\n\nPada "), std::string::npos) << body;
  EXPECT_NE(body.find(" menulis:\n> Halo, kami ingin menawarkan kerja sama konten."), std::string::npos) << body;
  EXPECT_EQ(body.find("RAHASIA"), std::string::npos);
}

TEST_F(Outbox, ReplyOrBounceBeforeTheDueTimeStopsTheSequence) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& prospect, const Message& initial, const std::string& tok)> mail;
    std::string reason;
    std::string status;
    bool bounced;
  };
  const std::vector<Case> cases = {
      {"reply",
       [&](const std::string& prospect, const Message& initial, const std::string& tok) {
         return "From: Budi <" + prospect + ">\r\nTo: " + kSender + "\r\nSubject: Re: Tawaran " + tok +
                "\r\nMessage-ID: <balas-" + tok + "@prospek-outbox.test>\r\nIn-Reply-To: <" + initial.message_id +
                ">\r\nReferences: <" + initial.message_id + ">\r\nDate: " + rfc2822(t0_ + kDay) +
                "\r\n\r\nBoleh, kirimkan detailnya.\r\n";
       },
       kReasonReplied, "dibalas", false},
      {"bounce",
       [&](const std::string& prospect, const Message&, const std::string& tok) {
         return std::string("From: Mail Delivery System <MAILER-DAEMON@example.test>\r\nTo: ") + kSender +
                "\r\nSubject: Undelivered Mail Returned to Sender\r\nMessage-ID: <bounce-" + tok +
                "@example.test>\r\nDate: " + rfc2822(t0_ + kDay) + "\r\n\r\n<" + prospect +
                ">: host said: 550 5.1.1 no such user\r\n";
       },
       kReasonBounced, "terkirim", true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    set_now(t0_);
    const std::string tok = token();
    const std::string prospect = "stop." + tok + "@prospek-outbox.test";
    const std::string thread = send_initial(prospect, "Tawaran " + tok);
    ASSERT_FALSE(thread.empty());
    ASSERT_TRUE(deliver_to_sender(cs.mail(prospect, first_sent(thread), tok)));

    set_now(t0_ + 3 * kDay + 3 * 3600);
    OutboxWorker w(state_, fast_options());
    w.run_pass();

    auto rows = rows_of(thread);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, "cancelled");
    EXPECT_EQ(rows[0].reason, cs.reason);
    const Outreach rec = record_of(thread);
    EXPECT_EQ(rec.status, cs.status);
    EXPECT_EQ(rec.bounced_at.has_value(), cs.bounced);
    EXPECT_EQ(tvkill::sink_count_for(prospect, 1), 1u) << "only the first mail";
    EXPECT_TRUE(drain("followup-result").empty());
    // A reply the check brought in is announced (a bounce is filed as read
    // and not announced).
    if (!cs.bounced) {
      bool announced = false;
      for (const auto& e : drain("background-mail"))
        if (e.payload_json.find("Re: Tawaran " + tok) != std::string::npos) announced = true;
      EXPECT_TRUE(announced);
    }
  }
}

TEST_F(Outbox, DueRowsArePostponedOutsideTheWindowAndAtTheDailyCap) {
  // No network: both holds are decided before any reply check.
  auto add_thread = [&](const std::string& key) {
    auto c = state_->db->lock();
    EXPECT_TRUE(c->execute("INSERT INTO outreach(thread_key, account_id, contact_email, status, created_at, "
                           "updated_at, auto_followup) VALUES (?1, ?2, 'x@prospek-outbox.test', 'terkirim', 0, 0, 1)",
                           {key, account_id_}));
    EXPECT_TRUE(c->execute("INSERT INTO followups(thread_key, account_id, step, due_at, created_at, updated_at) "
                           "VALUES (?1, ?2, 1, ?3, 0, 0)",
                           {key, account_id_, t0_ - 7 * 3600 - 60}));
    return c->last_insert_rowid();
  };
  const int64_t day = local_day_start(t0_);

  // 03:00 is before the window: due at 08:00 plus the random offset, no reason.
  const int64_t early = add_thread("t-early");
  set_now(day + 3 * 3600);
  OutboxWorker w(state_, fast_options());
  w.run_pass();
  {
    auto c = state_->db->lock();
    auto f = load_followup(*c, early);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->status, "queued");
    EXPECT_EQ((*f)->reason, "");
    EXPECT_GE((*f)->due_at, day + 8 * 3600);
    EXPECT_LE((*f)->due_at, day + 8 * 3600 + 2400);
    ASSERT_TRUE(c->execute("DELETE FROM outreach WHERE thread_key='t-early'"));
  }

  // The cap counts this account's mail of this local day only: another
  // account's mail of today and this account's mail of yesterday do not count.
  write_sequence(R"({"start_hour":8,"end_hour":17,"skip_weekend":false,"daily_cap":2})");
  const int64_t capped = add_thread("t-cap");
  const int64_t other_account = add_account({.email = "dewi@example.test", .name = "Dewi"}).id;
  int sent_rows = 0;
  auto add_sent = [&](int64_t account, int64_t date) {
    auto c = state_->db->lock();
    ASSERT_TRUE(c->execute("INSERT INTO messages(account_id, folder, mailbox, thread_key, subject, date) "
                           "VALUES (?1, 'sent', 'Sent', ?2, 's', ?3)",
                           {account, "t-other-" + std::to_string(sent_rows++), date}));
  };
  for (int i = 0; i < 3; ++i) add_sent(other_account, day + 60);
  for (int i = 0; i < 3; ++i) add_sent(account_id_, day - 60);
  add_sent(account_id_, day + 60);
  set_now(t0_);
  {
    // Under the cap the row goes on to the account's reply check, which is
    // held back here before any network use.
    OutboxOptions o = fast_options();
    o.passwords = [](int64_t) -> Result<std::string> { return fail("sandi tidak ada"); };
    OutboxWorker held(state_, o);
    held.run_pass();
    auto c = state_->db->lock();
    auto f = load_followup(*c, capped);
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->status, "queued");
    EXPECT_EQ((*f)->reason, "sandi tidak ada");
    EXPECT_EQ((*f)->due_at, t0_ - 7 * 3600 - 60);
  }

  // A second mail of this account today reaches the cap of 2: the row waits
  // for tomorrow.
  add_sent(account_id_, day + 120);
  w.run_pass();
  auto c = state_->db->lock();
  auto f = load_followup(*c, capped);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->status, "queued");
  EXPECT_EQ((*f)->reason, "Ditunda: batas 2 email/hari tercapai.");
  EXPECT_GE((*f)->due_at, day + kDay + 8 * 3600);
  EXPECT_LE((*f)->due_at, day + kDay + 8 * 3600 + 2400);
  EXPECT_TRUE(drain("followup-result").empty());
}

// The follow-up commands while the worker checks for a reply: the worker
// waits for the sync guard (held here) and the test's pause runs the command
// before it lets go of the guard.
TEST_F(Outbox, SendNowOutsideTheWindowAndCommandsDuringTheReplyCheck) {
  const std::string tok = token();
  const std::string prospect = "cmd." + tok + "@prospek-outbox.test";
  const std::string thread = send_initial(prospect, "Perintah " + tok);
  ASSERT_FALSE(thread.empty());
  const int64_t id = rows_of(thread).at(0).id;
  set_now(local_day_start(t0_) + 3 * 3600 + kDay);  // 03:00 tomorrow: outside the window, not yet due

  std::function<void()> during;
  OutboxOptions o = fast_options();
  o.sleep = [&](const std::atomic<bool>*, double) {
    if (during) {
      auto f = std::move(during);
      during = nullptr;
      f();
    }
    state_->sync_busy->store(false);
  };
  OutboxWorker w(state_, o);
  auto pass_holding_guard = [&](std::function<void()> f) {
    during = std::move(f);
    state_->sync_busy->store(true);
    w.run_pass();
    EXPECT_FALSE(during) << "the worker did not wait for the guard";
  };

  // Moved into the future while the reply check ran: not sent now.
  ASSERT_TRUE(followup_send_now(*state_, id));
  pass_holding_guard([&] { ASSERT_TRUE(edit_followup(*state_, id, "", "", now_unix() + 5 * kDay)); });
  EXPECT_EQ(rows_of(thread).at(0).status, "queued");
  EXPECT_FALSE(rows_of(thread).at(0).force_now);

  // An installation that begins during the reply check: nothing is claimed,
  // and the count it read covers everything in flight.
  ASSERT_TRUE(followup_send_now(*state_, id));
  pass_holding_guard([&] {
    auto n = raise_updating_and_count_sending(*state_);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0);
  });
  EXPECT_EQ(rows_of(thread).at(0).status, "queued");
  state_->updating->store(false);
  EXPECT_EQ(tvkill::sink_count_for(prospect, 1), 1u);

  // Forced: sent although the window is closed.
  w.run_pass();
  auto rows = rows_of(thread);
  EXPECT_EQ(rows.at(0).status, "sent");
  EXPECT_EQ(tvkill::sink_count_for(prospect, 2), 2u);
  ASSERT_EQ(rows.size(), 2u);
  const int64_t second = rows[1].id;

  // Stopped while the reply check ran: cancelled, automatic follow-up off.
  ASSERT_TRUE(followup_send_now(*state_, second));
  pass_holding_guard([&] { ASSERT_TRUE(stop_followup(*state_, second)); });
  rows = rows_of(thread);
  EXPECT_EQ(rows[1].status, "cancelled");
  EXPECT_EQ(rows[1].reason, kReasonStoppedByHand);
  EXPECT_FALSE(record_of(thread).auto_followup);
  auto again = followup_send_now(*state_, second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kFollowupClosed);
  w.run_pass();
  EXPECT_EQ(tvkill::sink_count_for(prospect, 2), 2u);
  EXPECT_EQ(drain("followup-result").size(), 1u);
}

// ---- Interruption at any point of a pass ------------------------------------

// The worker in a child process of this test binary (run with
// TV_OUTBOX_CHILD_DIR set): it works on the database of the parent's folder
// and ends itself with SIGKILL at the named point, or after a number of
// passes.  The point "delivered" is the moment the SMTP server has stored a
// follow-up: a watcher started at the claim kills the process as soon as a
// new mail file appears in the sink, before the send path can file the
// sent copy or advance the thread.
TEST(OutboxChild, RunWorker) {
  const char* dir = std::getenv("TV_OUTBOX_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of the interruption test";
  const auto* p = test::peers();
  ASSERT_NE(p, nullptr);
  ::setenv("SSL_CERT_FILE", p->ca_file.c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  set_credential_store(std::make_shared<MemoryCredentialStore>());
  ASSERT_TRUE(store_password(std::atoll(std::getenv("TV_OUTBOX_CHILD_ACCOUNT")), p->password(kSender)));
  const int64_t base = std::atoll(std::getenv("TV_OUTBOX_CHILD_NOW"));
  const auto started = std::chrono::steady_clock::now();
  set_clock_for_testing([base, started] {
    return base + std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  });
  auto state = test::open_app_state_for_testing(dir);

  const std::string kill_at = std::getenv("TV_OUTBOX_CHILD_KILL_AT") ? std::getenv("TV_OUTBOX_CHILD_KILL_AT") : "";
  const int kill_nth = std::getenv("TV_OUTBOX_CHILD_KILL_NTH") ? std::atoi(std::getenv("TV_OUTBOX_CHILD_KILL_NTH")) : 1;
  const int passes = std::getenv("TV_OUTBOX_CHILD_PASSES") ? std::atoi(std::getenv("TV_OUTBOX_CHILD_PASSES")) : 1000;
  std::atomic<bool> stop{false};
  int hits = 0, done = 0;
  OutboxOptions o;
  o.pass_pause_s = 0.05;
  o.guard_pause_s = 0.05;
  o.spacing_min_s = 0;
  o.spacing_max_s = 0;
  auto mail_files = [sink = p->smtp_sent_dir] {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sink, ec))
      if (e.path().extension() == ".eml") ++n;
    return n;
  };
  o.checkpoint = [&](std::string_view point) {
    if (kill_at == "delivered" && point == "followup-claimed" && ++hits == kill_nth) {
      const size_t before = mail_files();
      std::thread([before, mail_files] {
        while (mail_files() == before) std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::raise(SIGKILL);
      }).detach();
    }
    if (point == kill_at && ++hits == kill_nth) ::raise(SIGKILL);
    if (point == "pass-end" && ++done >= passes) stop = true;
  };
  OutboxWorker(state, o).run(&stop);
}

class OutboxInterrupted : public Outbox {
 protected:
  // Runs the child; kills it after `kill_after` when given.  Returns how it ended.
  std::string run_child(int64_t now, const std::string& kill_at, int nth, int passes,
                        std::optional<std::chrono::milliseconds> kill_after = std::nullopt) {
    std::vector<std::string> env;
    env.push_back("TV_OUTBOX_CHILD_DIR=" + dir_.path().string());
    env.push_back("TV_OUTBOX_CHILD_ACCOUNT=" + std::to_string(account_id_));
    env.push_back("TV_OUTBOX_CHILD_NOW=" + std::to_string(now));
    if (!kill_at.empty()) env.push_back("TV_OUTBOX_CHILD_KILL_AT=" + kill_at);
    env.push_back("TV_OUTBOX_CHILD_KILL_NTH=" + std::to_string(nth));
    env.push_back("TV_OUTBOX_CHILD_PASSES=" + std::to_string(passes));
    return tvkill::run_test_child("OutboxChild.RunWorker", env, (dir_.path() / "child.log").string(),
                                  kill_after);
  }
};

TEST_F(OutboxInterrupted, NoFollowupIsSentTwiceWhenTheWorkerIsKilledAnywhere) {
  // Short, recognisable step texts; no quote, so a step-2 mail does not
  // carry the step-1 text.
  int64_t tpl1 = 0, tpl2 = 0;
  {
    auto c = state_->db->lock();
    ASSERT_TRUE(c->execute("INSERT INTO templates(name, subject, body) VALUES ('a', '', 'STEP-ONE {email}')"));
    tpl1 = c->last_insert_rowid();
    ASSERT_TRUE(c->execute("INSERT INTO templates(name, subject, body) VALUES ('b', '', 'STEP-TWO {email}')"));
    tpl2 = c->last_insert_rowid();
  }
  write_sequence(R"({"fu1_days":3,"fu2_days":4,"fu1_template":)" + std::to_string(tpl1) +
                 R"(,"fu2_template":)" + std::to_string(tpl2) +
                 R"(,"start_hour":0,"end_hour":24,"skip_weekend":false,"daily_cap":500,"include_quote":false})");
  const std::string tok = token();
  std::vector<std::string> prospects;
  for (int i = 0; i < 8; ++i) {
    prospects.push_back("kill" + std::to_string(i) + "." + tok + "@prospek-outbox.test");
    ASSERT_FALSE(send_initial(prospects.back(), "Uji putus " + std::to_string(i) + " " + tok).empty());
  }

  struct Run {
    std::string point;
    int nth;
    std::optional<std::chrono::milliseconds> after;
  };
  // The first four always find a row to send; the timed ones land wherever
  // the pass happens to be (mostly in the reply check or the SMTP dialogue).
  const std::vector<Run> runs = {
      {"followup-claimed", 1, {}}, {"delivered", 1, {}},    {"followup-sent", 1, {}},
      {"followup-marked", 1, {}},  {"pass-end", 2, {}},     {"", 1, 400ms},
      {"", 1, 1200ms},             {"followup-sent", 2, {}}, {"", 1, 2500ms},
  };
  // Step 1 falls due three days on, step 2 four days after step 1.
  for (int64_t now : {t0_ + 4 * kDay, t0_ + 9 * kDay}) {
    for (size_t i = 0; i < runs.size(); ++i) {
      const auto& r = runs[i];
      const std::string how = run_child(now, r.point, r.nth, 40, r.after);
      ASSERT_NE(how, "hung");
      ASSERT_NE(how, "failed");
      if (i < 4) { EXPECT_EQ(how, "killed") << r.point; }
    }
    ASSERT_EQ(run_child(now, "", 1, 8), "finished");
  }

  auto c = state_->db->lock();
  auto all = query_followups(*c, " ORDER BY f.id", {});
  ASSERT_TRUE(all);
  int sent_rows = 0;
  for (const auto& r : *all) {
    SCOPED_TRACE(r.contact_email + " step " + std::to_string(r.step) + " " + r.status);
    const char* marker = r.step == 1 ? "STEP-ONE" : "STEP-TWO";
    int copies = 0;
    for (const auto& m : sunk_for(r.contact_email))
      if (m.eml.find(marker) != std::string::npos) ++copies;
    EXPECT_NE(r.status, "sending");
    // A row cut off after the server took its mail is failed, never resent.
    EXPECT_LE(copies, 1);
    if (r.status == "sent") {
      EXPECT_EQ(copies, 1);
      ++sent_rows;
    }
  }
  EXPECT_GE(sent_rows, 4) << "the runs sent follow-ups of both steps";
}

}  // namespace
