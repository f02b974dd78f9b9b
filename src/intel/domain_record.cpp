/*
 * Converts the domain analysis record to and from its JSON form and keeps it in the domain_info
 * table. domain_info_to_json writes every field, using null for absent ones. domain_info_from_json
 * reads the same form back through a RecordReader, checking the range of the narrow unsigned
 * fields. The cache read parses the stored text with that same reader, while the store writes
 * fetched_at and score as their own columns beside the full text.
 */
#include "intel/domain_record.h"

#include <limits>

namespace tv {

namespace {

// The strings go into the array in the order given, so an empty vector gives an empty array.
ojson text_list(const std::vector<std::string>& v) {
  ojson a = ojson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// An optional unsigned field of at most `max`; missing or null is absent.
Result<std::optional<uint64_t>> opt_unsigned(const RecordReader& r, const std::string& key,
                                             uint64_t max) {
  // raw gives a null pointer for an absent key, so a missing key and an explicit null both end as
  // no value.
  TV_ASSIGN(const json* f, r.raw(key));
  if (!f || f->is_null()) return std::optional<uint64_t>();
  TV_ASSIGN(uint64_t v, json_to_nonneg(*f));
  // The bound keeps the narrowing cast at the caller exact: blocked_status allows at most 65535,
  // so 70000 fails here instead of wrapping to 4464.
  if (v > max) return failf("invalid value: integer `{}`, expected at most {}", v, max);
  return std::optional<uint64_t>(v);
}

// The bool counterpart of opt_unsigned: a missing key or null gives no value, and anything else
// must read as a bool.
Result<std::optional<bool>> opt_flag(const RecordReader& r, const std::string& key) {
  TV_ASSIGN(const json* f, r.raw(key));
  if (!f || f->is_null()) return std::optional<bool>();
  TV_ASSIGN(bool v, json_to_bool(*f));
  return std::optional<bool>(v);
}

}  // namespace

ojson domain_info_to_json(const DomainInfo& d) {
  ojson o = ojson::object();
  o["domain"] = d.domain;
  o["fetched_at"] = d.fetched_at;
  o["free_mail"] = d.free_mail;
  o["reachable"] = d.reachable;
  o["blocked_status"] = or_null(d.blocked_status);
  o["site_url"] = or_null(d.site_url);
  o["site_title"] = or_null(d.site_title);
  o["platform"] = or_null(d.platform);
  o["tranco_rank"] = or_null(d.tranco_rank);
  o["tranco_unavailable"] = d.tranco_unavailable;
  o["registered_at"] = or_null(d.registered_at);
  o["age_source"] = or_null(d.age_source);
  o["last_post_at"] = or_null(d.last_post_at);
  o["activity_source"] = or_null(d.activity_source);
  o["post_count"] = or_null(d.post_count);
  o["post_count_approx"] = d.post_count_approx;
  o["guest_url"] = or_null(d.guest_url);
  o["guest_label"] = or_null(d.guest_label);
  o["contact_emails"] = text_list(d.contact_emails);
  o["contact_url"] = or_null(d.contact_url);
  o["mx_ok"] = or_null(d.mx_ok);
  o["score"] = d.score;
  o["score_parts"] = text_list(d.score_parts);
  return o;
}

Result<DomainInfo> domain_info_from_json(const json& v) {
  if (!v.is_object()) return failf("invalid type: {}, expected struct DomainInfo", describe_json(v));
  // Keeping this key list the same as the keys domain_info_to_json writes is what lets every
  // stored record read back.
  TV_ASSIGN(auto r, RecordReader::open(
                        v, "DomainInfo",
                        {"domain", "fetched_at", "free_mail", "reachable", "blocked_status",
                         "site_url", "site_title", "platform", "tranco_rank", "tranco_unavailable",
                         "registered_at", "age_source", "last_post_at", "activity_source",
                         "post_count", "post_count_approx", "guest_url", "guest_label",
                         "contact_emails", "contact_url", "mx_ok", "score", "score_parts"}));
  // Bounds for the fields that DomainInfo stores narrower than the 64-bit value the reader
  // returns.
  constexpr uint64_t kU16 = std::numeric_limits<uint16_t>::max();
  constexpr uint64_t kU32 = std::numeric_limits<uint32_t>::max();
  DomainInfo d;
  // The fields read with str, i64, flag and str_list are the nine that must be present; the opt_
  // readers accept a key that is absent or null.
  TV_ASSIGN(d.domain, r.str("domain"));
  TV_ASSIGN(d.fetched_at, r.i64("fetched_at"));
  TV_ASSIGN(d.free_mail, r.flag("free_mail"));
  TV_ASSIGN(d.reachable, r.flag("reachable"));
  TV_ASSIGN(auto blocked, opt_unsigned(r, "blocked_status", kU16));
  if (blocked) d.blocked_status = static_cast<uint16_t>(*blocked);
  TV_ASSIGN(d.site_url, r.opt_str("site_url"));
  TV_ASSIGN(d.site_title, r.opt_str("site_title"));
  TV_ASSIGN(d.platform, r.opt_str("platform"));
  TV_ASSIGN(auto rank, opt_unsigned(r, "tranco_rank", kU32));
  if (rank) d.tranco_rank = static_cast<uint32_t>(*rank);
  TV_ASSIGN(d.tranco_unavailable, r.flag("tranco_unavailable"));
  TV_ASSIGN(d.registered_at, r.opt_i64("registered_at"));
  TV_ASSIGN(d.age_source, r.opt_str("age_source"));
  TV_ASSIGN(d.last_post_at, r.opt_i64("last_post_at"));
  TV_ASSIGN(d.activity_source, r.opt_str("activity_source"));
  TV_ASSIGN(auto posts, opt_unsigned(r, "post_count", kU32));
  if (posts) d.post_count = static_cast<uint32_t>(*posts);
  TV_ASSIGN(d.post_count_approx, r.flag("post_count_approx"));
  TV_ASSIGN(d.guest_url, r.opt_str("guest_url"));
  TV_ASSIGN(d.guest_label, r.opt_str("guest_label"));
  TV_ASSIGN(d.contact_emails, r.str_list("contact_emails"));
  TV_ASSIGN(d.contact_url, r.opt_str("contact_url"));
  TV_ASSIGN(d.mx_ok, opt_flag(r, "mx_ok"));
  TV_ASSIGN(d.score, r.i64("score"));
  TV_ASSIGN(d.score_parts, r.str_list("score_parts"));
  return d;
}

Result<DomainInfo> domain_info_from_text(std::string_view text) {
  TV_ASSIGN(json v, parse_json_strict(text));
  return domain_info_from_json(v);
}

Result<std::optional<DomainInfo>> read_cached_domain_info(Conn& c, const std::string& domain) {
  // The upsert in store_domain_info relies on domain being unique, so at most one row can match
  // here.
  TV_ASSIGN(Stmt st, c.prepare("SELECT data FROM domain_info WHERE domain=?1"));
  st.bind(1, domain);
  TV_ASSIGN(bool row, st.step());
  if (!row) return std::optional<DomainInfo>();
  // A row that does not read back is as good as none: the next analysis
  // replaces it.
  RowReader r(st);
  // A column that does not read as text is treated like a missing row, not as an error.
  auto text = r.strict_text();
  if (!text) return std::optional<DomainInfo>();
  // Unlike the text and parse failures around it, an error from done() is passed to the caller.
  TV_TRY(r.done());
  auto info = domain_info_from_text(*text);
  if (!info) return std::optional<DomainInfo>();
  return std::optional<DomainInfo>(std::move(*info));
}

Status store_domain_info(Conn& c, const DomainInfo& d) {
  // On a second store for the same domain, the upsert overwrites fetched_at, score and data
  // together, so the columns always match the stored text.
  TV_TRY(c.execute("INSERT INTO domain_info(domain, fetched_at, score, data) VALUES (?1, ?2, ?3, ?4)\n"
                   "ON CONFLICT(domain) DO UPDATE SET fetched_at=?2, score=?3, data=?4",
                   {d.domain, d.fetched_at, d.score, dump_json(domain_info_to_json(d))}));
  return {};
}

}  // namespace tv
