/*
 * Registers each command of the send layer on the dispatcher in a single add_all call. Each entry
 * pairs a command name with a handler that takes the app state and the call's arguments, and may
 * add readers that turn a JSON argument into a record. Handlers adapt their results:
 * value_or_failure wraps a returned value, null_on_success turns a plain status into a null reply,
 * and calls that already return a JSON result are passed through. Some handlers hand on the shared
 * database handle and others the database behind it, as each called function expects.
 */
#include "send/send_commands.h"

#include "send/account_commands.h"
#include "send/compose_support.h"
#include "send/drafts.h"
#include "send/followup_commands.h"
#include "send/send_email.h"
#include "send/send_request.h"
#include "send/server_drafts.h"
#include "send/templates.h"

namespace tv {

Status register_send_commands(Dispatcher& d) {
  // Built once and shared by save_account and test_account, which both read their "account"
  // argument as an Account record.
  const auto account = record_reader(account_from_json);
  return d.add_all({
      {"save_account",
       [](AppState& st, const Args& a) -> Result<ojson> {
         // The password is optional here; the new or kept account id becomes the reply as a JSON
         // number.
         TV_ASSIGN(int64_t id,
                   save_account(*st.db, a.record<Account>("account"), a.opt_str("password")));
         return ojson(id);
       },
       {{"account", account}}},
      {"test_account",
       [](AppState&, const Args& a) {
         // Unlike save_account, the password is required, and only success or failure of the
         // connection test is reported.
         return null_on_success(
             test_account_connection(a.record<Account>("account"), a.str("password")));
       },
       {{"account", account}}},

      {"send_email",
       [](AppState& st, const Args& a) {
         // "draftId" is optional; with it, send_email claims that draft for the time of the send
         // and deletes it once the mail has left.
         return value_or_failure(
             send_email(st, a.record<SendRequest>("req"), a.opt_i64("draftId")));
       },
       {{"req", record_reader(send_request_from_json)}}},

      {"save_draft",
       [](AppState& st, const Args& a) {
         return value_or_failure(save_draft(*st.db, a.opt_i64("id"), a.str("payload")));
       }},
      {"list_drafts", [](AppState& st, const Args&) { return list_drafts(*st.db); }},
      {"get_draft", [](AppState& st, const Args& a) { return get_draft(*st.db, a.i64("id")); }},
      {"delete_draft",
       [](AppState& st, const Args& a) {
         return null_on_success(delete_draft(st.db, a.i64("id")));
       }},
      {"schedule_draft",
       [](AppState& st, const Args& a) {
         return null_on_success(schedule_draft(st.db, a.i64("id"), a.i64("at")));
       }},
      {"unschedule_draft",
       [](AppState& st, const Args& a) {
         return null_on_success(unschedule_draft(*st.db, a.i64("id")));
       }},
      {"import_server_draft",
       [](AppState& st, const Args& a) {
         return value_or_failure(import_server_draft(*st.db, a.i64("messageId")));
       }},
      {"sync_draft_to_server",
       [](AppState& st, const Args& a) {
         return value_or_failure(sync_draft_to_server(st.db, a.i64("id")));
       }},

      {"list_templates", [](AppState& st, const Args&) { return list_templates(*st.db); }},
      {"save_template",
       [](AppState& st, const Args& a) {
         return value_or_failure(save_template(*st.db, a.record<Template>("template")));
       },
       {{"template", record_reader(template_from_json)}}},
      {"delete_template",
       [](AppState& st, const Args& a) {
         return null_on_success(delete_template(*st.db, a.i64("id")));
       }},

      {"image_data_uri",
       [](AppState&, const Args& a) { return value_or_failure(image_data_uri(a.str("path"))); }},
      {"file_info",
       [](AppState&, const Args& a) -> Result<ojson> {
         // The file facts are gathered first; any failure returns before the conversion to JSON.
         TV_ASSIGN(auto files, file_info(a.str_list("paths")));
         return file_info_to_json(files);
       }},

      {"list_followups", [](AppState& st, const Args&) { return list_followups(st); }},
      {"get_followup", [](AppState& st, const Args& a) { return get_followup(st, a.i64("id")); }},
      {"edit_followup",
       [](AppState& st, const Args& a) {
         return null_on_success(
             edit_followup(st, a.i64("id"), a.str("subject"), a.str("body"), a.i64("dueAt")));
       }},
      {"followup_send_now",
       [](AppState& st, const Args& a) {
         return null_on_success(followup_send_now(st, a.i64("id")));
       }},
      {"stop_followup",
       [](AppState& st, const Args& a) { return null_on_success(stop_followup(st, a.i64("id"))); }},
  });
}

}  // namespace tv
