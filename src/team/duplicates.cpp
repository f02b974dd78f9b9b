/*
 * Finds earlier contacts with a domain: rows of the local outreach threads, then, while a team is
 * stored, the matches the maker's API returns for a team_check request. check_duplicates
 * normalises the domain, runs the local query under one lock, reads the stored team under a
 * second, and sends the request with no lock held. Failures are swallowed: a failed local query
 * yields no local rows, and a failed request or an unreadable entry adds nothing.
 */
#include "team/duplicates.h"

#include "core/domain_rules.h"
#include "core/unicode.h"
#include "team/api_client.h"
#include "team/team_record.h"

namespace tv {

const char* const kLocalDuplicatesQuery =
    "SELECT o.contact_email, o.campaign, o.status, COALESCE(o.last_sent, o.updated_at)\n"
    "FROM outreach_threads o WHERE lower(substr(o.contact_email, instr(o.contact_email, '@') + 1)) IN "
    "(?1, 'www.' || ?1) AND (?2 IS NULL OR o.thread_key <> ?2)\n"
    "ORDER BY 4 DESC";

namespace {

const std::vector<std::string>& dup_fields() {
  static const std::vector<std::string> f = {"domain", "contact_email", "campaign",
                                             "status", "last_out",      "member"};
  return f;
}

Result<std::vector<DupMatch>> local_matches(Conn& c, const std::string& domain,
                                            const std::optional<std::string>& exclude) {
  TV_ASSIGN(Stmt st, c.prepare(kLocalDuplicatesQuery));
  st.bind(1, domain);
  st.bind(2, exclude ? SqlValue(*exclude) : SqlValue(nullptr));
  std::vector<DupMatch> out;
  while (true) {
    TV_ASSIGN(bool row, st.step());
    if (!row) break;
    DupMatch m;
    m.domain = domain;
    RowReader r(st);
    TV_ASSIGN(m.contact_email, r.strict_text());
    TV_ASSIGN(m.campaign, r.strict_text());
    TV_ASSIGN(m.status, r.strict_text());
    // A row whose time column is null fails here, and with it the whole local list.
    TV_ASSIGN(int64_t last, r.strict_i64());
    TV_TRY(r.done());
    m.last_out = last;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

Result<DupMatch> read_dup_match(const json& v) {
  if (!v.is_object() && !v.is_array()) return fail("not a DupMatch");
  if (v.is_array() && v.size() != dup_fields().size())
    return failf("invalid length {}, expected struct DupMatch with 6 elements", v.size());
  TV_ASSIGN(auto r, RecordReader::open(v, "DupMatch", dup_fields()));
  DupMatch m;
  TV_ASSIGN(m.domain, r.str("domain"));
  TV_ASSIGN(m.contact_email, r.str("contact_email"));
  TV_ASSIGN(m.campaign, r.str("campaign"));
  TV_ASSIGN(m.status, r.str("status"));
  TV_ASSIGN(m.last_out, r.opt_i64("last_out"));
  TV_ASSIGN(m.member, r.str("member"));
  return m;
}

ojson dup_match_to_json(const DupMatch& m) {
  ojson o = ojson::object();
  o["domain"] = m.domain;
  o["contact_email"] = m.contact_email;
  o["campaign"] = m.campaign;
  o["status"] = m.status;
  o["last_out"] = or_null(m.last_out);
  o["member"] = m.member;
  return o;
}

ojson dup_matches_to_json(const std::vector<DupMatch>& list) {
  ojson a = ojson::array();
  for (const auto& m : list) a.push_back(dup_match_to_json(m));
  return a;
}

std::string normalise_dup_domain(std::string_view domain) {
  std::string d = unicode_lower(trim_white_space(domain));
  std::string_view v = d;
  while (v.starts_with("www.")) v.remove_prefix(4);
  return std::string(v);
}

std::vector<DupMatch> check_duplicates(AppState& st, const MakerService& svc,
                                       std::string_view domain,
                                       const std::optional<std::string>& exclude_thread) {
  const std::string d = normalise_dup_domain(domain);
  if (d.empty() || is_free_mail_domain(d)) return {};

  std::vector<DupMatch> out;
  bool team_stored = false;
  {
    auto db = st.db->lock();
    auto local = local_matches(*db, d, exclude_thread);
    if (local) out = std::move(*local);
  }
  {
    auto db = st.db->lock();
    auto t = load_stored_team(*db);
    team_stored = t && t->has_value();
  }
  // A stored team that cannot be read counts as no team, so no request is made.
  if (!team_stored) return out;

  auto reply = api_request(st, svc, "team_check", json{{"domains", json::array({d})}});
  if (!reply || !reply->is_object()) return out;
  auto it = reply->find("matches");
  if (it == reply->end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (auto m = read_dup_match(e)) out.push_back(std::move(*m));
  return out;
}

}  // namespace tv
