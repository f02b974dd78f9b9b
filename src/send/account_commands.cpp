#include "send/account_commands.h"

#include <optional>

#include "core/settings.h"
#include "mail/imap/session.h"
#include "send/smtp.h"

namespace tv {

Status test_account_connection(const Account& account, const std::string& password) {
  {
    TV_ASSIGN(ImapSession imap, open_imap_session(account, password));
    (void)imap.logout();
  }

  TV_ASSIGN(SmtpTransport transport, make_smtp_transport(account, password));
  auto conn = smtp_login(std::move(transport));
  if (!conn) return failf("Login SMTP gagal: {}", conn.error());

  // QUIT is sent whatever NOOP brought: a QUIT that fails tells more (the
  // connection itself is gone) than a NOOP that was not answered well.
  auto noop = conn->command("NOOP");
  auto quit = conn->command("QUIT");
  conn->close();
  if (!quit) return failf("Login SMTP gagal: QUIT failed: {}", quit.error());
  if (!quit->positive())
    return failf("Login SMTP gagal: QUIT refused (server: {} {})", quit->code, quit->text);
  if (!noop || !noop->positive())
    return failf("Server SMTP {}:{} tidak merespons.", account.smtp_host, account.smtp_port);
  return {};
}

Result<int64_t> save_account(Db& db, const Account& acc, const std::optional<std::string>& typed) {
  const bool is_new = acc.id < 1;

  std::string password;
  const bool from_argument = typed && !typed->empty();
  if (from_argument) {
    password = *typed;
  } else if (is_new) {
    return fail("App Password wajib diisi.");
  } else {
    TV_ASSIGN(password, read_password(acc.id));
  }

  // The servers are asked before anything is written, without the lock.
  TV_TRY(test_account_connection(acc, password));

  int64_t id = acc.id;
  {
    auto conn = db.lock();
    if (is_new) {
      TV_ASSIGN(id, insert_account(*conn, acc, now_unix()));
    } else {
      TV_TRY(update_account(*conn, acc));
    }
  }

  if (from_argument) {
    auto stored = store_password(id, password);
    if (!stored) {
      if (is_new) {
        auto conn = db.lock();
        (void)delete_account_row(*conn, id);
      }
      return failf("Gagal menyimpan password ke keyring sistem: {}", stored.error());
    }
  }
  return id;
}

}  // namespace tv
