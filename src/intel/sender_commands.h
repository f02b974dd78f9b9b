#pragma once
// The commands of the sender check and its cache: the last check of each
// account is kept in the settings under "auth:<id>" and reused for 7 days
// while the account's address stays the same.  intel_commands.cpp
// registers them.
#include <cstdint>
#include <vector>

#include "core/app_state.h"
#include "core/result.h"
#include "intel/auth_records.h"

namespace tv {

inline constexpr int64_t kSenderCheckMaxAge = 604800;  // 7 days, in seconds

// Bodies, callable without the dispatcher.  Each takes the database lock
// around its own statements only, never while DNS is asked.
Result<AuthCheck> check_sender_auth(AppState& st, int64_t account_id, bool force);
Result<std::vector<AuthCheck>> sender_auth_cached(AppState& st);

}  // namespace tv
