#pragma once
// Copies of sent mail that the server's Sent folder has still to get.
//
// A copy is queued in the database in the same transaction that files the
// mail locally, and leaves the queue only when the server's APPEND succeeded
// or the copy is found there already (looked up by its Message-ID), so an
// interruption anywhere, before or after the APPEND, neither loses it nor
// files it twice.  Each synchronisation of the account, a send and the start
// of the program try the queue again.
#include <cstdint>
#include <string>
#include <vector>

#include "core/accounts.h"
#include "core/db.h"
#include "core/result.h"

namespace tv {

class ImapSession;

// The caller holds the database lock for these.
Status queue_sent_copy(Conn& c, int64_t account_id, const std::string& message_id,
                       const std::string& raw, int64_t now);
// Accounts with at least one copy waiting, by id.
Result<std::vector<int64_t>> accounts_with_queued_sent_copies(Conn& c);

// Files the account's waiting copies, oldest first, into the folder of kind
// "sent" as the stored folder list names it now, flagged \Seen; the session
// is left with that folder examined.  Without a known Sent folder the
// copies wait.  A refused APPEND is written on its row (attempts,
// last_error) and the next copy is tried; a broken connection ends the run.
// A copy being filed by another thread of the process is left to it.
// The number of copies that left the queue, or the failure that ended the
// run (the folder, the look-up, the connection, the database).
Result<int64_t> file_queued_sent_copies(ImapSession& session, Db& db, const Account& account);
// The same on a connection of its own (LOGOUT at the end, its failure
// ignored).
Result<int64_t> file_queued_sent_copies(Db& db, const Account& account, const std::string& password);

}  // namespace tv
