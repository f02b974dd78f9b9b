/*
 * Builds and caches the scored profile of a sender's domain. domain_info reduces the text to a
 * registrable domain and serves a cached profile while it is young enough. Otherwise it runs four
 * lookups in parallel through run_domain_lookups, folds them into a DomainInfo with assess_domain,
 * and stores the result. Free-mail domains skip the lookups. The database lock is held only around
 * cache reads and the store, not across the network lookups.
 */
#include "intel/domain.h"

#include "intel/site_scan.h"

#include "core/settings.h"
#include "core/task_group.h"
#include "mail/domain_rules.h"

namespace tv {

namespace {

int64_t popularity_points(const ListRank& r) {
  switch (r.kind) {
    case ListRank::Kind::ranked:
      // Lower positions score higher: 5000 gives 40, 150000 gives 24 and 400000 gives 16. An
      // unavailable list earns 8, rather than the 0 of a domain that is not listed.
      if (r.position < 10001) return 40;
      if (r.position < 100001) return 32;
      if (r.position < 300001) return 24;
      return 16;
    case ListRank::Kind::unavailable:
      return 8;
    case ListRank::Kind::not_listed:
      return 0;
  }
  return 0;
}

int64_t activity_points(std::optional<int64_t> last_post_at, int64_t now) {
  if (!last_post_at) return 5;
  const int64_t age = now - *last_post_at;
  if (age <= 2'678'399) return 25;  // under 31 days, or in the future
  // Past 31 days, whole days decide: 40 days gives 18, 200 gives 8 and 400 gives 0.
  const int64_t days = age / 86'400;
  if (days < 91) return 18;
  if (days < 366) return 8;
  return 0;
}

int64_t domain_age_points(std::optional<int64_t> registered_at, int64_t now) {
  if (!registered_at) return 3;
  const int64_t age = now - *registered_at;
  if (age >= 157'680'000) return 15;  // 5 × 365 days
  if (age >= 63'072'000) return 10;   // 2 × 365 days
  if (age >= 31'536'000) return 5;    // 365 days
  return 2;
}

// Points, labels and the two caps of the score.
void score_domain(DomainInfo& d, const ListRank& rank) {
  const int64_t popularity = popularity_points(rank);
  const int64_t activity = activity_points(d.last_post_at, d.fetched_at);
  const int64_t age = domain_age_points(d.registered_at, d.fetched_at);
  const int64_t collaboration = d.guest_url ? 15 : 0;
  const int64_t contact = d.contact_url || !d.contact_emails.empty() ? 5 : 0;
  // The five parts add up to at most 40 + 25 + 15 + 15 + 5 = 100.
  d.score = popularity + activity + age + collaboration + contact;
  d.score_parts = {
      fmt::format("Popularitas {}/40", popularity),
      fmt::format("Aktivitas {}/25", activity),
      fmt::format("Umur domain {}/15", age),
      fmt::format("Halaman kolaborasi {}/15", collaboration),
      fmt::format("Kontak {}/5", contact),
  };
  // The caps apply in turn and only lower the score: 70 points with a failed MX check and an
  // unreachable site end at 10, with both notes appended.
  if (d.mx_ok == false) {
    d.score = std::min<int64_t>(d.score, 10);
    d.score_parts.emplace_back("Domain tidak bisa menerima email (tanpa MX) — skor dibatasi 10");
  }
  if (!d.reachable) {
    d.score = std::min<int64_t>(d.score, 15);
    d.score_parts.emplace_back("Situs tidak bisa diakses — skor dibatasi 15");
  } else if (d.blocked_status) {
    d.score_parts.push_back(fmt::format(
        "Situs menolak pemindaian otomatis (HTTP {}) — aktivitas, kolaborasi & kontak tidak terbaca",
        *d.blocked_status));
  }
}

}  // namespace

DomainLookups run_domain_lookups(const std::filesystem::path& data_dir, const std::string& domain) {
  // One agent, and with it one pool of connections, for the three lookups
  // that go to the web; the list download has its own client.
  const HttpAgent agent = make_http_agent();
  // Each field keeps its failure value unless its lookup answers.
  DomainLookups l;
  // Each task writes its own field of l. wait() must finish before l is returned, because the
  // tasks hold a reference to it, while agent and domain are copied into each task.
  TaskBatch lookups(background_tasks());
  lookups.run("site scan", [&l, agent, domain] { l.scan = scan_site(agent, domain); });
  lookups.run("domain age", [&l, agent, domain] { l.age = lookup_domain_age(agent, domain); });
  lookups.run("MX lookup", [&l, agent, domain] { l.mx = check_mx(agent, domain); });
  lookups.run("list rank", [&l, data_dir, domain] { l.rank = fetch_list_rank(data_dir, domain); });
  lookups.wait();
  return l;
}

DomainInfo free_mail_domain_info(std::string domain, int64_t fetched_at) {
  DomainInfo d;
  d.domain = std::move(domain);
  d.fetched_at = fetched_at;
  // No lookups run for free mail, so the score, MX and rank fields keep their defaults.
  d.free_mail = true;
  return d;
}

DomainInfo assess_domain(std::string domain, int64_t fetched_at, const DomainLookups& l) {
  DomainInfo d;
  d.domain = std::move(domain);
  d.fetched_at = fetched_at;
  d.free_mail = false;
  const SiteScan& s = l.scan;
  d.reachable = s.reachable;
  d.blocked_status = s.blocked_status;
  d.site_url = s.site_url;
  d.site_title = s.site_title;
  d.platform = s.platform;
  d.last_post_at = s.last_post_at;
  d.activity_source = s.activity_source;
  d.post_count = s.post_count;
  d.post_count_approx = s.post_count_approx;
  d.guest_url = s.guest_url;
  d.guest_label = s.guest_label;
  d.contact_emails = s.contact_emails;
  d.contact_url = s.contact_url;
  if (l.age) {
    d.registered_at = l.age->registered_at;
    d.age_source = l.age->source;
  }
  d.mx_ok = l.mx;
  if (l.rank.kind == ListRank::Kind::ranked) d.tranco_rank = l.rank.position;
  d.tranco_unavailable = l.rank.kind == ListRank::Kind::unavailable;
  score_domain(d, l.rank);
  return d;
}

Result<DomainInfo> domain_info(AppState& st, const std::string& text, bool force) {
  const std::string reduced = registrable_domain(text);
  // A reduced text that is empty or has no dot is refused before any cache read or lookup.
  if (reduced.empty() || reduced.find('.') == std::string::npos) return fail("Domain tidak valid.");
  if (!force) {
    std::optional<DomainInfo> cached;
    {
      auto db = st.db->lock();
      TV_ASSIGN(cached, read_cached_domain_info(*db, reduced));
    }
    // The cached profile is returned only while younger than kDomainCacheMaxAge. force skips the
    // read, but the fresh result is still stored.
    if (cached && now_unix() - cached->fetched_at < kDomainCacheMaxAge) return std::move(*cached);
  }
  // Reduced once more: only white space inside the part after the "@",
  // which the first reduction trimmed with the whole text, changes here.
  std::string domain = registrable_domain(reduced);
  const int64_t fetched_at = now_unix();
  DomainInfo info;
  if (is_free_mail_domain(domain)) {
    info = free_mail_domain_info(std::move(domain), fetched_at);
  } else {
    const DomainLookups l = run_domain_lookups(st.data_dir, domain);
    info = assess_domain(std::move(domain), fetched_at, l);
  }
  {
    auto db = st.db->lock();
    // A failed store makes the whole call fail, even though the profile was computed.
    TV_TRY(store_domain_info(*db, info));
  }
  return info;
}

Result<std::vector<DomainInfo>> domains_cached(AppState& st, const std::vector<std::string>& texts) {
  std::vector<DomainInfo> out;
  // The lock is held for the whole loop. Texts without a cached profile are skipped, so positions
  // in the result need not match texts, and no age limit applies here.
  auto db = st.db->lock();
  for (const auto& t : texts) {
    TV_ASSIGN(auto cached, read_cached_domain_info(*db, registrable_domain(t)));
    if (cached) out.push_back(std::move(*cached));
  }
  return out;
}

}  // namespace tv
