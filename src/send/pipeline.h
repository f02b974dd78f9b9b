#pragma once
// The one path by which every mail leaves the program: the command
// "send_email", a scheduled draft of the outbox worker and an automatic
// follow-up all go through send_prepared_mail.
#include <cstdint>
#include <optional>
#include <string>

#include "core/accounts.h"
#include "core/app_state.h"
#include "core/db.h"
#include "core/result.h"
#include "mail/parse.h"
#include "send/prepare.h"
#include "send/send_request.h"

namespace tv {

inline constexpr const char* kSentButNotFiled =
    "Email terkirim, tapi gagal disimpan ke arsip lokal.";

// How far a send got; a caller that must not send a mail twice looks at
// `delivered` when the send failed.
struct SendProgress {
  // Set by the caller: the send belongs to a draft or follow-up it claimed
  // ("sending"), which the start-up repair reports should the process end
  // mid-send.
  std::optional<int64_t> claimed_draft;
  std::optional<int64_t> claimed_followup;
  bool delivered = false;  // the SMTP server accepted the mail
};

// What follows the server's acceptance, written once for the send path and
// for the start-up repair of a send cut off after that moment.
//
// The sent bytes as the local folder "sent" keeps them; a reply joins the
// thread of the message it answers.  None when the bytes cannot be read.
std::optional<ParsedMessage> parse_sent_mail(const std::string& raw, int64_t account_id,
                                             const std::optional<std::string>& sent_mailbox,
                                             const std::optional<std::string>& answered_thread,
                                             int64_t now);
// The caller holds the lock, inside its transaction: the sent copy stored in
// the local folder "sent", the thread's outreach record created or advanced,
// its follow-ups re-planned, and the copy for the server's Sent folder
// queued when the send files one.  Not to be run twice for one mail: the
// outreach record would advance twice.
Status file_accepted_mail(Conn& c, const ParsedMessage& parsed, const SendRequest& req,
                          const std::string& message_id, const std::string& raw, bool file_copy,
                          int64_t now);

// Loads the account and its password (from `passwords`), builds the mail,
// writes it into the send journal, sends it (the journal entry marked
// "delivering" just before the mail's last bytes go out, "accepted" as soon
// as the server took it), then in one transaction files
// the sent bytes in the local folder "sent", creates or advances the
// thread's outreach record, re-plans its follow-ups, queues the copy for the
// server's Sent folder and clears the journal entry; the filing of that copy
// starts without being waited for.  Returns the thread key of the sent
// mail.  The database lock is never held across network work.
Result<std::string> send_prepared_mail(const DbHandle& db, const SendRequest& req,
                                       const PasswordProvider& passwords,
                                       SendProgress* progress = nullptr);
Result<std::string> send_prepared_mail(AppState& state, const SendRequest& req,
                                       const PasswordProvider& passwords,
                                       SendProgress* progress = nullptr);

}  // namespace tv
