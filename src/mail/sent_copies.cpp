/*
 * Files queued copies of sent mail into the server's Sent folder and removes each from
 * `sent_copy_queue` once the server holds it. file_queued_sent_copies reads the account's queue
 * and the Sent folder's name under the database lock, examines that folder, then for each copy
 * takes a process-wide claim, rereads its bytes, searches the folder by Message-ID and APPENDs
 * only when nothing matches. The database lock is let go before each server request and taken
 * again afterwards. The claims live in a set keyed by database and row id that is never destroyed.
 */
#include "mail/sent_copies.h"

#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/test_points.h"
#include "mail/folders.h"
#include "mail/imap/session.h"

namespace tv {

namespace {

struct QueuedCopy {
  int64_t id = 0;
  std::string message_id;
};

// The copies being filed by some thread of this process; a second filer
// (a sync while the send's own filing runs) leaves them alone, so the
// look-up and the APPEND of one copy never run twice at once.
class FilingClaims {
 public:
  // Returns true only for the first taker of a pair; any later take returns false until drop
  // erases it.
  bool take(const Db* db, int64_t id) {
    std::lock_guard lk(mu_);
    return held_.insert({db, id}).second;
  }
  void drop(const Db* db, int64_t id) {
    std::lock_guard lk(mu_);
    held_.erase({db, id});
  }

 private:
  std::mutex mu_;
  std::set<std::pair<const Db*, int64_t>> held_;
};

FilingClaims& filing_claims() {
  // Never destroyed: a filing thread may still run while the process exits.
  static auto* claims = new FilingClaims();
  return *claims;
}

// The destructor drops the claim only when this object took it, so a refused claim never releases
// another thread's hold.
class FilingClaim {
 public:
  FilingClaim(const Db* db, int64_t id) : db_(db), id_(id), held_(filing_claims().take(db, id)) {}
  FilingClaim(const FilingClaim&) = delete;
  FilingClaim& operator=(const FilingClaim&) = delete;
  ~FilingClaim() {
    if (held_) filing_claims().drop(db_, id_);
  }
  bool held() const { return held_; }

 private:
  const Db* db_;
  int64_t id_;
  bool held_;
};

// Ordered by id, so copies are tried in the order their rows were inserted.
Result<std::vector<QueuedCopy>> queued_copies(Conn& c, int64_t account_id) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT id, message_id FROM sent_copy_queue WHERE account_id=?1 ORDER BY id"));
  st.bind(1, account_id);
  return collect_rows(st, [](RowReader& r) -> Result<QueuedCopy> {
    QueuedCopy q;
    TV_ASSIGN(q.id, r.strict_i64());
    TV_ASSIGN(q.message_id, r.strict_text());
    return q;
  });
}

// The bytes of a waiting copy; none when another filer has finished it.
Result<std::optional<std::string>> queued_raw(Conn& c, int64_t id) {
  // Read again after the claim is taken: the list was read earlier, and another filer may have
  // finished and deleted the row since then.
  TV_ASSIGN(Stmt st, c.prepare("SELECT raw FROM sent_copy_queue WHERE id=?1"));
  st.bind(1, id);
  TV_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  RowReader r(st);
  TV_ASSIGN(std::string raw, r.strict_text());
  TV_TRY(r.done());
  return std::optional<std::string>(std::move(raw));
}

// Called both after a successful APPEND and when the copy was already found on the server.
Status forget_copy(Db& db, int64_t id) {
  auto c = db.lock();
  TV_TRY(c->execute("DELETE FROM sent_copy_queue WHERE id=?1", {id}));
  return {};
}

// A failure to record the refusal is ignored; the row stays queued either way.
void note_refusal(Db& db, int64_t id, const std::string& error) {
  auto c = db.lock();
  (void)c->execute("UPDATE sent_copy_queue SET attempts=attempts+1, last_error=?2 WHERE id=?1", {id, error});
}

}  // namespace

Status queue_sent_copy(Conn& c, int64_t account_id, const std::string& message_id,
                       const std::string& raw, int64_t now) {
  TV_TRY(c.execute("INSERT INTO sent_copy_queue(account_id, message_id, raw, created_at) VALUES (?1, ?2, ?3, ?4)",
                   {account_id, message_id, raw, now}));
  return {};
}

Result<std::vector<int64_t>> accounts_with_queued_sent_copies(Conn& c) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT DISTINCT account_id FROM sent_copy_queue ORDER BY account_id"));
  std::vector<int64_t> out;
  while (true) {
    TV_ASSIGN(bool row, st.step());
    if (!row) break;
    RowReader r(st);
    TV_ASSIGN(int64_t id, r.strict_i64());
    TV_TRY(r.done());
    out.push_back(id);
  }
  return out;
}

Result<int64_t> file_queued_sent_copies(ImapSession& session, Db& db, const Account& account) {
  std::optional<std::string> sent;
  std::vector<QueuedCopy> queued;
  {
    auto c = db.lock();
    TV_ASSIGN(queued, queued_copies(*c, account.id));
    if (queued.empty()) return 0;
    TV_ASSIGN(sent, find_mailbox_by_kind(*c, account.id, "sent"));
  }
  // Without a known Sent folder the session is left untouched and the copies stay queued.
  if (!sent) return 0;
  // The look-up needs the folder selected; read-only is enough.
  if (auto ex = session.examine(*sent); !ex)
    return failf("Gagal membuka folder {}: {}", decode_mailbox_name(*sent), ex.error());

  int64_t filed = 0;
  for (const auto& q : queued) {
    FilingClaim claim(&db, q.id);
    // Another thread of the process is filing this copy; it is neither retried here nor counted.
    if (!claim.held()) continue;
    std::optional<std::string> raw;
    {
      auto c = db.lock();
      TV_ASSIGN(raw, queued_raw(*c, q.id));
    }
    if (!raw) continue;
    // Already there: an earlier APPEND succeeded but its row outlived it.
    TV_ASSIGN(std::vector<uint32_t> found, find_uids_by_message_id(session, q.message_id));
    // An empty result means the server lacks the copy; otherwise the APPEND is skipped and the row
    // is simply forgotten.
    if (found.empty()) {
      test_point("sent-copy-append");
      auto appended = session.append(*sent, {"\\Seen"}, *raw);
      if (!appended) {
        note_refusal(db, q.id, appended.error());
        // A refused APPEND on a live connection moves on to the next copy; a dead connection ends
        // the run.
        if (!session.usable()) return std::unexpected(appended.error());
        continue;
      }
      test_point("sent-copy-appended");
    }
    // If this delete fails the row survives, so the next run finds the copy by Message-ID instead
    // of appending it again.
    TV_TRY(forget_copy(db, q.id));
    ++filed;
  }
  return filed;
}

Result<int64_t> file_queued_sent_copies(Db& db, const Account& account, const std::string& password) {
  {
    // No connection for an empty queue.
    auto c = db.lock();
    // Counting first means no connection is opened for an empty queue.
    TV_ASSIGN(int64_t waiting, c->query_i64("SELECT COUNT(*) FROM sent_copy_queue WHERE account_id=?1",
                                            {account.id}));
    if (waiting == 0) return 0;
  }
  TV_ASSIGN(ImapSession session, open_imap_session(account, password));
  // A failure returns here without LOGOUT.
  TV_ASSIGN(int64_t filed, file_queued_sent_copies(session, db, account));
  (void)session.logout();
  return filed;
}

}  // namespace tv
