/*
 * Registers the settings and account commands; add_all stops at the first body the dispatcher
 * refuses, such as a name missing from the command table or registered twice, and returns that
 * error.
 */
#include "core/core_commands.h"

#include "core/accounts.h"
#include "core/settings.h"

namespace tv {

Status register_core_commands(Dispatcher& d) {
  return d.add_all({
      {"get_setting",
       [](AppState& st, const Args& a) -> Result<ojson> {
         auto db = st.db->lock();
         TV_ASSIGN(auto v, read_setting(*db, a.str("key")));
         // A setting that was never stored answers JSON null, not an error.
         if (!v) return ojson(nullptr);
         return ojson(*v);
       }},
      {"set_setting",
       [](AppState& st, const Args& a) { return null_on_success(set_setting(st, a.str("key"), a.str("value"))); }},
      {"list_accounts",
       [](AppState& st, const Args&) -> Result<ojson> {
         auto db = st.db->lock();
         TV_ASSIGN(auto accounts, query_accounts(*db));
         ojson out = ojson::array();
         // Accounts are converted one by one in the order query_accounts returns them.
         for (const auto& acc : accounts) out.push_back(account_to_json(acc));
         return out;
       }},
      {"delete_account",
       [](AppState& st, const Args& a) { return null_on_success(delete_account(*st.db, a.i64("id"))); }},
  });
}

}  // namespace tv
