#pragma once
// The outreach commands: the outreach list, tracking a thread by hand,
// saving, pricing and untracking its record, and the sequence settings.
#include <string>

#include "core/dispatcher.h"
#include "outreach/outreach.h"
#include "outreach/sequence_settings.h"

namespace tv {

Status register_outreach_commands(Dispatcher& d);

// Bodies, callable without the dispatcher.  Each takes the database lock of
// the state object around its own statements.
Result<ojson> list_outreach(AppState& st);
Result<Outreach> track_message(AppState& st, int64_t message_id, const std::string& campaign,
                               int64_t followup_days);
Status save_outreach(AppState& st, const Outreach& o);
Status set_outreach_price(AppState& st, const std::string& thread_key,
                          std::optional<int64_t> price);
Status untrack_thread(AppState& st, const std::string& thread_key);
Result<ojson> get_sequence_settings(AppState& st);
Status save_sequence_settings(AppState& st, const Settings& s);

}  // namespace tv
