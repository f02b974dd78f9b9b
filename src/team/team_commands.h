#pragma once
// The commands of team mode, the duplicate check and the sign-up form.
#include <optional>
#include <string>

#include "core/dispatcher.h"
#include "team/maker_http.h"
#include "team/team_record.h"

namespace tv {

inline constexpr const char* kIncompleteReplyText = "Jawaban server tidak lengkap.";

// Each returns the TeamView {"team": …} of the stored team after the request.
Result<ojson> team_create(AppState& st, const MakerService& svc, const std::string& team_name,
                          const std::string& member_name);
Result<ojson> team_join(AppState& st, const MakerService& svc, const std::string& code,
                        const std::string& member_name);
Result<ojson> team_leave(AppState& st, const MakerService& svc);
// The stored team as a TeamView, without a request.
Result<ojson> team_current(AppState& st);
Result<std::string> team_dashboard_url(AppState& st, const MakerService& svc);

// Registers the team commands, `check_duplicates`, `optin_available` and
// `submit_optin`; `version` is the program's version the sign-up sends.
Status register_team_commands(Dispatcher& d, MakerService svc, std::string version);

}  // namespace tv
