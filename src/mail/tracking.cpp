#include "mail/tracking.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/text.h"
#include "mail/reader.h"

namespace tv {

namespace {

// The status a thread tracked by hand starts with, from its stored mail.
std::string status_from_thread(const std::vector<Message>& thread) {
  std::optional<int64_t> last_sent, last_inbox;
  for (const auto& m : thread) {
    if (m.folder == "sent") last_sent = std::max(last_sent.value_or(m.date), m.date);
    else if (m.folder == "inbox") last_inbox = std::max(last_inbox.value_or(m.date), m.date);
  }
  if (!last_sent) return "baru";
  if (last_inbox && *last_inbox > *last_sent) return "dibalas";
  return "terkirim";
}

}  // namespace

Result<Outreach> track_message(Db& db, int64_t message_id, const std::string& campaign,
                               int64_t followup_days) {
  auto lock = db.lock();
  Conn& c = *lock;
  TV_ASSIGN(Message m, load_message(c, message_id));
  TV_ASSIGN(auto existing, read_outreach(c, m.thread_key));
  if (existing) return *existing;

  Outreach o;
  o.thread_key = m.thread_key;
  o.account_id = m.account_id;
  if (m.folder == "sent") {
    o.contact_email = trim_ascii(std::string_view(m.to_addrs).substr(0, m.to_addrs.find(',')));
    o.contact_name = "";
  } else {
    o.contact_email = m.from_addr;
    o.contact_name = m.from_name;
  }
  TV_ASSIGN(std::vector<Message> thread, load_thread_messages(c, m.thread_key));
  o.status = status_from_thread(thread);
  o.campaign = campaign;
  o.followup_days = followup_days >= 2 ? followup_days : 1;
  o.notes = "";
  o.auto_followup = false;
  o.bounced_at = std::nullopt;
  TV_TRY(upsert_outreach(c, o));
  return o;
}

Status register_tracking_commands(Dispatcher& d) {
  return d.add({"track_message", [](AppState& st, const Args& a) -> Result<ojson> {
                  TV_ASSIGN(Outreach o, track_message(*st.db, a.i64("messageId"),
                                                      a.str("campaign"), a.i64("followupDays")));
                  return outreach_to_json(o);
                }});
}

}  // namespace tv
