#include "send/send_email.h"

#include "core/accounts.h"
#include "core/settings.h"
#include "send/drafts.h"
#include "send/pipeline.h"
#include "send/server_drafts.h"

namespace tv {

namespace {

// The claim: the row becomes "sending" unless it already is. Under one hold
// of the lock, so two senders cannot both see it free.
Result<std::optional<Draft>> claim_draft(Db& db, int64_t id) {
  auto lock = db.lock();
  TV_ASSIGN(std::optional<Draft> d, load_draft(*lock, id));
  if (!d) return d;
  TV_ASSIGN(bool claimed, claim_draft_for_sending(*lock, id));
  if (!claimed) return fail(kDraftAlreadySending);
  return d;
}

void release_draft(Db& db, const Draft& before, bool delivered, const std::string& error) {
  auto lock = db.lock();
  // A scheduled draft whose mail has left must not go back to the worker,
  // which would send it again.
  if (delivered && before.status == "scheduled") {
    (void)fail_sending_draft(*lock, before.id, error, now_unix());
  } else {
    (void)return_sending_draft(*lock, before.id, before.status);
  }
}

}  // namespace

Result<std::string> send_email(AppState& state, const SendRequest& req,
                               std::optional<int64_t> draft_id) {
  DbHandle db = state.db;
  std::optional<Draft> claimed;
  if (draft_id) {
    TV_ASSIGN(claimed, claim_draft(*db, *draft_id));
  }

  SendProgress progress;
  if (claimed) progress.claimed_draft = claimed->id;
  auto sent = send_prepared_mail(db, req, [](int64_t id) { return read_password(id); }, &progress);
  if (!sent) {
    if (claimed) release_draft(*db, *claimed, progress.delivered, sent.error());
    return sent;
  }
  if (claimed) {
    {
      auto lock = db->lock();
      TV_TRY(delete_sending_draft(*lock, claimed->id));
    }
    spawn_remove_server_draft(db, claimed->account_id, claimed->server_message_id);
  }
  return sent;
}

}  // namespace tv
