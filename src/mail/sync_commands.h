#pragma once
// The commands that synchronise mail on demand: `sync_mailbox` (one account,
// with the folder the user opened) and `sync_all` (every account, under the
// process-wide sync guard), and the guard itself.  mail_commands.cpp
// registers them.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/app_state.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

// Holds the sync guard `sync_busy` and releases it when it goes out of scope,
// on every path out of the holder's work.
class SyncGuard {
 public:
  // sync_all's way: an atomic exchange; none when someone holds it.
  static std::optional<SyncGuard> take(const Flag& flag);
  // The watchers' and the outbox worker's way: compare-and-exchange from
  // false to true; none when someone holds it.
  static std::optional<SyncGuard> try_take(const Flag& flag);

  SyncGuard(SyncGuard&& o) noexcept : flag_(std::move(o.flag_)) {}
  SyncGuard& operator=(SyncGuard&& o) noexcept {
    if (this != &o) {
      release();
      flag_ = std::move(o.flag_);
    }
    return *this;
  }
  SyncGuard(const SyncGuard&) = delete;
  ~SyncGuard() { release(); }
  // Releases early; later calls do nothing.
  void release() {
    if (flag_) flag_->store(false);
    flag_.reset();
  }

 private:
  explicit SyncGuard(Flag f) : flag_(std::move(f)) {}
  Flag flag_;
};

// How many of an account's new inbox messages sync_all lists in
// "new_inbox"; "new_messages" counts them all.  The page tells of at most 20
// new mails one by one and only counts a longer list, so a longer one need
// not be held whole.
inline constexpr size_t kListedNewMail = 100;

// What sync_all and sync_mailbox do.  `open_mailbox`: the account id and
// server name of the folder open in the interface, synchronised in addition
// for that account.
Result<ojson> sync_all_accounts(AppState& state,
                                const std::optional<std::pair<int64_t, std::string>>& open_mailbox);
Result<ojson> sync_account_mailbox(AppState& state, int64_t account_id, const std::string& mailbox);

}  // namespace tv
