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

namespace {

Result<ojson> save_account_cmd(AppState& st, const Args& a) {
  const Account& acc = a.record<Account>("account");
  std::optional<std::string> typed = a.opt_str("password");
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

  DbHandle db = st.db;
  int64_t id = acc.id;
  {
    auto conn = db->lock();
    if (is_new) {
      TV_TRY(conn->execute(
          "INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, "
          "smtp_port, smtp_security, username, signature, created_at, signature_html)\n"
          "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
          {acc.name, acc.email, acc.imap_host, static_cast<int64_t>(acc.imap_port),
           acc.imap_security, acc.smtp_host, static_cast<int64_t>(acc.smtp_port),
           acc.smtp_security, acc.username, acc.signature, now_unix(), acc.signature_html}));
      id = conn->last_insert_rowid();
    } else {
      TV_ASSIGN(int64_t changed,
                conn->execute("UPDATE accounts SET name=?2, email=?3, imap_host=?4, imap_port=?5, "
                              "imap_security=?6, smtp_host=?7, smtp_port=?8, smtp_security=?9, "
                              "username=?10, signature=?11, signature_html=?12 WHERE id=?1",
                              {acc.id, acc.name, acc.email, acc.imap_host,
                               static_cast<int64_t>(acc.imap_port), acc.imap_security,
                               acc.smtp_host, static_cast<int64_t>(acc.smtp_port),
                               acc.smtp_security, acc.username, acc.signature,
                               acc.signature_html}));
      // An id without a row (deleted meanwhile, or never stored) must not
      // answer success and leave a password behind that belongs to no
      // account, and that a later account with that id would inherit.
      if (changed == 0) return fail(kNoRows);
    }
  }

  if (from_argument) {
    auto stored = store_password(id, password);
    if (!stored) {
      if (is_new) {
        auto conn = db->lock();
        (void)conn->execute("DELETE FROM accounts WHERE id=?1", {id});
      }
      return failf("Gagal menyimpan password ke Credential Manager: {}", stored.error());
    }
  }
  return ojson(id);
}

Result<ojson> test_account_cmd(AppState&, const Args& a) {
  TV_TRY(test_account_connection(a.record<Account>("account"), a.str("password")));
  return ojson(nullptr);
}

Result<std::any> read_account_arg(const json& v) {
  TV_ASSIGN(Account acc, account_from_json(v));
  return std::any(std::move(acc));
}

}  // namespace

Status register_account_commands(Dispatcher& d) {
  std::vector<ArgSpec> save_args = {{"account", ArgKind::record, false, "Account"},
                                    {"password", ArgKind::text, true, ""}};
  std::vector<ArgSpec> test_args = {{"account", ArgKind::record, false, "Account"},
                                    {"password", ArgKind::text, false, ""}};
  TV_TRY(d.add({{"save_account", save_args, Mode::pool}, save_account_cmd,
                {{"account", read_account_arg}}}));
  TV_TRY(d.add({{"test_account", test_args, Mode::pool}, test_account_cmd,
                {{"account", read_account_arg}}}));
  return {};
}

}  // namespace tv
