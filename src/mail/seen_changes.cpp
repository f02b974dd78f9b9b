#include "mail/seen_changes.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/task_group.h"
#include "mail/imap/session.h"
#include "mail/sync.h"

namespace tv {

namespace {

constexpr size_t kSeenChunk = 400;

// A waiting change as it is sent: the revision is what may be cleared.
struct WaitingChange {
  int64_t message = 0;
  uint32_t uid = 0;
  bool seen = false;
  int64_t revision = 0;
};

// Only messages with a server UID can be named to the server; one moved
// here waits for its new UID (the target folder's synchronisation gives it).
constexpr const char* kWaitingMailboxes =
    "SELECT DISTINCT m.mailbox FROM seen_changes p JOIN messages m ON m.id = p.message "
    "WHERE m.account_id=?1 AND m.uid BETWEEN 1 AND 4294967295 ORDER BY m.mailbox";
constexpr const char* kWaitingIn =
    "SELECT p.message, m.uid, p.seen, p.revision FROM seen_changes p "
    "JOIN messages m ON m.id = p.message "
    "WHERE m.account_id=?1 AND m.mailbox=?2 AND m.uid BETWEEN 1 AND 4294967295 ORDER BY m.uid";

struct Lane {
  std::mutex sending;
  // A task of send_seen_changes_soon is started and has not read the
  // changes yet.
  std::atomic<bool> task_waiting{false};
};

class Lanes {
 public:
  Lane& of(const Db& db, int64_t account_id) {
    std::lock_guard lk(mu_);
    auto& lane = lanes_[{&db, account_id}];
    if (!lane) lane = std::make_unique<Lane>();
    return *lane;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<const Db*, int64_t>, std::unique_ptr<Lane>> lanes_;
};

Lanes& lanes() {
  // Never destroyed: a sending task may still run while the process exits.
  static auto* all = new Lanes();
  return *all;
}

Result<std::vector<std::string>> waiting_mailboxes(Conn& c, int64_t account_id) {
  TV_ASSIGN(Stmt st, c.prepare(kWaitingMailboxes));
  st.bind(1, account_id);
  return collect_rows(st, [](RowReader& r) { return r.strict_text(); });
}

Result<std::vector<WaitingChange>> waiting_in(Conn& c, int64_t account_id, const std::string& mailbox) {
  TV_ASSIGN(Stmt st, c.prepare(kWaitingIn));
  st.bind(1, account_id).bind(2, mailbox);
  return collect_rows(st, [](RowReader& r) -> Result<WaitingChange> {
    WaitingChange w;
    TV_ASSIGN(w.message, r.strict_i64());
    TV_ASSIGN(int64_t uid, r.strict_i64());
    TV_ASSIGN(int64_t seen, r.strict_i64());
    TV_ASSIGN(w.revision, r.strict_i64());
    w.uid = static_cast<uint32_t>(uid);  // in range: the statement asks so
    w.seen = seen != 0;
    return w;
  });
}

// Clears the changes the server took, each only at the revision sent: one
// the user made meanwhile waits for the next chance.
Result<int64_t> clear_sent(Db& db, std::vector<WaitingChange>::const_iterator first,
                           std::vector<WaitingChange>::const_iterator last) {
  auto c = db.lock();
  BatchTxn txn(*c);
  int64_t cleared = 0;
  for (auto it = first; it != last; ++it) {
    TV_ASSIGN(int64_t n, c->execute("DELETE FROM seen_changes WHERE message=?1 AND revision=?2",
                                    {it->message, it->revision}));
    cleared += n;
  }
  TV_TRY(txn.commit());
  return cleared;
}

// The folder's changes, read ones first, each direction one UID STORE per
// kSeenChunk UIDs.
Result<int64_t> store_changes(ImapSession& session, Db& db, std::vector<WaitingChange> changes) {
  std::stable_partition(changes.begin(), changes.end(), [](const WaitingChange& w) { return w.seen; });
  int64_t cleared = 0;
  for (auto at = changes.cbegin(); at != changes.cend();) {
    const bool read = at->seen;
    auto end = at;
    std::vector<uint32_t> uids;
    while (end != changes.cend() && end->seen == read && uids.size() < kSeenChunk) uids.push_back((end++)->uid);
    TV_TRY(session.uid_store(format_uid_set(uids), read ? "+FLAGS.SILENT (\\Seen)" : "-FLAGS.SILENT (\\Seen)"));
    TV_ASSIGN(int64_t n, clear_sent(db, at, end));
    cleared += n;
    at = end;
  }
  return cleared;
}

// send_seen_changes over an open session, the lane held.
Result<int64_t> send_every_folder(ImapSession& session, Db& db, const Account& account) {
  std::vector<std::string> mailboxes;
  {
    auto c = db.lock();
    TV_ASSIGN(mailboxes, waiting_mailboxes(*c, account.id));
  }
  int64_t cleared = 0;
  for (const auto& mailbox : mailboxes) {
    auto selected = session.select(mailbox);
    if (!selected) {
      // Refused: a folder gone from the server loses its messages, and
      // their changes with them, when the folder list is next refreshed.
      if (!session.usable()) return std::unexpected(std::move(selected.error()));
      continue;
    }
    auto sent = send_selected_seen_changes(session, db, account.id, mailbox, selected->uid_validity);
    if (!sent && !session.usable()) return sent;
    cleared += sent.value_or(0);
  }
  return cleared;
}

// send_seen_changes on a connection of its own, the lane held.
Result<int64_t> send_on_own_connection(Db& db, const Account& account, const std::string& password) {
  {
    // No connection while nothing waits.
    auto c = db.lock();
    TV_ASSIGN(std::vector<std::string> mailboxes, waiting_mailboxes(*c, account.id));
    if (mailboxes.empty()) return 0;
  }
  TV_ASSIGN(ImapSession session, open_imap_session(account, password));
  TV_ASSIGN(int64_t cleared, send_every_folder(session, db, account));
  (void)session.logout();
  return cleared;
}

}  // namespace

Status record_seen_change(Conn& c, int64_t message, bool seen) {
  const int64_t flag = seen ? 1 : 0;
  // Both or neither, also when the process is cut off in between.
  BatchTxn txn(c);
  TV_TRY(c.execute("UPDATE messages SET seen=?2 WHERE id=?1", {message, flag}));
  TV_TRY(c.execute("INSERT INTO seen_changes(message, seen) VALUES (?1, ?2) "
                   "ON CONFLICT(message) DO UPDATE SET seen=excluded.seen, revision=revision+1",
                   {message, flag}));
  return txn.commit();
}

std::mutex& seen_sending_lane(const Db& db, int64_t account_id) { return lanes().of(db, account_id).sending; }

Result<int64_t> send_selected_seen_changes(ImapSession& session, Db& db, int64_t account_id,
                                           const std::string& mailbox, uint32_t uid_validity) {
  std::vector<WaitingChange> changes;
  {
    auto c = db.lock();
    TV_ASSIGN(std::optional<MailboxSyncState> stored, load_mailbox_sync_state(*c, account_id, mailbox));
    if (stored && stored->uid_validity != static_cast<int64_t>(uid_validity)) {
      // The stored UIDs name other messages now; the folder's next
      // synchronisation stores it anew.  A message moved here keeps its
      // change until it has a UID of the new numbering.
      TV_TRY(c->execute("DELETE FROM seen_changes WHERE message IN (SELECT id FROM messages "
                        "WHERE account_id=?1 AND mailbox=?2 AND uid IS NOT NULL)",
                        {account_id, mailbox}));
      return 0;
    }
    TV_ASSIGN(changes, waiting_in(*c, account_id, mailbox));
  }
  return store_changes(session, db, std::move(changes));
}

Result<int64_t> send_seen_changes(ImapSession& session, Db& db, const Account& account) {
  std::lock_guard lane(seen_sending_lane(db, account.id));
  return send_every_folder(session, db, account);
}

Result<int64_t> send_seen_changes(Db& db, const Account& account, const std::string& password) {
  std::lock_guard lane(seen_sending_lane(db, account.id));
  return send_on_own_connection(db, account, password);
}

void send_seen_changes_soon(const DbHandle& db, const Account& account) {
  Lane& lane = lanes().of(*db, account.id);
  if (lane.task_waiting.exchange(true)) return;
  const bool started = background_tasks().start("\\Seen changes", [db, account, &lane] {
    auto password = read_password(account.id);
    std::lock_guard sending(lane.sending);
    // Changes made from here on need a task of their own.
    lane.task_waiting = false;
    if (password) (void)send_on_own_connection(*db, account, *password);
  });
  if (!started) lane.task_waiting = false;
}

}  // namespace tv
