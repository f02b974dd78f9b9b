#pragma once
// "Send now": the send path for a request from the compose dialog or the
// drafts page, with the draft it came from claimed for the time of the send.
#include <cstdint>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/result.h"
#include "send/send_request.h"

namespace tv {

inline constexpr const char* kDraftAlreadySending =
    "Draf ini sedang dikirim. Tunggu sebentar, lalu cek folder Terkirim.";

// Sends the request through send_prepared_mail with the credential store's
// passwords. With a draft id whose row exists, the row is claimed first
// (status "sending"), so the outbox worker cannot send it too, and a draft
// already being sent is refused without sending. On success the draft is
// deleted and its server copy removed; on failure it goes back to its
// status, except that a scheduled draft whose mail did leave becomes
// "failed" rather than being sent again by the worker.
Result<std::string> send_email(AppState& state, const SendRequest& req,
                               std::optional<int64_t> draft_id);

}  // namespace tv
