#pragma once
// The sign-up form for the maker's guide: the endpoint comes from the
// maker's remote configuration each time; the form is checked here and
// sent form-encoded.  Only the form's fields and the program's version
// leave the computer.
#include <optional>
#include <string>
#include <string_view>

#include "core/app_state.h"
#include "core/json.h"
#include "core/result.h"
#include "team/maker_http.h"

namespace tv {

struct OptinForm {
  std::string email;
  std::string name;
  std::string role;
  std::string volume;
  std::string company;
  bool consent = false;
};

inline constexpr const char* kInvalidEmailText = "Alamat email tidak valid.";
inline constexpr const char* kNoConsentText =
    "Centang persetujuan agar kami bisa mengirim panduannya.";
inline constexpr const char* kSignupUnreachableText =
    "Server sedang tidak bisa dihubungi. Coba lagi nanti.";

// The form as the interface sends it: all six keys required (other keys
// ignored), or an array of exactly six values in field order.
Result<OptinForm> read_optin_form(const json& v);

// The address trimmed of white space and lower-cased when it is valid, else
// "Alamat email tidak valid."; then the consent ("Centang persetujuan …").
Result<std::string> check_optin_form(const OptinForm& form);

// The nine pairs of the sign-up request, encoded.
std::string optin_request_body(const OptinForm& form, const std::string& email,
                               const std::string& version);

// The sign-up endpoint from the remote configuration, or none.
std::optional<std::string> fetch_leads_endpoint(const MakerService& svc);

// Checks, sends, and records "optin_done" on success.
Status submit_optin(AppState& st, const MakerService& svc, const OptinForm& form,
                    const std::string& version);

}  // namespace tv
