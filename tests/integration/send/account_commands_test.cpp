// save_account and test_account against the real Dovecot and SMTP peers,
// with the passwords in the Secret Service when the run has one
// (tests/harness/with-keyring.sh), else in memory.
#include <gtest/gtest.h>

#include <random>

#include "core/core_commands.h"
#include "integration/send/send_fixture.h"
#include "platform/secret_store.h"
#include "send/account_commands.h"
#include "send/send_commands.h"
#include "send/smtp.h"
#include "support/test_support.h"

using namespace tv;
using namespace tvsend;

namespace {

bool keyring_run() {
  const char* k = std::getenv("TV_KEYRING");
  return k && std::string(k) == "1";
}

// Counts writes, so a test can tell "not written" from "written again with
// the same value"; can also be told to refuse them.
class WatchedStore : public CredentialStore {
 public:
  explicit WatchedStore(std::shared_ptr<CredentialStore> inner) : inner_(std::move(inner)) {}
  Status set_password(const std::string& user, const std::string& password) override {
    ++sets;
    if (refuse_sets) return fail("the keyring is locked");
    return inner_->set_password(user, password);
  }
  Result<std::string> get_password(const std::string& user) override {
    return inner_->get_password(user);
  }
  Status delete_password(const std::string& user) override { return inner_->delete_password(user); }
  std::atomic<int> sets{0};
  std::atomic<bool> refuse_sets{false};

 private:
  std::shared_ptr<CredentialStore> inner_;
};

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE_PEERS();
    trust_harness_ca();
    state_ = test::open_app_state_for_testing(dir_.path());
    d_ = std::make_shared<Dispatcher>(state_);
    ASSERT_TRUE(register_core_commands(*d_));
    ASSERT_TRUE(register_send_commands(*d_));
    std::shared_ptr<CredentialStore> inner;
    if (keyring_run())
      inner = std::make_shared<SecretServiceStore>();
    else
      inner = std::make_shared<MemoryCredentialStore>();
    store_ = std::make_shared<WatchedStore>(inner);
    set_credential_store(store_);
    // The keyring outlives the test: start the ids at a random height so no
    // other run's entry stands for one of ours. The placeholder row stays.
    std::mt19937_64 rng(std::random_device{}());
    base_ = 1'000'000 + static_cast<int64_t>(rng() % 1'000'000'000);
    auto db = state_->db->lock();
    ASSERT_TRUE(db->execute(
        "INSERT INTO accounts(id, name, email, imap_host, imap_port, imap_security, smtp_host, "
        "smtp_port, smtp_security, username, signature, created_at) VALUES "
        "(?1, 'x', 'x@x.test', 'h', 1, 'ssl', 'h', 1, 'ssl', 'x', '', 1)",
        {base_}));
  }
  void TearDown() override {
    if (!store_) return;
    for (int64_t id = base_; id <= base_ + 5; ++id) delete_password_later(id);
    delete_password_later(kUnknownId);
    flush_credential_queue();
    set_credential_store(nullptr);
  }

  static std::string account_json(const Account& a) { return dump_json(account_to_json(a)); }

  Answer save(const Account& a, const std::optional<std::string>& password) {
    ojson args;
    args["account"] = account_to_json(a);
    args["password"] = password ? ojson(*password) : ojson(nullptr);
    return d_->call("save_account", dump_json(args));
  }
  Answer test(const Account& a, const std::string& password) {
    ojson args;
    args["account"] = account_to_json(a);
    args["password"] = password;
    return d_->call("test_account", dump_json(args));
  }
  std::vector<json> listed() {
    auto a = d_->call("list_accounts", "{}");
    EXPECT_TRUE(a.ok) << a.error;
    std::vector<json> out;
    for (const auto& e : json::parse(a.value_json))
      if (e["id"].get<int64_t>() != base_) out.push_back(e);
    return out;
  }
  std::optional<std::string> stored_password(int64_t id) {
    auto r = store_->get_password(credential_user(id));
    if (!r) return std::nullopt;
    return *r;
  }

  static constexpr int64_t kUnknownId = 987'654'321'012;
  test::TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<Dispatcher> d_;
  std::shared_ptr<WatchedStore> store_;
  int64_t base_ = 0;
};

}  // namespace

TEST_F(AccountCommands, NewThenUpdateWithAndWithoutANewPassword) {
  Account a = harness_account("alice@example.test", "starttls", 0, "starttls");
  auto created = save(a, "alice-pw");
  ASSERT_TRUE(created.ok) << created.error;
  int64_t id = std::stoll(created.value_json);
  EXPECT_EQ(id, base_ + 1);
  EXPECT_EQ(stored_password(id), "alice-pw");
  EXPECT_EQ(store_->sets, 1);
  auto rows = listed();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["email"], "alice@example.test");
  EXPECT_EQ(rows[0]["smtp_security"], "starttls");
  EXPECT_FALSE(rows[0].contains("password"));
  int64_t created_at;
  {
    auto db = state_->db->lock();
    auto st = db->prepare("SELECT created_at FROM accounts WHERE id=?1");
    ASSERT_TRUE(st);
    st->bind(1, id);
    ASSERT_TRUE(st->step().value());
    created_at = RowReader(*st).loose_i64();
    EXPECT_GT(created_at, 1'700'000'000);
  }

  // Stored password reused: the login test passes with it, the row changes,
  // nothing is written to the credential store.
  a.id = id;
  a.name = "Alice Baru";
  a.smtp_security = "ssl";
  a.smtp_port = static_cast<uint16_t>(test::peers()->smtp_tls_port);
  auto reuse = save(a, std::nullopt);
  ASSERT_TRUE(reuse.ok) << reuse.error;
  EXPECT_EQ(reuse.value_json, std::to_string(id));
  EXPECT_EQ(store_->sets, 1);
  rows = listed();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "Alice Baru");
  EXPECT_EQ(rows[0]["smtp_security"], "ssl");
  auto empty_pw = save(a, "");  // the empty text also means "keep the stored one"
  ASSERT_TRUE(empty_pw.ok) << empty_pw.error;
  EXPECT_EQ(store_->sets, 1);

  // A newly typed password is tested and replaces the stored one.
  ASSERT_TRUE(store_->set_password(credential_user(id), "usang"));
  store_->sets = 0;
  auto retyped = save(a, "alice-pw");
  ASSERT_TRUE(retyped.ok) << retyped.error;
  EXPECT_EQ(store_->sets, 1);
  EXPECT_EQ(stored_password(id), "alice-pw");
  {
    auto db = state_->db->lock();
    auto st = db->prepare("SELECT created_at FROM accounts WHERE id=?1");
    st->bind(1, id);
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(RowReader(*st).loose_i64(), created_at);
  }
}

TEST_F(AccountCommands, AWrongPasswordWritesNothing) {
  Account a = harness_account("bob@example.test", "ssl");
  auto r = save(a, "bukan-sandi-bob");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Login IMAP ditolak: ", 0), 0u) << r.error;
  EXPECT_TRUE(r.error.ends_with(". Cek username dan App Password.")) << r.error;
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(store_->sets, 0);
  EXPECT_FALSE(stored_password(base_ + 1));

  // A stored account whose stored password has gone stale: nothing changes.
  a.name = "Bob";
  auto created = save(a, "bob-pw");
  ASSERT_TRUE(created.ok) << created.error;
  a.id = std::stoll(created.value_json);
  ASSERT_TRUE(store_->set_password(credential_user(a.id), "sandi-lama"));
  a.name = "Bob Diubah";
  auto stale = save(a, std::nullopt);
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.error.rfind("Login IMAP ditolak: ", 0), 0u) << stale.error;
  EXPECT_EQ(listed()[0]["name"], "Bob");

  // Stored account, credential missing: the credential store's sentence.
  ASSERT_TRUE(store_->delete_password(credential_user(a.id)));
  auto missing = save(a, std::nullopt);
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.rfind("Password akun tidak ditemukan di keyring sistem (", 0), 0u)
      << missing.error;
}

TEST_F(AccountCommands, AnIdWithoutARowIsRefusedAndLeavesNoPassword) {
  Account a = harness_account("carol@example.test", "ssl");
  a.id = kUnknownId;
  auto r = save(a, "carol-pw");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Query returned no rows");
  EXPECT_FALSE(stored_password(kUnknownId));
  EXPECT_EQ(store_->sets, 0);
  EXPECT_TRUE(listed().empty());
}

TEST_F(AccountCommands, ACredentialThatCannotBeWritten) {
  store_->refuse_sets = true;
  Account a = harness_account("carol@example.test", "none", 0, "none");
  auto r = save(a, "carol-pw");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Gagal menyimpan password ke keyring sistem: the keyring is locked");
  EXPECT_TRUE(listed().empty());  // the new row is removed again

  // A stored account keeps its updated row and its old credential.
  store_->refuse_sets = false;
  auto created = save(a, "carol-pw");
  ASSERT_TRUE(created.ok) << created.error;
  a.id = std::stoll(created.value_json);
  store_->refuse_sets = true;
  a.name = "Carol Diubah";
  auto upd = save(a, "carol-pw");
  ASSERT_FALSE(upd.ok);
  EXPECT_EQ(upd.error, "Gagal menyimpan password ke keyring sistem: the keyring is locked");
  auto rows = listed();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "Carol Diubah");
  EXPECT_EQ(stored_password(a.id), "carol-pw");
}

TEST_F(AccountCommands, TestAccountOverEverySecurityTouchesNothing) {
  const std::vector<std::pair<const char*, const char*>> combos = {
      {"ssl", "ssl"}, {"starttls", "starttls"}, {"none", "none"}, {"ssl", "none"}};
  for (const auto& [imap, smtp] : combos) {
    SCOPED_TRACE(std::string(imap) + "/" + smtp);
    Account a = harness_account("alice@example.test", smtp, 0, imap);
    auto r = test(a, "alice-pw");
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value_json, "null");
  }
  // The empty password is tested as it is, and fails at the IMAP login.
  auto empty = test(harness_account("alice@example.test", "ssl"), "");
  ASSERT_FALSE(empty.ok);
  EXPECT_EQ(empty.error.rfind("Login IMAP ditolak: ", 0), 0u) << empty.error;
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(store_->sets, 0);
}

TEST_F(AccountCommands, SmtpSideFailuresOfTheLoginTest) {
  const auto& p = *test::peers();
  // STARTTLS chosen where none is offered, and a server that offers no login
  // before TLS: neither passes without the password being checked.
  Account wrong_port = harness_account("alice@example.test", "starttls", p.smtp_port);
  auto r = test(wrong_port, "alice-pw");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("Login SMTP gagal: ", 0), 0u) << r.error;
  Account no_auth = harness_account("alice@example.test", "none", p.smtp_starttls_port);
  r = test(no_auth, "alice-pw");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "Login SMTP gagal: the server did not accept a login (no AUTH mechanism offered or used)");

  // A host that is no host: the transport's text alone.
  Account bad_host = harness_account("alice@example.test", "ssl");
  bad_host.smtp_host = "smtp example";
  r = test(bad_host, "alice-pw");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Bad hostname");

  // Scripted peers for the replies a real server does not give on demand.
  struct Case {
    const char* name;
    ScriptedSmtp::Script script;
    std::string error;  // "{port}" stands for the peer's port
  };
  const std::vector<Case> cases = {
      {"login refused", {.auth_reply = "535 5.7.8 Username and Password not accepted"},
       "Login SMTP gagal: Login denied (server: 535 5.7.8 Username and Password not accepted)"},
      {"NOOP refused", {.noop_reply = "421 4.3.2 going down"},
       "Server SMTP 127.0.0.1:{port} tidak merespons."},
      {"QUIT refused", {.quit_reply = "500 5.5.1 what"},
       "Login SMTP gagal: QUIT refused (server: 500 5.5.1 what)"},
      {"QUIT unanswered", {.quit_reply = std::nullopt},
       "Login SMTP gagal: QUIT failed: the server closed the connection"},
      {"all well", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtp peer(c.script);
    Account a = harness_account("alice@example.test", "none", peer.port());
    auto res = test(a, "alice-pw");
    std::string want = c.error;
    if (auto at = want.find("{port}"); at != std::string::npos)
      want.replace(at, 6, std::to_string(peer.port()));
    if (want.empty()) {
      EXPECT_TRUE(res.ok) << res.error;
    } else {
      ASSERT_FALSE(res.ok);
      EXPECT_EQ(res.error, want);
    }
    auto cmds = peer.commands();
    if (c.script.auth_reply.starts_with("235")) {
      // After the login: NOOP, then QUIT, and nothing else.
      ASSERT_GE(cmds.size(), 2u);
      EXPECT_EQ(cmds[cmds.size() - 2], "NOOP");
      EXPECT_EQ(cmds.back(), "QUIT");
    }
  }
}

TEST_F(AccountCommands, PasswordsLandInTheSecretService) {
  if (!keyring_run()) {
    if (test::peers_required()) FAIL() << "no keyring session (TV_KEYRING)";
    GTEST_SKIP() << "run inside tests/harness/with-keyring.sh";
  }
  auto created = save(harness_account("bob@example.test", "ssl"), "bob-pw");
  ASSERT_TRUE(created.ok) << created.error;
  int64_t id = std::stoll(created.value_json);
  // Read back by a store of its own, straight from the Secret Service.
  SecretServiceStore direct;
  EXPECT_EQ(direct.get_password(credential_user(id)).value_or("<none>"), "bob-pw");
  EXPECT_EQ(read_password(id).value_or("<none>"), "bob-pw");
}
