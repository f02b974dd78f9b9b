#include "intel/sender_commands.h"

#include "core/accounts.h"
#include "core/settings.h"
#include "intel/sender_check.h"

namespace tv {

namespace {

std::string sender_cache_key(int64_t account_id) { return fmt::format("auth:{}", account_id); }

// The stored check when it reads and is about `email`; anything else counts
// as no stored check.
std::optional<AuthCheck> cached_check_of(const std::optional<std::string>& value,
                                         const std::string& email) {
  if (!value) return std::nullopt;
  auto parsed = parse_json_strict(*value);
  if (!parsed) return std::nullopt;
  auto check = auth_check_from_json(*parsed);
  if (!check || check->email != email) return std::nullopt;
  return std::move(*check);
}

}  // namespace

Result<AuthCheck> check_sender_auth(AppState& st, int64_t account_id, bool force) {
  const std::string key = sender_cache_key(account_id);
  Account account;
  {
    auto db = st.db->lock();
    TV_ASSIGN(account, load_account(*db, account_id));
  }
  if (!force) {
    std::optional<std::string> value;
    {
      auto db = st.db->lock();
      TV_ASSIGN(value, read_setting(*db, key));
    }
    if (auto cached = cached_check_of(value, account.email);
        cached && now_unix() - cached->checked_at < kSenderCheckMaxAge)
      return std::move(*cached);
  }
  AuthCheck check = check_sender_domain(account.email, account.smtp_host, now_unix());
  // A check that could not reach DNS is not kept, so the next request asks
  // again; a free-mail answer carries its advice as error and is kept.
  if (!check.error || check.free_mail) {
    const std::string text = dump_json(auth_check_to_json(check));
    auto db = st.db->lock();
    TV_TRY(write_setting(*db, key, text));
  }
  return check;
}

Result<std::vector<AuthCheck>> sender_auth_cached(AppState& st) {
  auto db = st.db->lock();
  TV_ASSIGN(auto accounts, query_accounts(*db));
  std::vector<AuthCheck> out;
  for (const auto& a : accounts) {
    TV_ASSIGN(auto value, read_setting(*db, sender_cache_key(a.id)));
    if (auto cached = cached_check_of(value, a.email)) out.push_back(std::move(*cached));
  }
  return out;
}

}  // namespace tv
