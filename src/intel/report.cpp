/*
 * Rebuilds the outreach report from the database on each call. read_outreach_rows loads every
 * outreach record, and sent_dates and first_reply turn each thread with sent mail into a
 * ReportProspect in make_prospect. build_report sorts the prospects newest first, then collects
 * the campaign names from all of them before the since and campaign filters pick the prospects
 * that are counted. stats_of then sums the total, each campaign and each potential band. The two
 * JSON functions serialize the result.
 */
#include "intel/report.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/domain_rules.h"
#include "core/unicode.h"
#include "intel/domain_record.h"
#include "outreach/local_time.h"

namespace tv {

namespace {

// The column order here is the order read_outreach_rows reads them in; the two must change
// together.
constexpr const char* kOutreachRows =
    "SELECT thread_key, contact_email, contact_name, campaign, status, auto_followup, "
    "bounced_at, price FROM outreach";
// Both read the thread's rows of the index on (thread_key, date, folder,
// inbound_kind, ...) alone.
constexpr const char* kSentDates =
    "SELECT date FROM messages WHERE thread_key=?1 AND folder='sent' ORDER BY date";
// MIN over no matching rows still yields one row holding NULL, so a thread without a reply gives
// an empty optional rather than no row. The strict `>` leaves out a reply dated in the same second
// as the first sent mail.
constexpr const char* kFirstReply =
    "SELECT MIN(date) FROM reply_messages WHERE thread_key=?1 AND date > ?2";

// Fields in the column order of kOutreachRows.
struct OutreachRow {
  std::string thread_key, contact_email, contact_name, campaign, status;
  int64_t auto_followup = 0;
  std::optional<int64_t> bounced_at, price;
};

// Reads the columns in SELECT order; the first reader error ends the whole read with that error.
Result<std::vector<OutreachRow>> read_outreach_rows(Conn& c) {
  TV_ASSIGN(Stmt st, c.prepare(kOutreachRows));
  return collect_rows(st, [](RowReader& row) -> Result<OutreachRow> {
    OutreachRow r;
    TV_ASSIGN(r.thread_key, row.strict_text());
    TV_ASSIGN(r.contact_email, row.strict_text());
    TV_ASSIGN(r.contact_name, row.strict_text());
    TV_ASSIGN(r.campaign, row.strict_text());
    TV_ASSIGN(r.status, row.strict_text());
    TV_ASSIGN(r.auto_followup, row.strict_i64());
    TV_ASSIGN(r.bounced_at, row.strict_opt_i64());
    TV_ASSIGN(r.price, row.strict_opt_i64());
    return r;
  });
}

// The dates come back in ascending order, as make_prospect needs. A thread with no sent mail gives
// an empty vector.
Result<std::vector<int64_t>> sent_dates(Conn& c, const std::string& thread_key) {
  std::vector<int64_t> dates;
  TV_ASSIGN(Stmt st, c.prepare(kSentDates));
  st.bind(1, thread_key);
  while (true) {
    TV_ASSIGN(bool more, st.step());
    if (!more) break;
    RowReader r(st);
    TV_ASSIGN(int64_t d, r.strict_i64());
    TV_TRY(r.done());
    dates.push_back(d);
  }
  return dates;
}

// `after` is the thread's first sent date, so only replies that come after it count.
Result<std::optional<int64_t>> first_reply(Conn& c, const std::string& thread_key, int64_t after) {
  TV_ASSIGN(Stmt st, c.prepare(kFirstReply));
  st.bind(1, thread_key).bind(2, after);
  TV_ASSIGN(bool row, st.step());
  if (!row) return fail(kNoRows);
  RowReader r(st);
  TV_ASSIGN(std::optional<int64_t> reply, r.strict_opt_i64());
  TV_TRY(r.done());
  return reply;
}

// Statuses that still count as waiting for an answer.
bool is_open_status(std::string_view s) {
  return s == "baru" || s == "terkirim" || s == "followup1" || s == "followup2";
}

// `sent` must be non-empty and ascending. reply_touch counts the sent mails dated at or before the
// reply, capped at 3. With mails sent at 100, 200 and 300 and a reply at 250, upper_bound stops at
// 300, giving touch 2. Because the reply is later than the first mail, the count is at least 1.
Result<ReportProspect> make_prospect(Conn& c, OutreachRow&& row,
                                     const std::vector<int64_t>& sent) {
  ReportProspect p;
  p.first_sent = sent.front();
  p.sent_count = static_cast<int64_t>(sent.size());
  TV_ASSIGN(const std::optional<int64_t> reply, first_reply(c, row.thread_key, p.first_sent));
  if (reply) {
    // A sent mail dated in the same second as the reply counts as before it.
    const auto upto = std::upper_bound(sent.begin(), sent.end(), *reply);
    p.reply_touch = std::min<int64_t>(upto - sent.begin(), 3);
    p.reply_secs = sat::sub(*reply, p.first_sent);
  }
  p.deal = row.status == "deal";
  p.rejected = row.status == "ditolak";
  // A status set by hand to dibalas or deal also counts as replied; reply_touch then stays empty
  // and stats_of files the reply under by_touch[3].
  p.replied = reply.has_value() || row.status == "dibalas" || p.deal;
  p.bounced = row.bounced_at.has_value();
  p.waiting = !p.replied && !p.bounced && is_open_status(row.status);
  p.auto_followup = row.auto_followup != 0;
  p.domain = registrable_domain(row.contact_email);
  p.free_mail = is_free_mail_domain(p.domain);
  // Free-mail domains are never scored; band_label puts them in their own band.
  if (!p.free_mail) {
    // A failed cache read leaves the prospect unscored; the report goes on.
    auto score = cached_domain_score(c, p.domain);
    if (score) p.score = *score;
  }
  // The strings are moved out only here, after first_reply has used row.thread_key.
  p.price = row.price;
  p.thread_key = std::move(row.thread_key);
  p.contact_email = std::move(row.contact_email);
  p.contact_name = std::move(row.contact_name);
  p.campaign = std::move(row.campaign);
  p.status = std::move(row.status);
  return p;
}

}  // namespace

// No cached analysis gives an empty optional; a read error is passed on.
Result<std::optional<int64_t>> cached_domain_score(Conn& c, const std::string& domain) {
  TV_ASSIGN(auto info, read_cached_domain_info(c, domain));
  if (!info) return std::optional<int64_t>();
  return std::optional<int64_t>(info->score);
}

// Example: 1 of 3 gives 1000/3 = 333.33, rounded to 333, which is 33.3; 2 of 3 gives 66.7.
std::optional<double> report_rate(int64_t n, int64_t d) {
  if (d == 0) return std::nullopt;
  return std::round(static_cast<double>(n) * 1000.0 / static_cast<double>(d)) / 10.0;
}

// Blank and whitespace-only campaigns all fall into the one kNoCampaignLabel group.
std::string campaign_label(std::string_view campaign) {
  std::string label = trim_unicode(campaign);
  if (label.empty()) return std::string(kNoCampaignLabel);
  return label;
}

// Scores of 60 and up fall in band 0 and 35 to 59 in band 1. Anything lower, negatives included,
// falls in band 2, and an unscored business domain in band 4.
std::string_view band_label(const ReportProspect& p) {
  if (p.free_mail) return kPotentialBands[3];
  if (!p.score) return kPotentialBands[4];
  if (*p.score >= 60) return kPotentialBands[0];
  if (*p.score >= 35) return kPotentialBands[1];
  return kPotentialBands[2];
}

namespace {

// by_touch maps reply_touch 1 to 3 onto indexes 0 to 2; a reply with no known touch goes to index
// 3.
ReportStats stats_of(std::string label, const std::vector<const ReportProspect*>& prospects) {
  ReportStats s;
  s.label = std::move(label);
  s.contacted = static_cast<int64_t>(prospects.size());
  std::vector<int64_t> secs;
  for (const ReportProspect* p : prospects) {
    if (p->replied) {
      ++s.replied;
      ++s.by_touch[p->reply_touch ? static_cast<size_t>(*p->reply_touch - 1) : 3];
    }
    s.deals += p->deal;
    s.rejected += p->rejected;
    s.bounced += p->bounced;
    s.waiting += p->waiting;
    // Only deals with a price add to deal_cost, and deal_priced counts them so the workbook can
    // average over priced deals alone.
    if (p->deal && p->price) {
      s.deal_cost = sat::add(s.deal_cost, *p->price);
      ++s.deal_priced;
    }
    if (p->reply_secs) secs.push_back(*p->reply_secs);
  }
  if (!secs.empty()) {
    std::sort(secs.begin(), secs.end());
    const size_t mid = secs.size() / 2;
    // The lower middle plus half the gap: the halved sum, rounded down,
    // without the sum's overflow.
    s.median_reply_secs =
        secs.size() % 2 ? secs[mid] : secs[mid - 1] + (secs[mid] - secs[mid - 1]) / 2;
  }
  const auto& t = s.by_touch;
  s.reply_rate = report_rate(s.replied, s.contacted);
  s.deal_rate = report_rate(s.deals, s.contacted);
  s.bounce_rate = report_rate(s.bounced, s.contacted);
  // followup_share covers only replies with a known touch. For example, by_touch {6, 3, 1, 2}
  // gives 4 of 10, which is 40.0. reply_rate_without_fu counts first-mail replies and hand-set
  // replies over everyone contacted.
  s.followup_share = report_rate(t[1] + t[2], t[0] + t[1] + t[2]);
  s.reply_rate_without_fu = report_rate(t[0] + t[3], s.contacted);
  return s;
}

}  // namespace

// Wraps the prospects in a pointer view so stats_of serves both this call and the grouped groups
// in build_report.
ReportStats report_stats(std::string label, const std::vector<ReportProspect>& prospects) {
  std::vector<const ReportProspect*> all;
  all.reserve(prospects.size());
  for (const auto& p : prospects) all.push_back(&p);
  return stats_of(std::move(label), all);
}

Result<OutreachReport> build_report(Conn& c, std::optional<int64_t> since,
                                    const std::optional<std::string>& campaign) {
  TV_ASSIGN(std::vector<OutreachRow> rows, read_outreach_rows(c));
  std::vector<ReportProspect> all;
  all.reserve(rows.size());
  for (auto& row : rows) {
    TV_ASSIGN(const std::vector<int64_t> sent, sent_dates(c, row.thread_key));
    if (sent.empty()) continue;  // never contacted: in no group, no campaign name
    TV_ASSIGN(ReportProspect p, make_prospect(c, std::move(row), sent));
    all.push_back(std::move(p));
  }
  // Stable, so prospects with the same first_sent keep the order their outreach rows were read in.
  std::stable_sort(all.begin(), all.end(), [](const ReportProspect& a, const ReportProspect& b) {
    return a.first_sent > b.first_sent;
  });

  OutreachReport r;
  r.since = since;
  r.campaign = campaign;
  std::vector<std::string> labels;
  labels.reserve(all.size());
  // labels stays index-aligned with `all`. campaign_names is built before filtering, so it lists
  // every campaign even when a filter hides it.
  for (const auto& p : all) labels.push_back(campaign_label(p.campaign));
  r.campaign_names = labels;
  std::sort(r.campaign_names.begin(), r.campaign_names.end());
  r.campaign_names.erase(std::unique(r.campaign_names.begin(), r.campaign_names.end()),
                         r.campaign_names.end());

  // Keeps each selected prospect's label aligned with r.prospects, because labels[i] is moved out
  // below.
  std::vector<std::string> selected_labels;
  for (size_t i = 0; i < all.size(); ++i) {
    if (since && all[i].first_sent < *since) continue;
    // The filter matches the trimmed label, so passing kNoCampaignLabel selects the blank
    // campaigns.
    if (campaign && labels[i] != *campaign) continue;
    r.prospects.push_back(std::move(all[i]));
    selected_labels.push_back(std::move(labels[i]));
  }
  // The total covers only the selected prospects.
  r.total = report_stats("Total", r.prospects);

  // Groups in the order of the sorted names, each keeping the prospects' order.
  std::vector<std::vector<const ReportProspect*>> by_campaign(r.campaign_names.size());
  std::array<std::vector<const ReportProspect*>, kPotentialBands.size()> by_band;
  for (size_t i = 0; i < r.prospects.size(); ++i) {
    // Each selected label is in the sorted, unique campaign_names, so lower_bound lands on its
    // exact entry.
    const auto name = std::lower_bound(r.campaign_names.begin(), r.campaign_names.end(),
                                       selected_labels[i]);
    by_campaign[static_cast<size_t>(name - r.campaign_names.begin())].push_back(&r.prospects[i]);
    // band_label always returns an element of kPotentialBands, so find never reaches the end. The
    // pointers into r.prospects stay valid only because r.prospects does not grow after this loop.
    const auto band = std::find(kPotentialBands.begin(), kPotentialBands.end(),
                                band_label(r.prospects[i]));
    by_band[static_cast<size_t>(band - kPotentialBands.begin())].push_back(&r.prospects[i]);
  }
  for (size_t i = 0; i < by_campaign.size(); ++i)
    if (!by_campaign[i].empty()) r.campaigns.push_back(stats_of(r.campaign_names[i], by_campaign[i]));
  // Largest campaign first; the stable sort keeps name order among campaigns with equal counts.
  std::stable_sort(r.campaigns.begin(), r.campaigns.end(),
                   [](const ReportStats& a, const ReportStats& b) { return a.contacted > b.contacted; });
  // Bands stay in their fixed order, and empty ones are left out.
  for (size_t i = 0; i < by_band.size(); ++i)
    if (!by_band[i].empty()) r.potensi.push_back(stats_of(std::string(kPotentialBands[i]), by_band[i]));
  return r;
}

ojson report_stats_to_json(const ReportStats& s) {
  ojson o = ojson::object();
  o["label"] = s.label;
  o["contacted"] = s.contacted;
  o["replied"] = s.replied;
  o["by_touch"] = ojson::array({s.by_touch[0], s.by_touch[1], s.by_touch[2], s.by_touch[3]});
  o["deals"] = s.deals;
  o["rejected"] = s.rejected;
  o["bounced"] = s.bounced;
  o["waiting"] = s.waiting;
  o["median_reply_secs"] = or_null(s.median_reply_secs);
  o["reply_rate"] = or_null(s.reply_rate);
  o["deal_rate"] = or_null(s.deal_rate);
  o["bounce_rate"] = or_null(s.bounce_rate);
  o["followup_share"] = or_null(s.followup_share);
  o["reply_rate_without_fu"] = or_null(s.reply_rate_without_fu);
  o["deal_cost"] = s.deal_cost;
  o["deal_priced"] = s.deal_priced;
  return o;
}

ojson outreach_report_to_json(const OutreachReport& r) {
  ojson o = ojson::object();
  o["since"] = or_null(r.since);
  o["campaign"] = or_null(r.campaign);
  o["total"] = report_stats_to_json(r.total);
  o["campaigns"] = ojson::array();
  for (const auto& s : r.campaigns) o["campaigns"].push_back(report_stats_to_json(s));
  o["potensi"] = ojson::array();
  for (const auto& s : r.potensi) o["potensi"].push_back(report_stats_to_json(s));
  o["campaign_names"] = r.campaign_names;
  o["prospects"] = ojson::array();
  return o;
}

}  // namespace tv
