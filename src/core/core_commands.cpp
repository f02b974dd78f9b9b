#include "core/core_commands.h"

#include "core/accounts.h"
#include "core/settings.h"

namespace tv {

namespace {

Result<ojson> get_setting_cmd(AppState& st, const Args& a) {
  auto db = st.db->lock();
  TV_ASSIGN(auto v, read_setting(*db, a.str("key")));
  if (!v) return ojson(nullptr);
  return ojson(*v);
}

Result<ojson> set_setting_cmd(AppState& st, const Args& a) {
  auto db = st.db->lock();
  TV_TRY(write_setting(*db, a.str("key"), a.str("value")));
  return ojson(nullptr);
}

Result<ojson> list_accounts_cmd(AppState& st, const Args&) {
  auto db = st.db->lock();
  TV_ASSIGN(auto accounts, query_accounts(*db));
  ojson out = ojson::array();
  for (const auto& acc : accounts) out.push_back(account_to_json(acc));
  return out;
}

Result<ojson> delete_account_cmd(AppState& st, const Args& a) {
  int64_t id = a.i64("id");
  {
    auto db = st.db->lock();
    TV_TRY(db->execute("DELETE FROM accounts WHERE id=?1", {id}));
    // Ids are reused: a later account with this id must not inherit the
    // cached sender check of this one.
    TV_TRY(db->execute("DELETE FROM settings WHERE key=?1", {fmt::format("auth:{}", id)}));
  }
  // The credential goes after the lock is released and off this executor:
  // a keyring that asks to be unlocked must not freeze every other command.
  // The credential queue keeps the order, so a new account saved later with
  // the same id keeps its password.
  delete_password_later(id);
  return ojson(nullptr);
}

}  // namespace

Status register_core_commands(Dispatcher& d) {
  TV_TRY(d.add({{"get_setting", {{"key", ArgKind::text}}, Mode::main}, get_setting_cmd, {}}));
  TV_TRY(d.add({{"set_setting", {{"key", ArgKind::text}, {"value", ArgKind::text}}, Mode::main},
                set_setting_cmd,
                {}}));
  TV_TRY(d.add({{"list_accounts", {}, Mode::main}, list_accounts_cmd, {}}));
  TV_TRY(d.add({{"delete_account", {{"id", ArgKind::integer}}, Mode::main}, delete_account_cmd, {}}));
  return {};
}

}  // namespace tv
