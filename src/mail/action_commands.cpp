#include "mail/action_commands.h"

#include "core/accounts.h"
#include "mail/actions.h"
#include "mail/attachments_save.h"

namespace tv {

Status register_mail_action_commands(Dispatcher& d) {
  return d.add_all({
      {"message_action",
       [](AppState& st, const Args& a) -> Result<ojson> {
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
         TV_ASSIGN(std::string dest, save_attachment(*st.db, a.i64("messageId"), a.i64("index"),
                                                     a.str("dest"), read_password));
         return ojson(dest);
       }},
  });
}

}  // namespace tv
