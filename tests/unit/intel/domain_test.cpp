// The domain analysis: the score table, and the command against loopback
// services (cache, force, free mail, parallel lookups, the list downloaded
// once, no network at all).
#include "domain_fixture.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <thread>

#include "core/settings.h"
#include "intel/domain.h"

using namespace tv;

namespace {

// A fixed now passed to assess_domain, so every age in the table is measured from it.
constexpr int64_t kT = 1'700'000'000;
constexpr int64_t kDay = 86'400;

// These baseline lookups score 60: rank 1 gives 40, a registration ten years back gives 15, and no
// last post gives activity 5. No collaboration or contact page gives 0, and MX is known to be
// present, so no cap applies.
DomainLookups reachable_site() {
  DomainLookups l;
  l.scan.reachable = true;
  l.age = DomainAge{kT - 10 * 365 * kDay, "rdap"};
  l.mx = true;
  l.rank = ListRank::ranked(1);
  return l;
}

// The five parts in the order assess_domain lists them, with maxima 40, 25, 15, 15 and 5 that add
// up to 100. Any cap notes come after them.
std::vector<std::string> parts(int64_t pop, int64_t act, int64_t age, int64_t collab, int64_t contact) {
  return {fmt::format("Popularitas {}/40", pop), fmt::format("Aktivitas {}/25", act),
          fmt::format("Umur domain {}/15", age), fmt::format("Halaman kolaborasi {}/15", collab),
          fmt::format("Kontak {}/5", contact)};
}

const std::string kNoMx = "Domain tidak bisa menerima email (tanpa MX) — skor dibatasi 10";
const std::string kUnreachable = "Situs tidak bisa diakses — skor dibatasi 15";

}  // namespace

TEST(DomainScore, EachPartAndEachCap) {
  struct Case {
    const char* what;
    std::function<void(DomainLookups&)> change;
    int64_t score;
    std::vector<std::string> parts;
  };
  // Builders for the table. post and reg set a time age seconds before kT, so a negative age lies
  // in the future. reg marks the age source as wayback.
  auto rank = [](ListRank r) { return [r](DomainLookups& l) { l.rank = r; }; };
  auto post = [](int64_t age) { return [age](DomainLookups& l) { l.scan.last_post_at = kT - age; }; };
  auto reg = [](int64_t age) { return [age](DomainLookups& l) { l.age = DomainAge{kT - age, "wayback"}; }; };
  auto with = [](std::vector<std::string> p, std::vector<std::string> notes) {
    p.insert(p.end(), notes.begin(), notes.end());
    return p;
  };
  // Popularity: a rank up to 10000 gives 40, up to 100000 gives 32, up to 300000 gives 24 and
  // above that 16; an unavailable list gives 8 and an unlisted domain 0. Activity: a post under
  // 2678400 s old, or in the future, gives 25; under 91 days 18; under 366 days 8; older 0. Age:
  // none gives 3, under 31536000 s or in the future 2, then 5, from 63072000 s 10 and from
  // 157680000 s 15.
  const std::vector<Case> cases = {
      {"top of the list", [](DomainLookups&) {}, 60, parts(40, 5, 15, 0, 0)},
      {"rank 10000", rank(ListRank::ranked(10000)), 60, parts(40, 5, 15, 0, 0)},
      {"rank 10001", rank(ListRank::ranked(10001)), 52, parts(32, 5, 15, 0, 0)},
      {"rank 100000", rank(ListRank::ranked(100000)), 52, parts(32, 5, 15, 0, 0)},
      {"rank 300000", rank(ListRank::ranked(300000)), 44, parts(24, 5, 15, 0, 0)},
      {"rank 300001", rank(ListRank::ranked(300001)), 36, parts(16, 5, 15, 0, 0)},
      {"list unavailable", rank(ListRank::unavailable()), 28, parts(8, 5, 15, 0, 0)},
      {"not listed", rank(ListRank::not_listed()), 20, parts(0, 5, 15, 0, 0)},
      {"post 2678399 s ago", post(2'678'399), 80, parts(40, 25, 15, 0, 0)},
      {"post 2678400 s ago", post(2'678'400), 73, parts(40, 18, 15, 0, 0)},
      {"post 90 days ago", post(90 * kDay + kDay - 1), 73, parts(40, 18, 15, 0, 0)},
      {"post 91 days ago", post(91 * kDay), 63, parts(40, 8, 15, 0, 0)},
      {"post 365 days ago", post(365 * kDay + kDay - 1), 63, parts(40, 8, 15, 0, 0)},
      {"post 366 days ago", post(366 * kDay), 55, parts(40, 0, 15, 0, 0)},
      {"post in the future", post(-kDay), 80, parts(40, 25, 15, 0, 0)},
      {"no registration", [](DomainLookups& l) { l.age.reset(); }, 48, parts(40, 5, 3, 0, 0)},
      {"registered 31535999 s ago", reg(31'535'999), 47, parts(40, 5, 2, 0, 0)},
      {"registered 31536000 s ago", reg(31'536'000), 50, parts(40, 5, 5, 0, 0)},
      {"registered 63072000 s ago", reg(63'072'000), 55, parts(40, 5, 10, 0, 0)},
      {"registered 157679999 s ago", reg(157'679'999), 55, parts(40, 5, 10, 0, 0)},
      {"registered 157680000 s ago", reg(157'680'000), 60, parts(40, 5, 15, 0, 0)},
      {"registered in the future", reg(-kDay), 47, parts(40, 5, 2, 0, 0)},
      {"collaboration page", [](DomainLookups& l) { l.scan.guest_url = "https://x.com/write"; }, 75,
       parts(40, 5, 15, 15, 0)},
      {"contact page", [](DomainLookups& l) { l.scan.contact_url = "https://x.com/kontak"; }, 65,
       parts(40, 5, 15, 0, 5)},
      {"contact address", [](DomainLookups& l) { l.scan.contact_emails = {"a@x.com"}; }, 65,
       parts(40, 5, 15, 0, 5)},
      {"no mail exchanger", [](DomainLookups& l) { l.mx = false; }, 10,
       with(parts(40, 5, 15, 0, 0), {kNoMx})},
      {"mail exchanger unknown: no cap", [](DomainLookups& l) { l.mx.reset(); }, 60,
       parts(40, 5, 15, 0, 0)},
      {"unreachable, blocked status ignored",
       [](DomainLookups& l) {
         l.scan.reachable = false;
         l.scan.blocked_status = 403;
       },
       15, with(parts(40, 5, 15, 0, 0), {kUnreachable})},
      {"blocked but reachable: a note, no cap",
       [](DomainLookups& l) { l.scan.blocked_status = 403; }, 60,
       with(parts(40, 5, 15, 0, 0),
            {"Situs menolak pemindaian otomatis (HTTP 403) — aktivitas, kolaborasi & kontak tidak "
             "terbaca"})},
      {"no MX and unreachable: both notes, MX first",
       [](DomainLookups& l) {
         l.mx = false;
         l.scan.reachable = false;
       },
       10, with(parts(40, 5, 15, 0, 0), {kNoMx, kUnreachable})},
      {"the empty scan of a failed site scan",
       [](DomainLookups& l) {
         l.scan = SiteScan{};
         l.rank = ListRank::unavailable();
         l.age.reset();
         l.mx.reset();
       },
       15, with(parts(8, 5, 3, 0, 0), {kUnreachable})},
  };
  // Each case starts from the baseline, applies one change, and checks both the total and the
  // exact part list. Without MX the total is cut to 10 and an unreachable site cuts it to 15; when
  // both apply, both notes are appended, MX first. A 403 on a reachable site adds a note only, and
  // on an unreachable site that note is left out. Example, the failed scan: 8 + 5 + 3 = 16, cut to
  // 15.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DomainLookups l = reachable_site();
    c.change(l);
    const DomainInfo d = assess_domain("x.com", kT, l);
    EXPECT_EQ(d.score, c.score);
    EXPECT_EQ(d.score_parts, c.parts);
  }
  // Fields carried over from the lookups.
  DomainLookups l = reachable_site();
  l.rank = ListRank::ranked(77);
  const DomainInfo d = assess_domain("x.com", kT, l);
  EXPECT_EQ(d.tranco_rank, 77u);
  EXPECT_FALSE(d.tranco_unavailable);
  EXPECT_EQ(d.registered_at, kT - 10 * 365 * kDay);
  EXPECT_EQ(d.age_source, "rdap");
  EXPECT_EQ(d.mx_ok, true);
  // Default-constructed lookups carry no rank and count the list as unavailable.
  EXPECT_FALSE(assess_domain("x.com", kT, DomainLookups{}).tranco_rank.has_value());
  EXPECT_TRUE(assess_domain("x.com", kT, DomainLookups{}).tranco_unavailable);
}

// Drives domain_info against loopback services. services_ and dns_ are shared by the whole suite,
// so each test starts by resetting them. The clock hook lets a test move time by storing to now_.
class DomainInfoCommand : public test::DomainServicesSuite {
 protected:
  void SetUp() override {
    services_->reset();
    dns_->reset_counts();
    test::DnsZone zone;
    // contoh.co.id answers with an MX record. other.com exists with only a TXT record, which the
    // command reports as mx_ok false rather than unknown.
    zone.add("contoh.co.id", "MX", {{15, "10 mx.contoh.co.id."}});
    zone.add("other.com", "TXT", {test::txt("v=spf1 -all")});
    dns_->answer_from_both(zone);
    // The served list ranks contoh.co.id 5000 and other.com 20000. RDAP answers only for
    // contoh.co.id and the archive only for other.com, so the two domains get different age
    // sources.
    services_->set_list({200, test::list_zip(test::list_lines(
                                  {{"1", "google.com"}, {"5000", "contoh.co.id"}, {"20000", "other.com"}}))});
    services_->set_rdap("contoh.co.id",
                        {200, json{{"events", {{{"eventAction", "registration"},
                                                {"eventDate", "2010-06-01T12:00:00Z"}}}}}
                                  .dump()});
    services_->set_archive("other.com", {200, R"([["timestamp"],["20200101000000"]])"});
    // The clock starts at the real time. The hook reads now_ on every call, so a later store to
    // now_ changes the time domain_info sees.
    now_ = static_cast<int64_t>(std::time(nullptr));
    set_clock_for_testing([this] { return now_.load(); });
  }
  // Clearing the hook returns later tests to the real clock.
  void TearDown() override { set_clock_for_testing({}); }

  // On error the failure is recorded and a default record is returned, so the calling test keeps
  // running.
  DomainInfo analyse(const std::string& text, bool force = false) {
    auto r = domain_info(*st_, text, force);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : DomainInfo{};
  }
  // Counts every outbound lookup seen by the loopback services and both resolvers. An unchanged
  // total shows that an answer came from the cache.
  int requests() const {
    return services_->rdap_asked() + services_->archive_asked() + services_->list_asked() +
           dns_->asked(0) + dns_->asked(1);
  }
  // Reads the raw data column under the database lock. No row, or a failed step, gives nullopt.
  std::optional<std::string> stored(const std::string& domain) {
    auto db = st_->db->lock();
    auto s = db->prepare("SELECT data FROM domain_info WHERE domain=?1");
    EXPECT_TRUE(s);
    s->bind(1, domain);
    auto row = s->step();
    if (!row || !*row) return std::nullopt;
    return RowReader(*s).loose_text();
  }

  // Takes the routes for contoh.co.id and adds the last four routes built for other.com. It is
  // declared before dir_ and st_, so it is initialised before the app state opens.
  test::HttpRoutes routes_{[] {
    auto r = services_->routes(*dns_, "contoh.co.id");
    auto o = services_->routes(*dns_, "other.com");
    r.insert(r.end(), o.end() - 4, o.end());
    return r;
  }()};
  test::TempDir dir_;
  std::shared_ptr<AppState> st_ = test::open_app_state_for_testing(dir_.path());
  std::atomic<int64_t> now_{0};
};

TEST_F(DomainInfoCommand, AnalysesStoresAndAnswersWithTheRecord) {
  // The address is reduced to its domain in lower case. fetched_at comes from the clock hook, and
  // registered_at is the Unix time of the RDAP registration event.
  const DomainInfo d = analyse("Budi.Santoso@Contoh.CO.ID");
  EXPECT_EQ(d.domain, "contoh.co.id");
  EXPECT_EQ(d.fetched_at, now_.load());
  EXPECT_EQ(d.tranco_rank, 5000u);
  EXPECT_EQ(d.registered_at, 1275393600);
  EXPECT_EQ(d.age_source, "rdap");
  EXPECT_EQ(d.mx_ok, true);
  EXPECT_FALSE(d.reachable) << "the site scan gives the empty scan";
  // 40 for rank 5000, 5 without a post and 15 for age make 60, cut to 15 because the site scan
  // finds nothing reachable.
  EXPECT_EQ(d.score, 15);
  EXPECT_EQ(d.score_parts, [] {
    auto p = parts(40, 5, 15, 0, 0);
    p.push_back(kUnreachable);
    return p;
  }());
  // The stored data is exactly the serialized answer.
  EXPECT_EQ(stored("contoh.co.id"), dump_json(domain_info_to_json(d)));

  // other.com has no RDAP answer, so its age comes from the archive's first snapshot. Rank 20000
  // gives 32, and the missing MX cuts the score to 10. The MX note sits at index 5, before the
  // unreachable note at 6.
  const DomainInfo o = analyse("other.com");
  EXPECT_EQ(o.tranco_rank, 20000u);
  EXPECT_EQ(o.age_source, "wayback");
  EXPECT_EQ(o.registered_at, 1577836800);
  EXPECT_EQ(o.mx_ok, false) << "the name exists without MX";
  EXPECT_EQ(o.score, 10);
  EXPECT_EQ(o.score_parts.at(5), kNoMx);
  EXPECT_EQ(o.score_parts.at(6), kUnreachable);
}

TEST_F(DomainInfoCommand, TheCacheAnswersFor14DaysUnlessForced) {
  const DomainInfo first = analyse("contoh.co.id");
  const int after_first = requests();
  EXPECT_GT(after_first, 0);
  const int64_t t0 = now_.load();

  // One second short of kDomainCacheMaxAge, the stored record still answers, even when reached
  // through an address of the same domain, and no lookup is made.
  now_ = t0 + kDomainCacheMaxAge - 1;
  EXPECT_EQ(analyse("info@contoh.co.id"), first) << "unchanged, with its old fetched_at";
  EXPECT_EQ(requests(), after_first);

  now_ = t0 + 10;
  // force skips the fresh cache entry, runs every lookup again and overwrites the stored record.
  const DomainInfo forced = analyse("contoh.co.id", true);
  EXPECT_EQ(forced.fetched_at, t0 + 10);
  EXPECT_GT(requests(), after_first);
  EXPECT_EQ(analyse("contoh.co.id").fetched_at, t0 + 10) << "the forced analysis was stored";

  const int before = requests();
  // Exactly kDomainCacheMaxAge after the last fetch the entry counts as stale, so an age equal to
  // the limit triggers a new fetch.
  now_ = t0 + 10 + kDomainCacheMaxAge;
  EXPECT_EQ(analyse("contoh.co.id").fetched_at, t0 + 10 + kDomainCacheMaxAge);
  EXPECT_GT(requests(), before);

  // A row that does not read counts as none.
  {
    auto db = st_->db->lock();
    // An unreadable row counts as absent: the analysis runs again and writes a full record over
    // it.
    ASSERT_TRUE(db->execute("UPDATE domain_info SET data='{}' WHERE domain='contoh.co.id'"));
  }
  EXPECT_EQ(analyse("contoh.co.id").domain, "contoh.co.id");
  EXPECT_NE(stored("contoh.co.id"), "{}");
}

TEST_F(DomainInfoCommand, InvalidDomainsAndFreeMail) {
  // None of these texts yields a usable domain, and each gets the same error message.
  for (const char* bad : {"localhost", "", "  ", "budi@", "...", "@contoh"}) {
    auto r = domain_info(*st_, bad, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Domain tidak valid.");
  }
  // A free mail domain gets a record holding only domain, fetched_at and free_mail, scored 0. The
  // record is stored without a single lookup.
  const DomainInfo g = analyse("Budi@GMAIL.com");
  EXPECT_EQ(dump_json(domain_info_to_json(g)),
            fmt::format(R"({{"domain":"gmail.com","fetched_at":{},"free_mail":true,"reachable":false,)"
                        R"("blocked_status":null,"site_url":null,"site_title":null,"platform":null,)"
                        R"("tranco_rank":null,"tranco_unavailable":false,"registered_at":null,)"
                        R"("age_source":null,"last_post_at":null,"activity_source":null,)"
                        R"("post_count":null,"post_count_approx":false,"guest_url":null,)"
                        R"("guest_label":null,"contact_emails":[],"contact_url":null,"mx_ok":null,)"
                        R"("score":0,"score_parts":[]}})",
                        now_.load()));
  EXPECT_TRUE(stored("gmail.com"));
  EXPECT_EQ(requests(), 0) << "nothing leaves the machine";
}

TEST_F(DomainInfoCommand, AnAddressAndItsBareDomainShareOneCacheEntry) {
  // domains_cached returns only entries already in the cache, as DomainInfo records; this helper
  // keeps just their domains.
  auto cached = [&](std::vector<std::string> texts) {
    auto r = domains_cached(*st_, texts);
    EXPECT_TRUE(r) << r.error();
    std::vector<std::string> out;
    for (const auto& d : r.value_or(std::vector<DomainInfo>{})) out.push_back(d.domain);
    return out;
  };
  EXPECT_TRUE(cached({}).empty());
  EXPECT_TRUE(cached({"contoh.co.id"}).empty());
  const DomainInfo d = analyse("sales@contoh.co.id");
  const int n = requests();
  EXPECT_EQ(analyse("contoh.co.id"), d);
  EXPECT_EQ(requests(), n);
  EXPECT_EQ(cached({"budi@contoh.co.id", "never.analysed.com", "", "www.contoh.co.id"}),
            (std::vector<std::string>{"contoh.co.id", "contoh.co.id"}));
  // Any age.
  now_ = now_.load() + 400 * kDay;
  // Moving the clock 400 days forward does not drop the entry from domains_cached.
  EXPECT_EQ(cached({"contoh.co.id"}), std::vector<std::string>{"contoh.co.id"});
}

TEST_F(DomainInfoCommand, TheLookupsRunAtOnceAndAreJoinedBeforeTheAnswer) {
  // RDAP, the list and the first resolver each wait until all three have
  // been asked: only lookups running at the same time get past.
  services_->barrier(3);
  // Resolver 0 is replaced by one that first joins the barrier. It then answers status 0 with an
  // MX record for contoh.co.id, and status 3 for any other name.
  dns_->set(0, [](const std::string& n, const std::string&) {
    services_->wait_at_barrier();
    return std::pair{200, json{{"Status", n == "contoh.co.id" ? 0 : 3},
                               {"Answer", {{{"type", 15}, {"data", "10 mx.contoh.co.id."}}}}}
                              .dump()};
  });
  const DomainInfo d = analyse("contoh.co.id");
  // All three lookups got past the barrier, which they could only do if they were running at the
  // same time.
  EXPECT_EQ(services_->barrier_passed(), 3);
  // Every result is in the answer, so every thread was waited for.
  EXPECT_EQ(d.age_source, "rdap");
  EXPECT_EQ(d.tranco_rank, 5000u);
  EXPECT_EQ(d.mx_ok, true);
}

TEST_F(DomainInfoCommand, TwoAnalysesAtOnceDownloadTheListOnce) {
  // The list is served after a 300 ms delay, so the second analysis starts while the first
  // download is still under way. A single request shows that it waited for that download instead
  // of starting its own.
  services_->set_list({200, test::list_zip(test::list_lines({{"7", "contoh.co.id"}, {"8", "other.com"}}))},
                      std::chrono::milliseconds(300));
  DomainInfo a, b;
  std::thread ta([&] { a = analyse("contoh.co.id"); });
  std::thread tb([&] { b = analyse("other.com"); });
  ta.join();
  tb.join();
  EXPECT_EQ(services_->list_asked(), 1);
  EXPECT_EQ(a.tranco_rank, 7u);
  EXPECT_EQ(b.tranco_rank, 8u);
}

TEST_F(DomainInfoCommand, WithoutAnyNetworkItAnswersWithWhatItKnowsAndCachesIt) {
  // Each host, the site included, is pointed at a loopback port with nothing listening, so every
  // connection is refused.
  const std::string closed = std::to_string(test::closed_loopback_port());
  std::vector<std::string> refused;
  for (const char* h : {"cloudflare-dns.com", "dns.google", "rdap.org", "web.archive.org",
                        "tranco-list.eu", "contoh.co.id", "www.contoh.co.id"})
    refused.push_back(std::string(h) + ":443:127.0.0.1:" + closed);
  test::HttpRoutes offline{refused};
  const DomainInfo d = analyse("contoh.co.id");
  EXPECT_TRUE(d.tranco_unavailable);
  EXPECT_FALSE(d.mx_ok.has_value());
  EXPECT_FALSE(d.registered_at.has_value());
  // With every lookup failed, 8 for the unavailable list, 5 for activity and 3 for no registration
  // make 16. That is cut to 15 because the site is unreachable, and the unknown MX adds no cap.
  EXPECT_EQ(d.score, 15);
  EXPECT_EQ(d.score_parts, [] {
    auto p = parts(8, 5, 3, 0, 0);
    p.push_back(kUnreachable);
    return p;
  }());
  EXPECT_EQ(analyse("contoh.co.id"), d) << "kept like any other analysis";
  // The failed list download leaves no part file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / kRankListPartFile));
}
