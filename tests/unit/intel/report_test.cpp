// The outreach report: its figures over a fixture of tracked threads, the
// filters, rounding, the bands and the command's JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/domain_rules.h"
#include "core/json.h"
#include "intel/domain_record.h"
#include "intel/report.h"
#include "intel/report_commands.h"
#include "support/test_support.h"
#include "unit/intel/report_fixture.h"

using namespace tv;
using namespace tvtest;

namespace {

using Rate = std::optional<double>;
// kNull stands for an expected rate that the report leaves empty, as it does whenever the
// denominator is zero.
constexpr Rate kNull = std::nullopt;

// Builds an expected ReportStats by position, so the arguments must follow the aggregate's field
// order; a field added to or reordered in ReportStats has to be mirrored here and in every call
// below. Rates are per cent with one decimal.
ReportStats stats(std::string label, int64_t contacted, int64_t replied, std::array<int64_t, 4> by_touch,
                  int64_t deals, int64_t rejected, int64_t bounced, int64_t waiting,
                  std::optional<int64_t> median, Rate reply, Rate deal, Rate bounce, Rate share,
                  Rate without_fu, int64_t cost, int64_t priced) {
  return {std::move(label), contacted, replied, by_touch, deals,  rejected, bounced, waiting,
          median,           reply,     deal,    bounce,   share,  without_fu, cost,  priced};
}

// Calls build_report and records any error as a test failure. It still returns an empty report, so
// the checks that follow run and report their own mismatches instead of reading a missing value.
OutreachReport build(Conn& c, std::optional<int64_t> since = std::nullopt,
                     std::optional<std::string> campaign = std::nullopt) {
  auto r = build_report(c, since, campaign);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? std::move(*r) : OutreachReport{};
}

// Reduces prospects to their thread keys in report order, so that both which prospects were
// selected and their order can be compared as one vector.
std::vector<std::string> keys_of(const std::vector<ReportProspect>& ps) {
  std::vector<std::string> keys;
  for (const auto& p : ps) keys.push_back(p.thread_key);
  return keys;
}

// Every campaign label in the fixture, in byte order; "(tanpa kampanye)" comes first because '('
// sorts below any letter. "Delta" is absent because t10, its only thread, has no sent mail.
const std::vector<std::string> kAllNames = {"(tanpa kampanye)", "Alpha", "Beta", "Gamma"};

}  // namespace

// Ten threads are contacted, since t10 never sent mail. Worked numbers for Beta (t3, t4, t7, t11):
// by_touch counts replies after the first mail, after follow-up 1 and after follow-up 2 or later,
// then replies with no stored reply (t7). The median of 30, 180000 and 345660 s is 180000. The
// follow-up share is 2 of the 3 replies with a known touch, 66.7. The reply rate without follow-up
// is (1 + 1) / 4, 50.0.
TEST(OutreachReport, FixtureGivesTheExpectedTable) {
  auto c = open_test_db();
  fill_report_fixture(*c);
  const OutreachReport r = build(*c);

  // Campaigns come largest first. Alpha's two timed replies, 600 and 86400 s, are an even count,
  // so their median is 43500. t5's " Alpha\t" joins Alpha after trimming.
  const std::vector<ReportStats> campaigns = {
      stats("Beta", 4, 4, {1, 0, 2, 1}, 3, 1, 0, 0, 180000, 100.0, 75.0, 0.0, 66.7, 50.0, 500000, 2),
      stats("Alpha", 3, 3, {1, 1, 0, 1}, 0, 0, 0, 0, 43500, 100.0, 0.0, 0.0, 50.0, 66.7, 0, 0),
      stats("Gamma", 2, 0, {0, 0, 0, 0}, 0, 0, 0, 2, std::nullopt, 0.0, 0.0, 0.0, kNull, 0.0, 0, 0),
      stats("(tanpa kampanye)", 1, 0, {0, 0, 0, 0}, 0, 0, 1, 0, std::nullopt, 0.0, 0.0, 100.0, kNull,
            0.0, 0, 0),
  };
  // Bands keep a fixed order rather than a size order: "Email pribadi" with one prospect comes
  // before "Belum dinilai" with nine. The gmail.com cache entry holds '{}', so no prospect gets a
  // score.
  const std::vector<ReportStats> bands = {
      stats("Email pribadi", 1, 0, {0, 0, 0, 0}, 0, 0, 0, 1, std::nullopt, 0.0, 0.0, 0.0, kNull, 0.0,
            0, 0),
      stats("Belum dinilai", 9, 7, {2, 1, 2, 2}, 3, 1, 1, 1, 86400, 77.8, 33.3, 11.1, 60.0, 44.4,
            500000, 2),
  };
  // The total median is the middle of five timed replies (30, 600, 86400, 180000 and 345660 s),
  // which is 86400. The rates divide by ten, so seven replies give 70.0.
  EXPECT_EQ(r.total, stats("Total", 10, 7, {2, 1, 2, 2}, 3, 1, 1, 2, 86400, 70.0, 30.0, 10.0, 60.0,
                           40.0, 500000, 2));
  EXPECT_EQ(r.campaigns, campaigns);
  EXPECT_EQ(r.potensi, bands);
  EXPECT_EQ(r.campaign_names, kAllNames);

  // Newest first mail first; one line per prospect.
  struct Want {
    const char* key;
    int64_t sent_count;
    std::optional<int64_t> touch, secs;
    bool replied, deal, rejected, bounced, waiting, auto_fu, free_mail;
    const char* domain;
  };
  // reply_secs runs from the first sent mail to the reply, so t4's reply after its fifth mail is 4
  // days and 60 s. t9 stays waiting because none of its inbox mail counts: the mail in the same
  // second as the first mail, the "auto" inbound, spam, drafts and trash. t11's mail in an archive
  // folder does count as a reply.
  const std::vector<Want> want = {
      {"t11", 1, 1, 30, true, true, false, false, false, false, false, "prospect.test"},
      {"t9", 2, {}, {}, false, false, false, false, true, true, false, "prospect.test"},
      {"t8", 1, {}, {}, false, false, false, false, true, false, true, "gmail.com"},
      {"t7", 1, {}, {}, true, true, false, false, false, false, false, "prospect.test"},
      {"t6", 1, {}, {}, false, false, false, true, false, false, false, "prospect.test"},
      {"t5", 1, {}, {}, true, false, false, false, false, false, false, "prospect.test"},
      {"t4", 5, 3, 4 * kDay + 60, true, false, true, false, false, false, false, "prospect.test"},
      {"t3", 3, 3, 2 * kDay + 7200, true, true, false, false, false, false, false, "prospect.test"},
      {"t2", 2, 2, kDay, true, false, false, false, false, false, false, "prospect.test"},
      {"t1", 1, 1, 600, true, false, false, false, false, false, false, "alpha.test"},
  };
  // ASSERT stops the test here, so the indexed loop below never reads past the end of either
  // vector.
  ASSERT_EQ(r.prospects.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& p = r.prospects[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.key);
    EXPECT_EQ(p.thread_key, w.key);
    EXPECT_EQ(p.sent_count, w.sent_count);
    EXPECT_EQ(p.reply_touch, w.touch);
    EXPECT_EQ(p.reply_secs, w.secs);
    EXPECT_EQ(std::make_tuple(p.replied, p.deal, p.rejected, p.bounced, p.waiting, p.auto_followup,
                              p.free_mail),
              std::make_tuple(w.replied, w.deal, w.rejected, w.bounced, w.waiting, w.auto_fu,
                              w.free_mail));
    EXPECT_EQ(p.domain, w.domain);
    EXPECT_FALSE(p.score.has_value()) << "the fixture caches no readable analysis";
  }
  // Index 0 is t11, whose price of 0 is kept as a price and not as an empty value; index 7 is t3.
  EXPECT_EQ(r.prospects[0].price, 0);
  EXPECT_EQ(r.prospects[7].price, 500000);
  // Indexes 4 and 5 are t6 and t5. A prospect keeps its stored campaign unchanged, while grouping
  // uses the trimmed label.
  EXPECT_EQ(r.prospects[4].campaign, "") << "stored campaign, not its label";
  EXPECT_EQ(r.prospects[5].campaign, " Alpha\t");
}

// The command filters from kT0 + 500 within Beta, which leaves t11 and t7. t7 is a deal marked by
// hand, so by_touch ends in 1, and only t11's 30 s enters the median. t11's price of 0 makes
// deal_priced 1 with deal_cost 0. The JSON has exactly seven keys, and its prospects array is
// empty even though two prospects are selected.
TEST(OutreachReport, CommandAnswersWithTheSevenKeysAndNoProspects) {
  test::TempDir dir;
  auto st = test::open_app_state_for_testing(dir.path());
  {
    auto db = st->db->lock();
    fill_report_fixture(*db);
  }
  auto r = outreach_report(*st, kT0 + 500, std::string("Beta"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump_json(*r),
            R"j({"since":1700000500,"campaign":"Beta","total":{"label":"Total","contacted":2,)j"
            R"j("replied":2,"by_touch":[1,0,0,1],"deals":2,"rejected":0,"bounced":0,"waiting":0,)j"
            R"j("median_reply_secs":30,"reply_rate":100.0,"deal_rate":100.0,"bounce_rate":0.0,)j"
            R"j("followup_share":0.0,"reply_rate_without_fu":100.0,"deal_cost":0,"deal_priced":1},)j"
            R"j("campaigns":[{"label":"Beta","contacted":2,"replied":2,"by_touch":[1,0,0,1],)j"
            R"j("deals":2,"rejected":0,"bounced":0,"waiting":0,"median_reply_secs":30,)j"
            R"j("reply_rate":100.0,"deal_rate":100.0,"bounce_rate":0.0,"followup_share":0.0,)j"
            R"j("reply_rate_without_fu":100.0,"deal_cost":0,"deal_priced":1}],)j"
            R"j("potensi":[{"label":"Belum dinilai","contacted":2,"replied":2,"by_touch":[1,0,0,1],)j"
            R"j("deals":2,"rejected":0,"bounced":0,"waiting":0,"median_reply_secs":30,)j"
            R"j("reply_rate":100.0,"deal_rate":100.0,"bounce_rate":0.0,"followup_share":0.0,)j"
            R"j("reply_rate_without_fu":100.0,"deal_cost":0,"deal_priced":1}],)j"
            R"j("campaign_names":["(tanpa kampanye)","Alpha","Beta","Gamma"],"prospects":[]})j");
}

TEST(OutreachReport, CachedAnalysesGiveScoresAndBands) {
  auto c = open_test_db();
  fill_report_fixture(*c);
  auto cache = [&](const std::string& domain, int64_t score) {
    DomainInfo d;
    d.domain = domain;
    d.score = score;
    d.free_mail = is_free_mail_domain(domain);
    // Inside the lambda, ASSERT_TRUE only returns from the lambda, so a failed store is recorded
    // and the test continues.
    ASSERT_TRUE(store_domain_info(*c, d));
  };
  cache("alpha.test", 75);
  cache("prospect.test", 40);
  cache("gmail.com", 90);  // a free-mail contact stays in its own band
  auto labels = [](const OutreachReport& r) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& b : r.potensi) out.emplace_back(b.label, b.contacted);
    return out;
  };
  OutreachReport r = build(*c);
  EXPECT_EQ(labels(r), (std::vector<std::pair<std::string, int64_t>>{
                           {"Tinggi (60–100)", 1}, {"Sedang (35–59)", 8}, {"Email pribadi", 1}}));
  for (const auto& p : r.prospects) {
    SCOPED_TRACE(p.thread_key);
    if (p.domain == "alpha.test") EXPECT_EQ(p.score, 75);
    else if (p.domain == "prospect.test") EXPECT_EQ(p.score, 40);
    else EXPECT_FALSE(p.score.has_value());
  }

  // A stored analysis that does not read back leaves the prospect unscored.
  ASSERT_TRUE(c->execute("UPDATE domain_info SET data='{\"score\":75}' WHERE domain='alpha.test'"));
  // Only the data column of alpha.test changes. After that, t1 falls back to "Belum dinilai", so a
  // prospect's band depends on its stored record reading back; the unrated band is listed after
  // "Email pribadi".
  r = build(*c);
  EXPECT_EQ(labels(r), (std::vector<std::pair<std::string, int64_t>>{
                           {"Sedang (35–59)", 8}, {"Email pribadi", 1}, {"Belum dinilai", 1}}));
}

// With no rows, every rate and the median are null because each denominator is zero, while the
// counts and deal_cost are 0 and every array is empty.
TEST(OutreachReport, EmptyStoreGivesAnEmptyReport) {
  test::TempDir dir;
  auto st = test::open_app_state_for_testing(dir.path());
  auto r = outreach_report(*st, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dump_json(*r),
            R"j({"since":null,"campaign":null,"total":{"label":"Total","contacted":0,"replied":0,)j"
            R"j("by_touch":[0,0,0,0],"deals":0,"rejected":0,"bounced":0,"waiting":0,)j"
            R"j("median_reply_secs":null,"reply_rate":null,"deal_rate":null,"bounce_rate":null,)j"
            R"j("followup_share":null,"reply_rate_without_fu":null,"deal_cost":0,"deal_priced":0},)j"
            R"j("campaigns":[],"potensi":[],"campaign_names":[],"prospects":[]})j");

  // Records without sent mail give the same empty report.
  {
    // The locked connection lives only within this block, so it has ended before outreach_report
    // runs again.
    auto db = st->db->lock();
    add_account(*db);
    add_report_row(*db, {.thread_key = "x", .campaign = "Solo", .status = "dibalas"});
    add_mail(*db, "x", "inbox", kT0);
  }
  auto again = outreach_report(*st, std::nullopt, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  // A thread that has a reply but no sent mail is neither counted nor named, so campaign_names
  // stays an empty array.
  EXPECT_EQ((*again)["total"]["contacted"], 0);
  EXPECT_EQ((*again)["campaign_names"], ojson::array());
}

// since is inclusive: t6's first mail at exactly kT0 + 500 is selected at that value and dropped
// at kT0 + 501. The campaign filter matches the trimmed label, so "Alpha" finds t5 and "(tanpa
// kampanye)" finds the empty campaign.
TEST(OutreachReport, PeriodAndCampaignFilters) {
  auto c = open_test_db();
  fill_report_fixture(*c);
  struct Case {
    std::optional<int64_t> since;
    std::optional<std::string> campaign;
    std::vector<std::string> selected;
  };
  const std::vector<Case> cases = {
      // A first mail at exactly `since` is selected.
      {kT0 + 500, std::nullopt, {"t11", "t9", "t8", "t7", "t6"}},
      {kT0 + 501, std::nullopt, {"t11", "t9", "t8", "t7"}},
      {std::nullopt, "Beta", {"t11", "t7", "t4", "t3"}},
      {std::nullopt, "Alpha", {"t5", "t2", "t1"}},  // " Alpha\t" has the same label
      {std::nullopt, "(tanpa kampanye)", {"t6"}},
      {kT0 + 500, "Beta", {"t11", "t7"}},
      // The argument is compared as passed: neither trimmed nor folded.
      {std::nullopt, "", {}},
      {std::nullopt, " Beta", {}},
      {std::nullopt, "beta", {}},
      {std::nullopt, "Delta", {}},  // only a thread without sent mail
  };
  for (const auto& k : cases) {
    // Names each case by its campaign and since, printing 0 when since is absent.
    SCOPED_TRACE(k.campaign.value_or("(none)") + " since " + std::to_string(k.since.value_or(0)));
    const OutreachReport r = build(*c, k.since, k.campaign);
    EXPECT_EQ(keys_of(r.prospects), k.selected);
    EXPECT_EQ(r.total.contacted, static_cast<int64_t>(k.selected.size()));
    // campaign_names lists every contacted campaign whatever the filters are, in each case here.
    EXPECT_EQ(r.campaign_names, kAllNames) << "names ignore the filters";
    EXPECT_EQ(r.since, k.since);
    EXPECT_EQ(r.campaign, k.campaign);
    // An empty selection has zero contacted, so there are no campaign or band rows and the total
    // reply rate is null.
    if (k.selected.empty()) {
      EXPECT_TRUE(r.campaigns.empty());
      EXPECT_TRUE(r.potensi.empty());
      EXPECT_EQ(r.total.reply_rate, std::nullopt);
    }
  }
}

// Groups sort by prospect count, largest first, and ties sort by label bytes. A and C both have
// three, so A comes first; Ab, a and the two-byte label have one each. campaign_names use byte
// order alone, so upper case comes before lower case, and the label with a non-ASCII lead byte
// comes last.
TEST(OutreachReport, CampaignGroupsBySizeThenNameAndNamesByBytes) {
  auto c = open_test_db();
  add_account(*c);
  int n = 0;
  for (auto [camp, count] : std::vector<std::pair<std::string, int>>{
           {"C", 3}, {"B", 5}, {"A", 3}, {"a", 1}, {"\xC3\x81", 1}, {"Ab", 1}}) {
    for (int i = 0; i < count; ++i, ++n) {
      const std::string key = "k" + std::to_string(n);
      add_report_row(*c, {.thread_key = key, .campaign = camp});
      add_mail(*c, key, "sent", kT0 + n);
    }
  }
  const OutreachReport r = build(*c);
  std::vector<std::string> order;
  for (const auto& s : r.campaigns) order.push_back(s.label);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A", "C", "Ab", "a", "\xC3\x81"}));
  EXPECT_EQ(r.campaign_names, (std::vector<std::string>{"A", "Ab", "B", "C", "a", "\xC3\x81"}));
}

// A price stored as text makes the whole build fail with an error message rather than skipping the
// row.
TEST(OutreachReport, ColumnOfAnotherTypeFailsTheBuild) {
  auto c = open_test_db();
  fill_report_fixture(*c);
  ASSERT_TRUE(c->execute("UPDATE outreach SET price='banyak' WHERE thread_key='t3'"));
  auto r = build_report(*c, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

// report_rate gives n/d as a per cent with one decimal, rounding halves away from zero. 1/16 is
// 6.25, which gives 6.3; 1/2000 is 0.05, which gives 0.1, while 1/2001 falls just below and gives
// 0.0. A zero denominator gives no rate.
TEST(ReportStats, RatesRoundHalvesAwayFromZero) {
  struct Case {
    int64_t n, d;
    Rate want;
  };
  const std::vector<Case> cases = {
      {1, 3, 33.3},  {2, 3, 66.7},   {1, 16, 6.3},   {5, 16, 31.3}, {1, 8, 12.5},
      {1, 2000, 0.1}, {1, 2001, 0.0}, {3, 3, 100.0}, {0, 7, 0.0},   {1, 0, kNull}, {0, 0, kNull},
  };
  for (const auto& k : cases) EXPECT_EQ(report_rate(k.n, k.d), k.want) << k.n << "/" << k.d;
}

TEST(ReportStats, MedianAndSharesAndPrices) {
  auto replied = [](std::optional<int64_t> touch, std::optional<int64_t> secs) {
    ReportProspect p;
    p.replied = true;
    p.reply_touch = touch;
    p.reply_secs = secs;
    return p;
  };
  // Even count: the two middle values halved, rounded down.
  auto even = report_stats("x", {replied(1, 201), replied(1, 100)});
  EXPECT_EQ(even.median_reply_secs, 150);
  // The values are sorted before the middle is taken: 5, 900 and 7 give 7, not 900.
  auto odd = report_stats("x", {replied(1, 5), replied(2, 900), replied(3, 7)});
  EXPECT_EQ(odd.median_reply_secs, 7);
  // Large values do not overflow the halved sum.
  const int64_t big = std::numeric_limits<int64_t>::max() - 1;
  EXPECT_EQ(report_stats("x", {replied(1, big), replied(1, big)}).median_reply_secs, big);

  // One reply after follow-up 1 and none after the first mail: all of it.
  EXPECT_EQ(report_stats("x", {replied(2, 10)}).followup_share, 100.0);
  // Replies without a stored reply are no part of the share.
  auto manual = report_stats("x", {replied(std::nullopt, std::nullopt)});
  // A reply with no touch counts in by_touch[3] and in the reply rate without follow-up. It stays
  // out of the follow-up share and the median, which use only replies with a stored time.
  EXPECT_EQ(manual.followup_share, kNull);
  EXPECT_EQ(manual.by_touch, (std::array<int64_t, 4>{0, 0, 0, 1}));
  EXPECT_EQ(manual.reply_rate_without_fu, 100.0);
  EXPECT_EQ(manual.median_reply_secs, std::nullopt);

  ReportProspect free_deal, priced_zero, priced, no_deal;
  free_deal.deal = true;
  priced_zero.deal = true;
  priced_zero.price = 0;
  priced.deal = true;
  priced.price = 12000;
  no_deal.price = 99999;  // a price without a deal is no cost
  // deal_cost sums the prices of deals only. deal_priced counts deals that have any price,
  // including 0, so the count is 2 while the cost is 12000.
  auto s = report_stats("x", {free_deal, priced_zero, priced, no_deal});
  EXPECT_EQ(s.deals, 3);
  EXPECT_EQ(s.deal_cost, 12000);
  EXPECT_EQ(s.deal_priced, 2);
}

// A score from 60 to 100 is Tinggi, from 35 to 59 Sedang, and anything lower, even a negative
// score, Rendah. Free mail wins over any score, and no score gives "Belum dinilai".
TEST(ReportStats, BandsAndCampaignLabels) {
  auto with = [](std::optional<int64_t> score, bool free_mail) {
    ReportProspect p;
    p.score = score;
    p.free_mail = free_mail;
    return p;
  };
  EXPECT_EQ(band_label(with(60, false)), "Tinggi (60–100)");
  EXPECT_EQ(band_label(with(100, false)), "Tinggi (60–100)");
  EXPECT_EQ(band_label(with(59, false)), "Sedang (35–59)");
  EXPECT_EQ(band_label(with(35, false)), "Sedang (35–59)");
  EXPECT_EQ(band_label(with(34, false)), "Rendah (0–34)");
  EXPECT_EQ(band_label(with(-3, false)), "Rendah (0–34)");
  EXPECT_EQ(band_label(with(std::nullopt, false)), "Belum dinilai");
  EXPECT_EQ(band_label(with(std::nullopt, true)), "Email pribadi");
  EXPECT_EQ(band_label(with(90, true)), "Email pribadi");

  // campaign_label trims non-ASCII white space at both ends but keeps the spaces inside a name. A
  // label that trims to nothing becomes "(tanpa kampanye)".
  EXPECT_EQ(campaign_label("  Alpha \xE3\x80\x80"), "Alpha");  // ideographic space
  EXPECT_EQ(campaign_label("\t \xC2\xA0"), "(tanpa kampanye)");
  EXPECT_EQ(campaign_label(""), "(tanpa kampanye)");
  EXPECT_EQ(campaign_label("Promo  Mei"), "Promo  Mei");

  // An empty contact address has an empty domain and no band but "Belum dinilai".
  auto c = open_test_db();
  add_account(*c);
  // The contact address here is empty.
  add_report_row(*c, {.thread_key = "e", .campaign = "X", .contact_email = ""});
  add_mail(*c, "e", "sent", kT0);
  const OutreachReport r = build(*c);
  ASSERT_EQ(r.prospects.size(), 1u);
  EXPECT_EQ(r.prospects[0].domain, "");
  ASSERT_EQ(r.potensi.size(), 1u);
  EXPECT_EQ(r.potensi[0].label, "Belum dinilai");
}
