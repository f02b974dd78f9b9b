#pragma once
// Tracking a thread by hand from one of its stored messages: the outreach
// record takes its contact and first status from the thread's mail.
#include <cstdint>
#include <string>

#include "core/db.h"
#include "core/result.h"
#include "outreach/outreach.h"

namespace tv {

// The thread's record as it stands when it is tracked already; otherwise a
// new one: the contact is the first To address of a sent message, else the
// sender; the status "baru" without sent mail, "dibalas" when inbox mail is
// newer than the newest sent mail, else "terkirim"; follow-up days below 2
// become 1; automatic follow-up off.
Result<Outreach> track_message(Db& db, int64_t message_id, const std::string& campaign,
                               int64_t followup_days);

}  // namespace tv
