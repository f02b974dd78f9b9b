#pragma once
// Message actions (read, unread, move, archive, trash, delete for good) on a
// set of stored messages: a move or a deletion first on each message's
// server, then locally; read and unread locally at once, then on the server
// as mail/seen_changes.h tells.  Messages without a UID are never acted on
// by guess; they are counted as skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

struct ActionResult {
  int64_t done = 0;     // messages acted on
  int64_t skipped = 0;  // messages without a UID
};
ojson action_result_to_json(const ActionResult& r);

// Groups the messages by account and server folder (ascending account id,
// then folder name by bytes) and acts on each group over its own IMAP
// connection; read and unread marks go over one connection per account
// after every group is marked, and a server that does not take them fails
// nothing (they wait).  The passwords come from the credential store. Work
// done before a failure stays done.
Result<ActionResult> apply_message_action(Db& db, const std::vector<int64_t>& ids,
                                          const std::string& action,
                                          const std::optional<std::string>& target);

struct MarkAllReadResult {
  ActionResult counts;
  std::vector<int64_t> ids;  // every selected id, skipped ones included
};
ojson mark_all_read_to_json(const MarkAllReadResult& r);

// Marks every unread message of a list view read.
Result<MarkAllReadResult> mark_all_read(Db& db, const std::string& folder,
                                        std::optional<int64_t> account_id,
                                        const std::optional<std::string>& mailbox,
                                        const std::optional<std::string>& filter);

}  // namespace tv
