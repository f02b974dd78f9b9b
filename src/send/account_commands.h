#pragma once
// The account commands that reach the mail servers: save_account (after a
// login test, then the row, then the password) and test_account, which
// send_commands.cpp registers.
#include <cstdint>
#include <optional>
#include <string>

#include "core/accounts.h"
#include "core/db.h"
#include "core/result.h"

namespace tv {

// Proves that both servers accept the login: IMAP login and logout, then an
// SMTP login with NOOP and QUIT. Touches neither the database nor the
// credential store.
Status test_account_connection(const Account& account, const std::string& password);

// Tests the login (with the typed password, or the stored one when none is
// typed for an existing account), then writes the row, then the password;
// answers the account's id. A new account whose password cannot be stored
// is removed again.
Result<int64_t> save_account(Db& db, const Account& acc, const std::optional<std::string>& typed);

}  // namespace tv
