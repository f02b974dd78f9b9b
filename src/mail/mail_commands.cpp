#include "mail/mail_commands.h"

#include "mail/counts.h"
#include "mail/listing.h"
#include "mail/reader.h"

namespace tv {

Status register_mail_store_commands(Dispatcher& d) {
  TV_TRY(d.add({{"list_mailboxes", {{"accountId", ArgKind::integer}}, Mode::main},
                [](AppState& st, const Args& a) { return list_mailboxes(st, a.i64("accountId")); },
                {}}));

  TV_TRY(d.add({{"counts", {}, Mode::main},
                [](AppState& st, const Args&) { return counts(st); },
                {}}));

  TV_TRY(d.add({{"list_messages",
                 {{"folder", ArgKind::text},
                  {"accountId", ArgKind::integer, true},
                  {"mailbox", ArgKind::text, true},
                  {"query", ArgKind::text},
                  {"filter", ArgKind::text, true},
                  {"limit", ArgKind::integer},
                  {"offset", ArgKind::integer}},
                 Mode::main},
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
                },
                {}}));

  TV_TRY(d.add({{"get_message", {{"id", ArgKind::integer}, {"markRead", ArgKind::flag, true}},
                 Mode::main},
                [](AppState& st, const Args& a) {
                  return get_message(st, a.i64("id"), a.opt_flag("markRead"));
                },
                {}}));
  return {};
}

}  // namespace tv
