#include "send/pipeline.h"

#include <algorithm>
#include <optional>

#include "core/settings.h"
#include "core/text.h"
#include "mail/folders.h"
#include "mail/imap/session.h"
#include "mail/parse.h"
#include "mail/reader.h"
#include "mail/store.h"
#include "outreach/outreach.h"
#include "outreach/planning.h"
#include "send/mime.h"
#include "send/sent_copy.h"
#include "send/smtp.h"

namespace tv {

namespace {

// The prospect's address from the first To entry. The entry may carry a
// display name ("Budi <budi@x.test>"); the record keeps the address only, as
// the duplicate check and the domain rule expect one.
std::string contact_address(const std::vector<std::string>& to) {
  if (to.empty()) return "";
  if (auto box = parse_recipient(to.front())) return ascii_lower(box->address);
  return ascii_lower(to.front());
}

Result<std::optional<std::string>> sent_mailbox_of(Db& db, int64_t account_id) {
  auto lock = db.lock();
  return find_mailbox_by_kind(*lock, account_id, "sent");
}

}  // namespace

Result<std::string> send_prepared_mail(const DbHandle& handle, const SendRequest& req,
                                       const PasswordProvider& passwords, SendProgress* progress) {
  Db& db = *handle;
  Account account;
  std::optional<std::string> sent_mailbox;
  {
    auto lock = db.lock();
    TV_ASSIGN(account, load_account(*lock, req.account_id));
    TV_ASSIGN(sent_mailbox, find_mailbox_by_kind(*lock, account.id, "sent"));
  }

  TV_ASSIGN(std::string password, passwords(account.id));

  if (!sent_mailbox) {
    // Best effort: a server that cannot be asked does not stop the send.
    (void)refresh_folder_list(db, account, password);
    TV_ASSIGN(sent_mailbox, sent_mailbox_of(db, account.id));
  }

  TV_ASSIGN(PreparedMail prepared,
            prepare_outgoing_mail(req, stored_mail_sources(handle, original_attachments(handle)),
                                  passwords, true));
  TV_ASSIGN(BuiltMail built, build_mime_message(account, prepared.mail, true));
  TV_ASSIGN(SmtpTransport transport, make_smtp_transport(account, password));
  TV_TRY(smtp_send(transport, built));
  if (progress) progress->delivered = true;

  // From here on the mail has left.
  auto parsed = parse_raw_message(built.raw, account.id, "sent", sent_mailbox.value_or(""),
                                  std::nullopt, true, now_unix());
  if (!parsed) return fail(kSentButNotFiled);
  if (prepared.answered) parsed->thread_key = prepared.answered->thread_key;
  const std::string thread_key = parsed->thread_key;

  {
    // One hold: nobody sees the stored copy without its outreach change.
    auto lock = db.lock();
    Conn& c = *lock;
    TV_TRY(store_message(c, *parsed));
    TV_ASSIGN(std::optional<Outreach> existing, read_outreach(c, thread_key));
    if (existing) {
      TV_TRY(advance_outreach_status(c, thread_key));
    } else if (req.track) {
      Outreach o;
      o.thread_key = thread_key;
      o.account_id = account.id;
      o.contact_email = contact_address(prepared.mail.to);
      o.contact_name = req.track->contact_name;
      o.status = "terkirim";
      o.campaign = req.track->campaign;
      o.followup_days = std::max<int64_t>(1, req.track->followup_days);
      o.notes = "";
      o.auto_followup = req.track->auto_followup;
      TV_TRY(upsert_outreach(c, o));
    }
    TV_TRY(replan_followups(c, thread_key, now_unix(), kReasonAnotherSent));
  }

  if (!provider_keeps_sent_copy(account.smtp_host))
    spawn_sent_copy_append(SentCopyJob{account, password, built.raw, sent_mailbox});
  return thread_key;
}

Result<std::string> send_prepared_mail(AppState& state, const SendRequest& req,
                                       const PasswordProvider& passwords, SendProgress* progress) {
  return send_prepared_mail(state.db, req, passwords, progress);
}

}  // namespace tv
