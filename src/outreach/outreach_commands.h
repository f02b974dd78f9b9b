#pragma once
// The outreach commands: the outreach list, saving, pricing and untracking a
// record, and the sequence settings.  Tracking a thread by hand starts from
// a stored message and so is registered by the mail layer (mail/mail_commands.cpp).
#include <string>

#include "core/dispatcher.h"
#include "outreach/outreach.h"
#include "outreach/sequence_settings.h"

namespace tv {

Status register_outreach_commands(Dispatcher& d);

// Bodies, callable without the dispatcher.  Each takes the database lock of
// the state object around its own statements.
Result<ojson> list_outreach(AppState& st);
Status save_outreach(AppState& st, const Outreach& o);
Status set_outreach_price(AppState& st, const std::string& thread_key,
                          std::optional<int64_t> price);
Status untrack_thread(AppState& st, const std::string& thread_key);
Result<ojson> get_sequence_settings(AppState& st);
Status save_sequence_settings(AppState& st, const Settings& s);

}  // namespace tv
