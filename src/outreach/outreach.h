#pragma once
// The outreach record: one per tracked thread, its status vocabulary, its
// JSON form and the small operations through which the send path, the
// mailbox synchronisation, the outbox worker and the commands change it.
//
// Every function taking a Conn expects the caller to hold the database lock.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

inline constexpr std::array<std::string_view, 7> kOutreachStatuses = {
    "baru", "terkirim", "followup1", "followup2", "dibalas", "deal", "ditolak"};
// Byte-for-byte membership in the vocabulary.
bool is_outreach_status(std::string_view status);

// Reason texts stored in follow-ups that are cancelled or re-planned.
inline constexpr const char* kReasonReplied = "Prospek membalas.";
inline constexpr const char* kReasonBounced = "Email bounce: alamat prospek tidak menerima email.";
inline constexpr const char* kReasonAnotherSent =
    "Disusun ulang: ada email lain terkirim di percakapan ini.";
inline constexpr const char* kReasonStoppedByHand = "Dihentikan manual.";

struct Outreach {
  std::string thread_key;
  int64_t account_id = 0;
  std::string contact_email;
  std::string contact_name;
  std::string status = "baru";
  std::string campaign;
  int64_t followup_days = 4;
  std::string notes;
  bool auto_followup = false;
  std::optional<int64_t> bounced_at;

  bool operator==(const Outreach&) const = default;
};

// Reads an Outreach (object in any key order, or array of the ten values in
// key order).  thread_key to notes are required; auto_followup defaults to
// false and bounced_at to none; unknown keys are skipped; a key given twice
// or a wrong type refuses the value.
Result<Outreach> outreach_from_json(const json& v);
// All ten keys in their fixed order; bounced_at null when none.
ojson outreach_to_json(const Outreach& o);

// The thread's record, none when it is not tracked.
Result<std::optional<Outreach>> read_outreach(Conn& c, const std::string& thread_key);
// Moves "baru" -> "terkirim" -> "followup1" -> "followup2"; other statuses
// and untracked threads are left alone.
Status advance_outreach_status(Conn& c, const std::string& thread_key);
// Inserts the record, or replaces contact, status, campaign, days, notes and
// auto_followup of an existing one (account, bounce and price are kept).
Status upsert_outreach(Conn& c, const Outreach& o);

// The automatic follow-up step the record wants next (1 or 2), or none.
std::optional<int64_t> next_followup_step(const Outreach& o);

struct ThreadActivity {
  std::optional<int64_t> last_sent;     // newest mail of folder kind "sent"
  std::optional<int64_t> last_inbound;  // newest real reply
};
Result<ThreadActivity> thread_activity(Conn& c, const std::string& thread_key);

// A real reply arrived: "terkirim"/"followup1"/"followup2" become "dibalas",
// and the thread's queued and failed follow-ups are cancelled in any case.
Status mark_thread_replied(Conn& c, const std::string& thread_key);
// Cancels the thread's "queued" and "failed" follow-ups (never a "sending"
// one) with the reason; returns the number of rows changed.
Result<int64_t> cancel_thread_followups(Conn& c, const std::string& thread_key,
                                        const std::string& reason);

// Automatic follow-up switched off by hand: the flag cleared and the
// thread's queued and failed follow-ups cancelled.
Status stop_auto_followup(Conn& c, const std::string& thread_key, int64_t now);

struct BounceCandidate {
  std::string thread_key;
  std::string contact_email;
};
// The account's tracked threads a bounce may concern: not yet bounced, with
// a contact address, and still waiting for an answer.
Result<std::vector<BounceCandidate>> read_bounce_candidates(Conn& c, int64_t account_id);
// The prospect's address refused the mail: bounced_at set and the thread's
// queued and failed follow-ups cancelled.
Status mark_thread_bounced(Conn& c, const std::string& thread_key, int64_t now);

// The price of a tracked thread in whole Rupiah; none when not set or not
// tracked.
Result<std::optional<int64_t>> read_outreach_price(Conn& c, const std::string& thread_key);
Status write_outreach_price(Conn& c, const std::string& thread_key, std::optional<int64_t> price,
                            int64_t now);
// Stops tracking the thread; its follow-ups go with the record.
Status delete_outreach(Conn& c, const std::string& thread_key);

}  // namespace tv
