/*
 * Exposes the outreach operations as named dispatcher commands whose bodies can also be called
 * directly. Each body takes the database lock of the state object, runs the outreach, list or
 * settings functions under it, and returns JSON or a status that the registration wraps into a
 * null result on success. Input is checked before anything is written: the status vocabulary, the
 * price range, and the sequence settings validation.
 */
#include "outreach/outreach_commands.h"

#include <algorithm>
#include <vector>

#include "core/settings.h"
#include "core/text.h"
#include "outreach/outreach_list.h"
#include "outreach/planning.h"

namespace tv {

namespace {

// Ten billion, the largest price accepted.
constexpr int64_t kMaxPrice = 10000000000;  // whole Rupiah

}  // namespace

Result<ojson> list_outreach(AppState& st) {
  std::vector<OutreachListItem> items;
  {
    // The lock lives only inside this block, so the JSON below is built after the database is
    // released.
    auto db = st.db->lock();
    TV_ASSIGN(items, list_outreach_rows(*db));
  }
  return outreach_list_to_json(items);
}

Status save_outreach(AppState& st, const Outreach& o) {
  // Checked before taking the lock, so an unknown status never reaches the table.
  if (!is_outreach_status(o.status)) return fail("Status tidak dikenal.");
  auto db = st.db->lock();
  TV_TRY(upsert_outreach(*db, o));
  // With auto_followup on and status "followup1", the re-plan reason reads "Status prospek diubah
  // ke followup1."
  const std::string reason = o.auto_followup
                                 ? fmt::format("Status prospek diubah ke {}.", o.status)
                                 : std::string("Follow-up otomatis dimatikan untuk prospek ini.");
  // Re-planning follows the upsert under the same lock, so it sees the record just written.
  TV_TRY(replan_followups(*db, o.thread_key, now_unix(), reason));
  return {};
}

Status set_outreach_price(AppState& st, const std::string& thread_key,
                          std::optional<int64_t> price) {
  // Read as unsigned, a negative price is as far out of range as a huge one.
  if (price && static_cast<uint64_t>(*price) > static_cast<uint64_t>(kMaxPrice))
    return fail("Harga tidak valid.");
  auto db = st.db->lock();
  return write_outreach_price(*db, thread_key, price, now_unix());
}

Status untrack_thread(AppState& st, const std::string& thread_key) {
  auto db = st.db->lock();
  return delete_outreach(*db, thread_key);
}

Result<ojson> get_sequence_settings(AppState& st) {
  auto db = st.db->lock();
  return sequence_settings_to_json(read_sequence_settings(*db));
}

Status save_sequence_settings(AppState& st, const Settings& s) {
  auto db = st.db->lock();
  // The refusal text goes back as the failure message, and nothing is written.
  if (auto refusal = validate_sequence_settings(s)) return fail(*refusal);
  TV_TRY(write_setting(*db, kSequenceSettingKey, dump_json(sequence_settings_to_json(s))));
  return {};
}

Status register_outreach_commands(Dispatcher& d) {
  return d.add_all({
      {"list_outreach", [](AppState& st, const Args&) { return list_outreach(st); }},
      {"save_outreach",
       [](AppState& st, const Args& a) {
         // The record reader builds the Outreach from the "outreach" argument with
         // outreach_from_json.
         return null_on_success(save_outreach(st, a.record<Outreach>("outreach")));
       },
       {{"outreach", record_reader(outreach_from_json)}}},
      {"untrack_thread",
       [](AppState& st, const Args& a) {
         return null_on_success(untrack_thread(st, a.str("threadKey")));
       }},
      {"set_outreach_price",
       [](AppState& st, const Args& a) {
         return null_on_success(set_outreach_price(st, a.str("threadKey"), a.opt_i64("price")));
       }},
      {"get_sequence_settings", [](AppState& st, const Args&) { return get_sequence_settings(st); }},
      {"save_sequence_settings",
       [](AppState& st, const Args& a) {
         return null_on_success(save_sequence_settings(st, a.record<Settings>("settings")));
       },
       {{"settings", record_reader(settings_from_json)}}},
  });
}

}  // namespace tv
