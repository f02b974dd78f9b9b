#include "mail/mail_commands.h"

#include "mail/counts.h"
#include "mail/listing.h"
#include "mail/reader.h"

namespace tv {

Status register_mail_store_commands(Dispatcher& d) {
  return d.add_all({
      {"list_mailboxes",
       [](AppState& st, const Args& a) { return list_mailboxes(st, a.i64("accountId")); }},
      {"counts", [](AppState& st, const Args&) { return counts(st); }},
      {"list_messages",
       [](AppState& st, const Args& a) {
         ListQuery q;
         q.folder = a.str("folder");
         q.account_id = a.opt_i64("accountId");
         q.mailbox = a.opt_str("mailbox").value_or("");
         q.query = a.str("query");
         q.filter = a.opt_str("filter");
         q.limit = a.i64("limit");
         q.offset = a.i64("offset");
         return list_messages(st, q);
       }},
      {"get_message",
       [](AppState& st, const Args& a) {
         return get_message(st, a.i64("id"), a.opt_flag("markRead"));
       }},
  });
}

}  // namespace tv
