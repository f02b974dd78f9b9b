#pragma once
// The member's team as the maker's service describes it, and the stored
// team: the local copy of it that survives a restart.  Only replies of the
// maker's API change the stored team (through store_team).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

struct Team {
  std::string name;
  std::string role;  // "admin" marks the team's administrator
  std::string member_name;
  int64_t members = 0;
  bool active = false;
  std::optional<std::string> invite_code;  // "" is a code, none is no code

  bool operator==(const Team&) const = default;
};

// Where the stored team lives: the settings store, as the JSON text that
// write_team writes for the member "team" (the text null for none).
inline constexpr const char* kStoredTeamKey = "team";

// A parsed JSON value to a team: null gives none; otherwise an object with
// name, role, member_name, members and active once each with their JSON
// types (invite_code absent, null or a string; other keys ignored; a key
// given twice refused), or an array of exactly the six values in field order.
Result<std::optional<Team>> read_team_value(const json& v);
// The same from JSON text (the text null gives none).
Result<std::optional<Team>> read_team(std::string_view text);

// The team as a JSON object in its fixed key order, invite_code null when
// there is none; or null for none.
ojson team_to_json(const std::optional<Team>& team);
// Writes the member "team" of `obj` (a JSON object) with team_to_json.
void write_team(ojson& obj, const std::optional<Team>& team);
// The result of the team commands: {"team": Team or null}.
ojson team_view(const std::optional<Team>& team);

// The caller holds the database lock for these two.  A stored text that
// cannot be read as a team fails with the reader's description.
Result<std::optional<Team>> load_stored_team(Conn& c);
Status store_team(Conn& c, const std::optional<Team>& team);

}  // namespace tv
