/*
 * Tests the stored layer over check_sender_domain: check_sender_auth keeps each account's
 * AuthCheck as JSON in the setting "auth:<id>", and sender_auth_cached lists those entries. The
 * fixture serves SPF and DMARC for both account domains, installs a clock reading now_ and adds
 * two accounts. Tests then move now_ and edit accounts or settings to see when a stored check is
 * reused, replaced or ignored. The last tests call the same commands through the Dispatcher and
 * pin the JSON form and its strict reading.
 */
#include "doh_fixture.h"

#include <gtest/gtest.h>

#include "app/setup.h"
#include "core/accounts.h"
#include "core/settings.h"
#include "intel/sender_commands.h"

using namespace tv;

namespace {

// Start of the test clock and insert time of the accounts.
constexpr int64_t kT0 = 1'700'000'000;

// No DKIM key in either domain, so every check here comes out warn with no error.
test::DnsZone good_zone() {
  test::DnsZone z;
  for (const char* d : {"example.com", "contoh.co.id"}) {
    z.add(d, "TXT", {test::txt("v=spf1 a mx -all")});
    z.add(std::string("_dmarc.") + d, "TXT", {test::txt("v=DMARC1; p=reject")});
  }
  return z;
}

class SenderAuthCommands : public test::DohSuite {
 protected:
  void SetUp() override {
    dns_->answer_from_both(good_zone());
    // Tests move time by assigning now_, which the installed clock reads on each call.
    set_clock_for_testing([this] { return now_; });
    first_ = add_account("sales@example.com");
    second_ = add_account("tim@contoh.co.id");
  }
  // Hands an empty function back, replacing the lambda that captures this fixture.
  void TearDown() override { set_clock_for_testing({}); }

  // The SMTP host makes every account a hosting sender; returns 0 after reporting a failed insert.
  int64_t add_account(const std::string& email) {
    Account a;
    a.name = "Akun";
    a.email = email;
    a.imap_host = "imap.example.com";
    a.imap_port = 993;
    a.imap_security = "ssl";
    a.smtp_host = "mail.example.com";
    a.smtp_port = 465;
    a.smtp_security = "ssl";
    a.username = email;
    auto db = st_->db->lock();
    auto id = insert_account(*db, a, kT0);
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }
  // Gives nullopt both when no entry exists and when the read fails, the latter also failing the
  // test.
  std::optional<std::string> stored(int64_t id) {
    auto db = st_->db->lock();
    auto v = read_setting(*db, fmt::format("auth:{}", id));
    EXPECT_TRUE(v) << v.error();
    return v ? *v : std::nullopt;
  }
  // Changes the address behind the accounts code, so a stored check's email no longer matches.
  void set_email(int64_t id, const std::string& email) {
    auto db = st_->db->lock();
    ASSERT_TRUE(db->execute("UPDATE accounts SET email=?1 WHERE id=?2", {email, id}));
  }
  // Sums both resolvers, so any question counts wherever it went.
  int asked() const { return dns_->asked(0) + dns_->asked(1); }

  // Declared before st_, whose initializer uses dir_.path(); members start in declaration order.
  test::TempDir dir_;
  std::shared_ptr<AppState> st_ = test::open_app_state_for_testing(dir_.path());
  int64_t now_ = kT0;
  int64_t first_ = 0, second_ = 0;
};

}  // namespace

TEST_F(SenderAuthCommands, ACheckIsKeptForSevenDaysUnlessForced) {
  auto c = check_sender_auth(*st_, first_, false);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->overall, "warn") << "no DKIM key in the zone";
  EXPECT_EQ(c->checked_at, kT0);
  ASSERT_TRUE(stored(first_));
  EXPECT_EQ(*stored(first_), dump_json(auth_check_to_json(*c)));

  // One second short of seven days: the stored check, without a question.
  dns_->reset_counts();
  // Age one second under kSenderCheckMaxAge: the stored check comes back unchanged and no DNS is
  // asked.
  now_ = kT0 + kSenderCheckMaxAge - 1;
  auto cached = check_sender_auth(*st_, first_, false);
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ(*cached, *c);
  EXPECT_EQ(asked(), 0);

  // Forced: asked again and replaced.
  now_ = kT0 + 10;
  // force skips the stored entry even at age 10 and overwrites it.
  auto forced = check_sender_auth(*st_, first_, true);
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_GT(asked(), 0);
  EXPECT_EQ(forced->checked_at, kT0 + 10);
  EXPECT_EQ(auth_check_from_json(*parse_json_strict(*stored(first_)))->checked_at, kT0 + 10);

  // Seven days after that check: a new one.
  dns_->reset_counts();
  // Age exactly kSenderCheckMaxAge counts as stale, so a stored check holds only while younger.
  now_ = kT0 + 10 + kSenderCheckMaxAge;
  auto aged = check_sender_auth(*st_, first_, false);
  ASSERT_TRUE(aged) << aged.error();
  EXPECT_GT(asked(), 0);
  EXPECT_EQ(aged->checked_at, now_);
}

TEST_F(SenderAuthCommands, AChangedAddressOrAnUnreadableEntryIsNoCachedCheck) {
  ASSERT_TRUE(check_sender_auth(*st_, first_, false));
  // The new address is at contoh.co.id, which good_zone also answers.
  set_email(first_, "sales@contoh.co.id");
  dns_->reset_counts();
  auto fresh = check_sender_auth(*st_, first_, false);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_GT(asked(), 0);
  EXPECT_EQ(fresh->domain, "contoh.co.id");

  // Missing fields, text that is not JSON and a checked_at given as a string each count as no
  // stored check.
  for (const char* bad : {R"({"email":"sales@contoh.co.id"})", "not json",
                          R"({"email":"sales@contoh.co.id","checked_at":"1700000000"})"}) {
    SCOPED_TRACE(bad);
    {
      auto db = st_->db->lock();
      ASSERT_TRUE(write_setting(*db, fmt::format("auth:{}", first_), bad));
    }
    dns_->reset_counts();
    auto r = check_sender_auth(*st_, first_, false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_GT(asked(), 0);
  }
}

TEST_F(SenderAuthCommands, ACheckThatMissedDnsIsReturnedButNotKept) {
  auto good = check_sender_auth(*st_, first_, false);
  ASSERT_TRUE(good);
  const auto before = stored(first_);

  test::DnsZone down;
  down.fail("example.com");
  down.fail("_dmarc.example.com");
  // Both resolvers now fail the apex and _dmarc, which sets the error.
  dns_->answer_from_both(down);
  auto r = check_sender_auth(*st_, first_, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->error, "Tidak bisa menghubungi DNS publik. Cek koneksi internet lalu coba lagi.");
  // The failed check is returned but the earlier entry stays.
  EXPECT_EQ(stored(first_), before);

  // A free-mail address carries its advice as error, and is kept.
  const int64_t personal = add_account("someone@gmail.com");
  auto free = check_sender_auth(*st_, personal, false);
  ASSERT_TRUE(free) << free.error();
  EXPECT_TRUE(free->free_mail);
  EXPECT_TRUE(stored(personal));
}

TEST_F(SenderAuthCommands, CachedChecksOfEveryAccountInAccountOrder) {
  auto none = sender_auth_cached(*st_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // Checked in the other order; listed by account.
  auto b = check_sender_auth(*st_, second_, false);
  // Later time for the second check; the listing below still follows account order.
  now_ += 5;
  auto a = check_sender_auth(*st_, first_, false);
  ASSERT_TRUE(a && b);
  dns_->reset_counts();
  auto both = sender_auth_cached(*st_);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, (std::vector<AuthCheck>{*a, *b}));
  EXPECT_EQ(asked(), 0);

  // Age does not matter here; a changed address does.
  now_ += 100 * kSenderCheckMaxAge;
  set_email(first_, "baru@example.com");
  auto one = sender_auth_cached(*st_);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<AuthCheck>{*b});
}

TEST_F(SenderAuthCommands, ThroughTheDispatcher) {
  Dispatcher d(st_);
  ASSERT_TRUE(register_all_commands(d));
  // An unknown id fails with the database's own message.
  auto missing = d.call("check_sender_auth", R"({"accountId": 999, "force": false})");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "Query returned no rows");

  // force is required; leaving it out fails argument parsing.
  auto no_force = d.call("check_sender_auth", R"({"accountId": 1})");
  ASSERT_FALSE(no_force.ok);
  EXPECT_EQ(no_force.error.rfind("invalid args", 0), 0u) << no_force.error;

  auto r = d.call("check_sender_auth", fmt::format(R"({{"accountId": {}, "force": true}})", first_));
  ASSERT_TRUE(r.ok) << r.error;
  auto v = parse_json_strict(r.value_json);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["domain"], "example.com");
  EXPECT_EQ((*v)["provider"], "Hosting / server lain");
  EXPECT_TRUE((*v)["error"].is_null());
  EXPECT_EQ((*v)["spf"]["fix"], nullptr);

  auto list = d.call("sender_auth_cached", "{}");
  ASSERT_TRUE(list.ok) << list.error;
  // The listing is the same JSON text the check returned, wrapped in an array.
  EXPECT_EQ(list.value_json, "[" + r.value_json + "]");
}

TEST(AuthRecords, TheJsonFormKeepsItsKeysAndReadsStrictly) {
  AuthCheck c;
  c.email = "a@example.com";
  c.domain = "example.com";
  c.provider = "Zoho Mail";
  c.checked_at = 42;
  c.spf = Item{"ok", "v=spf1 -all", "SPF valid.", std::nullopt};
  c.dkim = Item{"warn", std::nullopt, "x", "y"};
  c.dmarc = Item{"bad", std::nullopt, "z", std::nullopt};
  c.overall = "bad";
  // Keys come out in a fixed order, with null for each unset optional.
  const std::string text = dump_json(auth_check_to_json(c));
  EXPECT_EQ(text,
            R"({"email":"a@example.com","domain":"example.com","free_mail":false,)"
            R"("provider":"Zoho Mail","checked_at":42,)"
            R"("spf":{"status":"ok","record":"v=spf1 -all","summary":"SPF valid.","fix":null},)"
            R"("dkim":{"status":"warn","record":null,"summary":"x","fix":"y"},)"
            R"("dmarc":{"status":"bad","record":null,"summary":"z","fix":null},)"
            R"("overall":"bad","error":null})");
  EXPECT_EQ(*auth_check_from_json(*parse_json_strict(text)), c);

  auto read = [](const std::string& t) { return auth_check_from_json(*parse_json_strict(t)); };
  const std::string item = R"({"status":"ok","summary":"s"})";
  const std::string base = R"("email":"a","domain":"d","free_mail":true,"provider":"p",)"
                           R"("checked_at":1,"spf":)" + item + R"(,"dkim":)" + item +
                           R"(,"dmarc":)" + item;
  // record, fix and error may be absent, and an unknown key is ignored and not written back.
  auto without_optional = read("{" + base + R"(,"overall":"ok","extra":[1]})");
  ASSERT_TRUE(without_optional) << without_optional.error();
  EXPECT_EQ(without_optional->error, std::nullopt);
  EXPECT_EQ(without_optional->spf.record, std::nullopt);
  EXPECT_EQ(dump_json(auth_check_to_json(*without_optional)).find("extra"), std::string::npos);

  // overall is required, checked_at must be a number, a repeated key is refused and each item
  // needs a summary.
  EXPECT_FALSE(read("{" + base + "}")) << "no overall";
  EXPECT_FALSE(read(R"({"email":"a","domain":"d","free_mail":true,"provider":"p","checked_at":"1",)"
                    R"("spf":)" + item + R"(,"dkim":)" + item + R"(,"dmarc":)" + item +
                    R"(,"overall":"ok"})"));
  EXPECT_FALSE(read("{" + base + R"(,"overall":"ok","overall":"bad"})")) << "a key given twice";
  EXPECT_FALSE(read(R"({"email":"a","domain":"d","free_mail":true,"provider":"p","checked_at":1,)"
                    R"("spf":{"status":"ok"},"dkim":)" + item + R"(,"dmarc":)" + item +
                    R"(,"overall":"ok"})"))
      << "an item without summary";
}
