/*
 * Keeps a local draft's copy in the account's IMAP Drafts folder in step with the draft.
 * sync_draft_to_server reads the draft and account under short database locks, builds the message,
 * and append_draft_to_server swaps the old copy for the new one before the new Message-ID is
 * linked back under the lock. delete_draft and schedule_draft change the row first and hand the
 * server copy's removal to a background task. import_server_draft goes the other way, turning a
 * stored server message into a local draft.
 */
#include "send/server_drafts.h"

#include <optional>

#include "core/settings.h"
#include "core/task_group.h"
#include "mail/folders.h"
#include "mail/imap/session.h"
#include "mail/reader.h"
#include "send/drafts.h"
#include "send/pipeline.h"
#include "send/prepare.h"

namespace tv {

namespace {

bool offers_uidplus(ImapSession& s) {
  auto caps = s.capability();
  // False both when the capability query fails and when UIDPLUS is absent; only this flag reaches
  // delete_uids.
  return caps && has_capability(*caps, "UIDPLUS");
}

}  // namespace

Result<BuiltMail> build_draft_message(const Account& account, const OutgoingMail& mail) {
  return build_mime_message(account, mail, false);
}

Status append_draft_to_server(const Account& account, const std::string& password,
                              const std::string& drafts_mailbox, const std::string& previous_id,
                              const std::string& raw) {
  TV_ASSIGN(ImapSession s, open_imap_session(account, password));
  const bool uidplus = offers_uidplus(s);
  // The old copy goes first, so that the draft has at most one copy in the folder.
  if (!previous_id.empty()) {
    if (auto sel = s.select(drafts_mailbox); !sel)
      return failf("Gagal membuka folder Draf: {}", sel.error());
    TV_ASSIGN(std::vector<uint32_t> uids, find_uids_by_message_id(s, previous_id));
    TV_TRY(delete_uids(s, uids, uidplus));
  }
  if (auto app = s.append(drafts_mailbox, {"\\Draft", "\\Seen"}, raw); !app)
    return failf("Gagal menyimpan draf ke server: {}", app.error());
  (void)s.logout();
  return {};
}

void remove_server_draft(Db& db, int64_t account_id, const std::string& message_id) {
  Account account;
  std::string mailbox;
  {
    // The lock covers only the reads; the network work below runs without it.
    auto lock = db.lock();
    auto acc = load_account(*lock, account_id);
    if (!acc) return;
    auto box = find_mailbox_by_kind(*lock, account_id, "drafts");
    // Returns both when the lookup fails and when the account has no Drafts folder.
    if (!box || !*box) return;
    account = std::move(*acc);
    mailbox = std::move(**box);
  }
  auto password = read_password(account.id);
  if (!password) return;
  auto s = open_imap_session(account, *password);
  if (!s) return;
  const bool uidplus = offers_uidplus(*s);
  if (!s->select(mailbox)) return;
  auto uids = find_uids_by_message_id(*s, message_id);
  if (!uids) return;
  if (!delete_uids(*s, *uids, uidplus)) return;
  (void)s->logout();
}

void spawn_remove_server_draft(const DbHandle& db, int64_t account_id, std::string message_id) {
  // An empty ID means the draft never had a linked copy, so there is nothing to look for.
  if (message_id.empty()) return;
  // Refused, the copy stays on the server as when its removal fails.
  (void)background_tasks().start("Drafts copy removal", [db, account_id, message_id = std::move(message_id)] {
    remove_server_draft(*db, account_id, message_id);
  });
}

Status delete_draft(const DbHandle& db, int64_t id) {
  std::optional<Draft> d;
  {
    auto lock = db->lock();
    TV_ASSIGN(d, delete_sent_draft(*lock, id));
  }
  // When delete_sent_draft gives no draft, no removal is started.
  if (d) spawn_remove_server_draft(db, d->account_id, d->server_message_id);
  return {};
}

Status schedule_draft(const DbHandle& db, int64_t id, int64_t at) {
  ScheduledDraft s;
  {
    auto lock = db->lock();
    TV_ASSIGN(s, mark_draft_scheduled(*lock, id, at, now_unix()));
  }
  // A scheduled mail must not linger in the server's Drafts folder, where
  // another program could send it a second time.
  spawn_remove_server_draft(db, s.draft.account_id, s.draft.server_message_id);
  // The removal is already under way when the cleared status is returned.
  return s.cleared;
}

Result<bool> sync_draft_to_server(const DbHandle& db, int64_t draft_id) {
  Draft draft;
  {
    auto lock = db->lock();
    TV_ASSIGN(std::optional<Draft> found, load_draft(*lock, draft_id));
    // A missing row is "nothing to copy", not an error.
    if (!found) return false;
    draft = std::move(*found);
  }
  // Only drafts still in the "draft" state get a copy.
  if (draft.status != "draft") return false;
  TV_ASSIGN(DraftPayload payload, read_draft_payload(draft.payload));

  Account account;
  std::optional<std::string> drafts_mailbox;
  {
    auto lock = db->lock();
    TV_ASSIGN(account, load_account(*lock, draft.account_id));
    TV_ASSIGN(drafts_mailbox, find_mailbox_by_kind(*lock, account.id, "drafts"));
  }
  if (!drafts_mailbox) return false;

  TV_ASSIGN(std::string password, read_password(account.id));
  PasswordProvider passwords = [](int64_t id) { return read_password(id); };
  // The forwarded original is not fetched for a draft copy.
  TV_ASSIGN(PreparedMail prepared,
            prepare_outgoing_mail(payload.req, stored_mail_sources(db, nullptr), passwords, false));
  TV_ASSIGN(BuiltMail built, build_draft_message(account, prepared.mail));
  TV_TRY(append_draft_to_server(account, password, *drafts_mailbox, draft.server_message_id,
                                built.raw));

  bool linked = false;
  {
    auto lock = db->lock();
    // Passes the copy ID read at the start along with the new one.
    auto r = link_draft_copy(*lock, draft_id, draft.server_message_id, built.message_id);
    if (!r) {
      // Unlinked, the copy would stay on the server for good.
      spawn_remove_server_draft(db, account.id, built.message_id);
      return std::unexpected(r.error());
    }
    linked = *r;
  }
  if (!linked) {
    // Scheduled, sent or deleted while the copy was written (a copy left in
    // Drafts could be sent a second time from another program), or a
    // concurrent save linked its own copy: this one goes.
    spawn_remove_server_draft(db, account.id, built.message_id);
  }
  return linked;
}

Result<int64_t> import_server_draft(Db& db, int64_t message_id) {
  auto lock = db.lock();
  TV_ASSIGN(Message m, load_message(*lock, message_id));
  // A non-empty HTML body makes the draft rich: its html field carries the body and mode is
  // "rich"; otherwise html is null and mode "plain".
  const bool rich = !m.body_html.empty();
  ojson req = ojson::object();
  req["account_id"] = m.account_id;
  req["to"] = m.to_addrs;
  req["cc"] = m.cc_addrs;
  req["subject"] = m.subject;
  req["body"] = m.body_text;
  // Reply, tracking, forwarding and attachments are not taken from the server message.
  req["reply_to_id"] = nullptr;
  req["track"] = nullptr;
  req["attachments"] = ojson::array();
  req["html"] = rich ? ojson(m.body_html) : ojson(nullptr);
  req["forward_from"] = nullptr;
  ojson payload = ojson::object();
  payload["req"] = std::move(req);
  payload["mode"] = rich ? "rich" : "plain";
  // Without a draft ID this writes a new draft row.
  TV_ASSIGN(int64_t id, upsert_draft(*lock, std::nullopt, m.account_id, dump_json(payload),
                                     m.subject, m.to_addrs));
  // Linking the server copy's Message-ID lets a later sync delete that copy before appending its
  // own.
  TV_TRY(set_draft_server_message_id(*lock, id, m.message_id));
  return id;
}

}  // namespace tv
