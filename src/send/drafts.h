#pragma once
// Drafts: composed mail kept locally until it is sent or thrown away, with
// the status machine that keeps a draft being sent ("sending") away from
// every other writer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "send/send_request.h"

namespace tv {

struct Draft {
  int64_t id = 0;
  int64_t account_id = 0;
  std::string payload;
  std::string subject;
  std::string to_addrs;
  std::string status;  // "draft", "scheduled", "sending", "failed"
  std::optional<int64_t> scheduled_at;
  std::string last_error;
  std::string server_message_id;
  int64_t updated_at = 0;
};

// The stored payload: the request and the compose mode; other keys of the
// stored text are kept in the text and ignored here.
struct DraftPayload {
  SendRequest req;
  std::optional<std::string> mode;
};

inline constexpr const char* kDraftColumns =
    "id, account_id, payload, subject, to_addrs, status, scheduled_at, last_error, "
    "server_message_id, updated_at";

Result<Draft> read_draft_row(const Stmt& st);
ojson serialize_draft(const Draft& d);
// One JSON value and nothing after it; failures are the reader's own text.
Result<DraftPayload> read_draft_payload(std::string_view text);

// The caller holds the database lock for these.
Result<std::optional<Draft>> load_draft(Conn& c, int64_t id);
// Updates the row unless it is being sent (then its id comes back unchanged
// and nothing is stored); inserts when there is no such row or no id.
Result<int64_t> upsert_draft(Conn& c, std::optional<int64_t> id, int64_t account_id,
                             const std::string& payload, const std::string& subject,
                             const std::string& to);
// The row as it was, then deleted unless it is being sent.
Result<std::optional<Draft>> delete_sent_draft(Conn& c, int64_t id);

// Schedules a draft that has a recipient and is not being sent; a time more
// than a minute in the past is refused. The link to a server copy is
// cleared in the same hold (`cleared` tells whether that worked); the caller
// then removes the copy from the server.
struct ScheduledDraft {
  Draft draft;  // as it was before
  Status cleared;
};
Result<ScheduledDraft> mark_draft_scheduled(Conn& c, int64_t id, int64_t at, int64_t now);

// The link to the draft's copy in the server's Drafts folder.
Status set_draft_server_message_id(Conn& c, int64_t draft_id, const std::string& message_id);
// Links a fresh copy in place of `previous_id` only while the row is a plain
// draft still linked to `previous_id`; false when the row is gone, has become
// scheduled, sending or failed, or another copy was linked meanwhile.
Result<bool> link_draft_copy(Conn& c, int64_t draft_id, const std::string& previous_id,
                             const std::string& message_id);

// The states of a draft around a send; the caller holds the database lock.
// "sending" keeps every other writer away, so each claim succeeds for one
// caller only.
//
// Any state but "sending" -> "sending"; false when it was being sent.
Result<bool> claim_draft_for_sending(Conn& c, int64_t id);
// "scheduled" -> "sending" (the outbox worker); false when it was not.
Result<bool> claim_scheduled_draft(Conn& c, int64_t id);
// "sending" -> `status` (a claim given back).
Status return_sending_draft(Conn& c, int64_t id, const std::string& status);
// "sending" -> "failed" with the error; false when it was not "sending".
Result<bool> fail_sending_draft(Conn& c, int64_t id, const std::string& error, int64_t now);
// Whatever its state: "failed" with the error.
Status mark_draft_failed(Conn& c, int64_t id, const std::string& error, int64_t now);
// The draft's mail has left: the row goes.  The first only while it is
// "sending", the second whatever its state.
Status delete_sending_draft(Conn& c, int64_t id);
Status delete_draft_row(Conn& c, int64_t id);
// Scheduled drafts whose time lies before `before` are not sent late: they
// become "failed" with the text saying they were missed.
Status fail_missed_drafts(Conn& c, int64_t before);
// Scheduled drafts due at `now`, oldest time first.
Result<std::vector<int64_t>> due_scheduled_drafts(Conn& c, int64_t now);
// Rows left "sending" by a process that ended mid-send become "failed" and
// are never sent again by themselves; answers how many.
Result<int64_t> fail_interrupted_drafts(Conn& c);
Result<int64_t> count_sending_drafts(Conn& c);

// Command bodies.
Result<int64_t> save_draft(Db& db, std::optional<int64_t> id, const std::string& payload);
Result<ojson> list_drafts(Db& db);
Result<ojson> get_draft(Db& db, int64_t id);
Status unschedule_draft(Db& db, int64_t id);

}  // namespace tv
