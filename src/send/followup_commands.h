#pragma once
// The commands of the follow-up page: the queue with a fortnight of history,
// one follow-up as it would be sent, changing its texts and time, sending it
// at once, and stopping the automatic follow-up of its thread.  They change
// only rows that are "queued" or "failed": a row being sent or finished is
// out of their reach.  send_commands.cpp registers them.
#include <cstdint>
#include <string>

#include "core/app_state.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

inline constexpr const char* kFollowupNotFound = "Follow-up tidak ditemukan.";
inline constexpr const char* kFollowupClosed = "Follow-up ini sudah terkirim atau dibatalkan.";
inline constexpr const char* kFollowupTimePassed =
    "Waktu kirim sudah lewat. Pilih waktu di masa depan atau pakai Kirim sekarang.";

// Bodies, callable without the dispatcher.  Each takes the database lock of
// the state object around its own statements.
Result<ojson> list_followups(AppState& st);
Result<ojson> get_followup(AppState& st, int64_t id);
Status edit_followup(AppState& st, int64_t id, const std::string& subject, const std::string& body,
                     int64_t due_at);
Status followup_send_now(AppState& st, int64_t id);
Status stop_followup(AppState& st, int64_t id);

}  // namespace tv
