// The account commands' refusals that come before any server is asked.
#include <gtest/gtest.h>

#include "core/accounts.h"
#include "send/account_commands.h"
#include "send/send_commands.h"
#include "support/test_support.h"

using namespace tv;

namespace {

struct Fixture {
  test::TempDir dir;
  std::shared_ptr<AppState> state = test::open_app_state_for_testing(dir.path());
  Dispatcher d{state};
  std::shared_ptr<MemoryCredentialStore> creds = std::make_shared<MemoryCredentialStore>();
  Fixture() {
    set_credential_store(creds);
    if (!register_send_commands(d)) throw std::runtime_error("register");
  }
  ~Fixture() { set_credential_store(nullptr); }

  // An account whose servers would never answer: any attempt to connect
  // would show as a connection failure, not as the texts tested here.
  static ojson account(int64_t id) {
    Account a;
    a.id = id;
    a.name = "N";
    a.email = "n@contoh.test";
    a.imap_host = "192.0.2.1";  // TEST-NET-1, never routed
    a.imap_port = 993;
    a.imap_security = "ssl";
    a.smtp_host = "192.0.2.1";
    a.smtp_port = 465;
    a.smtp_security = "ssl";
    a.username = "n";
    return account_to_json(a);
  }
  Answer save(const ojson& acc, const ojson& password) {
    ojson args;
    args["account"] = acc;
    args["password"] = password;
    return d.call("save_account", dump_json(args));
  }
  int64_t rows() {
    auto db = state->db->lock();
    auto st = db->prepare("SELECT count(*) FROM accounts");
    EXPECT_TRUE(st && st->step().value());
    return RowReader(*st).loose_i64();
  }
};

}  // namespace

TEST(AccountCommandsNoServer, NewAccountNeedsAPassword) {
  Fixture f;
  for (const ojson& pw : {ojson(nullptr), ojson("")}) {
    for (int64_t id : {0, -5}) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = f.save(Fixture::account(id), pw);
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.error, "App Password wajib diisi.");
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));  // no connection tried
    }
  }
  // An absent password argument reads as none.
  ojson args;
  args["account"] = Fixture::account(0);
  EXPECT_EQ(f.d.call("save_account", dump_json(args)).error, "App Password wajib diisi.");
  EXPECT_EQ(f.rows(), 0);
}

TEST(AccountCommandsNoServer, StoredAccountWithoutCredential) {
  Fixture f;
  auto r = f.save(Fixture::account(12), nullptr);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "Password akun tidak ditemukan di keyring sistem (not found). Edit akun dan isi "
            "ulang App Password.");
}

TEST(AccountCommandsNoServer, ArgumentsAreReadBeforeTheBody) {
  Fixture f;
  ojson acc = Fixture::account(0);
  acc.erase("email");
  auto r = f.save(acc, "pw");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "invalid args `account` for command `save_account`: missing field `email`");

  // Extra keys of the record are ignored, a wrong password type refused.
  ojson extra = Fixture::account(0);
  extra["password"] = "x";
  extra["created_at"] = 5;
  EXPECT_EQ(f.save(extra, nullptr).error, "App Password wajib diisi.");
  EXPECT_EQ(f.save(Fixture::account(0), 5).error,
            "invalid args `password` for command `save_account`: invalid type: integer `5`, "
            "expected a string");

  ojson args;
  args["account"] = Fixture::account(0);
  EXPECT_EQ(f.d.call("test_account", dump_json(args)).error,
            "invalid args `password` for command `test_account`: command test_account missing "
            "required key password");
}
