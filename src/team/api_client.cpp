/*
 * Sends one JSON action to the maker's API and turns the reply into a result. The database lock is
 * held only while the base address and member token are read, and while a team from the reply is
 * stored, never across the network exchange. post_api_json builds and sends the request;
 * api_request adds the team update and turns any status other than 200 into an error text.
 */
#include "team/api_client.h"

#include "core/encoding.h"
#include "core/random.h"
#include "core/settings.h"
#include "team/team_record.h"

namespace tv {

std::string api_base(Conn& c) {
  auto saved = read_setting_nonempty(c, "api_base");
  if (saved && saved->starts_with("https://")) return *saved;
  return kBuiltinApiBase;
}

Result<std::string> member_token(Conn& c) {
  TV_ASSIGN(auto saved, read_setting(c, kMemberTokenKey));
  // A stored token that is empty counts as none, so a new one is made.
  if (saved && !saved->empty()) return *saved;
  unsigned char raw[32];
  random_fill(raw, sizeof raw);
  // 32 random bytes give a 64-character lower-case hex token. It is written before it is returned
  // so later calls reuse it, and a failed write fails the call.
  const std::string token = hex_lower(raw);
  TV_TRY(write_setting(c, kMemberTokenKey, token));
  return token;
}

std::string api_body_text(const json& body) {
  // nlohmann's json keeps object members in a std::map, whose order is
  // that of std::string: ascending bytes, compared as unsigned.
  return dump_json(body);
}

Result<ApiReply> post_api_json(AppState& st, const MakerService& svc, std::string_view action,
                               const json& body) {
  MakerRequest req;
  std::string token;
  {
    auto db = st.db->lock();
    req.url = api_base(*db) + "?a=" + std::string(action);
    auto t = member_token(*db);
    if (!t) return fail(t.error());
    token = std::move(*t);
  }
  req.post = true;
  req.content_type = "application/json";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.body = api_body_text(body);
  req.timeout = svc.api_timeout;
  req.max_body = 4 * 1024 * 1024;
  auto r = svc.http(req);
  if (!r) return failf("Server Tarvelo tidak bisa dihubungi ({}). Cek koneksi internet.", r.error());
  ApiReply out;
  out.status = static_cast<uint16_t>(r->status);
  if (r->complete) {
    auto parsed = parse_json_strict(r->body);
    // A reply that is cut off or not JSON leaves reply null, so api_error_text falls back to the
    // status.
    if (parsed) out.reply = std::move(*parsed);
  }
  return out;
}

std::string api_error_text(const json& reply, uint16_t status) {
  if (reply.is_object()) {
    auto it = reply.find("error");
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return fmt::format("Server menolak permintaan (HTTP {}).", status);
}

Result<json> api_request(AppState& st, const MakerService& svc, std::string_view action,
                         const json& body) {
  TV_ASSIGN(ApiReply r, post_api_json(st, svc, action, body));
  if (r.reply.is_object()) {
    if (auto it = r.reply.find("team"); it != r.reply.end()) {
      // A member "team" of null reads as none and clears the stored team; a value that does not
      // read as a team leaves the stored one untouched.
      if (auto team = read_team_value(*it)) {
        auto db = st.db->lock();
        // A stored team that cannot be written stays as it was; the
        // reply still answers the request.
        (void)store_team(*db, *team);
      }
    }
  }
  if (r.status == 200) return std::move(r.reply);
  return fail(api_error_text(r.reply, r.status));
}

}  // namespace tv
