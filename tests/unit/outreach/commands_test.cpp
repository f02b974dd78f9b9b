// The outreach commands through the dispatcher, as the interface calls them.
#include "outreach/outreach_commands.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "mail/mail_commands.h"
#include "outreach_fixture.h"

using namespace tv;
using namespace tvtest;

namespace {

// Each test gets a fresh AppState with a test database, one Dispatcher holding both the outreach
// and the mail commands, and one account. The clock is fixed and the time zone set for the whole
// test.
class OutreachCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<AppState>();
    state->db = std::make_shared<Db>(open_test_db());
    disp = std::make_unique<Dispatcher>(state, 1);
    auto reg = register_outreach_commands(*disp);
    ASSERT_TRUE(reg.has_value()) << reg.error();
    // Tracking by hand starts from a stored message, so the mail layer
    // registers it.
    reg = register_mail_commands(*disp);
    ASSERT_TRUE(reg.has_value()) << reg.error();
    auto db = state->db->lock();
    // save_args and the expected records use account_id 1. The outreach row needs an existing
    // account, as the refusal with account 77 shows.
    add_account(*db);
  }
  // Runs `f` with the database lock held; never while a command runs.
  template <class F>
  auto with_db(F f) {
    auto db = state->db->lock();
    // Returns whatever f returns, so lambdas with nothing to give return 0.
    return f(*db);
  }
  // Runs a command by name with its JSON argument text, the way the interface calls it.
  Answer call(const std::string& name, const std::string& args) { return disp->call(name, args); }
  // Compares value_json as exact text, so key order and spacing must match.
  void expect_ok(const Answer& a, const std::string& value) {
    EXPECT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value_json, value);
  }
  void expect_error(const Answer& a, const std::string& text) {
    EXPECT_FALSE(a.ok) << a.value_json;
    EXPECT_EQ(a.error, text);
  }
  // Returns nullopt when no row exists for key. A failed read also becomes nullopt after failing
  // the expectation.
  std::optional<Outreach> record(const std::string& key) {
    return with_db([&](Conn& c) {
      auto r = read_outreach(c, key);
      EXPECT_TRUE(r.has_value());
      return r ? *r : std::nullopt;
    });
  }
  // The doubled braces are literal braces in fmt. The object includes notes, which save_outreach
  // requires, as SaveOutreachRefusals shows.
  std::string save_args(const std::string& key, const std::string& status, bool auto_on) {
    return fmt::format(
        R"({{"outreach":{{"thread_key":"{}","account_id":1,"contact_email":"p@x.test",)"
        R"("contact_name":"Putri","status":"{}","campaign":"Q1","followup_days":3,)"
        R"("notes":"catatan","auto_followup":{}}}}})",
        key, status, auto_on ? "true" : "false");
  }

  FixedClock clock{1704164400};  // Tuesday 2024-01-02 10:00 in UTC+7
  // In POSIX TZ form, "WIB-7" is seven hours east of UTC.
  ScopedTz tz{"WIB-7"};
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> disp;
};

}  // namespace

// Separate dispatchers show which layer registers which command. The names are sorted so
// registration order does not matter.
TEST_F(OutreachCommands, AllSevenAreRegisteredAsInTheTable) {
  // Six by the outreach layer alone; track_message with the mail layer's
  // commands.
  Dispatcher own(state, 1);
  ASSERT_TRUE(register_outreach_commands(own));
  std::vector<std::string> names;
  for (const auto& s : own.registered_specs()) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"get_sequence_settings", "list_outreach",
                                             "save_outreach", "save_sequence_settings",
                                             "set_outreach_price", "untrack_thread"}));
  Dispatcher mail(state, 1);
  ASSERT_TRUE(register_mail_commands(mail));
  names.clear();
  for (const auto& s : mail.registered_specs()) names.push_back(s.name);
  EXPECT_EQ(std::count(names.begin(), names.end(), "track_message"), 1);
}

// The status comes from the thread's mail. Only inbox mail gives "baru". An inbox message dated
// after the latest sent one gives "dibalas"; otherwise the status is "terkirim". In reply-later,
// 301 > 300 gives dibalas; in same-second, 300 is not after 300, so it stays terkirim.
TEST_F(OutreachCommands, TrackMessageContactAndStatusFromTheThread) {
  struct Case {
    const char* key;
    std::vector<std::pair<const char*, int64_t>> mail;  // folder, date
    const char* status;
  };
  const Case cases[] = {
      {"only-inbox", {{"inbox", 100}}, "baru"},
      {"sent-later", {{"sent", 100}, {"sent", 300}, {"inbox", 200}}, "terkirim"},
      {"reply-later", {{"sent", 100}, {"sent", 300}, {"inbox", 301}}, "dibalas"},
      {"same-second", {{"sent", 100}, {"sent", 300}, {"inbox", 300}}, "terkirim"},
      // Only the folder kind "inbox" counts as an answer here.
      {"archive-later", {{"sent", 100}, {"archive", 400}}, "terkirim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    int64_t first = 0;
    with_db([&](Conn& db) {
      for (auto [folder, date] : c.mail) {
        int64_t id = add_message(db, {.thread_key = c.key, .folder = folder, .date = date,
                                      .from_addr = "budi@prospect.test", .from_name = "Budi",
                                      .to_addrs = "me@example.com"});
        // The first message added is the one passed to track_message.
        if (!first) first = id;
      }
      return 0;
    });
    // The campaign " Q1 " is kept with its spaces untrimmed.
    auto a = call("track_message",
                  fmt::format(R"({{"messageId":{},"campaign":" Q1 ","followupDays":4}})", first));
    ASSERT_TRUE(a.ok) << a.error;
    // track_message starts with empty notes and auto_followup false.
    Outreach want{c.key, 1, "", "", c.status, " Q1 ", 4, "", false, std::nullopt};
    // The contact depends on the tracked message. A sent message gives its recipient and no name;
    // an inbox message gives its sender's address and name.
    if (std::string(c.mail.front().first) == "sent") {
      want.contact_email = "me@example.com";
    } else {
      want.contact_email = "budi@prospect.test";
      want.contact_name = "Budi";
    }
    // The answer is the stored record in outreach_to_json form.
    EXPECT_EQ(a.value_json, dump_json(outreach_to_json(want)));
    EXPECT_EQ(record(c.key), want);
  }
}

TEST_F(OutreachCommands, TrackMessageEdgeCases) {
  // The recipient list has leading spaces and two addresses. Only the first address, trimmed,
  // becomes the contact.
  const int64_t sent = with_db([](Conn& db) {
    return add_message(db, {.thread_key = "s", .folder = "sent", .date = 5,
                            .to_addrs = "  first@a.test , second@b.test"});
  });
  auto a = call("track_message",
                fmt::format(R"({{"messageId":{},"campaign":"","followupDays":0}})", sent));
  ASSERT_TRUE(a.ok) << a.error;
  auto rec = record("s");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->contact_email, "first@a.test");
  EXPECT_EQ(rec->contact_name, "");
  EXPECT_EQ(rec->status, "terkirim");
  // followupDays 0 is stored as 1. The loop below shows that 1 and -5 also give 1.
  EXPECT_EQ(rec->followup_days, 1);
  EXPECT_FALSE(rec->auto_followup);

  // Already tracked: the stored record comes back unchanged, nothing is written.
  ASSERT_TRUE(
      with_db([](Conn& db) { return db.execute("UPDATE outreach SET notes='kept', updated_at=1"); }));
  // The thread is already tracked, so campaign "Lain" and 9 days are ignored. The answer keeps
  // notes 'kept' and the empty campaign from the first call.
  a = call("track_message",
           fmt::format(R"({{"messageId":{},"campaign":"Lain","followupDays":9}})", sent));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_NE(a.value_json.find(R"("notes":"kept")"), std::string::npos) << a.value_json;
  EXPECT_NE(a.value_json.find(R"("campaign":"")"), std::string::npos) << a.value_json;
  // count_rows returns the single selected value here. An updated_at still at 1 shows nothing was
  // written.
  EXPECT_EQ(with_db([](Conn& db) { return count_rows(db, "SELECT updated_at FROM outreach"); }), 1);

  for (int64_t days : {1, -5}) {
    const std::string key = "d" + std::to_string(days);
    const int64_t id = with_db([&](Conn& db) {
      return add_message(db, {.thread_key = key, .folder = "inbox", .date = 5});
    });
    auto r = call("track_message",
                  fmt::format(R"({{"messageId":{},"campaign":"","followupDays":{}}})", id, days));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(record(key)->followup_days, 1);
  }

  // A message id with no row returns the database's own no-row error text.
  expect_error(call("track_message", R"({"messageId":999,"campaign":"","followupDays":4})"),
               "Query returned no rows");
  // A missing campaign key is refused by the argument reader before the command runs.
  expect_error(call("track_message", R"({"messageId":1,"followupDays":4})"),
               "invalid args `campaign` for command `track_message`: command track_message "
               "missing required key campaign");
}

// Statuses are case-sensitive: "Deal" is refused here, while SetOutreachPrice saves "deal".
TEST_F(OutreachCommands, SaveOutreachStoresAndReplans) {
  // An unknown status is refused before anything is stored.
  expect_error(call("save_outreach", save_args("t", "Deal", false)), "Status tidak dikenal.");
  EXPECT_EQ(record("t"), std::nullopt);

  // Switching automatic follow-up on queues the step the status wants.
  expect_ok(call("save_outreach", save_args("t", "terkirim", true)), "null");
  auto rec = record("t");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (Outreach{"t", 1, "p@x.test", "Putri", "terkirim", "Q1", 3, "catatan", true, {}}));
  auto queued = [&](int64_t step) {
    return with_db([&](Conn& db) {
      return count_rows(db, "SELECT COUNT(*) FROM followups WHERE step=?1 AND status='queued'",
                        {step});
    });
  };
  EXPECT_EQ(queued(1), 1);

  // A new status cancels the other step's queued row with the status text.
  const int64_t failed = with_db([](Conn& db) {
    return add_followup(db, {.thread_key = "t", .step = 1, .status = "failed"});
  });
  // Moving to followup1 queues step 2. It cancels the queued step-1 row with a reason naming the
  // new status.
  expect_ok(call("save_outreach", save_args("t", "followup1", true)), "null");
  EXPECT_EQ(queued(1), 0);
  EXPECT_EQ(queued(2), 1);
  EXPECT_EQ(with_db([](Conn& db) {
              return count_rows(db, "SELECT COUNT(*) FROM followups WHERE status='cancelled' AND "
                                    "reason='Status prospek diubah ke followup1.'");
            }),
            1);

  // Switching it off cancels every queued row; a failed one stays failed.
  expect_ok(call("save_outreach", save_args("t", "followup1", false)), "null");
  EXPECT_EQ(queued(2), 0);
  EXPECT_EQ(with_db([](Conn& db) {
              return count_rows(db, "SELECT COUNT(*) FROM followups WHERE status='cancelled' AND "
                                    "reason='Follow-up otomatis dimatikan untuk prospek ini.'");
            }),
            1);
  EXPECT_EQ(with_db([&](Conn& db) { return followup_state(db, failed).status; }), "failed");

  // The "Deal" refusal leaves the stored row as it was.
  expect_error(call("save_outreach", save_args("t", "Deal", true)), "Status tidak dikenal.");
  EXPECT_EQ(record("t")->status, "followup1");
}

TEST_F(OutreachCommands, SaveOutreachRefusals) {
  // A record without notes is refused by the argument reader.
  auto a = call("save_outreach",
                R"({"outreach":{"thread_key":"t","account_id":1,"contact_email":"","contact_name":"",)"
                R"("status":"baru","campaign":"","followup_days":3}})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("invalid args `outreach` for command `save_outreach`: ", 0), 0u) << a.error;
  EXPECT_NE(a.error.find("notes"), std::string::npos) << a.error;
  // An account that does not exist: the database's own message.
  a = call("save_outreach",
           R"({"outreach":{"thread_key":"t","account_id":77,"contact_email":"","contact_name":"",)"
           R"("status":"baru","campaign":"","followup_days":3,"notes":""}})");
  expect_error(a, "FOREIGN KEY constraint failed");
}

// Prices from 0 to 10000000000 inclusive are accepted. Anything larger or negative is refused and
// leaves the stored price as it was. null or a missing key sets the price to NULL. An untracked
// key is accepted and changes nothing, so t keeps the NULL from the case before.
TEST_F(OutreachCommands, SetOutreachPrice) {
  expect_ok(call("save_outreach", save_args("t", "deal", false)), "null");
  auto price = [&] {
    return with_db([](Conn& db) {
      auto st = db.prepare("SELECT price FROM outreach WHERE thread_key='t'");
      EXPECT_TRUE(st.has_value() && st->step().value_or(false));
      // loose_opt_i64 gives nullopt for a NULL price.
      return RowReader(*st).loose_opt_i64();
    });
  };
  struct Case {
    const char* args;
    bool ok;
    std::optional<int64_t> stored;
  };
  const Case cases[] = {
      {R"({"threadKey":"t","price":0})", true, 0},
      {R"({"threadKey":"t","price":10000000000})", true, 10000000000},
      {R"({"threadKey":"t","price":10000000001})", false, 10000000000},
      {R"({"threadKey":"t","price":-1})", false, 10000000000},
      {R"({"threadKey":"t","price":9223372036854775807})", false, 10000000000},
      {R"({"threadKey":"t","price":125000})", true, 125000},
      {R"({"threadKey":"t","price":null})", true, std::nullopt},
      {R"({"threadKey":"t","price":5})", true, 5},
      {R"({"threadKey":"t"})", true, std::nullopt},
      {R"({"threadKey":"untracked","price":5})", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto a = call("set_outreach_price", c.args);
    if (c.ok) expect_ok(a, "null");
    else expect_error(a, "Harga tidak valid.");
    EXPECT_EQ(price(), c.stored);
  }
  // A price sent as a string is refused by the argument reader, not by the range check.
  auto a = call("set_outreach_price", R"({"threadKey":"t","price":"5"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error.rfind("invalid args `price` for command `set_outreach_price`: ", 0), 0u);

  // The clock moves 60 seconds, and the price write stamps updated_at with it.
  clock.set(1704164400 + 60);
  expect_ok(call("set_outreach_price", R"({"threadKey":"t","price":1})"), "null");
  EXPECT_EQ(with_db([](Conn& db) { return count_rows(db, "SELECT updated_at FROM outreach"); }),
            1704164400 + 60);
}

// An unknown thread key is accepted. A known key loses its outreach row and every followup row
// (queued or sent), while its messages stay.
TEST_F(OutreachCommands, UntrackRemovesRecordAndFollowupsKeepsMail) {
  with_db([](Conn& db) {
    add_message(db, {.thread_key = "t", .folder = "sent", .date = 1});
    add_outreach(db, {.thread_key = "t"});
    add_followup(db, {.thread_key = "t"});
    add_followup(db, {.thread_key = "t", .status = "sent"});
    return 0;
  });
  expect_ok(call("untrack_thread", R"({"threadKey":"nope"})"), "null");
  expect_ok(call("untrack_thread", R"({"threadKey":"t"})"), "null");
  EXPECT_EQ(record("t"), std::nullopt);
  with_db([](Conn& db) {
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM followups"), 0);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM messages"), 1);
    return 0;
  });
}

TEST_F(OutreachCommands, ListOutreach) {
  // With no rows, the list is the empty JSON array.
  expect_ok(call("list_outreach", "{}"), "[]");
  with_db([](Conn& db) {
    add_outreach(db, {.thread_key = "a", .updated_at = 1});
    add_outreach(db, {.thread_key = "b", .updated_at = 2});
    return 0;
  });
  auto a = call("list_outreach", "{}");
  ASSERT_TRUE(a.ok) << a.error;
  auto j = json::parse(a.value_json);
  ASSERT_EQ(j.size(), 2u);
  // Rows come with the newest updated_at first (b at 2 before a at 1). Each has 21 keys.
  EXPECT_EQ(j[0]["thread_key"], "b");
  EXPECT_EQ(j[0].size(), 21u);
}

TEST_F(OutreachCommands, SequenceSettingsCommands) {
  const std::string defaults =
      R"({"fu1_days":3,"fu2_days":4,"fu1_template":null,"fu2_template":null,"start_hour":8,)"
      R"("end_hour":17,"skip_weekend":true,"daily_cap":40,"include_quote":true,"default_on":true})";
  expect_ok(call("get_sequence_settings", "{}"), defaults);

  struct Case {
    const char* settings;
    const char* error;  // nullptr: accepted
  };
  // Each refusal also carries a second bad value. The reported message shows the order of checks:
  // day gaps are checked before the daily cap, and the hour window before the cap.
  const Case refusals[] = {
      {R"({"fu1_days":0,"daily_cap":0})", "Jarak follow-up harus 1–30 hari."},
      {R"({"start_hour":9,"end_hour":10,"daily_cap":0})", "Rentang jam kirim minimal 2 jam."},
      {R"({"start_hour":18,"end_hour":17})",
       "Jam kirim tidak valid: jam mulai harus lebih awal dari jam selesai."},
      {R"({"daily_cap":501})", "Batas kirim harian harus 1–500."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.settings);
    expect_error(call("save_sequence_settings", fmt::format(R"({{"settings":{}}})", c.settings)),
                 c.error);
    // A refused save stores nothing, so the defaults still come back.
    expect_ok(call("get_sequence_settings", "{}"), defaults);  // nothing stored
  }

  // Missing keys take their defaults; template ids are stored unchanged.
  expect_ok(call("save_sequence_settings",
                 R"({"settings":{"start_hour":8,"end_hour":24,"fu2_template":99}})"),
            "null");
  expect_ok(call("get_sequence_settings", "{}"),
            R"({"fu1_days":3,"fu2_days":4,"fu1_template":null,"fu2_template":99,"start_hour":8,)"
            R"("end_hour":24,"skip_weekend":true,"daily_cap":40,"include_quote":true,)"
            R"("default_on":true})");
  // The array form.
  expect_ok(call("save_sequence_settings",
                 R"({"settings":[5,6,null,null,9,18,false,10,false,false]})"),
            "null");
  // read_setting returns a Result of an optional string, so the raw JSON stored under "sequence"
  // is checked directly.
  auto stored = with_db([](Conn& db) { return read_setting(db, "sequence"); });
  ASSERT_TRUE(stored.has_value() && *stored);
  EXPECT_EQ(**stored,
            R"({"fu1_days":5,"fu2_days":6,"fu1_template":null,"fu2_template":null,)"
            R"("start_hour":9,"end_hour":18,"skip_weekend":false,"daily_cap":10,)"
            R"("include_quote":false,"default_on":false})");

  // Unreadable objects are refused by the argument reader.
  for (const char* bad : {R"({"settings":{"daily_cap":"25"}})",
                          R"({"settings":{"daily_cap":25,"daily_cap":26}})",
                          R"({"settings":{"start_hour":-1}})", R"({"settings":7})"}) {
    SCOPED_TRACE(bad);
    auto a = call("save_sequence_settings", bad);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error.rfind("invalid args `settings` for command `save_sequence_settings`: ", 0),
              0u)
        << a.error;
  }
}
