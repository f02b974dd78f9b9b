/*
 * Checks and sends the sign-up form. submit_optin validates the form first, so a bad address or
 * missing consent fails before any request. It then looks up the endpoint in the remote
 * configuration, posts the nine form-encoded pairs there and, on a status below 400, records the
 * time under "optin_done". The database lock is taken only for that final write.
 */
#include "team/optin.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/settings.h"
#include "core/unicode.h"

namespace tv {

namespace {

bool has_white_space(std::string_view s) {
  // next_code_point advances i, so the loop has no step of its own.
  for (size_t i = 0; i < s.size();)
    if (is_unicode_space(next_code_point(s, i))) return true;
  return false;
}

bool valid_signup_address(std::string_view a) {
  const size_t at = a.find('@');
  // The first '@' must exist and not be the first byte, and a '.' must follow it somewhere, so
  // "@x.com" and "a@b" are both refused.
  if (at == std::string_view::npos || at == 0) return false;
  if (a.find('.', at + 1) == std::string_view::npos) return false;
  if (has_white_space(a)) return false;
  // The bound counts bytes, not characters.
  return a.size() <= 200;
}

}  // namespace

Result<OptinForm> read_optin_form(const json& v) {
  static const std::vector<std::string> order = {"email", "name",    "role",
                                                 "volume", "company", "consent"};
  if (v.is_array() && v.size() != order.size())
    return failf("invalid length {}, expected struct OptinForm with 6 elements", v.size());
  TV_ASSIGN(auto r, RecordReader::open(v, "OptinForm", order));
  OptinForm f;
  TV_ASSIGN(f.email, r.str("email"));
  TV_ASSIGN(f.name, r.str("name"));
  TV_ASSIGN(f.role, r.str("role"));
  TV_ASSIGN(f.volume, r.str("volume"));
  TV_ASSIGN(f.company, r.str("company"));
  TV_ASSIGN(f.consent, r.flag("consent"));
  return f;
}

Result<std::string> check_optin_form(const OptinForm& form) {
  std::string email = unicode_lower(trim_white_space(form.email));
  if (!valid_signup_address(email)) return fail(kInvalidEmailText);
  // The address is checked before the consent, so a form wrong in both reports the address.
  if (!form.consent) return fail(kNoConsentText);
  return email;
}

std::string optin_request_body(const OptinForm& form, const std::string& email,
                               const std::string& version) {
  // The fixed order of the body. Name and company are trimmed, role and volume are sent as given,
  // and consent is always "1" because check_optin_form refuses a form without it.
  const std::pair<const char*, std::string> pairs[] = {
      {"email", email},
      {"name", trim_white_space(form.name)},
      {"role", form.role},
      {"volume", form.volume},
      {"company", trim_white_space(form.company)},
      {"source", "app"},
      {"lang", "id"},
      {"version", version},
      {"consent", "1"},
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(k);
    out.push_back('=');
    out += form_urlencode(v);
  }
  return out;
}

std::optional<std::string> fetch_leads_endpoint(const MakerService& svc) {
  for (const auto& base : svc.config_hosts) {
    MakerRequest req;
    req.url = base + "/config.json";
    req.timeout = svc.config_timeout;
    req.max_body = 256 * 1024;
    auto r = svc.http(req);
    // A host that cannot be reached, answers 400 or above, breaks off, or returns something that
    // is not JSON passes the turn to the next host.
    if (!r || r->status >= 400 || !r->complete) continue;
    auto cfg = parse_json_strict(r->body);
    if (!cfg) continue;
    // The first configuration that reads as JSON decides.
    if (!cfg->is_object()) return std::nullopt;
    auto it = cfg->find("leads_endpoint");
    if (it == cfg->end() || !it->is_string()) return std::nullopt;
    std::string ep = trim_white_space(it->get<std::string>());
    if (!ep.starts_with("https://")) return std::nullopt;
    return ep;
  }
  return std::nullopt;
}

Status submit_optin(AppState& st, const MakerService& svc, const OptinForm& form,
                    const std::string& version) {
  TV_ASSIGN(std::string email, check_optin_form(form));
  auto endpoint = fetch_leads_endpoint(svc);
  if (!endpoint) return fail(kSignupUnreachableText);
  MakerRequest req;
  req.post = true;
  req.url = *endpoint;
  req.content_type = "application/x-www-form-urlencoded";
  req.body = optin_request_body(form, email, version);
  req.timeout = svc.signup_timeout;
  req.max_body = 64 * 1024;
  auto r = svc.http(req);
  if (!r) return failf("Gagal mengirim: {}", r.error());
  // A status below 400 counts as sent even when the reply body broke off.
  if (r->status >= 400) return failf("Server menolak kiriman (HTTP {}). Coba lagi nanti.", r->status);
  auto db = st.db->lock();
  return write_setting(*db, "optin_done", std::to_string(now_unix()));
}

}  // namespace tv
