#include "send/pipeline.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "core/settings.h"
#include "core/test_points.h"
#include "core/text.h"
#include "mail/folders.h"
#include "mail/imap/session.h"
#include "mail/parse.h"
#include "mail/reader.h"
#include "mail/sent_copies.h"
#include "mail/store.h"
#include "outreach/outreach.h"
#include "outreach/planning.h"
#include "send/journal.h"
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

// The entry of a send whose outcome the caller hears of.  Should this fail,
// the start-up repair takes the entry for a cut-off send.
void clear_entry(Db& db, int64_t entry) {
  auto lock = db.lock();
  (void)clear_journal_entry(*lock, entry);
}

}  // namespace

std::optional<ParsedMessage> parse_sent_mail(const std::string& raw, int64_t account_id,
                                             const std::optional<std::string>& sent_mailbox,
                                             const std::optional<std::string>& answered_thread,
                                             int64_t now) {
  auto parsed = parse_raw_message(raw, account_id, "sent", sent_mailbox.value_or(""), std::nullopt, true, now);
  if (parsed && answered_thread) parsed->thread_key = *answered_thread;
  return parsed;
}

Status file_accepted_mail(Conn& c, const ParsedMessage& parsed, const SendRequest& req,
                          const std::string& message_id, const std::string& raw, bool file_copy,
                          int64_t now) {
  const std::string& thread_key = parsed.thread_key;
  TV_TRY(store_message(c, parsed));
  TV_ASSIGN(std::optional<Outreach> existing, read_outreach(c, thread_key));
  if (existing) {
    TV_TRY(advance_outreach_status(c, thread_key));
  } else if (req.track) {
    Outreach o;
    o.thread_key = thread_key;
    o.account_id = parsed.account_id;
    o.contact_email = contact_address(split_address_list(req.to));
    o.contact_name = req.track->contact_name;
    o.status = "terkirim";
    o.campaign = req.track->campaign;
    o.followup_days = std::max<int64_t>(1, req.track->followup_days);
    o.notes = "";
    o.auto_followup = req.track->auto_followup;
    TV_TRY(upsert_outreach(c, o));
  }
  TV_TRY(replan_followups(c, thread_key, now, kReasonAnotherSent));
  if (file_copy) TV_TRY(queue_sent_copy(c, parsed.account_id, message_id, raw, now));
  return {};
}

Result<std::string> send_prepared_mail(const DbHandle& handle, const SendRequest& req,
                                       const PasswordProvider& passwords, SendProgress* progress) {
  Db& db = *handle;
  // Refused before any server is asked.
  TV_TRY(check_attachment_paths(req.attachments));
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

  // Written down before the mail leaves: a process that ends from here on
  // leaves the entry to the start-up repair, which reports the send as far
  // as the entry says it got, and files its Sent copy once it was accepted.
  const bool file_copy = sent_mailbox && !provider_keeps_sent_copy(account.smtp_host);
  int64_t entry = 0;
  {
    JournalEntry e{account.id, built.message_id, built.envelope.to,
                   dump_json(send_request_to_json(req)), std::nullopt, std::nullopt, file_copy, built.raw};
    if (progress) {
      e.claimed_draft = progress->claimed_draft;
      e.claimed_followup = progress->claimed_followup;
    }
    auto lock = db.lock();
    TV_ASSIGN(entry, journal_send(*lock, e, now_unix()));
  }
  test_point("send-journalled");
  bool marked_accepted = false;
  SmtpSendSteps steps;
  // Until the mail's last bytes go out the server cannot take it; the entry
  // says when that moment has come, or the mail is not completed.
  steps.before_last_bytes = [&db, entry]() -> Status {
    {
      auto lock = db.lock();
      TV_TRY(set_journal_stage(*lock, entry, JournalStage::delivering));
    }
    test_point("send-delivering");
    return {};
  };
  // Marked the moment the server says it took the mail.  Should this write
  // fail, a process that ends before the mail is filed reports it with the
  // cautious text, as if it had ended while the server was still to answer.
  auto mark_accepted = [&db, entry, &marked_accepted] {
    auto lock = db.lock();
    marked_accepted = static_cast<bool>(set_journal_stage(*lock, entry, JournalStage::accepted));
  };
  steps.accepted = mark_accepted;
  if (auto sent = smtp_send(transport, built, steps); !sent) {
    clear_entry(db, entry);
    return std::unexpected(sent.error());
  }
  if (!marked_accepted) mark_accepted();
  if (progress) progress->delivered = true;
  test_point("send-accepted");

  // From here on the mail has left.
  std::optional<std::string> answered_thread;
  if (prepared.answered) answered_thread = prepared.answered->thread_key;
  auto parsed = parse_sent_mail(built.raw, account.id, sent_mailbox, answered_thread, now_unix());
  if (!parsed) {
    clear_entry(db, entry);
    return fail(kSentButNotFiled);
  }
  const std::string thread_key = parsed->thread_key;

  {
    // One hold and one transaction: nobody sees the stored copy without its
    // outreach change, and an interruption leaves either the journal entry
    // or everything it stands for.  A failure keeps the writes made before
    // it and clears the entry: the caller is told of it.
    auto lock = db.lock();
    Conn& c = *lock;
    BatchTxn txn(c);
    Status filed = file_accepted_mail(c, *parsed, req, built.message_id, built.raw, file_copy, now_unix());
    Status cleared = clear_journal_entry(c, entry);
    TV_TRY(txn.commit());
    TV_TRY(filed);
    TV_TRY(cleared);
  }
  test_point("send-stored");

  if (file_copy) spawn_sent_copy_filing(handle, account, password);
  return thread_key;
}

Result<std::string> send_prepared_mail(AppState& state, const SendRequest& req,
                                       const PasswordProvider& passwords, SendProgress* progress) {
  return send_prepared_mail(state.db, req, passwords, progress);
}

}  // namespace tv
