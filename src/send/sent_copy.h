#pragma once
// Server work around a send: the copy of a sent mail in the account's Sent
// folder, and fetching a stored message's original again from its server
// folder (for a forward and for saving an attachment). The local store keeps
// attachment names and sizes only, never their bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts.h"
#include "core/db.h"
#include "core/result.h"
#include "send/mime.h"
#include "send/prepare.h"

namespace tv {

// Whether the provider behind this SMTP host files sent mail into the Sent
// folder by itself (Gmail, Google Mail, Office 365, Outlook.com), so that an
// APPEND would make a second copy. Case is ignored; subdomains count.
bool provider_keeps_sent_copy(std::string_view smtp_host);

// What the append needs; the job owns its copies.
struct SentCopyJob {
  Account account;
  std::string password;
  std::string raw;
  std::optional<std::string> sent_mailbox;
};

// APPENDs the bytes to the Sent mailbox flagged \Seen. Silent: nothing is
// reported and nothing is written locally.
void append_sent_copy(const SentCopyJob& job);
// Runs append_sent_copy on a short-lived thread and returns at once.
void spawn_sent_copy_append(SentCopyJob job);

struct OriginalMessage {
  Account account;
  std::string raw;
};

// The whole message as its server folder holds it, fetched by the stored
// UID without changing its \Seen flag. The database lock is taken for the
// two reads only.
Result<OriginalMessage> fetch_original_message(Db& db, int64_t message_id,
                                               const PasswordProvider& passwords);

// The attachments of a fetched message, in the order and under the names of
// the stored attachment list (pictures the HTML shows by "cid:" left out),
// so an index taken from the reader points at the same part here.
Result<std::vector<AttachmentPart>> parse_original_message(std::string_view raw);

// fetch_original_message followed by parse_original_message, as the
// preparation of a forward needs it.
ForwardFetcher original_attachments(DbHandle db);

}  // namespace tv
