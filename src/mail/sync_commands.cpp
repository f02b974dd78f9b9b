/*
 * Runs synchronisation on demand. sync_all_accounts takes the sync guard, reads the account list
 * under the database lock, syncs each account with its stored password and turns every outcome
 * into one JSON object. sync_account_mailbox syncs a single account without the guard and returns
 * only a count.
 */
#include "mail/sync_commands.h"

#include <vector>

#include "core/accounts.h"
#include "mail/sync.h"

namespace tv {

std::optional<SyncGuard> SyncGuard::take(const Flag& flag) {
  // exchange sets the flag whether or not it was already set; when it was true, the current holder
  // keeps it and no guard is made, so only the guard that saw false ever clears it.
  if (flag->exchange(true)) return std::nullopt;
  return SyncGuard(flag);
}

std::optional<SyncGuard> SyncGuard::try_take(const Flag& flag) {
  bool expected = false;
  if (!flag->compare_exchange_strong(expected, true)) return std::nullopt;
  return SyncGuard(flag);
}

namespace {

ojson account_result(const Account& a, uint64_t new_messages, const std::vector<NewMail>& inbox,
                     const std::optional<std::string>& error) {
  ojson o = ojson::object();
  o["account_id"] = a.id;
  o["email"] = a.email;
  o["new_messages"] = new_messages;
  o["new_inbox"] = serialize_new_mail_list(inbox);
  // A failed account reports new_messages 0, an empty list and the error text; a synced account
  // reports a null error.
  o["error"] = or_null(error);
  return o;
}

}  // namespace

Result<ojson> sync_all_accounts(AppState& state,
                                const std::optional<std::pair<int64_t, std::string>>& open_mailbox) {
  auto guard = SyncGuard::take(state.sync_busy);
  // A sync that is already running yields an empty array, not an error.
  if (!guard) return ojson::array();

  std::vector<Account> accounts;
  {
    auto c = state.db->lock();
    TV_ASSIGN(accounts, query_accounts(*c));
  }
  ojson out = ojson::array();
  for (const auto& a : accounts) {
    std::vector<std::string> further;
    if (open_mailbox && open_mailbox->first == a.id) further.push_back(open_mailbox->second);
    auto password = read_password(a.id);
    if (!password) {
      // A missing password or a failed sync is recorded for that account, and the loop goes on to
      // the next one.
      out.push_back(account_result(a, 0, {}, password.error()));
      continue;
    }
    auto r = sync_account(*state.db, a, *password, further, kListedNewMail);
    if (!r) {
      out.push_back(account_result(a, 0, {}, r.error()));
      continue;
    }
    out.push_back(account_result(a, r->inbox_count + r->others, r->inbox, std::nullopt));
  }
  return out;
}

Result<ojson> sync_account_mailbox(AppState& state, int64_t account_id,
                                   const std::string& mailbox) {
  Account account;
  {
    auto c = state.db->lock();
    TV_ASSIGN(account, load_account(*c, account_id));
  }
  TV_ASSIGN(std::string password, read_password(account_id));
  // With listed_max 0 no list is built, since only the count is wanted; any failure becomes the
  // command's error.
  TV_ASSIGN(auto r, sync_account(*state.db, account, password, {mailbox}, 0));
  return ojson(r.inbox_count + r.others);
}

}  // namespace tv
