#pragma once
// The account commands that reach the mail servers: save_account (after a
// login test, then the row, then the password) and test_account.
#include <string>

#include "core/accounts.h"
#include "core/dispatcher.h"
#include "core/result.h"

namespace tv {

// Proves that both servers accept the login: IMAP login and logout, then an
// SMTP login with NOOP and QUIT. Touches neither the database nor the
// credential store.
Status test_account_connection(const Account& account, const std::string& password);

// Registers save_account and test_account.
Status register_account_commands(Dispatcher& d);

}  // namespace tv
