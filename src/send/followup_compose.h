#pragma once
// Composition of automatic follow-ups: a queued row becomes an ordinary
// plain-text reply in its thread, addressed to the prospect, with the row's
// own text or the step's template (placeholders filled), the account's
// signature and, when the settings ask for it, a quote of the newest message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"
#include "outreach/followups.h"
#include "outreach/sequence_settings.h"
#include "send/send_request.h"

namespace tv {

// Texts of the two steps when no usable template is set.
inline constexpr const char* kFollowupStep1Text =
    "Halo {nama},\n\nMenindaklanjuti email saya sebelumnya. Apakah ada kesempatan untuk "
    "membahasnya?\n\nTerima kasih,";
inline constexpr const char* kFollowupStep2Text =
    "Halo {nama},\n\nIni email terakhir saya soal ini. Kalau waktunya belum pas, cukup balas "
    "\"nanti\".\n\nTerima kasih,";

// Leading reply and forward markers ("Re:", "Fw:", "Fwd:", "AW:", "Balas:",
// any case, any number of them) removed, the rest trimmed.
std::string strip_reply_prefixes(std::string_view subject);

// The text of a step: its template's body when one is set and not blank,
// else the built-in text.  A failing query is not reported.
std::string followup_template_body(Conn& c, const Settings& s, int64_t step);

// Fills "{email}", "{domain}" and "{nama}"; without a name the greeting loses
// the placeholder together with the space before it.
std::string fill_placeholders(std::string_view text, std::string_view contact_email,
                              std::string_view contact_name);

// "dd/mm/yyyy HH:MM" in local time; empty when t has no local representation.
std::string format_local_datetime(int64_t t);

// One "> line" (">" for an empty line) per line of the text.
std::vector<std::string> quote_lines(std::string_view text);

// The send request of a due follow-up.  The caller holds the database lock.
// Draft copies in the thread are neither answered nor quoted: an unsent text
// must never reach the prospect.
Result<SendRequest> compose_followup(Conn& c, const FollowupRow& row);

// The send of a composed follow-up (`send_followup_mail`) lives with the
// outbox worker, next to the send path it calls.

}  // namespace tv
