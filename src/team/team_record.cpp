/*
 * Reads and writes the Team record as JSON and keeps it in the settings store under
 * kStoredTeamKey. store_team writes team_to_json's text and load_stored_team reads it back with
 * read_team, so none round-trips as the text null.
 */
#include "team/team_record.h"

#include "core/settings.h"

namespace tv {

namespace {

const std::vector<std::string>& team_fields() {
  static const std::vector<std::string> f = {"name",    "role",   "member_name",
                                             "members", "active", "invite_code"};
  return f;
}

}  // namespace

Result<std::optional<Team>> read_team_value(const json& v) {
  // Null is none, not an error. Any other value must be a six-element array or an object that
  // RecordReader accepts.
  if (v.is_null()) return std::optional<Team>();
  if (v.is_array() && v.size() != team_fields().size())
    return failf("invalid length {}, expected struct Team with 6 elements", v.size());
  TV_ASSIGN(auto r, RecordReader::open(v, "Team", team_fields()));
  Team t;
  TV_ASSIGN(t.name, r.str("name"));
  TV_ASSIGN(t.role, r.str("role"));
  TV_ASSIGN(t.member_name, r.str("member_name"));
  // members must read as an integer and active as a flag; invite_code alone may be missing.
  TV_ASSIGN(t.members, r.i64("members"));
  TV_ASSIGN(t.active, r.flag("active"));
  TV_ASSIGN(t.invite_code, r.opt_str("invite_code"));
  return std::optional<Team>(std::move(t));
}

Result<std::optional<Team>> read_team(std::string_view text) {
  TV_ASSIGN(json v, parse_json_strict(text));
  return read_team_value(v);
}

ojson team_to_json(const std::optional<Team>& team) {
  if (!team) return ojson(nullptr);
  ojson o = ojson::object();
  o["name"] = team->name;
  o["role"] = team->role;
  o["member_name"] = team->member_name;
  o["members"] = team->members;
  o["active"] = team->active;
  // An absent invite code is written as null, which read_team_value reads back as none.
  o["invite_code"] = or_null(team->invite_code);
  return o;
}

void write_team(ojson& obj, const std::optional<Team>& team) { obj["team"] = team_to_json(team); }

ojson team_view(const std::optional<Team>& team) {
  ojson o = ojson::object();
  write_team(o, team);
  return o;
}

Result<std::optional<Team>> load_stored_team(Conn& c) {
  TV_ASSIGN(auto text, read_setting(c, kStoredTeamKey));
  // A missing setting and the stored text null both give none.
  if (!text) return std::optional<Team>();
  auto t = read_team(*text);
  if (!t) return failf("Data tim tersimpan tidak terbaca: {}", t.error());
  return t;
}

Status store_team(Conn& c, const std::optional<Team>& team) {
  return write_setting(c, kStoredTeamKey, dump_json(team_to_json(team)));
}

}  // namespace tv
