#pragma once
// Telling incoming mail apart before it may count as a prospect's answer: a
// delivery failure report, a copy of the account's own mail, an automatic
// answer, or a real message; and what each of them does to tracked threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/result.h"

namespace tv {

// Values of messages.inbound_kind.
inline constexpr const char* kInboundReal = "";
inline constexpr const char* kInboundBounce = "bounce";
inline constexpr const char* kInboundSelf = "self";
inline constexpr const char* kInboundAuto = "auto";

// Whether mail newly stored in a folder of this kind is classified: every
// kind but "sent", "spam", "trash" and "drafts".
bool is_classified_folder(std::string_view kind);

// The first occurrence of a header in the message's own header block,
// folded lines joined by one space and the value trimmed; none when absent.
// Matching of the name ignores ASCII case.
std::optional<std::string> find_header_value(std::string_view raw, std::string_view name);

// Whether a Precedence value is "auto_reply" (trimmed, ASCII case ignored).
bool is_precedence_auto_reply(const std::optional<std::string>& value);

// The inbound kind of one message from its raw bytes, the parsed sender
// address and subject, and the account's own address.  Reads nothing else.
std::string classify_inbound(std::string_view raw, std::string_view from_addr,
                             std::string_view subject, std::string_view account_email);

// A bounce's raw bytes as UTF-8 (invalid sequences replaced) and lower-cased,
// with no MIME decoding: what the prospects' addresses are looked for in.
std::string bounce_search_text(std::string_view raw);

// Whether `address` (lower case) occurs in `text` as a whole address: the
// character before it cannot belong to an address's local part and the one
// after it cannot continue its domain, so "bo@acme.com" is not found inside
// "jimbo@acme.com" or "bo@acme.com.au".
bool mentions_address(std::string_view text, std::string_view address);

// Applies the effects of a newly stored, classified message and stores its
// kind: a bounce marks the threads whose prospect it names as bounced and
// cancels their follow-ups; a real message marks its thread replied.
// `bounce_text` is bounce_search_text of the raw bytes (used for bounces
// only).  The caller holds the database lock.
Status apply_inbound_effects(Conn& c, int64_t account_id, int64_t message_row_id,
                             const std::string& thread_key, const std::string& kind,
                             std::string_view bounce_text);

}  // namespace tv
