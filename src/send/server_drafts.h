#pragma once
// The copy of a local draft in its account's IMAP Drafts folder, linked to
// the draft by the copy's Message-ID (`server_message_id`, '' when none).
// At most one copy per draft exists: the old one is deleted before a new one
// is appended, and a copy whose draft has meanwhile been scheduled, sent or
// deleted is removed again instead of being linked.
#include <cstdint>
#include <string>

#include "core/accounts.h"
#include "core/db.h"
#include "core/result.h"
#include "send/drafts.h"
#include "send/mime.h"

namespace tv {

// The draft's message built like a sent mail, recipients optional.
Result<BuiltMail> build_draft_message(const Account& account, const OutgoingMail& mail);

// Deletes the copy with `previous_id` (when not empty) from the Drafts
// mailbox, then appends `raw` flagged \Draft and \Seen.
Status append_draft_to_server(const Account& account, const std::string& password,
                              const std::string& drafts_mailbox, const std::string& previous_id,
                              const std::string& raw);

// Removes the copies with this Message-ID from the account's Drafts folder.
// Silent on every failure.
void remove_server_draft(Db& db, int64_t account_id, const std::string& message_id);
// Runs remove_server_draft on a task of the background group; does nothing
// for an empty Message-ID.
void spawn_remove_server_draft(const DbHandle& db, int64_t account_id, std::string message_id);

// Command bodies. sync: true when a copy was written and linked; false when
// there was nothing to copy (no row, not a plain draft, no Drafts folder) or
// the draft changed state while the copy was made (the copy is removed).
Result<bool> sync_draft_to_server(const DbHandle& db, int64_t draft_id);
// These two start the removal of the draft's server copy, which keeps its
// own reference to the database.
Status delete_draft(const DbHandle& db, int64_t id);
Status schedule_draft(const DbHandle& db, int64_t id, int64_t at);
Result<int64_t> import_server_draft(Db& db, int64_t message_id);

}  // namespace tv
