/*
 * Registers the outreach commands with the dispatcher and holds their bodies. These list tracked
 * threads, track a thread from one stored message, save a record and replan its follow-ups, set or
 * clear a price, untrack a thread, and read or save the sequence settings. Each body takes the
 * database lock from the state object for its own statements. The registered handlers only read
 * their arguments, call a body and turn its result into JSON, with null standing for success where
 * the body returns no value.
 */
#include "outreach/commands.h"

#include <algorithm>
#include <vector>

#include "core/settings.h"
#include "core/text.h"
#include "outreach/outreach_list.h"
#include "outreach/planning.h"

namespace tv {

namespace {

// Inclusive upper bound: 10000000000 itself is accepted, 10000000001 is refused.
constexpr int64_t kMaxPrice = 10000000000;  // whole Rupiah

struct StoredMessage {
  std::string thread_key;
  int64_t account_id = 0;
  std::string folder;
  std::string to_addrs;
  std::string from_addr;
  std::string from_name;
};

// Reads the six columns by index and fails with kNoRows when no message has the id.
Result<StoredMessage> load_message_head(Conn& c, int64_t id) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT thread_key, account_id, folder, to_addrs, from_addr, "
                               "from_name FROM messages WHERE id=?1"));
  st.bind(1, id);
  TV_ASSIGN(bool row, st.step());
  if (!row) return fail(kNoRows);
  StoredMessage m;
  TV_ASSIGN(m.thread_key, st.get_text(0));
  TV_ASSIGN(m.account_id, st.get_i64(1));
  TV_ASSIGN(m.folder, st.get_text(2));
  TV_ASSIGN(m.to_addrs, st.get_text(3));
  TV_ASSIGN(m.from_addr, st.get_text(4));
  TV_ASSIGN(m.from_name, st.get_text(5));
  return m;
}

// The status a thread tracked by hand starts with, from its stored mail.
Result<std::string> status_from_thread(Conn& c, const std::string& thread_key) {
  // The newest date per folder is kept by max, so the ascending order does not change the result.
  TV_ASSIGN(Stmt st,
            c.prepare("SELECT folder, date FROM messages WHERE thread_key=?1 ORDER BY date ASC"));
  st.bind(1, thread_key);
  std::optional<int64_t> last_sent, last_inbox;
  while (true) {
    TV_ASSIGN(bool more, st.step());
    if (!more) break;
    TV_ASSIGN(std::string folder, st.get_text(0));
    TV_ASSIGN(int64_t date, st.get_i64(1));
    if (folder == "sent") last_sent = std::max(last_sent.value_or(date), date);
    else if (folder == "inbox") last_inbox = std::max(last_inbox.value_or(date), date);
  }
  if (!last_sent) return std::string("baru");
  // Only mail in "sent" and "inbox" counts; inbox mail strictly newer than the newest sent mail
  // gives "dibalas", and an equal date gives "terkirim".
  if (last_inbox && *last_inbox > *last_sent) return std::string("dibalas");
  return std::string("terkirim");
}

}  // namespace

Result<ojson> list_outreach(AppState& st) {
  std::vector<OutreachListItem> items;
  {
    auto db = st.db->lock();
    // The lock lives only in this block, so the JSON is built after the lock is released.
    TV_ASSIGN(items, list_outreach_rows(*db));
  }
  return outreach_list_to_json(items);
}

Result<Outreach> track_message(AppState& st, int64_t message_id, const std::string& campaign,
                               int64_t followup_days) {
  auto db = st.db->lock();
  TV_ASSIGN(StoredMessage m, load_message_head(*db, message_id));
  TV_ASSIGN(auto existing, read_outreach(*db, m.thread_key));
  // An already tracked thread keeps its record as it is; the campaign and follow-up days of this
  // call are not applied.
  if (existing) return *existing;

  Outreach o;
  o.thread_key = m.thread_key;
  o.account_id = m.account_id;
  if (m.folder == "sent") {
    // The first To address, trimmed: with no comma, find gives npos and substr keeps the whole
    // field.
    o.contact_email = trim_ascii(std::string_view(m.to_addrs).substr(0, m.to_addrs.find(',')));
    o.contact_name = "";
  } else {
    o.contact_email = m.from_addr;
    o.contact_name = m.from_name;
  }
  TV_ASSIGN(o.status, status_from_thread(*db, m.thread_key));
  o.campaign = campaign;
  // Values below 2 become 1: 0 and -3 both give 1, while 2 stays 2.
  o.followup_days = followup_days >= 2 ? followup_days : 1;
  o.notes = "";
  o.auto_followup = false;
  o.bounced_at = std::nullopt;
  TV_TRY(upsert_outreach(*db, o));
  return o;
}

Status save_outreach(AppState& st, const Outreach& o) {
  // The status is checked before the lock is taken, so an unknown status never reaches the
  // database.
  if (!is_outreach_status(o.status)) return fail("Status tidak dikenal.");
  auto db = st.db->lock();
  TV_TRY(upsert_outreach(*db, o));
  // The follow-up reason names the new status when automatic follow-up is on, and otherwise
  // records that it was turned off for this prospect; the replan runs under the same lock as the
  // upsert.
  const std::string reason = o.auto_followup
                                 ? fmt::format("Status prospek diubah ke {}.", o.status)
                                 : std::string("Follow-up otomatis dimatikan untuk prospek ini.");
  TV_TRY(replan_followups(*db, o.thread_key, now_unix(), reason));
  return {};
}

Status set_outreach_price(AppState& st, const std::string& thread_key,
                          std::optional<int64_t> price) {
  // Read as unsigned, a negative price is as far out of range as a huge one.
  if (price && static_cast<uint64_t>(*price) > static_cast<uint64_t>(kMaxPrice))
    return fail("Harga tidak valid.");
  auto db = st.db->lock();
  TV_ASSIGN(Stmt upd, db->prepare("UPDATE outreach SET price=?2, updated_at=?3 WHERE thread_key=?1"));
  upd.bind(1, thread_key);
  // An empty price binds NULL and so clears the stored price.
  if (price) upd.bind(2, *price);
  else upd.bind(2, nullptr);
  upd.bind(3, now_unix());
  // A thread key with no outreach row updates nothing and still returns success.
  TV_TRY(upd.step());
  return {};
}

Status untrack_thread(AppState& st, const std::string& thread_key) {
  auto db = st.db->lock();
  TV_TRY(db->execute("DELETE FROM outreach WHERE thread_key=?1", {thread_key}));
  return {};
}

Result<ojson> get_sequence_settings(AppState& st) {
  auto db = st.db->lock();
  return sequence_settings_to_json(read_sequence_settings(*db));
}

Status save_sequence_settings(AppState& st, const Settings& s) {
  auto db = st.db->lock();
  // The validator's refusal text becomes the error, and nothing is written in that case.
  if (auto refusal = validate_sequence_settings(s)) return fail(*refusal);
  TV_TRY(write_setting(*db, kSequenceSettingKey, dump_json(sequence_settings_to_json(s))));
  return {};
}

Status register_outreach_commands(Dispatcher& d) {
  // Turns a Status into a command result: its error is passed on, and success becomes JSON null.
  const auto null_on_success = [](const Status& s) -> Result<ojson> {
    if (!s) return std::unexpected(s.error());
    return ojson(nullptr);
  };

  TV_TRY(d.add({{"list_outreach", {}, Mode::main},
                [](AppState& st, const Args&) { return list_outreach(st); },
                {}}));

  TV_TRY(d.add(
      {{"save_outreach", {{"outreach", ArgKind::record, false, "Outreach"}}, Mode::main},
       [null_on_success](AppState& st, const Args& a) {
         return null_on_success(save_outreach(st, a.record<Outreach>("outreach")));
       },
       {{"outreach", [](const json& v) -> Result<std::any> {
           TV_ASSIGN(Outreach o, outreach_from_json(v));
           return std::any(std::move(o));
         }}}}));

  TV_TRY(d.add({{"track_message",
                 {{"messageId", ArgKind::integer},
                  {"campaign", ArgKind::text},
                  {"followupDays", ArgKind::integer}},
                 Mode::main},
                [](AppState& st, const Args& a) -> Result<ojson> {
                  TV_ASSIGN(Outreach o, track_message(st, a.i64("messageId"), a.str("campaign"),
                                                      a.i64("followupDays")));
                  return outreach_to_json(o);
                },
                {}}));

  TV_TRY(d.add({{"untrack_thread", {{"threadKey", ArgKind::text}}, Mode::main},
                [null_on_success](AppState& st, const Args& a) {
                  return null_on_success(untrack_thread(st, a.str("threadKey")));
                },
                {}}));

  TV_TRY(d.add({{"set_outreach_price",
                 {{"threadKey", ArgKind::text}, {"price", ArgKind::integer, true}},
                 Mode::main},
                [null_on_success](AppState& st, const Args& a) {
                  // price is declared with the extra true flag and read through opt_i64; an empty
                  // value reaching set_outreach_price clears the price.
                  return null_on_success(
                      set_outreach_price(st, a.str("threadKey"), a.opt_i64("price")));
                },
                {}}));

  TV_TRY(d.add({{"get_sequence_settings", {}, Mode::main},
                [](AppState& st, const Args&) { return get_sequence_settings(st); },
                {}}));

  TV_TRY(d.add(
      {{"save_sequence_settings", {{"settings", ArgKind::record, false, "Settings"}}, Mode::main},
       [null_on_success](AppState& st, const Args& a) {
         return null_on_success(save_sequence_settings(st, a.record<Settings>("settings")));
       },
       {{"settings", [](const json& v) -> Result<std::any> {
           TV_ASSIGN(Settings s, settings_from_json(v));
           return std::any(std::move(s));
         }}}}));
  return {};
}

}  // namespace tv
