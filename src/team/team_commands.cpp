/*
 * Implements the team commands, the duplicate check and the sign-up form as dispatcher commands.
 * Create, join and leave each send one API request, whose reply may update the stored team, and
 * then read the stored team back as a TeamView; create and join also start one upload. Each
 * registered command captures its own copy of the MakerService.
 */
#include "team/team_commands.h"

#include "core/unicode.h"
#include "team/api_client.h"
#include "team/duplicates.h"
#include "team/optin.h"
#include "team/team_sync.h"

namespace tv {

namespace {

// The request of a create or join, then the view of the stored team, then
// one upload whose outcome is not reported.
Result<ojson> enter_team(AppState& st, const MakerService& svc, const char* action,
                         const json& body) {
  TV_TRY(api_request(st, svc, action, body));
  // The view is read after the request has stored any team from its reply, and before the upload
  // runs.
  TV_ASSIGN(ojson view, team_current(st));
  (void)team_sync(st, svc);
  return view;
}

}  // namespace

Result<ojson> team_current(AppState& st) {
  auto db = st.db->lock();
  TV_ASSIGN(auto team, load_stored_team(*db));
  return team_view(team);
}

Result<ojson> team_create(AppState& st, const MakerService& svc, const std::string& team_name,
                          const std::string& member_name) {
  // Both names are trimmed before sending. The key order here does not matter, since api_body_text
  // sorts the keys.
  return enter_team(st, svc, "team_create",
                    json{{"member_name", trim_white_space(member_name)},
                         {"team_name", trim_white_space(team_name)}});
}

Result<ojson> team_join(AppState& st, const MakerService& svc, const std::string& code,
                        const std::string& member_name) {
  return enter_team(st, svc, "team_join",
                    json{{"code", code}, {"member_name", trim_white_space(member_name)}});
}

Result<ojson> team_leave(AppState& st, const MakerService& svc) {
  TV_TRY(api_request(st, svc, "team_leave", json::object()));
  return team_current(st);
}

Result<std::string> team_dashboard_url(AppState& st, const MakerService& svc) {
  TV_ASSIGN(json reply, api_request(st, svc, "team_dashboard", json::object()));
  if (reply.is_object()) {
    auto it = reply.find("url");
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  // A 200 reply without a string "url" fails with the incomplete-reply text.
  return fail(kIncompleteReplyText);
}

Status register_team_commands(Dispatcher& d, MakerService svc, std::string version) {
  return d.add_all({
      {"team_create",
       [svc](AppState& st, const Args& a) {
         return team_create(st, svc, a.str("teamName"), a.str("memberName"));
       }},
      {"team_join",
       [svc](AppState& st, const Args& a) {
         return team_join(st, svc, a.str("code"), a.str("memberName"));
       }},
      {"team_leave", [svc](AppState& st, const Args&) { return team_leave(st, svc); }},
      {"team_current", [](AppState& st, const Args&) { return team_current(st); }},
      {"team_sync_now",
       [svc](AppState& st, const Args&) { return value_or_failure(team_sync(st, svc)); }},
      {"team_dashboard_url",
       [svc](AppState& st, const Args&) { return value_or_failure(team_dashboard_url(st, svc)); }},
      {"check_duplicates",
       [svc](AppState& st, const Args& a) -> Result<ojson> {
         // check_duplicates never fails, so this command always returns a list, possibly empty.
         return dup_matches_to_json(
             check_duplicates(st, svc, a.str("domain"), a.opt_str("excludeThread")));
       }},
      {"optin_available",
       [svc](AppState&, const Args&) -> Result<ojson> {
         // Each call fetches the remote configuration anew; the result is true only when an https
         // endpoint is found.
         return ojson(fetch_leads_endpoint(svc).has_value());
       }},
      {"submit_optin",
       [svc, version](AppState& st, const Args& a) {
         return null_on_success(submit_optin(st, svc, a.record<OptinForm>("form"), version));
       },
       {{"form", record_reader(&read_optin_form)}}},
  });
}

}  // namespace tv
