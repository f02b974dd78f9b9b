#pragma once
// Server work around a send: the copy of a sent mail in the account's Sent
// folder, and the attachments of a forwarded message fetched again from its
// server folder.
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

// fetch_original_message followed by parse_original_message, as the
// preparation of a forward needs it.
ForwardFetcher original_attachments(DbHandle db);

}  // namespace tv
