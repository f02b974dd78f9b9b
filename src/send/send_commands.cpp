#include "send/send_commands.h"

#include "send/compose_support.h"
#include "send/drafts.h"
#include "send/send_email.h"
#include "send/send_request.h"
#include "send/server_drafts.h"
#include "send/templates.h"

namespace tv {

namespace {

Result<ojson> null_on_success(Status s) {
  if (!s) return std::unexpected(s.error());
  return ojson(nullptr);
}

template <class T>
Result<ojson> to_json(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return ojson(*r);
}

Result<std::any> read_request_arg(const json& v) {
  TV_ASSIGN(SendRequest r, send_request_from_json(v));
  return std::any(std::move(r));
}

Result<std::any> read_template_arg(const json& v) {
  TV_ASSIGN(Template t, template_from_json(v));
  return std::any(std::move(t));
}

ArgSpec integer(const char* key, bool optional = false) {
  return {key, ArgKind::integer, optional, ""};
}
ArgSpec text(const char* key) { return {key, ArgKind::text, false, ""}; }

}  // namespace

Status register_send_commands(Dispatcher& d) {
  TV_TRY(d.add({{"send_email",
                 {{"req", ArgKind::record, false, "SendRequest"}, integer("draftId", true)},
                 Mode::pool},
                [](AppState& st, const Args& a) {
                  return to_json(send_email(st, a.record<SendRequest>("req"), a.opt_i64("draftId")));
                },
                {{"req", read_request_arg}}}));

  TV_TRY(d.add({{"save_draft", {integer("id", true), text("payload")}, Mode::main},
                [](AppState& st, const Args& a) {
                  return to_json(save_draft(*st.db, a.opt_i64("id"), a.str("payload")));
                },
                {}}));
  TV_TRY(d.add({{"list_drafts", {}, Mode::main},
                [](AppState& st, const Args&) { return list_drafts(*st.db); },
                {}}));
  TV_TRY(d.add({{"get_draft", {integer("id")}, Mode::main},
                [](AppState& st, const Args& a) { return get_draft(*st.db, a.i64("id")); },
                {}}));
  TV_TRY(d.add({{"delete_draft", {integer("id")}, Mode::main},
                [](AppState& st, const Args& a) {
                  return null_on_success(delete_draft(st.db, a.i64("id")));
                },
                {}}));
  TV_TRY(d.add({{"schedule_draft", {integer("id"), integer("at")}, Mode::main},
                [](AppState& st, const Args& a) {
                  return null_on_success(schedule_draft(st.db, a.i64("id"), a.i64("at")));
                },
                {}}));
  TV_TRY(d.add({{"unschedule_draft", {integer("id")}, Mode::main},
                [](AppState& st, const Args& a) {
                  return null_on_success(unschedule_draft(*st.db, a.i64("id")));
                },
                {}}));
  TV_TRY(d.add({{"import_server_draft", {integer("messageId")}, Mode::main},
                [](AppState& st, const Args& a) {
                  return to_json(import_server_draft(*st.db, a.i64("messageId")));
                },
                {}}));
  TV_TRY(d.add({{"sync_draft_to_server", {integer("id")}, Mode::pool},
                [](AppState& st, const Args& a) {
                  return to_json(sync_draft_to_server(st.db, a.i64("id")));
                },
                {}}));

  TV_TRY(d.add({{"list_templates", {}, Mode::main},
                [](AppState& st, const Args&) { return list_templates(*st.db); },
                {}}));
  TV_TRY(d.add({{"save_template", {{"template", ArgKind::record, false, "Template"}}, Mode::main},
                [](AppState& st, const Args& a) {
                  return to_json(save_template(*st.db, a.record<Template>("template")));
                },
                {{"template", read_template_arg}}}));
  TV_TRY(d.add({{"delete_template", {integer("id")}, Mode::main},
                [](AppState& st, const Args& a) {
                  return null_on_success(delete_template(*st.db, a.i64("id")));
                },
                {}}));

  TV_TRY(d.add({{"image_data_uri", {text("path")}, Mode::main},
                [](AppState&, const Args& a) { return to_json(image_data_uri(a.str("path"))); },
                {}}));
  TV_TRY(d.add({{"file_info", {{"paths", ArgKind::list_text, false, ""}}, Mode::main},
                [](AppState&, const Args& a) -> Result<ojson> {
                  TV_ASSIGN(auto files, file_info(a.str_list("paths")));
                  return file_info_to_json(files);
                },
                {}}));
  return {};
}

}  // namespace tv
