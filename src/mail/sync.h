#pragma once
// Bringing the local store in step with an account's server folders.
//
// `sync_account` opens its own IMAP session and synchronises INBOX, the sent
// folder and the folders a caller names; `sync_one_mailbox` synchronises one
// folder inside an open session.  Neither takes the sync guard: the callers
// decide.  The database lock is taken around SQL only, never across a
// network wait or the parsing of a fetched batch.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/accounts.h"
#include "core/app_state.h"
#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

class ImapSession;

// One newly stored inbox message as the interface is told about it.
struct NewMail {
  int64_t id = 0;
  std::string from;  // the sender's name, else the address
  std::string subject;
  bool operator==(const NewMail&) const = default;
};
// [{"id","from","subject"}, ...] in list order.
ojson serialize_new_mail_list(const std::vector<NewMail>& list);

// Emits "background-mail" with the list to every listener of the interface.
// Fails only when the state has no event hub.
Status emit_background_mail(AppState& state, std::vector<NewMail> list);

// New mail is fetched and stored in batches of at most kSyncBatchSize
// messages and kSyncBatchBytes of mail (a larger message alone; one too
// large to fetch whole counts by its header): each batch is one transaction,
// and every commit waits for the disk, so small mail goes in large batches
// while large mail keeps the memory held small.  The sizes are asked for
// kSyncSizeWindow messages at a time.  kFirstSyncCap: the newest messages a
// folder's first synchronisation takes.
inline constexpr size_t kSyncBatchSize = 100;
inline constexpr uint64_t kSyncBatchBytes = 8ull << 20;
inline constexpr size_t kSyncSizeWindow = 500;
inline constexpr size_t kFirstSyncCap = 200;

// The new inbox messages a pass stored: how many, and the first of them
// (ascending UID order) as the interface is told about them.  Only as many
// are listed as the caller asks for, so that a pass that brings a great
// deal of mail holds a bounded list.
struct NewInboxMail {
  std::vector<NewMail> listed;
  uint64_t count = 0;
};

struct AccountSyncOutcome {
  std::vector<NewMail> inbox;  // ascending UID order; the first `listed_max`
  uint64_t inbox_count = 0;    // every new inbox message, listed or not
  // New messages of the sent folder and the further folders that count as
  // new mail: only folders of kind "inbox" yield any, so this stays 0.
  uint64_t others = 0;
};

// Opens a session, refreshes the folder list, files the account's queued
// Sent copies (mail/sent_copies.h) and sends its waiting read and unread
// marks (mail/seen_changes.h; neither failure fails the sync), synchronises
// INBOX, the sent folder and `further_mailboxes` (each once, INBOX only
// first), logs out.  At most `listed_max` new inbox messages are listed.
Result<AccountSyncOutcome> sync_account(Db& db, const Account& account, const std::string& password,
                                       const std::vector<std::string>& further_mailboxes,
                                       size_t listed_max = SIZE_MAX);

// Synchronises one folder of the open session (it stays selected): the
// folder's waiting read and unread marks are sent before its flags are
// read, and again (with the bounces and automatic answers it marked read)
// at the end.  The new inbox messages, none unless `kind` is "inbox"; at
// most `listed_max` of them listed.
Result<NewInboxMail> sync_one_mailbox(ImapSession& session, Db& db, const Account& account,
                                      const std::string& mailbox, const std::string& kind,
                                      size_t listed_max = SIZE_MAX);

// Statements of the synchronisation; the caller holds the database lock.
Result<std::string> mailbox_kind_of(Conn& c, int64_t account_id, const std::string& name);
Result<std::vector<uint32_t>> load_mailbox_uids(Conn& c, int64_t account_id, const std::string& mailbox);
// Deletes row by row in list order; stops at the first failure (earlier rows
// stay deleted).  The number of rows deleted.
Result<int64_t> delete_message_uids(Conn& c, int64_t account_id, const std::string& mailbox,
                                    const std::vector<uint32_t>& uids);
// The server's \Seen flags (UID, flag) onto the stored rows, except those
// with a read or unread mark still waiting for the server.
Status update_seen_flags(Conn& c, int64_t account_id, const std::string& mailbox,
                         const std::vector<std::pair<uint32_t, bool>>& flags);
// A folder's stored sync state; none without a row.
struct MailboxSyncState {
  int64_t uid_validity = 0;  // as stored
  uint32_t last_uid = 0;
};
Result<std::optional<MailboxSyncState>> load_mailbox_sync_state(Conn& c, int64_t account_id,
                                                                const std::string& mailbox);
Status save_mailbox_sync_state(Conn& c, int64_t account_id, const std::string& mailbox,
                               const std::string& kind, uint32_t uid_validity, uint32_t last_uid);

// The stored text of a message too large to fetch whole (above
// kMaxWholeMessageBytes), which is stored from its header alone; `size` is
// the server's RFC822.SIZE.
std::string too_large_message_note(uint64_t size);

// INTERNALDATE ("14-Dec-2024 09:05:00 +0700") as Unix seconds; none when the
// text does not have that form.  Month names are English whatever the locale.
std::optional<int64_t> parse_internal_date(std::string_view text);

}  // namespace tv
