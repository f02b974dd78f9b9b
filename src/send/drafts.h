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

// Command bodies.
Result<int64_t> save_draft(Db& db, std::optional<int64_t> id, const std::string& payload);
Result<ojson> list_drafts(Db& db);
Result<ojson> get_draft(Db& db, int64_t id);
// These two start the removal of the draft's server copy, which keeps its
// own reference to the database.
Status delete_draft(const DbHandle& db, int64_t id);
Status schedule_draft(const DbHandle& db, int64_t id, int64_t at);
Status unschedule_draft(Db& db, int64_t id);

}  // namespace tv
