#include "mail/actions.h"

#include <map>
#include <utility>

#include "core/accounts.h"
#include "mail/folders.h"
#include "mail/imap/session.h"
#include "mail/listing.h"
#include "mail/reader.h"
#include "mail/seen_changes.h"
#include "mail/sync.h"

namespace tv {

namespace {

constexpr const char* kDeletedFlag = "+FLAGS.SILENT (\\Deleted)";

struct Member {
  int64_t id = 0;
  std::optional<uint32_t> uid;
  std::string message_id;
};

// One account's server folder.
using GroupKey = std::pair<int64_t, std::string>;

std::vector<uint32_t> uids_of(const std::vector<Member>& members) {
  std::vector<uint32_t> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(*m.uid);
  return out;
}

struct ServerFeatures {
  bool move = false;
  bool uidplus = false;
};

Result<ServerFeatures> features_of(ImapSession& s) {
  TV_ASSIGN(std::vector<std::string> caps, s.capability());
  return ServerFeatures{has_capability(caps, "MOVE"), has_capability(caps, "UIDPLUS")};
}

Status expunge_uids(ImapSession& s, const std::string& set, bool uidplus) {
  if (uidplus) return s.uid_expunge(set);
  return s.expunge();
}

// Delete for good: \Deleted and an expunge limited to the set where the
// server allows it.
Status delete_on_server(const Account& account, const std::string& password,
                        const std::string& mailbox, const std::string& set) {
  TV_ASSIGN(ImapSession s, open_imap_session(account, password));
  TV_ASSIGN(ServerFeatures f, features_of(s));
  TV_TRY(s.select(mailbox));
  TV_TRY(s.uid_store(set, kDeletedFlag));
  TV_TRY(expunge_uids(s, set, f.uidplus));
  (void)s.logout();
  return {};
}

// Creates "Archive" or "Trash", refreshes the stored folder list and records
// the new folder under its kind.
Result<std::string> create_special_mailbox(Db& db, const Account& account,
                                           const std::string& password, const std::string& name,
                                           const std::string& kind) {
  {
    TV_ASSIGN(ImapSession s, open_imap_session(account, password));
    if (auto made = s.create(name); !made)
      return failf("Gagal membuat folder {}: {}", name, made.error());
    (void)s.logout();
  }
  TV_TRY(refresh_folder_list(db, account, password));
  auto lock = db.lock();
  TV_TRY(upsert_mailbox(*lock, account.id, name, kind, name));
  return name;
}

Status move_on_server(const Account& account, const std::string& password,
                      const std::string& mailbox, const std::string& set,
                      const std::string& target) {
  TV_ASSIGN(ImapSession s, open_imap_session(account, password));
  TV_ASSIGN(ServerFeatures f, features_of(s));
  if (auto sel = s.select(mailbox); !sel)
    return failf("Gagal membuka folder {}: {}", decode_mailbox_name(mailbox), sel.error());
  if (f.move) {
    if (auto moved = s.uid_move(set, target); !moved)
      return failf("Gagal memindahkan email: {}", moved.error());
  } else {
    if (auto copied = s.uid_copy(set, target); !copied)
      return failf("Gagal memindahkan email: {}", copied.error());
    TV_TRY(s.uid_store(set, kDeletedFlag));
    TV_TRY(expunge_uids(s, set, f.uidplus));
  }
  (void)s.logout();
  return {};
}

// Moves (or, in a trash or spam folder, deletes) one group's messages that
// have a UID; the number acted on.
Result<int64_t> move_group(Db& db, const Account& account, const std::string& password,
                           const std::string& mailbox, const std::vector<Member>& members,
                           const std::string& action, const std::optional<std::string>& target) {
  const std::string set = format_uid_set(uids_of(members));
  const auto count = static_cast<int64_t>(members.size());

  std::string kind;
  {
    auto lock = db.lock();
    TV_ASSIGN(kind, mailbox_kind_of(*lock, account.id, mailbox));
  }
  if (action == "trash" && (kind == "trash" || kind == "spam")) {
    TV_TRY(delete_on_server(account, password, mailbox, set));
    auto lock = db.lock();
    for (const auto& m : members) TV_TRY(lock->execute("DELETE FROM messages WHERE id=?1", {m.id}));
    return count;
  }

  std::optional<std::string> dest;
  if (action == "move") {
    if (!target) return fail("Folder tujuan belum dipilih.");
    dest = target;
  } else {
    auto lock = db.lock();
    if (action == "archive") {
      TV_ASSIGN(dest, find_mailbox_by_kind(*lock, account.id, "archive"));
      if (!dest) {
        TV_ASSIGN(dest, find_mailbox_by_kind(*lock, account.id, "all"));
      }
    } else {
      TV_ASSIGN(dest, find_mailbox_by_kind(*lock, account.id, "trash"));
    }
  }
  if (!dest) {
    const bool archive = action == "archive";
    TV_ASSIGN(dest, create_special_mailbox(db, account, password, archive ? "Archive" : "Trash",
                                           archive ? "archive" : "trash"));
  }
  if (*dest == mailbox) return 0;

  TV_TRY(move_on_server(account, password, mailbox, set, *dest));

  auto lock = db.lock();
  TV_ASSIGN(std::string dest_kind, mailbox_kind_of(*lock, account.id, *dest));
  for (const auto& m : members) {
    if (!m.message_id.empty()) {
      // Without UID until the target's next synchronisation finds the row
      // by its Message-ID and gives it the new one.
      TV_TRY(lock->execute(
          "UPDATE OR REPLACE messages SET mailbox=?2, folder=?3, uid=NULL WHERE id=?1",
          {m.id, *dest, dest_kind}));
    } else {
      // Cannot be matched again; the target's synchronisation stores it anew.
      TV_TRY(lock->execute("DELETE FROM messages WHERE id=?1", {m.id}));
    }
  }
  return count;
}

}  // namespace

ojson action_result_to_json(const ActionResult& r) {
  ojson o = ojson::object();
  o["done"] = r.done;
  o["skipped"] = r.skipped;
  return o;
}

ojson mark_all_read_to_json(const MarkAllReadResult& r) {
  ojson o = action_result_to_json(r.counts);
  o["ids"] = r.ids;
  return o;
}

Result<ActionResult> apply_message_action(Db& db, const std::vector<int64_t>& ids,
                                          const std::string& action,
                                          const std::optional<std::string>& target) {
  std::map<GroupKey, std::vector<Member>> groups;
  {
    auto lock = db.lock();
    for (int64_t id : ids) {
      TV_ASSIGN(Message m, load_message(*lock, id));
      groups[{m.account_id, m.mailbox}].push_back({m.id, m.uid, m.message_id});
    }
  }

  ActionResult result;
  // The accounts whose messages were marked read or unread.
  std::vector<Account> marked;
  for (const auto& [key, members] : groups) {
    const auto& [account_id, mailbox] = key;
    Account account;
    {
      auto lock = db.lock();
      TV_ASSIGN(account, load_account(*lock, account_id));
    }
    std::vector<Member> with_uid;
    for (const auto& m : members) {
      if (m.uid) with_uid.push_back(m);
      else ++result.skipped;
    }
    if (with_uid.empty()) continue;

    if (action == "read" || action == "unread") {
      // Kept here until the server took it (mail/seen_changes.h), so the
      // mark stands also when the server cannot be reached now.
      {
        auto lock = db.lock();
        BatchTxn txn(*lock);
        for (const auto& m : with_uid) TV_TRY(record_seen_change(*lock, m.id, action == "read"));
        TV_TRY(txn.commit());
      }
      result.done += static_cast<int64_t>(with_uid.size());
      if (marked.empty() || marked.back().id != account.id) marked.push_back(std::move(account));
      continue;
    }
    TV_ASSIGN(std::string password, read_password(account.id));
    if (action == "move" || action == "archive" || action == "trash") {
      TV_ASSIGN(int64_t n, move_group(db, account, password, mailbox, with_uid, action, target));
      result.done += n;
    } else {
      return failf("Aksi tidak dikenal: {}", action);
    }
  }
  // One connection per account for all its folders; what the server does
  // not take now is sent at the next chance.
  for (const auto& account : marked) {
    auto password = read_password(account.id);
    if (password) (void)send_seen_changes(db, account, *password);
  }
  return result;
}

Result<MarkAllReadResult> mark_all_read(Db& db, const std::string& folder,
                                        std::optional<int64_t> account_id,
                                        const std::optional<std::string>& mailbox,
                                        const std::optional<std::string>& filter) {
  MarkAllReadResult out;
  {
    // The three always-true conditions keep the parameter numbers of the
    // list statement, so the shared scope condition reads the same ?N.
    const std::string sql = std::string("SELECT m.id FROM messages m WHERE ") +
                            list_scope_condition() + " " + list_filter_sql(filter) +
                            " AND m.seen = 0 AND ?3 = '' AND ?4 = 0 AND ?5 = 0";
    auto lock = db.lock();
    TV_ASSIGN(Stmt st, lock->prepare(sql));
    st.bind_all({folder, account_id ? SqlValue(*account_id) : SqlValue(nullptr), std::string(),
                 int64_t{0}, int64_t{0}, mailbox.value_or("")});
    while (true) {
      TV_ASSIGN(bool row, st.step());
      if (!row) break;
      RowReader r(st);
      TV_ASSIGN(int64_t id, r.strict_i64());
      TV_TRY(r.done());
      out.ids.push_back(id);
    }
  }
  if (out.ids.empty()) return out;
  TV_ASSIGN(out.counts, apply_message_action(db, out.ids, "read", std::nullopt));
  return out;
}

}  // namespace tv
