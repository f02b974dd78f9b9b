/*
 * Registers every mail command with the dispatcher in one add_all call, each name bound to a
 * lambda that reads its named arguments and hands them to the listing, reader, sync, action,
 * attachment or tracking code. Handlers that get a plain struct back turn it into JSON with its
 * matching to-JSON function. Some pass the whole AppState, others only its database.
 */
#include "mail/mail_commands.h"

#include "core/accounts.h"
#include "mail/actions.h"
#include "mail/attachments_save.h"
#include "mail/counts.h"
#include "mail/listing.h"
#include "mail/reader.h"
#include "mail/sync_commands.h"
#include "mail/tracking.h"

namespace tv {

Status register_mail_commands(Dispatcher& d) {
  return d.add_all({
      {"list_mailboxes",
       [](AppState& st, const Args& a) { return list_mailboxes(st, a.i64("accountId")); }},
      {"counts", [](AppState& st, const Args&) { return counts(st); }},
      {"list_messages",
       [](AppState& st, const Args& a) {
         ListQuery q;
         q.folder = a.str("folder");
         q.account_id = a.opt_i64("accountId");
         // A missing mailbox becomes "", which ListQuery takes to mean no mailbox was given.
         q.mailbox = a.opt_str("mailbox").value_or("");
         q.query = a.str("query");
         q.filter = a.opt_str("filter");
         // Both are read as given, so the ListQuery defaults of 50 and 0 are always overwritten.
         q.limit = a.i64("limit");
         q.offset = a.i64("offset");
         return list_messages(st, q);
       }},
      {"get_message",
       [](AppState& st, const Args& a) {
         return get_message(st, a.i64("id"), a.opt_flag("markRead"));
       }},

      {"sync_all",
       [](AppState& st, const Args& a) { return sync_all_accounts(st, a.opt_pair("openMailbox")); }},
      {"sync_mailbox",
       [](AppState& st, const Args& a) {
         return sync_account_mailbox(st, a.i64("accountId"), a.str("mailbox"));
       }},

      {"message_action",
       [](AppState& st, const Args& a) -> Result<ojson> {
         // The ids come as a list, so a single action can apply to many messages.
         TV_ASSIGN(ActionResult r, apply_message_action(*st.db, a.i64_list("ids"), a.str("action"),
                                                        a.opt_str("target")));
         return action_result_to_json(r);
       }},
      {"mark_all_read",
       [](AppState& st, const Args& a) -> Result<ojson> {
         TV_ASSIGN(MarkAllReadResult r,
                   mark_all_read(*st.db, a.str("folder"), a.opt_i64("accountId"),
                                 a.opt_str("mailbox"), a.opt_str("filter")));
         return mark_all_read_to_json(r);
       }},
      {"save_attachment",
       [](AppState& st, const Args& a) -> Result<ojson> {
         // read_password is handed on as the provider of the account password.
         TV_ASSIGN(std::string dest, save_attachment(*st.db, a.i64("messageId"), a.i64("index"),
                                                     a.str("dest"), read_password));
         return ojson(dest);
       }},

      // Tracking a thread by hand starts from a stored message, so the mail
      // layer registers it rather than the outreach layer below it.
      {"track_message",
       [](AppState& st, const Args& a) -> Result<ojson> {
         // followupDays is passed through unchanged to track_message.
         TV_ASSIGN(Outreach o, track_message(*st.db, a.i64("messageId"), a.str("campaign"),
                                             a.i64("followupDays")));
         return outreach_to_json(o);
       }},
  });
}

}  // namespace tv
