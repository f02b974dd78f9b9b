/*
 * Tests check_sender_domain, which grades a sender address's SPF, DKIM and DMARC records and sets
 * an overall verdict, provider, free-mail flag and error. Each case builds a Domain, turns it into
 * a test::DnsZone and serves it through both DoH resolvers of the DohSuite fixture. The check
 * helper then runs one check at a fixed time. Most tests are tables of Case rows, each compared
 * with one Item under a SCOPED_TRACE. A few assertions read the fixture's question log and
 * per-resolver counts to prove what was fetched. Those counts are reset before every check, so
 * they only ever describe the last call.
 */
#include "doh_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "intel/dns_lookup.h"
#include "intel/sender_check.h"

using namespace tv;

namespace {

// A DKIM record with a non-empty p= key; the cases use it as a found key and show its first 90
// characters in the record field.
constexpr const char* kKey =
    "v=DKIM1; k=rsa; p=MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAtnm2XkZpQ8aVwzK0yYh3FZ1pHk7Lk"
    "Xq9zIDAQAB";
// Appended to "SPF valid." only for a hosting SMTP host; rows with a provider's SMTP host expect
// the bare summary.
constexpr const char* kHostingNote =
    " Pastikan server SMTP hosting kamu tercakup (a, mx, ip4 atau include dari penyedia).";
// DKIM fix for a hosting sender; the revoked-key row expects it alone, the none-found row with
// kCheckInGmail after it.
constexpr const char* kHostingSetup =
    "cPanel → Email → Email Deliverability → Manage → install record DKIM yang disarankan (atau "
    "minta ke penyedia hosting).";
// Starts with a newline so it can be joined straight onto a setup text.
constexpr const char* kCheckInGmail =
    "\nCara memastikan: buka email yang kamu kirim di Gmail penerima → Tampilkan asli → cari DKIM: "
    "PASS.";
// DMARC fix expected for a missing record, a record without p= and an empty or unknown policy
// alike.
constexpr const char* kStarter =
    "Tambah TXT di _dmarc.example.com:\nv=DMARC1; p=none; rua=mailto:dmarc@example.com; adkim=r; "
    "aspf=r\n(Setelah 2–4 minggu laporan aman, naikkan ke p=quarantine.)";

// The DNS of example.com for one case: by default every verdict is "ok"
// for a sender on a hosting server.
struct Domain {
  // Default SPF with a, mx and -all, which grades ok for a hosting sender.
  std::vector<std::string> spf = {"v=spf1 a mx -all"};
  std::vector<std::string> dmarc = {"v=DMARC1; p=reject"};
  // Selector to texts; "default" is among the selectors probed for a hosting host, so the default
  // DKIM verdict is ok.
  std::map<std::string, std::vector<std::string>> dkim = {{"default", {kKey}}};
  // Hook run after all other records, so a case can add extra names or mark names as failing.
  std::function<void(test::DnsZone&)> more = [](test::DnsZone&) {};

  test::DnsZone zone() const {
    test::DnsZone z;
    // A non-SPF TXT sits at the apex in every zone; the "missing" row still expects "no SPF", so
    // the checker must skip such texts.
    z.add("example.com", "TXT", {test::txt("google-site-verification=abc")});
    // Each text is a separate add at the same name, which the "two records" rows rely on to get
    // several records.
    for (const auto& t : spf) z.add("example.com", "TXT", {test::txt(t)});
    for (const auto& t : dmarc) z.add("_dmarc.example.com", "TXT", {test::txt(t)});
    for (const auto& [sel, texts] : dkim)
      for (const auto& t : texts) z.add(sel + "._domainkey.example.com", "TXT", {test::txt(t)});
    more(z);
    return z;
  }
};

// Item's own field order is status, record, summary, fix (see the JSON test); this helper takes
// summary before record so table rows read verdict text first.
Item item(const char* status, std::string summary, std::optional<std::string> record,
          std::optional<std::string> fix) {
  return Item{status, std::move(record), std::move(summary), std::move(fix)};
}

class SenderCheckTest : public test::DohSuite {
 protected:

  // Defaults make a hosting sender at example.com; tests pass a provider's SMTP host or an empty
  // one to change the provider.
  AuthCheck check(const Domain& d, const std::string& smtp_host = "mail.example.com",
                  const std::string& email = "sales@example.com") {
    dns_->answer_from_both(d.zone());
    // Counts and the question log are cleared after the zone is set, so the assertions after a
    // table see only the last check.
    dns_->reset_counts();
    dns_->clear_questions();
    // The fixed time comes back as checked_at, as the all-good test asserts.
    return check_sender_domain(email, smtp_host, 1'700'000'000);
  }

};

// One table row: a label for SCOPED_TRACE, the zone, the SMTP host and the expected Item for the
// part under test.
struct Case {
  const char* what;
  Domain domain;
  std::string smtp_host;
  Item expected;
};

}  // namespace

TEST_F(SenderCheckTest, SpfVerdicts) {
  // Replaces only the SPF texts, keeping the default DKIM and DMARC.
  auto spf = [](std::vector<std::string> texts) {
    Domain d;
    d.spf = std::move(texts);
    return d;
  };
  // Takes the Domain by value, so a row can add records to a copy built by spf().
  auto with = [](Domain d, std::function<void(test::DnsZone&)> more) {
    d.more = std::move(more);
    return d;
  };
  const std::string hosting = "mail.example.com";
  const std::string gmail = "smtp.gmail.com";
  const std::string chain_record = "v=spf1 include:c1.example.com -all";
  // In these rows a second record spelled V=SPF1 still counts, and two records are shown joined by
  // a newline. A bare all counts as +all, and outer spaces are trimmed from the shown record. The
  // +all fix lowers MX while the ?all fix keeps A as written, and redirect= makes a closing word
  // unnecessary. In the 11-word row, a, mx, ptr, exists, a:, mx:, a/24, mx/24 and three includes
  // count 11, while ip4 and -all count nothing; without exists the next row counts 10 and passes.
  const std::vector<Case> cases = {
      {"missing", spf({}), hosting,
       item("bad",
            "Tidak ada record SPF. Server penerima tidak bisa memastikan email ini sah dari domain "
            "kamu.",
            std::nullopt, "Tambah TXT di example.com:\nv=spf1 a mx ~all")},
      {"missing, Google", spf({}), gmail,
       item("bad",
            "Tidak ada record SPF. Server penerima tidak bisa memastikan email ini sah dari domain "
            "kamu.",
            std::nullopt, "Tambah TXT di example.com:\nv=spf1 include:_spf.google.com ~all")},
      {"two records", spf({"v=spf1 a -all", "V=SPF1 mx ~all"}), hosting,
       item("bad",
            "Ada 2 record SPF. Standar hanya boleh satu — hasilnya SPF dianggap error (permerror).",
            "v=spf1 a -all\nV=SPF1 mx ~all",
            "Gabungkan jadi satu record TXT v=spf1 ... dan hapus yang lain.")},
      {"+all", spf({"v=spf1 a MX +all"}), hosting,
       item("bad",
            "SPF diakhiri +all: siapa pun boleh mengirim atas nama domain ini. Sama saja tanpa "
            "SPF, dan jadi tanda spam.",
            "v=spf1 a MX +all", "Ganti akhir record menjadi ~all:\nv=spf1 a mx ~all")},
      {"bare all", spf({"v=spf1 ip4:10.0.0.1 all"}), hosting,
       item("bad",
            "SPF diakhiri +all: siapa pun boleh mengirim atas nama domain ini. Sama saja tanpa "
            "SPF, dan jadi tanda spam.",
            "v=spf1 ip4:10.0.0.1 all", "Ganti akhir record menjadi ~all:\nv=spf1 ip4:10.0.0.1 ~all")},
      {"-all on hosting", spf({"  v=spf1 a mx -all "}), hosting,
       item("ok", std::string("SPF valid.") + kHostingNote, "v=spf1 a mx -all", std::nullopt)},
      {"~all with the provider's include", spf({"v=spf1 include:_spf.google.com ~all"}), gmail,
       item("ok", "SPF valid.", "v=spf1 include:_spf.google.com ~all", std::nullopt)},
      {"?all", spf({"v=spf1 A ?all"}), hosting,
       item("warn", "SPF memakai ?all (netral) — hampir tidak memberi perlindungan.",
            "v=spf1 A ?all", "Ganti ?all menjadi ~all:\nv=spf1 A ~all")},
      {"no closing word", spf({"v=spf1 mx"}), hosting,
       item("warn", "SPF tidak punya penutup ~all / -all, jadi aturannya tidak tegas.", "v=spf1 mx",
            "Tambahkan ~all di akhir:\nv=spf1 mx ~all")},
      {"a redirect needs no closing word", spf({"v=spf1 mx redirect=_spf.example.com"}), hosting,
       item("ok", std::string("SPF valid.") + kHostingNote, "v=spf1 mx redirect=_spf.example.com",
            std::nullopt)},
      {"11 counted words",
       spf({"v=spf1 a mx ptr exists:%{i}.x.test a:b.test mx:c.test a/24 mx/24 include:i1.test "
            "include:i2.test ?include:i3.test ip4:10.0.0.0/8 -all"}),
       hosting,
       item("bad", "SPF butuh 11+ DNS lookup (batas 10). Penerima akan menganggap SPF error.",
            "v=spf1 a mx ptr exists:%{i}.x.test a:b.test mx:c.test a/24 mx/24 include:i1.test "
            "include:i2.test ?include:i3.test ip4:10.0.0.0/8 -all",
            "Kurangi include yang tidak dipakai lagi, atau ganti dengan ip4: untuk server sendiri.")},
      {"10 counted words pass",
       spf({"v=spf1 a mx ptr a:b.test mx:c.test a/24 mx/24 include:i1.test include:i2.test "
            "include:i3.test -all"}),
       hosting,
       item("ok", std::string("SPF valid.") + kHostingNote,
            "v=spf1 a mx ptr a:b.test mx:c.test a/24 mx/24 include:i1.test include:i2.test "
            "include:i3.test -all",
            std::nullopt)},
      {"includes bring the count to 11",
       with(spf({"v=spf1 a mx include:sub.example.com -all"}),
            [](test::DnsZone& z) {
              // The top record counts a, mx and the include, 3; this one adds a, mx, ptr and five
              // a: terms, 8, for 11, so words inside included records are counted too.
              z.add("sub.example.com", "TXT",
                    {test::txt("v=spf1 a mx ptr a:1.test a:2.test a:3.test a:4.test a:5.test ~all")});
            }),
       hosting,
       item("bad", "SPF butuh 11+ DNS lookup (batas 10). Penerima akan menganggap SPF error.",
            "v=spf1 a mx include:sub.example.com -all",
            "Kurangi include yang tidak dipakai lagi, atau ganti dengan ip4: untuk server sendiri.")},
      {"an endless chain is followed while the count is at most 12",
       with(spf({chain_record}),
            [](test::DnsZone& z) {
              // Each cN includes cN+1, and c31 has no record. include:c1 counts 1 and each fetched
              // cN adds 1, so c1..c11 bring the count to 12, and fetching c12 makes it 13 and
              // stops. Hence "13+" and c13 never asked.
              for (int i = 1; i <= 30; ++i)
                z.add(fmt::format("c{}.example.com", i), "TXT",
                      {test::txt(fmt::format("v=spf1 include:c{}.example.com -all", i + 1))});
            }),
       hosting,
       item("bad", "SPF butuh 13+ DNS lookup (batas 10). Penerima akan menganggap SPF error.",
            chain_record,
            "Kurangi include yang tidak dipakai lagi, atau ganti dengan ip4: untuk server sendiri.")},
      {"a name included again is counted, not fetched again",
       with(spf({"v=spf1 include:x.example.com include:x.example.com include:x.example.com "
                 "include:x.example.com include:x.example.com include:x.example.com ~all"}),
            [](test::DnsZone& z) { z.add("x.example.com", "TXT", {test::txt("v=spf1 a mx ~all")}); }),
       hosting,
       item("ok", std::string("SPF valid.") + kHostingNote,
            "v=spf1 include:x.example.com include:x.example.com include:x.example.com "
            "include:x.example.com include:x.example.com include:x.example.com ~all",
            std::nullopt)},
      {"the provider is not authorised", spf({"v=spf1 a MX ~all"}), gmail,
       item("bad",
            "SPF ada, tapi tidak mengizinkan server Google Workspace yang dipakai akun ini. Email "
            "bisa gagal SPF.",
            "v=spf1 a MX ~all",
            "Tambahkan include:_spf.google.com sebelum ~all, contoh:\nv=spf1 a MX "
            "include:_spf.google.com ~all")},
      {"the provider is not authorised, no closing word", spf({"v=spf1 a"}), "smtp.office365.com",
       item("bad",
            "SPF ada, tapi tidak mengizinkan server Microsoft 365 yang dipakai akun ini. Email bisa "
            "gagal SPF.",
            "v=spf1 a",
            "Tambahkan include:spf.protection.outlook.com sebelum ~all, contoh:\nv=spf1 a "
            "include:spf.protection.outlook.com")},
      {"the provider authorised through a nested include",
       with(spf({"v=spf1 include:spf.example.com ~all"}),
            [](test::DnsZone& z) {
              // The provider's include sits two levels down and has no record in the zone, so it
              // is recognised by name while the chain is walked.
              z.add("spf.example.com", "TXT",
                    {test::txt("v=spf1 include:relay.example.net -all")});
              z.add("relay.example.net", "TXT",
                    {test::txt("v=spf1 include:_spf.google.com -all")});
            }),
       gmail, item("ok", "SPF valid.", "v=spf1 include:spf.example.com ~all", std::nullopt)},
      {"Zoho matches the bare word", spf({"v=spf1 include:zoho.eu ~all"}), "smtp.zoho.eu",
       item("ok", "SPF valid.", "v=spf1 include:zoho.eu ~all", std::nullopt)},
  };
  // Only the spf item is compared; the label names the failing row.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AuthCheck r = check(c.domain, c.smtp_host);
    EXPECT_EQ(r.spf, c.expected);
  }

  // The repeated include was fetched once.
  (void)check(cases[14].domain);
  // cases[14] is the repeated-include row and cases[13] the chain, so these indices follow table
  // order. Six includes count 6 and x's a and mx count 2 once, 8 in all, which is why that row is
  // ok.
  auto q = dns_->questions();
  EXPECT_EQ(std::count(q.begin(), q.end(), "x.example.com TXT"), 1);
  // The endless chain: twelve names followed, no more.
  (void)check(cases[13].domain);
  q = dns_->questions();
  EXPECT_EQ(std::count(q.begin(), q.end(), "c12.example.com TXT"), 1);
  EXPECT_EQ(std::count(q.begin(), q.end(), "c13.example.com TXT"), 0);
}

TEST_F(SenderCheckTest, DkimVerdicts) {
  auto dkim = [](std::map<std::string, std::vector<std::string>> keys) {
    Domain d;
    d.dkim = std::move(keys);
    return d;
  };
  // 18 + 200 = 218 characters; the shown record is the selector, "._domainkey: ", the first 90
  // characters and "…".
  const std::string long_key = std::string("v=DKIM1; k=rsa; p=") + std::string(200, 'A');
  // A hosting host probes 15 selectors, and the "smtp.zoho.com" host probes 16, none named
  // "other". In the row with more selectors, google, selector1 and s1 hold keys and mail an empty
  // p=, so "+2" counts only keyed selectors besides the one reported. A blank text is skipped for
  // the next keyed selector, and a lone empty p= is bad with just the name as record.
  const std::vector<Case> cases = {
      {"none found", dkim({}), "mail.example.com",
       item("warn",
            "DKIM tidak ditemukan di 15 selector umum. Bisa jadi memang belum aktif, atau memakai "
            "selector lain.",
            std::nullopt, std::string(kHostingSetup) + kCheckInGmail)},
      {"none found, Zoho probes 16", dkim({{"other", {kKey}}}), "smtp.zoho.com",
       item("warn",
            "DKIM tidak ditemukan di 16 selector umum. Bisa jadi memang belum aktif, atau memakai "
            "selector lain.",
            std::nullopt,
            std::string("Zoho Mail Admin → Domains → pilih domain → Email Configuration → DKIM → "
                        "Add selector, pasang TXT-nya di DNS, lalu Verify.") +
                kCheckInGmail)},
      {"Google's own selector", dkim({{"google", {long_key}}}), "smtp.gmail.com",
       item("ok", "DKIM ditemukan (selector google).",
            "google._domainkey: " + long_key.substr(0, 90) + "…", std::nullopt)},
      {"more selectors with keys",
       dkim({{"google", {kKey}}, {"selector1", {kKey}}, {"s1", {kKey}}, {"mail", {"v=DKIM1; p="}}}),
       "smtp.gmail.com",
       item("ok", "DKIM ditemukan (selector google +2 lain).",
            std::string("google._domainkey: ") + std::string(kKey).substr(0, 90) + "…",
            std::nullopt)},
      {"a blank text is no find", dkim({{"default", {" "}}, {"mail", {kKey}}}), "mail.example.com",
       item("ok", "DKIM ditemukan (selector mail).",
            std::string("mail._domainkey: ") + std::string(kKey).substr(0, 90) + "…",
            std::nullopt)},
      {"a revoked key", dkim({{"mail", {"v=DKIM1; k=rsa; p="}}}), "mail.example.com",
       item("bad", "Record DKIM selector mail ada tapi kuncinya kosong (dicabut).",
            "mail._domainkey", kHostingSetup)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.domain, c.smtp_host).dkim, c.expected);
  }

  // Every selector's lookup failing: unknown, while SPF and DMARC stand.
  Domain failing;
  failing.more = [](test::DnsZone& z) {
    // Every name in dkim_selectors() fails, so the test follows the library's list instead of a
    // copy.
    for (auto sel : dkim_selectors()) z.fail(std::string(sel) + "._domainkey.example.com");
  };
  AuthCheck r = check(failing);
  // A failed DKIM probe gives no status detail in the summary, unlike the SPF and DMARC ones
  // below.
  EXPECT_EQ(r.dkim, item("unknown", "DNS tidak bisa dicek", std::nullopt, std::nullopt));
  // Error stays unset because the SPF and DMARC lookups answered.
  EXPECT_EQ(r.error, std::nullopt);
  // With SPF and DMARC ok, unknown DKIM decides: unknown outranks ok.
  EXPECT_EQ(r.overall, "unknown");
}

TEST_F(SenderCheckTest, DmarcVerdicts) {
  auto dmarc = [](std::vector<std::string> texts) {
    Domain d;
    d.dmarc = std::move(texts);
    return d;
  };
  // Every row uses an empty SMTP host. "P = Reject" shows tag and value read case-insensitively
  // with spaces around = and ;, with the summary lowered and the record trimmed only at its ends.
  // The quarantine row shows tag order is free, and "Block" is lowered in its summary.
  const std::vector<Case> cases = {
      {"missing", dmarc({}), "",
       item("bad",
            "Tidak ada DMARC. Sejak 2024 Gmail & Yahoo mewajibkan DMARC untuk pengirim; tanpa ini "
            "email lebih mudah masuk spam atau ditolak.",
            std::nullopt, kStarter)},
      {"two", dmarc({"v=DMARC1; p=none", "v=DMARC1; p=reject"}), "",
       item("bad", "Ada lebih dari satu record DMARC — penerima mengabaikan semuanya.",
            "v=DMARC1; p=none\nv=DMARC1; p=reject", "Sisakan satu record di _dmarc.")},
      {"p=none", dmarc({"v=DMARC1; p=none; rua=mailto:dmarc@example.com"}), "",
       item("warn",
            "DMARC ada dengan p=none (hanya memantau). Sudah memenuhi syarat minimal Gmail/Yahoo, "
            "tapi belum melindungi domain dari pemalsuan.",
            "v=DMARC1; p=none; rua=mailto:dmarc@example.com",
            "Kalau SPF & DKIM sudah lolos 2–4 minggu, ubah p=none menjadi p=quarantine.")},
      {"p=quarantine after rua", dmarc({"v=DMARC1; rua=mailto:d@example.com; p=quarantine"}), "",
       item("ok", "DMARC aktif (p=quarantine).", "v=DMARC1; rua=mailto:d@example.com; p=quarantine",
            std::nullopt)},
      {"P = Reject", dmarc({" v=DMARC1;  P = Reject ; pct=100 "}), "",
       item("ok", "DMARC aktif (p=reject).", "v=DMARC1;  P = Reject ; pct=100", std::nullopt)},
      {"only a subdomain policy and rua", dmarc({"v=DMARC1; sp=reject; rua=mailto:d@example.com"}),
       "",
       item("bad", "DMARC tidak punya tag p= sehingga tidak valid.",
            "v=DMARC1; sp=reject; rua=mailto:d@example.com", kStarter)},
      {"empty policy", dmarc({"v=DMARC1; p=; rua=mailto:d@example.com"}), "",
       item("bad", "Nilai p= tidak dikenal.", "v=DMARC1; p=; rua=mailto:d@example.com", kStarter)},
      {"unknown policy", dmarc({"v=DMARC1; p=Block"}), "",
       item("bad", "Nilai p=block tidak dikenal.", "v=DMARC1; p=Block", kStarter)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check(c.domain, c.smtp_host).dmarc, c.expected);
  }
}

TEST_F(SenderCheckTest, AllGoodIsOkAndOverallTakesTheWorstVerdict) {
  AuthCheck good = check(Domain{});
  EXPECT_EQ(good.email, "sales@example.com");
  EXPECT_EQ(good.domain, "example.com");
  EXPECT_FALSE(good.free_mail);
  // mail.example.com names no provider and the zone has no MX, so the provider is hosting.
  EXPECT_EQ(good.provider, "Hosting / server lain");
  EXPECT_EQ(good.checked_at, 1'700'000'000);
  EXPECT_EQ(good.spf.status, "ok");
  EXPECT_EQ(good.dkim.status, "ok");
  EXPECT_EQ(good.dmarc.status, "ok");
  EXPECT_EQ(good.overall, "ok");
  EXPECT_EQ(good.error, std::nullopt);

  Domain warn_and_bad;  // SPF warn, DMARC bad
  warn_and_bad.spf = {"v=spf1 a ?all"};
  warn_and_bad.dmarc = {};
  // SPF warn with DMARC bad gives bad: bad outranks warn.
  EXPECT_EQ(check(warn_and_bad).overall, "bad");

  Domain unknown_and_warn;  // SPF unknown, DKIM warn
  unknown_and_warn.dkim = {};
  // Only apex lookups fail; _dmarc still answers, so error stays unset.
  unknown_and_warn.more = [](test::DnsZone& z) { z.fail("example.com"); };
  AuthCheck r = check(unknown_and_warn);
  EXPECT_EQ(r.spf, item("unknown", "DNS tidak bisa dicek (DNS status 2)", std::nullopt, std::nullopt));
  // SPF unknown with DKIM warn gives warn, so warn outranks unknown.
  EXPECT_EQ(r.overall, "warn");
  EXPECT_EQ(r.error, std::nullopt) << "DMARC was reached";
}

TEST_F(SenderCheckTest, DnsOutOfReachIsToldAsAnError) {
  Domain d;
  d.dkim = {};
  // Failing both the apex and _dmarc is what sets the error; DKIM names still answer, with no key,
  // hence warn.
  d.more = [](test::DnsZone& z) {
    z.fail("example.com");
    z.fail("_dmarc.example.com");
  };
  AuthCheck r = check(d);
  EXPECT_EQ(r.spf.status, "unknown");
  EXPECT_EQ(r.dmarc, item("unknown", "DNS tidak bisa dicek (DNS status 2)", std::nullopt, std::nullopt));
  EXPECT_EQ(r.error, "Tidak bisa menghubungi DNS publik. Cek koneksi internet lalu coba lagi.");
  EXPECT_EQ(r.overall, "warn") << "decided by DKIM, found nowhere";

  // Both resolvers refusing connections: the check still answers, quickly.
  set_http_test_routes({"cloudflare-dns.com:443:127.0.0.1:" + std::to_string(test::closed_loopback_port()),
                        "dns.google:443:127.0.0.1:" + std::to_string(test::closed_loopback_port())},
                       "");
  // Both DoH hosts are routed to a closed loopback port, so each connection is refused; the check
  // must still return within five seconds.
  const auto t0 = std::chrono::steady_clock::now();
  // Called directly, so no fixture zone or counters are involved.
  const AuthCheck offline = check_sender_domain("sales@example.com", "", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(offline.error, "Tidak bisa menghubungi DNS publik. Cek koneksi internet lalu coba lagi.");
  EXPECT_EQ(offline.dkim.status, "unknown");
  // All three parts unknown, so overall is unknown.
  EXPECT_EQ(offline.overall, "unknown");
  // The detail in brackets depends on how the connection failed, so only the prefix is compared.
  EXPECT_EQ(offline.spf.summary.rfind("DNS tidak bisa dicek (", 0), 0u) << offline.spf.summary;
}

TEST_F(SenderCheckTest, FreeMailAsksNothing) {
  // Mixed case and spaces in the address; a free-mail domain is answered without a single DNS
  // question to either resolver.
  AuthCheck r = check(Domain{}, "smtp.gmail.com", "Budi@ GMAIL.com ");
  EXPECT_EQ(dns_->asked(0) + dns_->asked(1), 0);
  // The address comes back as typed, while domain is trimmed and lowered.
  EXPECT_EQ(r.email, "Budi@ GMAIL.com ");
  EXPECT_EQ(r.domain, "gmail.com");
  EXPECT_TRUE(r.free_mail);
  EXPECT_EQ(r.provider, "gmail.com");
  const Item handled = item("ok", "Diurus penyedia (gmail.com).", std::nullopt, std::nullopt);
  EXPECT_EQ(r.spf, handled);
  EXPECT_EQ(r.dkim, handled);
  EXPECT_EQ(r.dmarc, handled);
  // Overall is warn although all three items are ok; the advice rides in error.
  EXPECT_EQ(r.overall, "warn");
  EXPECT_EQ(r.error,
            "Alamat gmail.com adalah email pribadi. Untuk cold outreach bisnis, kirim dari domain "
            "sendiri — lebih dipercaya dan reputasinya bisa kamu kelola.");
}

TEST_F(SenderCheckTest, TheDomainIsTrimmedAndLoweredAndTheProviderFound) {
  // Empty SMTP host: the provider must come from MX, which the question log shows was asked for
  // the lowered domain.
  AuthCheck r = check(Domain{}, "", "sales@  Example.COM ");
  EXPECT_EQ(r.domain, "example.com");
  EXPECT_EQ(r.spf.status, "ok");
  auto q = dns_->questions();
  EXPECT_NE(std::find(q.begin(), q.end(), "_dmarc.example.com TXT"), q.end());
  EXPECT_NE(std::find(q.begin(), q.end(), "example.com MX"), q.end());

  // Without a telling SMTP host the MX hosts decide; the SMTP host wins.
  Domain d;
  // MX mixes a hosting host and a provider's host; mail.example.com as SMTP host names no
  // provider, so MX decides.
  d.more = [](test::DnsZone& z) {
    z.add("example.com", "MX", {{15, "5 mail.example.com."}, {15, "10 ASPMX.L.GOOGLE.COM."}});
  };
  EXPECT_EQ(check(d, "mail.example.com").provider, "Google Workspace");
  Domain ms;
  ms.more = [](test::DnsZone& z) {
    z.add("example.com", "MX", {{15, "0 example-com.mail.protection.outlook.com."}});
  };
  // An SMTP host that names a provider wins over MX; with an empty host, MX decides.
  EXPECT_EQ(check(ms, "smtp.gmail.com").provider, "Google Workspace");
  EXPECT_EQ(check(ms, "").provider, "Microsoft 365");
  // Eighteen questions for Microsoft 365: MX, SPF, DMARC and 15 selectors
  // ("a mx -all" has no include to follow).
  EXPECT_EQ(dns_->asked(0), 18);
}
