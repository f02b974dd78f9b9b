#pragma once
// \Seen changes the user made that the server has still to take.
//
// Opening a message, or marking it read or unread, changes the stored flag
// and records the change in `seen_changes` under the same hold of the lock;
// the change leaves that table only when the server took it (its UID STORE
// answered OK) or with its message (expunged, a new UIDVALIDITY, its folder
// gone from the server).  While a change waits, the synchronisation keeps
// the stored flag (update_seen_flags passes over it); a change another
// client made on the server arrives for every message with none waiting.
//
// The changes are sent at every chance: right after the mark (on a task of
// the background group when it takes one), at the start of every folder's
// synchronisation before its flags are read, at the end of it (the bounces
// and automatic answers it marked read), and when an IDLE watcher connects.
// A folder's changes go as one UID STORE per direction (at most 400 UIDs
// each).  One sender per account runs at a time in the process and the
// synchronisation reads the flags of a folder only between senders, so two
// changes of a message never reach the server out of order and no flag read
// before a change went out is stored after it.  The database lock is never
// held while the server is asked.
#include <cstdint>
#include <mutex>
#include <string>

#include "core/accounts.h"
#include "core/db.h"
#include "core/result.h"

namespace tv {

class ImapSession;

// Sets the stored flag of the message and records the change for the
// server, replacing one that waits.  The caller holds the database lock.
Status record_seen_change(Conn& c, int64_t message, bool seen);

// The lane of an account's senders: held while its changes are read and
// sent, and while the synchronisation reads a folder's flags.  The caller
// holds it for the sending functions below that say so.
std::mutex& seen_sending_lane(const Db& db, int64_t account_id);

// Sends the waiting changes of the folder selected in `session`, which
// holds UIDs of UIDVALIDITY `uid_validity`; the caller holds the account's
// lane.  A change is cleared only when the server took it and the user made
// no later one meanwhile.  The number cleared.
Result<int64_t> send_selected_seen_changes(ImapSession& session, Db& db, int64_t account_id,
                                           const std::string& mailbox, uint32_t uid_validity);

// Sends the account's waiting changes of every folder (each selected in
// turn) over the open session, taking the lane.  A folder whose UIDVALIDITY
// is no longer the stored one loses its changes (its UIDs now name other
// messages); one the server will not open keeps them, and the next folder
// is tried; a broken connection ends the run.  The number cleared.
Result<int64_t> send_seen_changes(ImapSession& session, Db& db, const Account& account);
// The same on a connection of its own, opened only when a change waits
// (LOGOUT at the end, its failure ignored).
Result<int64_t> send_seen_changes(Db& db, const Account& account, const std::string& password);

// Sends the account's waiting changes on a task of the background group and
// returns at once.  While one such task waits for the lane, another is not
// started: the waiting one reads the changes when it gets the lane.  Refused
// (the program ends, the group is full), the changes wait for the next
// chance.
void send_seen_changes_soon(const DbHandle& db, const Account& account);

}  // namespace tv
