#pragma once
// Server work around a send: the copy of a sent mail in the account's Sent
// folder (kept in the queue of mail/sent_copies.h until the server has it),
// and the attachments of a forwarded message fetched again from its server
// folder.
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

// Files the account's queued Sent copies on a task of the background group
// and returns at once.  Silent: what fails waits in the queue for the next
// synchronisation or start.
void spawn_sent_copy_filing(const DbHandle& db, Account account, std::string password);

// fetch_original_message followed by parse_original_message, as the
// preparation of a forward needs it.
ForwardFetcher original_attachments(DbHandle db);

}  // namespace tv
