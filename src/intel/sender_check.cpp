/*
 * Judges a sender domain's SPF, DKIM and DMARC records. check_sender_domain takes the domain from
 * the address and answers free-mail domains at once. Otherwise it picks the provider from the SMTP
 * host or the MX hosts, then runs the SPF, the DMARC and every DKIM probe lookup in parallel on
 * the background task group. After that batch, a single SPF record is walked through its includes
 * and redirects on this thread to count lookups. judge_spf, judge_dkim and judge_dmarc each turn
 * one lookup into an Item built with make_auth_item, and overall_of folds the three statuses into
 * one.
 */
#include "intel/sender_check.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/task_group.h"
#include "intel/dns_lookup.h"
#include "mail/domain_rules.h"
#include "mail/text_util.h"

namespace tv {

namespace {

using TxtLookup = Result<std::vector<std::string>>;

// Past this many counted lookups no further include or redirect is fetched.
constexpr int kSpfFollowLimit = 12;
// Receivers treat an SPF record needing more lookups than this as an error.
constexpr int kSpfLookupLimit = 10;
// A found DKIM record is shown as its selector and its first 90 code points, followed by an
// ellipsis.
constexpr size_t kDkimExcerptChars = 90;

// lookups counts every lookup-costing term met in the record and in each fetched include or
// redirect, including terms past the follow limit. followed holds the lower-cased targets actually
// fetched, in fetch order, and keeps a name from being fetched twice.
struct SpfCount {
  int lookups = 0;
  std::vector<std::string> followed;
};

// Resumes searching after the inserted text, so the replacement is never rescanned; e.g. replacing
// "+all" with "~all" in "v=spf1 +all" gives "v=spf1 ~all".
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

std::string join_lines(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += '\n';
    out += texts[i];
  }
  return out;
}

// Counts code points rather than bytes by stepping with next_code_point, so the cut never splits a
// multi-byte UTF-8 sequence; a shorter string comes back whole.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) mail::next_code_point(s, i);
  return std::string(s.substr(0, i));
}

// The DNS lookups an SPF record costs its receivers, following includes and
// redirects one at a time (the names followed serve the provider test).
SpfCount count_spf_lookups(const HttpAgent& agent, const std::string& record) {
  SpfCount c;
  // Records wait on a stack, so a fetched include is examined only after the rest of the current
  // record has been counted.
  std::vector<std::string> stack{record};
  while (!stack.empty()) {
    const std::string rec = std::move(stack.back());
    stack.pop_back();
    for (const auto& raw : split_white_space(rec)) {
      std::string_view w(raw);
      // Qualifiers are stripped so that "~include:x" counts like "include:x".
      while (!w.empty() && (w[0] == '+' || w[0] == '-' || w[0] == '~' || w[0] == '?'))
        w.remove_prefix(1);
      const std::string word = lower_full(w);
      std::string_view prefix;
      if (word.starts_with("include:")) prefix = "include:";
      else if (word.starts_with("redirect=")) prefix = "redirect=";
      if (!prefix.empty()) {
        // Counted before the follow test, so includes past the limit, repeated targets and failed
        // lookups still add to the total.
        ++c.lookups;
        std::string target = word.substr(prefix.size());
        // A target already followed is not fetched again, which ends include loops. Once more than
        // 12 lookups are counted nothing more is fetched, so at most 12 TXT fetches happen.
        if (c.lookups <= kSpfFollowLimit &&
            std::find(c.followed.begin(), c.followed.end(), target) == c.followed.end()) {
          c.followed.push_back(target);
          auto texts = lookup_txt(agent, target);
          // A failed lookup or a target without an SPF record adds nothing more; only the target's
          // first SPF record is followed.
          if (texts) {
            auto it = std::find_if(texts->begin(), texts->end(),
                                   [](const std::string& t) { return is_spf_record(t); });
            if (it != texts->end()) stack.push_back(*it);
          }
        }
      } else if (word == "a" || word == "mx" || word.starts_with("a:") || word.starts_with("a/") ||
                 word.starts_with("mx:") || word.starts_with("mx/") || word.starts_with("ptr") ||
                 word.starts_with("exists:")) {
        ++c.lookups;
      }
    }
  }
  return c;
}

Item judge_spf(const TxtLookup& lookup, const std::optional<SpfCount>& count,
               const std::string& domain, const ProviderInfo& provider) {
  // The first check that applies decides, in this order: lookup failure, no record, several
  // records, a pass-all ending, too many lookups, an unauthorised provider, no closing term, ?all,
  // and only then ok.
  if (!lookup) return make_auth_item("unknown", lookup.error(), std::nullopt, std::nullopt);
  std::vector<std::string> texts;
  for (const auto& t : *lookup)
    if (is_spf_record(t)) texts.push_back(t);
  const std::string suggestion(provider.spf_suggestion);
  if (texts.empty())
    return make_auth_item(
        "bad",
        "Tidak ada record SPF. Server penerima tidak bisa memastikan email ini sah dari domain "
        "kamu.",
        std::nullopt, fmt::format("Tambah TXT di {}:\nv=spf1 {} ~all", domain, suggestion));
  // Several SPF records are reported before any content is read; the caller counts lookups only
  // when there is exactly one record.
  if (texts.size() >= 2)
    return make_auth_item(
        "bad",
        fmt::format("Ada {} record SPF. Standar hanya boleh satu — hasilnya SPF dianggap error "
                    "(permerror).",
                    texts.size()),
        join_lines(texts), "Gabungkan jadi satu record TXT v=spf1 ... dan hapus yang lain.");

  const std::string record = trim_white_space(texts[0]);
  const std::string lower = lower_full(record);
  const auto words = split_white_space(lower);
  auto has_word = [&](std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
  };
  // Without a count the lookup-limit test below can never trigger.
  const int lookups = count ? count->lookups : 0;

  // A bare "all" carries the default + qualifier, so it is judged like "+all", and the suggested
  // record rewrites both forms to ~all.
  if (has_word("+all") || has_word("all")) {
    const std::string softfail = replace_all(replace_all(lower, "+all", "~all"), " all", " ~all");
    return make_auth_item(
        "bad",
        "SPF diakhiri +all: siapa pun boleh mengirim atas nama domain ini. Sama saja tanpa SPF, "
        "dan jadi tanda spam.",
        record, "Ganti akhir record menjadi ~all:\n" + softfail);
  }
  // Example: includes that add up to 11 counted lookups exceed the limit of 10 and make the record
  // bad, even though it parses.
  if (lookups > kSpfLookupLimit)
    return make_auth_item(
        "bad",
        fmt::format("SPF butuh {}+ DNS lookup (batas 10). Penerima akan menganggap SPF error.",
                    lookups),
        record,
        "Kurangi include yang tidak dipakai lagi, atau ganti dengan ip4: untuk server sendiri.");
  // The provider counts as authorised when its match text appears in the record or in any include
  // or redirect name followed while counting, so an authorisation nested two includes deep is
  // still found.
  if (provider.spf_match) {
    const std::string_view match = *provider.spf_match;
    bool authorised = lower.find(match) != std::string::npos;
    if (!authorised && count)
      authorised = std::any_of(count->followed.begin(), count->followed.end(),
                               [&](const std::string& n) { return n.find(match) != std::string::npos; });
    if (!authorised) {
      auto example = split_white_space(record);
      auto closing = std::find_if(example.begin(), example.end(), [](const std::string& w) {
        const std::string l = lower_full(w);
        return l.size() >= 3 && l.ends_with("all");
      });
      example.insert(closing, suggestion);
      std::string example_text;
      for (size_t i = 0; i < example.size(); ++i) {
        if (i) example_text += ' ';
        example_text += example[i];
      }
      return make_auth_item(
          "bad",
          fmt::format("SPF ada, tapi tidak mengizinkan server {} yang dipakai akun ini. Email bisa "
                      "gagal SPF.",
                      provider.display_name),
          record, fmt::format("Tambahkan {} sebelum ~all, contoh:\n{}", suggestion, example_text));
    }
  }
  // A redirect stands in for a closing all term, so a record with redirect= is not warned about.
  const bool has_closing = std::any_of(words.begin(), words.end(),
                                       [](const std::string& w) { return w.ends_with("all"); });
  if (!has_closing && lower.find("redirect=") == std::string::npos)
    return make_auth_item("warn", "SPF tidak punya penutup ~all / -all, jadi aturannya tidak tegas.",
                          record, fmt::format("Tambahkan ~all di akhir:\n{} ~all", record));
  if (has_word("?all"))
    return make_auth_item("warn", "SPF memakai ?all (netral) — hampir tidak memberi perlindungan.",
                          record, "Ganti ?all menjadi ~all:\n" + replace_all(record, "?all", "~all"));
  // Only the hosting provider gets the extra reminder to cover its own SMTP server.
  const std::string note =
      provider.value == MailProvider::hosting
          ? " Pastikan server SMTP hosting kamu tercakup (a, mx, ip4 atau include dari penyedia)."
          : "";
  return make_auth_item("ok", "SPF valid." + note, record, std::nullopt);
}

// One DKIM probe: the selector tried and its TXT lookup.
struct DkimResult {
  std::string selector;
  TxtLookup lookup;
};

Item judge_dkim(const std::vector<DkimResult>& results, size_t probed,
                const ProviderInfo& provider) {
  // Unknown only when there was at least one probe and every lookup failed. A mix of failures and
  // empty answers falls through to the not-found warning, which names `probed`, the number of
  // selectors tried.
  if (!results.empty() &&
      std::all_of(results.begin(), results.end(), [](const DkimResult& r) { return !r.lookup; }))
    return make_auth_item("unknown", "DNS tidak bisa dicek", std::nullopt, std::nullopt);
  std::vector<DkimFind> finds;
  for (const auto& r : results)
    if (auto f = first_dkim_record(r.selector, r.lookup)) finds.push_back(std::move(*f));
  if (finds.empty())
    return make_auth_item(
        "warn",
        fmt::format("DKIM tidak ditemukan di {} selector umum. Bisa jadi memang belum aktif, atau "
                    "memakai selector lain.",
                    probed),
        std::nullopt,
        fmt::format("{}\nCara memastikan: buka email yang kamu kirim di Gmail penerima → Tampilkan "
                    "asli → cari DKIM: PASS.",
                    provider.dkim_setup));
  // Records for which inspect_dkim_record yields nothing are left out. The first keyed selector is
  // shown and the rest are only counted, e.g. three keyed selectors read "(selector s1 +2 lain)".
  std::vector<const DkimFind*> keyed;
  for (const auto& f : finds)
    if (inspect_dkim_record(f.record)) keyed.push_back(&f);
  if (!keyed.empty()) {
    const std::string others =
        keyed.size() == 1 ? std::string() : fmt::format(" +{} lain", keyed.size() - 1);
    return make_auth_item(
        "ok", fmt::format("DKIM ditemukan (selector {}{}).", keyed[0]->selector, others),
        fmt::format("{}._domainkey: {}…", keyed[0]->selector,
                    first_chars(keyed[0]->record, kDkimExcerptChars)),
        std::nullopt);
  }
  // Every found record failed inspection, so the first one is reported as a revoked key.
  return make_auth_item(
      "bad",
      fmt::format("Record DKIM selector {} ada tapi kuncinya kosong (dicabut).", finds[0].selector),
      finds[0].selector + "._domainkey", std::string(provider.dkim_setup));
}

// The policy of a DMARC record: the value of its first "p" tag, trimmed and
// lower-cased; the subdomain policy and every other tag do not count.
std::optional<std::string> dmarc_policy(const std::string& record) {
  // An empty tag list or one without p gives no policy, which judge_dmarc reports as invalid.
  for (const auto& tag : record_tags(record))
    if (tag.name == "p" || tag.name == "P") return lower_full(tag.value);
  return std::nullopt;
}

Item judge_dmarc(const TxtLookup& lookup, const std::string& domain) {
  if (!lookup) return make_auth_item("unknown", lookup.error(), std::nullopt, std::nullopt);
  std::vector<std::string> texts;
  for (const auto& t : *lookup)
    if (is_dmarc_record(t)) texts.push_back(t);
  const std::string starter = fmt::format(
      "Tambah TXT di _dmarc.{0}:\nv=DMARC1; p=none; rua=mailto:dmarc@{0}; adkim=r; aspf=r\n"
      "(Setelah 2–4 minggu laporan aman, naikkan ke p=quarantine.)",
      domain);
  if (texts.empty())
    return make_auth_item(
        "bad",
        "Tidak ada DMARC. Sejak 2024 Gmail & Yahoo mewajibkan DMARC untuk pengirim; tanpa ini "
        "email lebih mudah masuk spam atau ditolak.",
        std::nullopt, starter);
  if (texts.size() >= 2)
    return make_auth_item("bad", "Ada lebih dari satu record DMARC — penerima mengabaikan semuanya.",
                          join_lines(texts), "Sisakan satu record di _dmarc.");
  const std::string record = trim_white_space(texts[0]);
  const auto policy = dmarc_policy(record);
  if (!policy)
    return make_auth_item("bad", "DMARC tidak punya tag p= sehingga tidak valid.", record, starter);
  if (*policy == "reject" || *policy == "quarantine")
    return make_auth_item("ok", fmt::format("DMARC aktif (p={}).", *policy), record, std::nullopt);
  if (*policy == "none")
    return make_auth_item(
        "warn",
        "DMARC ada dengan p=none (hanya memantau). Sudah memenuhi syarat minimal Gmail/Yahoo, tapi "
        "belum melindungi domain dari pemalsuan.",
        record, "Kalau SPF & DKIM sudah lolos 2–4 minggu, ubah p=none menjadi p=quarantine.");
  return make_auth_item("bad", fmt::format("Nilai p={} tidak dikenal.", *policy), record, starter);
}

// The worst status wins, in the order bad, warn, unknown, ok; e.g. SPF warn, DKIM unknown and
// DMARC ok give "warn".
std::string overall_of(const AuthCheck& c) {
  const std::array<const Item*, 3> items = {&c.spf, &c.dkim, &c.dmarc};
  for (const char* s : {"bad", "warn", "unknown"})
    if (std::any_of(items.begin(), items.end(), [&](const Item* i) { return i->status == s; }))
      return s;
  return "ok";
}

// Free-mail domains get no DNS lookups. All three items read ok because the provider handles them,
// while overall is warn and error carries the advice, so the caller still caches this result.
AuthCheck free_mail_check(const std::string& email, const std::string& domain, int64_t now) {
  AuthCheck c;
  c.email = email;
  c.domain = domain;
  c.free_mail = true;
  c.provider = domain;
  c.checked_at = now;
  const Item handled =
      make_auth_item("ok", fmt::format("Diurus penyedia ({}).", domain), std::nullopt, std::nullopt);
  c.spf = c.dkim = c.dmarc = handled;
  c.overall = "warn";
  c.error = fmt::format(
      "Alamat {} adalah email pribadi. Untuk cold outreach bisnis, kirim dari domain sendiri — "
      "lebih dipercaya dan reputasinya bisa kamu kelola.",
      domain);
  return c;
}

}  // namespace

AuthCheck check_sender_domain(const std::string& email, const std::string& smtp_host, int64_t now) {
  // The domain is whatever follows the last '@', trimmed and lower-cased; an address without '@'
  // is taken whole as the domain.
  const size_t at = email.rfind('@');
  const std::string domain =
      lower_full(trim_white_space(at == std::string::npos ? std::string_view(email)
                                                          : std::string_view(email).substr(at + 1)));
  if (is_free_mail_domain(domain)) return free_mail_check(email, domain, now);

  const HttpAgent agent = make_http_agent();
  const auto mx_hosts = lookup_mx_hosts(agent, domain);
  // The SMTP host decides the provider first, then each MX host in order; with no match the
  // hosting profile is used.
  std::optional<MailProvider> found = classify_mail_provider(smtp_host);
  for (size_t i = 0; !found && i < mx_hosts.size(); ++i) found = classify_mail_provider(mx_hosts[i]);
  const ProviderInfo& provider = provider_info(found.value_or(MailProvider::hosting));
  const auto probes = dkim_probe_list(provider.value);

  // A lookup that ends by an exception keeps its failure; a DKIM probe's
  // slot stays empty then.
  TxtLookup spf = fail("thread");
  TxtLookup dmarc = fail("thread");
  // One slot per probe, each written only by its own task, so the parallel tasks never write to
  // the same result.
  std::vector<std::optional<TxtLookup>> dkim_slots(probes.size());
  {
    // Tasks capture the agent and the names by copy and their result by reference; the results are
    // read only after this block closes.
    TaskBatch lookups(background_tasks());
    lookups.run("SPF lookup", [&spf, agent, domain] { spf = lookup_txt(agent, domain); });
    lookups.run("DMARC lookup", [&dmarc, agent, domain] { dmarc = lookup_txt(agent, "_dmarc." + domain); });
    for (size_t i = 0; i < probes.size(); ++i)
      lookups.run("DKIM lookup", [&slot = dkim_slots[i], agent, name = probes[i] + "._domainkey." + domain] {
        slot = lookup_txt(agent, name);
      });
  }
  std::vector<DkimResult> dkim;
  for (size_t i = 0; i < probes.size(); ++i)
    if (auto& slot = dkim_slots[i]) dkim.push_back({probes[i], std::move(*slot)});

  // Lookups are counted only for exactly one SPF record, after the parallel batch, with the
  // include fetches running one after another on this thread.
  std::optional<SpfCount> count;
  if (spf) {
    std::vector<std::string> spf_texts;
    for (const auto& t : *spf)
      if (is_spf_record(t)) spf_texts.push_back(t);
    if (spf_texts.size() == 1) count = count_spf_lookups(agent, spf_texts[0]);
  }

  AuthCheck c;
  c.email = email;
  c.domain = domain;
  c.free_mail = false;
  c.provider = std::string(provider.display_name);
  c.checked_at = now;
  c.spf = judge_spf(spf, count, domain, provider);
  c.dkim = judge_dkim(dkim, probes.size(), provider);
  c.dmarc = judge_dmarc(dmarc, domain);
  c.overall = overall_of(c);
  // Set only when both the SPF and DMARC lookups failed; the caller then leaves the result out of
  // its cache.
  if (!spf && !dmarc)
    c.error = "Tidak bisa menghubungi DNS publik. Cek koneksi internet lalu coba lagi.";
  return c;
}

}  // namespace tv
