#include "mail/action_commands.h"

#include "core/accounts.h"
#include "mail/actions.h"
#include "mail/attachments_save.h"

namespace tv {

Status register_mail_action_commands(Dispatcher& d) {
  TV_TRY(d.add({{"message_action",
                 {{"ids", ArgKind::list_integer, false, ""},
                  {"action", ArgKind::text, false, ""},
                  {"target", ArgKind::text, true, ""}},
                 Mode::pool},
                [](AppState& st, const Args& a) -> Result<ojson> {
                  TV_ASSIGN(ActionResult r, apply_message_action(*st.db, a.i64_list("ids"),
                                                                 a.str("action"),
                                                                 a.opt_str("target")));
                  return action_result_to_json(r);
                },
                {}}));

  TV_TRY(d.add({{"mark_all_read",
                 {{"folder", ArgKind::text, false, ""},
                  {"accountId", ArgKind::integer, true, ""},
                  {"mailbox", ArgKind::text, true, ""},
                  {"filter", ArgKind::text, true, ""}},
                 Mode::pool},
                [](AppState& st, const Args& a) -> Result<ojson> {
                  TV_ASSIGN(MarkAllReadResult r,
                            mark_all_read(*st.db, a.str("folder"), a.opt_i64("accountId"),
                                          a.opt_str("mailbox"), a.opt_str("filter")));
                  return mark_all_read_to_json(r);
                },
                {}}));

  TV_TRY(d.add({{"save_attachment",
                 {{"messageId", ArgKind::integer, false, ""},
                  {"index", ArgKind::nonneg_integer, false, ""},
                  {"dest", ArgKind::text, false, ""}},
                 Mode::pool},
                [](AppState& st, const Args& a) -> Result<ojson> {
                  TV_ASSIGN(std::string dest,
                            save_attachment(*st.db, a.i64("messageId"), a.i64("index"),
                                            a.str("dest"),
                                            [](int64_t id) { return read_password(id); }));
                  return ojson(dest);
                },
                {}}));
  return {};
}

}  // namespace tv
