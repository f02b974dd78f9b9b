#pragma once
// The client of the maker's JSON API: one action with a JSON body in, the
// reply JSON or one error text out.  Replies that carry the member "team"
// keep the stored team up to date, whatever their status.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/json.h"
#include "core/result.h"
#include "team/maker_http.h"

namespace tv {

// The built-in address of the maker's API.
inline constexpr const char* kBuiltinApiBase = "https://api.quenmark.com/api/v1.php";
// The settings key of the member's token: a random value made once per
// installation, by which the service recognises the member.
inline constexpr const char* kMemberTokenKey = "team_member_token";

// The base address of the next request: the setting "api_base" when it is
// present and begins with "https://" (taken as stored), else the built-in
// address.  The upload carries prospects' addresses and names, so a base
// that is not https is never used.  The caller holds the database lock.
std::string api_base(Conn& c);

// The member's token, made and stored on first use.  The caller holds the
// database lock.
Result<std::string> member_token(Conn& c);

// The request body as sent: compact JSON, object members in ascending byte
// order of their names.
std::string api_body_text(const json& body);

struct ApiReply {
  uint16_t status = 0;
  json reply;  // null when the body was empty, not JSON or cut off
};

// One request of `action` with `body`.  Fails only when no reply head
// arrived: "Server Tarvelo tidak bisa dihubungi (…). Cek koneksi internet."
Result<ApiReply> post_api_json(AppState& st, const MakerService& svc, std::string_view action,
                               const json& body);

// The text of a rejected reply: its string member "error", else
// "Server menolak permintaan (HTTP <status>).".
std::string api_error_text(const json& reply, uint16_t status);

// post_api_json, then the stored team from the reply's member "team", then
// the reply for status 200 or api_error_text for any other status.
Result<json> api_request(AppState& st, const MakerService& svc, std::string_view action,
                         const json& body);

}  // namespace tv
