#pragma once
// The duplicate-prospect check: earlier contacts with a prospect's domain
// from the user's own outreach records and, while a team is stored, from
// team mates.  Advisory: every problem on the way only shortens the list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/json.h"
#include "core/result.h"
#include "team/maker_http.h"

namespace tv {

struct DupMatch {
  std::string domain;
  std::string contact_email;
  std::string campaign;
  std::string status;
  std::optional<int64_t> last_out;
  std::string member;  // "" for the user's own accounts

  bool operator==(const DupMatch&) const = default;
};

// The local statement: ?1 the normalised domain, ?2 the excluded thread key
// or NULL.
extern const char* const kLocalDuplicatesQuery;

// An element of a team reply: an object with the six keys (last_out may be
// missing or null; other keys ignored; a key given twice refused) or an
// array of exactly six values in field order.
Result<DupMatch> read_dup_match(const json& v);
ojson dup_match_to_json(const DupMatch& m);
ojson dup_matches_to_json(const std::vector<DupMatch>& list);

// Trimmed, lower-cased, and every leading "www." removed.
std::string normalise_dup_domain(std::string_view domain);

// The check: local matches (newest first), then the team's.
std::vector<DupMatch> check_duplicates(AppState& st, const MakerService& svc,
                                       std::string_view domain,
                                       const std::optional<std::string>& exclude_thread);

}  // namespace tv
