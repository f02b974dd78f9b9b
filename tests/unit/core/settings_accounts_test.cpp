/*
 * Checks the settings store, the close-to-tray copy kept in the app state, the replaceable clock,
 * and accounts: listing, reading from JSON, passwords and deletion. Fixture opens an app state in
 * a temporary directory, puts a Dispatcher with the core commands over it, and installs an
 * in-memory credential store for the whole process. Deleting an account queues its credential
 * removal, so a test flushes the queue before it looks at the store.
 */
#include <gtest/gtest.h>

#include "app/setup.h"
#include "core/accounts.h"
#include "core/core_commands.h"
#include "core/settings.h"
#include "support/test_support.h"

using namespace tv;

namespace {

// Members are built in declaration order: the directory exists before the state opens its database
// in it, and the dispatcher gets that state.
struct Fixture {
  test::TempDir dir;
  std::shared_ptr<AppState> state = test::open_app_state_for_testing(dir.path());
  std::shared_ptr<Dispatcher> d = std::make_shared<Dispatcher>(state);
  std::shared_ptr<MemoryCredentialStore> creds = std::make_shared<MemoryCredentialStore>();
  Fixture() {
    set_credential_store(creds);
    if (!register_core_commands(*d)) throw std::runtime_error("register");
  }
  // Pending credential work is flushed while this fixture's memory store is still installed, then
  // the global store is cleared for the next test.
  ~Fixture() {
    flush_credential_queue();
    set_credential_store(nullptr);
  }
  void add_account(int64_t id, const std::string& email) {
    auto db = state->db->lock();
    // ?2 fills both email and username; ids come from the caller, so tests can insert them out of
    // order.
    auto r = db->execute(
        "INSERT INTO accounts(id, name, email, imap_host, imap_port, imap_security, smtp_host, "
        "smtp_port, smtp_security, username, signature, created_at, signature_html) VALUES "
        "(?1, 'Nama', ?2, 'imap.x', 993, 'ssl', 'smtp.x', 587, 'starttls', ?2, 'sig', 1, '<b>s</b>')",
        {id, email});
    if (!r) throw std::runtime_error(r.error());
  }
};

}  // namespace

TEST(Settings, StoreReadAndCommands) {
  Fixture f;
  // A missing key answers JSON null, a stored empty string answers "", values keep their spaces,
  // and keys are matched with their case.
  EXPECT_EQ(f.d->call("get_setting", R"({"key":"close_to_tray"})").value_json, "null");
  ASSERT_TRUE(f.d->call("set_setting", R"({"key":"close_to_tray","value":""})").ok);
  EXPECT_EQ(f.d->call("get_setting", R"({"key":"close_to_tray"})").value_json, R"("")");
  ASSERT_TRUE(f.d->call("set_setting", R"({"key":"close_to_tray","value":" 0 "})").ok);
  EXPECT_EQ(f.d->call("get_setting", R"({"key":"close_to_tray"})").value_json, R"(" 0 ")");
  EXPECT_EQ(f.d->call("get_setting", R"({"key":"Close_To_Tray"})").value_json, "null");
  auto db = f.state->db->lock();
  // A missing key and an empty value both count as absent here, yet read_setting still reports the
  // empty value as present.
  EXPECT_FALSE(read_setting_nonempty(*db, "nope"));
  ASSERT_TRUE(write_setting(*db, "e", ""));
  EXPECT_FALSE(read_setting_nonempty(*db, "e"));
  EXPECT_TRUE(read_setting(*db, "e").value().has_value());
}

// The window reads the close-to-tray choice from the state, never from the
// database: the command keeps the copy current and every start reads it.
TEST(Settings, CloseToTrayCopyFollowsTheStoredSetting) {
  Fixture f;
  EXPECT_TRUE(f.state->close_to_tray.load()) << "no setting: to the tray";
  struct Case {
    const char* value;
    bool to_tray;
  };
  // Only the exact text "0" turns the tray off: " 0 " and "" keep it on, and a second "0" after
  // "1" shows that each write takes effect.
  for (const Case c : {Case{"0", false}, {"1", true}, {"0", false}, {" 0 ", true}, {"", true}}) {
    ASSERT_TRUE(f.d->call("set_setting", json{{"key", "close_to_tray"}, {"value", c.value}}.dump()).ok);
    EXPECT_EQ(f.state->close_to_tray.load(), c.to_tray) << '"' << c.value << '"';
    // A new state opened on the same directory must read the same choice from the stored setting.
    EXPECT_EQ(test::open_app_state_for_testing(f.dir.path())->close_to_tray.load(), c.to_tray)
        << "read at the start: \"" << c.value << '"';
  }
  // The last case left the copy true, so this checks that "0" under a longer key does not reach
  // it.
  ASSERT_TRUE(f.d->call("set_setting", R"({"key":"close_to_tray_x","value":"0"})").ok);
  EXPECT_TRUE(f.state->close_to_tray.load()) << "another key";
}

TEST(Clock, ReplaceableForTests) {
  int64_t real = now_unix();
  EXPECT_GT(real, 1700000000);
  // A replaced clock answers its fixed value; nullptr restores the real one, which cannot be
  // earlier than the first reading.
  set_clock_for_testing([] { return int64_t{42}; });
  EXPECT_EQ(now_unix(), 42);
  set_clock_for_testing(nullptr);
  EXPECT_GE(now_unix(), real);
}

TEST(Accounts, ListedInIdOrderWithoutPasswords) {
  Fixture f;
  EXPECT_EQ(f.d->call("list_accounts", "{}").value_json, "[]");
  f.add_account(3, "c@x");
  f.add_account(1, "a@x");
  f.add_account(2, "a@x");  // the same address twice is allowed
  Answer a = f.d->call("list_accounts", "{}");
  ASSERT_TRUE(a.ok) << a.error;
  auto v = json::parse(a.value_json);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0]["id"], 1);
  EXPECT_EQ(v[2]["id"], 3);
  EXPECT_EQ(a.value_json.find("password"), std::string::npos);
  // The reparsed dump lists keys alphabetically, so it compares fields and values; created_at is
  // not among them, and the substr check covers the written order.
  EXPECT_EQ(json::parse(a.value_json)[0].dump(),
            R"({"email":"a@x","id":1,"imap_host":"imap.x","imap_port":993,"imap_security":"ssl","name":"Nama","signature":"sig","signature_html":"<b>s</b>","smtp_host":"smtp.x","smtp_port":587,"smtp_security":"starttls","username":"a@x"})");
  // Key order of the written record is the declared one.
  EXPECT_EQ(a.value_json.substr(0, 40), R"([{"id":1,"name":"Nama","email":"a@x","im)");
}

TEST(Accounts, BrokenRowFailsTheWholeListAndMissingRowHasTheNoRowsText) {
  Fixture f;
  f.add_account(1, "a@x");
  {
    auto db = f.state->db->lock();
    EXPECT_EQ(load_account(*db, 9).error(), "Query returned no rows");
    // 70000 is outside the 16-bit port range, so this one row fails to read and the whole list
    // fails with it.
    ASSERT_TRUE(db->execute("UPDATE accounts SET imap_port=70000 WHERE id=1"));
    EXPECT_FALSE(query_accounts(*db));
  }
  EXPECT_FALSE(f.d->call("list_accounts", "{}").ok);
}

TEST(Accounts, JsonReadingAndSecurityValues) {
  json base = json::parse(
      R"({"id":0,"name":"n","email":"e","imap_host":"h","imap_port":993,"imap_security":"ssl","smtp_host":"h","smtp_port":465,"smtp_security":"ssl","username":"u","signature":"s"})");
  auto a = account_from_json(base);
  ASSERT_TRUE(a);
  // signature_html may be missing and becomes empty, while a missing signature is an error.
  EXPECT_EQ(a->signature_html, "");
  json no_sig = base;
  no_sig.erase("signature");
  EXPECT_EQ(account_from_json(no_sig).error(), "missing field `signature`");
  for (int bad : {70000, -1}) {
    json b = base;
    b["imap_port"] = bad;
    EXPECT_FALSE(account_from_json(b)) << bad;
  }
  EXPECT_EQ(security_of("none"), Security::plain);
  EXPECT_EQ(security_of("starttls"), Security::starttls);
  // Only the exact lower-case "none" and "starttls" choose those modes; any other text, other
  // casing and the empty text included, gives TLS.
  for (auto s : {"ssl", "SSL", "tls", "", "STARTTLS", "None"}) EXPECT_EQ(security_of(s), Security::tls) << s;
}

TEST(Accounts, ReadPasswordTextsAndSpacesKept) {
  Fixture f;
  EXPECT_EQ(credential_user(12), "account-12");
  auto missing = read_password(12);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Password akun tidak ditemukan di keyring sistem (not found). Edit akun dan isi "
            "ulang App Password.");
  ASSERT_TRUE(store_password(12, "  rahasia kata  "));
  EXPECT_EQ(read_password(12).value(), "  rahasia kata  ");
}

TEST(Accounts, DeleteRemovesRowsSenderCheckAndCredential) {
  Fixture f;
  f.add_account(1, "a@x");
  f.add_account(2, "b@x");
  ASSERT_TRUE(store_password(2, "pw2"));
  {
    auto db = f.state->db->lock();
    ASSERT_TRUE(write_setting(*db, "auth:2", R"({"overall":"ok"})"));
    ASSERT_TRUE(write_setting(*db, "auth:1", R"({"overall":"ok"})"));
  }
  // Without id the command is refused with the dispatcher's argument error, before anything
  // changes.
  Answer refused = f.d->call("delete_account", "{}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error,
            "invalid args `id` for command `delete_account`: command delete_account missing required key id");
  Answer a = f.d->call("delete_account", R"({"id":2})");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value_json, "null");
  // The command only queues the credential removal, so the store is checked after flushing.
  flush_credential_queue();
  EXPECT_FALSE(f.creds->get_password("account-2"));
  auto db = f.state->db->lock();
  EXPECT_FALSE(read_setting(*db, "auth:2").value().has_value()) << "a reused id must not inherit it";
  EXPECT_TRUE(read_setting(*db, "auth:1").value().has_value());
  auto accs = query_accounts(*db).value();
  ASSERT_EQ(accs.size(), 1u);
  EXPECT_EQ(accs[0].id, 1);
}

TEST(Accounts, DeleteThenSaveWithTheReusedIdKeepsTheNewPassword) {
  Fixture f;
  f.add_account(5, "old@x");
  ASSERT_TRUE(store_password(5, "old"));
  ASSERT_TRUE(f.d->call("delete_account", R"({"id":5})").ok);
  // A new account that gets the same id stores its password after the delete
  // was queued; the queue keeps that order.
  ASSERT_TRUE(store_password(5, "new"));
  flush_credential_queue();
  EXPECT_EQ(read_password(5).value(), "new");
  // Deleting an id no row has answers null.
  EXPECT_TRUE(f.d->call("delete_account", R"({"id":99})").ok);
}
