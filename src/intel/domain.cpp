#include "intel/domain.h"

#include "intel/site_scan.h"

#include <exception>
#include <thread>

#include "core/guard.h"
#include "core/settings.h"
#include "mail/domain_rules.h"

namespace tv {

namespace {

// One lookup on a thread of its own; joined at the latest when dropped, so
// no lookup outlives the analysis that started it.
template <class T>
class LookupThread {
 public:
  LookupThread() = default;
  LookupThread(const LookupThread&) = delete;
  LookupThread& operator=(const LookupThread&) = delete;
  ~LookupThread() { join(); }

  template <class F>
  Status start(F body) {
    try {
      thread_ = std::thread([this, body = std::move(body)]() mutable noexcept {
        guarded("domain lookup", [&] { result_ = body(); });
      });
    } catch (const std::exception& e) {
      return failf("Tidak bisa memulai analisis domain: {}", e.what());
    }
    return {};
  }
  // The lookup's result, or `failure` when its thread ended by an exception.
  T take(T failure) {
    join();
    return result_ ? std::move(*result_) : std::move(failure);
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::optional<T> result_;
  std::thread thread_;
};

int64_t popularity_points(const ListRank& r) {
  switch (r.kind) {
    case ListRank::Kind::ranked:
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
  d.score = popularity + activity + age + collaboration + contact;
  d.score_parts = {
      fmt::format("Popularitas {}/40", popularity),
      fmt::format("Aktivitas {}/25", activity),
      fmt::format("Umur domain {}/15", age),
      fmt::format("Halaman kolaborasi {}/15", collaboration),
      fmt::format("Kontak {}/5", contact),
  };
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

Result<DomainLookups> run_domain_lookups(const std::filesystem::path& data_dir,
                                         const std::string& domain) {
  // One agent, and with it one pool of connections, for the three lookups
  // that go to the web; the list download has its own client.
  const HttpAgent agent = make_http_agent();
  LookupThread<SiteScan> scan;
  LookupThread<std::optional<DomainAge>> age;
  LookupThread<std::optional<bool>> mx;
  LookupThread<ListRank> rank;
  TV_TRY(scan.start([agent, domain] { return scan_site(agent, domain); }));
  TV_TRY(age.start([agent, domain] { return lookup_domain_age(agent, domain); }));
  TV_TRY(mx.start([agent, domain] { return check_mx(agent, domain); }));
  TV_TRY(rank.start([data_dir, domain] { return fetch_list_rank(data_dir, domain); }));
  DomainLookups l;
  l.scan = scan.take(SiteScan{});
  l.age = age.take(std::nullopt);
  l.mx = mx.take(std::nullopt);
  l.rank = rank.take(ListRank::unavailable());
  return l;
}

DomainInfo free_mail_domain_info(std::string domain, int64_t fetched_at) {
  DomainInfo d;
  d.domain = std::move(domain);
  d.fetched_at = fetched_at;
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
  if (reduced.empty() || reduced.find('.') == std::string::npos) return fail("Domain tidak valid.");
  if (!force) {
    std::optional<DomainInfo> cached;
    {
      auto db = st.db->lock();
      TV_ASSIGN(cached, read_cached_domain_info(*db, reduced));
    }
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
    TV_ASSIGN(DomainLookups l, run_domain_lookups(st.data_dir, domain));
    info = assess_domain(std::move(domain), fetched_at, l);
  }
  {
    auto db = st.db->lock();
    TV_TRY(store_domain_info(*db, info));
  }
  return info;
}

Result<std::vector<DomainInfo>> domains_cached(AppState& st, const std::vector<std::string>& texts) {
  std::vector<DomainInfo> out;
  auto db = st.db->lock();
  for (const auto& t : texts) {
    TV_ASSIGN(auto cached, read_cached_domain_info(*db, registrable_domain(t)));
    if (cached) out.push_back(std::move(*cached));
  }
  return out;
}

Status register_domain_commands(Dispatcher& d) {
  return d.add_all({
      {"domain_info",
       [](AppState& st, const Args& a) -> Result<ojson> {
         TV_ASSIGN(DomainInfo info, domain_info(st, a.str("domain"), a.flag("force")));
         return domain_info_to_json(info);
       }},
      {"domains_cached",
       [](AppState& st, const Args& a) -> Result<ojson> {
         TV_ASSIGN(auto list, domains_cached(st, a.str_list("domains")));
         ojson arr = ojson::array();
         for (const auto& info : list) arr.push_back(domain_info_to_json(info));
         return arr;
       }},
  });
}

}  // namespace tv
