#pragma once
// The numbers of the navigation: unread mail per folder of an account, the
// five badge counts, and the two unread counts of the tray and taskbar badge.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/app_state.h"
#include "core/db.h"
#include "core/json.h"

namespace tv {

struct MailboxInfo {
  int64_t account_id = 0;
  std::string name;
  std::string kind;
  std::string display;
  int64_t unread = 0;

  bool operator==(const MailboxInfo&) const = default;
};

// The stored folders of an account by kind (inbox, drafts, sent, archive,
// all, spam, trash, others) and display name, each with its unread rows.
// The caller holds the database lock.
Result<std::vector<MailboxInfo>> query_mailboxes(Conn& c, int64_t account_id);
ojson mailbox_info_to_json(const MailboxInfo& m);

struct UnreadCounts {
  int64_t unread = 0;           // unread ordinary inbox mail
  int64_t prospect_unread = 0;  // the part of it that are prospect replies
};
// The caller holds the database lock.
Result<UnreadCounts> unread_counts(Conn& c);

struct Counts {
  int64_t inbox_unread = 0;
  int64_t prospect_unread = 0;
  int64_t followup_due = 0;
  int64_t auto_queued = 0;
  int64_t auto_failed = 0;

  bool operator==(const Counts&) const = default;
};
ojson counts_to_json(const Counts& c);

// Mail of the account in the local folder "sent" dated from `since` on (the
// daily cap of automatic follow-ups).  The caller holds the lock.
Result<int64_t> count_sent_since(Conn& c, int64_t account_id, int64_t since);

// The five numbers, read under one hold of the lock.  The caller holds it.
Result<Counts> read_counts(Conn& c);

// Command bodies.
Result<ojson> list_mailboxes(AppState& st, int64_t account_id);
Result<ojson> counts(AppState& st);

}  // namespace tv
