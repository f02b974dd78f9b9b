// Benchmark of the local mail store at 100,000 messages.
//
// Generates a store deterministically (fixed seed): three accounts, the
// usual folders, realistic text and HTML bodies, some HTML bodies carrying
// embedded pictures of up to 4 MiB of base64, tracked outreach threads with
// replies, bounces and automatic answers, and follow-ups.  Then reports the
// insert throughput and the median and 90th percentile of: list pages of each
// view with and without the unread and prospect filters, full-text searches
// of 1, 3 and 6 letters, counts and the folder list.
//
// Usage: bench_store_bench [--messages N] [--dir DIR] [--keep] [--runs R] [--plans]
//   --dir reuses DIR/tarvelo.db when it already holds N messages; --plans
//   prints SQLite's plan of each list statement; --search times the texts
//   given (view all, page 1) and nothing else.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include <glib.h>
#include <string>
#include <string_view>
#include <vector>

#include "app/setup.h"
#include "core/db.h"
#include "core/settings.h"
#include "mail/counts.h"
#include "mail/listing.h"
#include "mail/mail_indexes.h"
#include "mail/parse.h"
#include "mail/store.h"

using namespace tv;
using Clock = std::chrono::steady_clock;

namespace {

// splitmix64: small, fast and the same on every machine.
struct Rng {
  // Every call adds the fixed increment to the state, so the same seed always yields the same
  // sequence on any machine.
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Returns 0 when n is 0 instead of dividing by zero; otherwise the result is in [0, n).
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  // The top 53 bits, divided by their range, give a value in [0, 1), so p of 0 is never true and p
  // of 1 is always true.
  bool chance(double p) { return static_cast<double>(next() >> 11) / 9007199254740992.0 < p; }
};

// words() picks mostly from the head of this list, so reordering it changes which words are
// frequent in the generated text; a few entries carry non-ASCII letters.
const char* const kWords[] = {
    "halo", "terima", "kasih", "penawaran", "kerja", "sama", "artikel", "untuk", "situs", "anda",
    "kami", "ingin", "menawarkan", "konten", "berkualitas", "harga", "backlink", "guest", "post",
    "partnership", "proposal", "minggu", "depan", "jadwal", "publikasi", "tautan", "domain",
    "pembaca", "topik", "ide", "judul", "revisi", "invoice", "pembayaran", "transfer", "rekening",
    "the", "and", "for", "your", "website", "article", "quote", "price", "offer", "thanks",
    "regards", "meeting", "schedule", "follow", "up", "reply", "agency", "client", "campaign",
    "sponsored", "editorial", "guidelines", "word", "count", "deadline", "draft", "final",
    "kategori", "teknologi", "kesehatan", "wisata", "kuliner", "otomotif", "keuangan", "bisnis",
    "pendidikan", "olahraga", "hiburan", "fashion", "properti", "asuransi", "investasi", "saham",
    "crypto", "blog", "media", "berita", "majalah", "komunitas", "forum", "review", "produk",
    "layanan", "diskon", "promo", "gratis", "bonus", "paket", "bulanan", "tahunan", "kontrak",
    "café", "résumé", "naïve", "jalan", "senin", "selasa", "rabu", "kamis", "jumat", "sabtu"};
// Derived from the array, so adding or removing a word needs no other edit.
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// A rarer word: names of people, sites and products, made of syllables.
std::string rare_word(uint64_t k) {
  // k is read as three base-20 digits, lowest first, each choosing a syllable: 4321 gives 1
  // ("ri"), then 216 gives 16 ("hu"), then 10 gives 10 ("ve"), so "rihuve".
  static const char* const syl[] = {"ka", "ri", "to", "na", "se", "lu", "mo", "pa", "di", "ga",
                                    "ve", "zo", "ban", "tar", "wi", "jo", "hu", "el", "qu", "rin"};
  std::string w;
  for (int i = 0; i < 3; ++i, k /= 20) w += syl[k % 20];
  return w;
}
// 20 syllables to the third power is 8000, so below(kRareWords) reaches every three-syllable
// combination and no k wraps.
constexpr uint64_t kRareWords = 8000;

// Common words skewed toward the head of the list, one in four words rare.
std::string words(Rng& r, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // Separators go before every word but the first; about one in twelve is a sentence break with
    // a newline.
    if (i) s += (r.chance(0.08) ? ".\n" : " ");
    if (r.chance(0.25)) {
      s += rare_word(r.below(kRareWords));
    } else {
      // Squaring u piles picks toward index 0: half of the common words come from the first
      // quarter of kWords. Since u < 1, the index stays below kWordCount.
      const double u = static_cast<double>(r.below(1'000'000)) / 1'000'000.0;
      s += kWords[static_cast<size_t>(u * u * kWordCount)];
    }
  }
  return s;
}

// Base64-looking text of `n` bytes (the body of an embedded picture).
std::string base64_blob(Rng& r, size_t n) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s(n, 'A');
  // Each next() supplies 64 bits, of which eight 6-bit characters use 48; the inner bound handles
  // an n that is not a multiple of 8, and the initial 'A' fill is fully overwritten.
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = r.next();
    for (size_t k = 0; k < 8 && i + k < n; ++k, v >>= 6) s[i + k] = tbl[v & 63];
  }
  return s;
}

struct Account {
  int64_t id;
  std::string email;
};

// A single Rng drives every choice in a fixed order, so any change to what is drawn, or when,
// changes every later message and thread of the store.
struct Gen {
  Rng rng{20240601};
  std::vector<Account> accounts;
  // Base of every generated date, and the clock the queries see once measurement starts.
  int64_t now = 1'717'200'000;  // fixed "now" of the generated store
  int64_t tracked = 0;
  // Counted by make_message and reported after the insert.
  int64_t pictures = 0;
  uint64_t body_bytes = 0;
};

struct FolderPick {
  const char* kind;
  const char* mailbox;
  double weight;
};
// The weights add up to 1.00; kind "other" appears twice under different mailbox names.
const FolderPick kFolders[] = {
    {"inbox", "INBOX", 0.62}, {"sent", "Sent", 0.18},    {"archive", "Archive", 0.07},
    {"other", "Projects", 0.03}, {"other", "Klien", 0.02}, {"trash", "Trash", 0.04},
    {"spam", "Junk", 0.02},   {"drafts", "Drafts", 0.02},
};

const FolderPick& pick_folder(Rng& r) {
  // Weights are subtracted in turn until x falls under one: x = 0.85 passes INBOX (0.23 left) and
  // Sent (0.05 left) and picks Archive.
  double x = static_cast<double>(r.below(1'000'000)) / 1'000'000.0;
  for (const auto& f : kFolders) {
    if (x < f.weight) return f;
    x -= f.weight;
  }
  // Reached only if rounding leaves x past the sum of the weights.
  return kFolders[0];
}

// One generated message; `inbound_kind_code` receives its classification.
ParsedMessage make_message(Gen& g, int64_t i, int64_t& inbound_kind_code) {
  Rng& r = g.rng;
  // Account 0 gets 60% of the mail, account 1 gets 0.4 × 0.75 = 30%, account 2 the remaining 10%.
  const Account& acc = g.accounts[r.chance(0.6) ? 0 : (r.chance(0.75) ? 1 : 2)];
  const FolderPick& f = pick_folder(r);
  ParsedMessage m;
  m.account_id = acc.id;
  m.folder = f.kind;
  m.mailbox = f.mailbox;
  // UIDs start at 1 and follow the message index, so each is unique within the store.
  m.uid = static_cast<uint32_t>(i + 1);
  m.message_id = "m" + std::to_string(i) + "@gen.test";
  // Spread over the three years of 365 days before now.
  m.date = g.now - static_cast<int64_t>(r.below(3 * 365 * 86400));
  // Direction decides sender and recipient, the unread rate and whether the message is classified
  // at all.
  const bool outgoing = m.folder == "sent" || m.folder == "drafts";
  // A quarter of the mail belongs to 4,000 outreach threads.
  if (r.chance(0.25)) {
    // These keys match the 4,000 outreach rows that generate inserts before any message, so such
    // messages join tracked threads; the rest form threads of one.
    const int64_t t = static_cast<int64_t>(r.below(4000));
    m.thread_key = "t" + std::to_string(t) + "@gen.test";
    m.references_hdr = "<" + m.thread_key + ">";
  } else {
    m.thread_key = m.message_id;
  }
  // Prospects' sites under a few top-level domains, the Indonesian
  // second-level ones among them: their short labels ("co", "id") are
  // prefixes of many words in the full-text index.
  static const char* const tlds[] = {".test", ".com", ".co.id", ".or.id", ".id"};
  const std::string prospect = "editor" + std::to_string(r.below(20000)) + "@site" +
                               std::to_string(r.below(5000)) + tlds[r.below(5)];
  if (outgoing) {
    m.from_name = "Saya";
    m.from_addr = acc.email;
    m.to_addrs = prospect;
  } else {
    m.from_name = std::string(kWords[r.below(kWordCount)]) + " " + kWords[r.below(kWordCount)];
    m.from_addr = prospect;
    m.to_addrs = acc.email;
  }
  if (r.chance(0.1)) m.cc_addrs = "tim@agency.test";
  // Subjects have 3 to 8 words, and bodies 40 to 399.
  m.subject = (r.chance(0.4) ? "Re: " : "") + words(r, 3 + r.below(6));
  m.body_text = words(r, 40 + r.below(360));
  // An invoice number now and then: a word found in two or three messages.
  if (r.chance(0.05)) m.body_text += " nomor faktur FK" + std::to_string(r.below(2000));
  m.body_html = "<html><body><div style=\"font-family:Arial\"><p>" + m.body_text +
                "</p><p>Salam,<br>" + m.from_name + "</p></div></body></html>";
  // About one message in 400 carries a picture of 300,000 to 4,299,999 base64 bytes.
  if (r.chance(1.0 / 400.0)) {
    // A newsletter or signature with pictures embedded as data: URIs.
    const size_t size = 300'000 + r.below(4'000'000);
    // Fourteen is the length of "</body></html>", so the image lands inside the body just before
    // the closing tags.
    m.body_html.insert(m.body_html.size() - 14,
                       "<img src=\"data:image/jpeg;base64," + base64_blob(r, size) + "\">");
    ++g.pictures;
  }
  if (r.chance(0.1)) {
    // Only attachment metadata as JSON; no attachment content is stored.
    m.attachments = "[{\"name\":\"proposal-" + std::to_string(i) + ".pdf\",\"size\":" +
                    std::to_string(20000 + r.below(2'000'000)) + "}]";
  }
  // || binds tighter than ?:, so outgoing mail and mail outside the inbox is unread 2% of the
  // time, inbound inbox mail 6%.
  m.seen = outgoing || m.folder != "inbox" ? !r.chance(0.02) : !r.chance(0.06);
  inbound_kind_code = 0;
  if (!outgoing && m.folder != "spam" && m.folder != "trash") {
    // k of 0–2 gives bounce (3%), 3–6 automatic answer (4%), 7 self (1%); the codes index the
    // names used in generate.
    const uint64_t k = r.below(100);
    inbound_kind_code = k < 3 ? 1 : k < 7 ? 2 : k < 8 ? 3 : 0;  // bounce, auto, self
  }
  // Counts both bodies, embedded pictures included.
  g.body_bytes += m.body_text.size() + m.body_html.size();
  return m;
}

struct View {
  const char* name;
  const char* folder;
  std::optional<int64_t> account;
  const char* mailbox;
};

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Stat {
  double median;
  double p90;
};

// runs must be at least 1: with none, t stays empty and the indexing below has no element to read.
// The first call is untimed.
Stat measure(int runs, const std::function<void()>& f) {
  f();  // warm-up
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    t.push_back(ms_since(t0));
  }
  std::sort(t.begin(), t.end());
  // With 31 runs the median is index 15 and the 90th percentile index 27; the min keeps a single
  // run at index 0.
  return {t[t.size() / 2], t[std::min(t.size() - 1, t.size() * 9 / 10)]};
}

void report(const std::string& name, Stat s, double target, size_t rows) {
  // A target of 0 or less prints no verdict; the verdict compares the median only.
  std::printf("  %-44s median %8.3f ms   p90 %8.3f ms   rows %4zu  %s\n", name.c_str(), s.median,
              s.p90, rows, target > 0 ? (s.median <= target ? "ok" : "OVER TARGET") : "");
}

void print_plan(const DbHandle& db, const BoundSql& s) {
  auto c = db->lock();
  // A statement that fails to prepare prints nothing.
  auto st = c->prepare("EXPLAIN QUERY PLAN " + s.sql);
  if (!st) return;
  st->bind_all(s.params);
  // Stops at the end of the rows or on a step error alike.
  while (st->step().value_or(false)) {
    RowReader r(*st);
    r.skip(3);  // id, parent, notused
    std::printf("      plan: %s\n", r.loose_text().c_str());
  }
}

// The plan a search takes, and SQLite's plan of its statement.
void print_search_plan(const DbHandle& db, const ListQuery& q) {
  BoundSql s;
  {
    // The block ends before print_plan, which takes the lock on its own.
    auto c = db->lock();
    auto match = exact_match_expression(*c, q.query);
    // A failed match becomes a failed plan, so the single check below covers both.
    auto plan = match ? choose_search_plan(*c, *match) : Result<SearchPlan>(fail(match.error()));
    if (!plan) return;
    // Indexed by the plan's integer value, so these names must follow the order of SearchPlan's
    // values.
    const char* names[] = {"date walk", "date probe", "match first"};
    std::printf("      match %s: %s\n", match->c_str(), names[static_cast<int>(*plan)]);
    s = view_list_statement(q, *plan, *match);
  }
  print_plan(db, s);
}

Status generate(DbHandle db, Gen& g, int64_t n) {
  {
    // Accounts and mailboxes are inserted outside a transaction; only the outreach rows share one.
    auto c = db->lock();
    for (int a = 0; a < 3; ++a) {
      const std::string email = a < 2 ? "sales" + std::to_string(a + 1) + "@agency.test"
                                      : "owner@brand.test";
      // ?1 fills name, email and username alike.
      TV_TRY(c->execute(
          "INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, "
          "smtp_port, smtp_security, username, created_at) VALUES (?1, ?1, 'imap.test', 993, "
          "'ssl', 'smtp.test', 465, 'ssl', ?1, 0)",
          {email}));
      g.accounts.push_back({c->last_insert_rowid(), email});
      for (const auto& f : kFolders) {
        // OR IGNORE skips a mailbox that already exists instead of failing.
        TV_TRY(c->execute("INSERT OR IGNORE INTO mailboxes(account_id, name, kind, display) "
                          "VALUES (?1, ?2, ?3, ?2)",
                          {g.accounts.back().id, std::string(f.mailbox), std::string(f.kind)}));
      }
    }
    // 4,000 tracked threads with their follow-ups.
    TV_TRY(c->exec_batch("BEGIN"));
    const char* statuses[] = {"terkirim", "followup1", "followup2", "dibalas", "deal", "ditolak"};
    for (int t = 0; t < 4000; ++t) {
      const std::string key = "t" + std::to_string(t) + "@gen.test";
      // Threads go round-robin over the three accounts.
      const int64_t acc = g.accounts[static_cast<size_t>(t % 3)].id;
      TV_TRY(c->execute(
          "INSERT INTO outreach(thread_key, account_id, contact_email, contact_name, status, "
          "campaign, followup_days, created_at, updated_at, auto_followup) VALUES "
          "(?1, ?2, ?3, 'Editor', ?4, 'Q2', 4, ?5, ?5, ?6)",
          {key, acc, "editor" + std::to_string(t) + "@site.test",
           std::string(statuses[g.rng.below(6)]), g.now - static_cast<int64_t>(g.rng.below(90 * 86400)),
           static_cast<int64_t>(g.rng.chance(0.7))}));
      // 60% of threads get a step-1 follow-up due within the seven days after now; "queued" is
      // listed twice, so it is drawn two times in five.
      if (g.rng.chance(0.6)) {
        const char* fs[] = {"queued", "sent", "cancelled", "failed", "queued"};
        TV_TRY(c->execute(
            "INSERT INTO followups(thread_key, account_id, step, status, due_at, created_at, "
            "updated_at) VALUES (?1, ?2, 1, ?3, ?4, 0, 0)",
            {key, acc, std::string(fs[g.rng.below(5)]), g.now + static_cast<int64_t>(g.rng.below(86400 * 7))}));
      }
    }
    TV_TRY(c->exec_batch("COMMIT"));
  }

  const int64_t batch = 200;
  // The timer starts before generation, so the reported rate includes building each message, not
  // only storing it.
  const auto t0 = Clock::now();
  for (int64_t i = 0; i < n; i += batch) {
    std::vector<std::pair<ParsedMessage, int64_t>> msgs;
    // The last batch is shorter when n is not a multiple of 200.
    for (int64_t k = i; k < std::min(n, i + batch); ++k) {
      int64_t kind = 0;
      ParsedMessage m = make_message(g, k, kind);
      msgs.emplace_back(std::move(m), kind);
    }
    // One batch under one hold of the lock, as a synchronisation stores it.
    auto c = db->lock();
    TV_TRY(c->exec_batch("BEGIN"));
    for (auto& [m, kind] : msgs) {
      // The update below relies on the message row being the last insert store_message made; a
      // message that was not inserted is left unclassified.
      TV_ASSIGN(bool inserted, store_message(*c, m));
      if (inserted && kind) {
        const char* names[] = {"", "bounce", "auto", "self"};
        TV_TRY(c->execute("UPDATE messages SET inbound_kind=?2 WHERE id=?1",
                          {c->last_insert_rowid(), std::string(names[kind])}));
      }
    }
    TV_TRY(c->exec_batch("COMMIT"));
    // Progress every 50 batches, i.e. every 10,000 messages; the carriage return overwrites the
    // same line.
    if ((i / batch) % 50 == 49) {
      std::fprintf(stderr, "  %lld messages, %.0f/s\r", static_cast<long long>(i + batch),
                   static_cast<double>(i + batch) / (ms_since(t0) / 1000.0));
    }
  }
  const double secs = ms_since(t0) / 1000.0;
  std::printf("insert: %lld messages in %.1f s = %.0f messages/s (batches of %lld in one "
              "transaction; %lld with embedded pictures; %.0f MiB of bodies)\n",
              static_cast<long long>(n), secs, static_cast<double>(n) / secs,
              static_cast<long long>(batch), static_cast<long long>(g.pictures),
              static_cast<double>(g.body_bytes) / 1048576.0);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int64_t n = 100'000;
  int runs = 31;
  std::string dir;
  std::vector<std::string> texts;
  bool keep = false;
  bool plans = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // atoll and atoi give 0 for text that is not a number.
    if (a == "--messages" && i + 1 < argc) n = std::atoll(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--keep") keep = true;
    else if (a == "--plans") plans = true;
    else if (a == "--search" && i + 1 < argc) texts.push_back(argv[++i]);
    else {
      std::fprintf(stderr,
                   "usage: %s [--messages N] [--dir DIR] [--keep] [--runs R] [--plans] "
                   "[--search TEXT]...\n",
                   argv[0]);
      return 2;
    }
  }
  // Without --dir a fresh directory is made and removed at the end unless --keep; a given
  // directory is always kept.
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarvelo-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
  } else {
    keep = true;
    std::filesystem::create_directories(dir);
  }
  auto state = open_app_state(dir);
  if (!state) {
    std::fprintf(stderr, "open: %s\n", state.error().c_str());
    return 1;
  }
  DbHandle db = (*state)->db;
  {
    auto c = db->lock();
    if (auto st = ensure_mail_indexes(*c); !st) {
      std::fprintf(stderr, "indexes: %s\n", st.error().c_str());
      return 1;
    }
  }
  // Stays 0 when the count cannot be read, which then leads to generation.
  int64_t have = 0;
  {
    auto c = db->lock();
    auto st = c->prepare("SELECT COUNT(*) FROM messages");
    if (st && st->step().value_or(false)) have = RowReader(*st).loose_i64();
  }
  Gen g;
  // Only an empty store is generated; any other count than n is refused rather than mixed.
  if (have != n) {
    if (have != 0) {
      std::fprintf(stderr, "%s holds %lld messages, not %lld\n", dir.c_str(),
                   static_cast<long long>(have), static_cast<long long>(n));
      return 1;
    }
    if (auto st = generate(db, g, n); !st) {
      std::fprintf(stderr, "generate: %s\n", st.error().c_str());
      return 1;
    }
    auto c = db->lock();
    (void)c->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)");
  } else {
    std::printf("reusing %s (%lld messages)\n", dir.c_str(), static_cast<long long>(have));
  }
  std::printf("database file: %.0f MiB\n",
              static_cast<double>(std::filesystem::file_size(std::filesystem::path(dir) / "tarvelo.db")) /
                  1048576.0);
  // Pins the clock at the generated "now", so time-relative queries such as due follow-ups see the
  // store as current; cleared before exit.
  set_clock_for_testing([&] { return g.now; });

  auto run_list = [&](const ListQuery& q, bool general) {
    auto c = db->lock();
    // general selects the general statement for comparison; any list error ends the whole
    // benchmark.
    auto rows = general ? run_list_statement(*c, general_list_statement(q)) : build_list_query(*c, q);
    if (!rows) {
      std::fprintf(stderr, "list: %s\n", rows.error().c_str());
      std::exit(1);
    }
    return rows->size();
  };

  const View views[] = {
      {"all", "all", std::nullopt, ""},
      {"all, one account", "all", 1, ""},
      {"inbox", "inbox", std::nullopt, ""},
      {"mailbox INBOX of account 1", "mailbox", 1, "INBOX"},
      {"mailbox Projects, every account", "mailbox", std::nullopt, "Projects"},
      {"sent", "sent", std::nullopt, ""},
  };
  if (texts.empty()) std::printf("\nlist_messages page 1 (50 rows), target 10 ms:\n");
  // An empty span skips the list section when --search texts were given.
  for (const auto& v : texts.empty() ? std::span<const View>(views) : std::span<const View>()) {
    for (const char* filter : {"", "unread", "prospect"}) {
      ListQuery q;
      q.folder = v.folder;
      q.account_id = v.account;
      q.mailbox = v.mailbox;
      q.limit = 50;
      // Testing the first character leaves the filter unset for the empty string.
      if (*filter) q.filter = filter;
      size_t rows = 0;
      const Stat s = measure(runs, [&] { rows = run_list(q, false); });
      report(std::string(v.name) + (*filter ? std::string(", ") + filter : ""), s, 10, rows);
      // Printed after timing, so the plan lookup is not measured.
      if (plans) print_plan(db, view_list_statement(q));
    }
  }

  std::printf("\nfull-text search, view all, page 1:\n");
  if (texts.empty()) {
    // A rare word, a sender's address and a sender's domain, as typed.
    texts = {"p", "s", "c", "ker", "pen", "bal", "partne", "guidel", rare_word(4321).substr(0, 6),
             "FK1234", "faktur", "editor13958@site567.co.id", "site567.co.id", "co.id", "editor77"};
  } else {
    // The sign marks that only the given texts run; std::abs restores the count.
    runs = -runs;  // the texts given, and nothing else
  }
  for (const auto& text : texts) {
    ListQuery q;
    q.folder = "all";
    q.query = text;
    q.limit = 50;
    size_t rows = 0;
    const Stat s = measure(std::abs(runs), [&] { rows = run_list(q, false); });
    if (plans) print_search_plan(db, q);
    // Counts UTF-8 characters, not bytes, so "café" has 4 letters; one-letter searches get a 100
    // ms target.
    const size_t len = g_utf8_strlen(text.c_str(), -1);
    report("\"" + text + "\" (" + std::to_string(len) + " letters)", s, len == 1 ? 100 : 10, rows);
  }
  // Same cleanup as the end of main, for the --search path.
  if (runs < 0) {
    set_clock_for_testing({});
    state->reset();
    if (!keep) std::filesystem::remove_all(dir);
    return 0;
  }
  struct ScopedSearch {
    const char* name;
    const char* folder;
    const char* mailbox;
    std::optional<int64_t> account;
    const char* filter;
    const char* text;
    int64_t offset;
  };
  // Offset 100 with a limit of 50 is page 3.
  const ScopedSearch scoped[] = {
      {"\"ker\", inbox, unread", "inbox", "", std::nullopt, "unread", "ker", 0},
      {"\"p\", inbox, unread", "inbox", "", std::nullopt, "unread", "p", 0},
      {"\"faktur\", sent", "sent", "", std::nullopt, "", "faktur", 0},
      {"\"faktur\", mailbox INBOX of account 1", "mailbox", "INBOX", 1, "", "faktur", 0},
      {"\"co.id\", all, prospect", "all", "", std::nullopt, "prospect", "co.id", 0},
      {"\"site567.co.id\", inbox, one account", "inbox", "", 1, "", "site567.co.id", 0},
      {"\"ker\", all, page 3", "all", "", std::nullopt, "", "ker", 100},
      {"\"faktur\", all, page 3", "all", "", std::nullopt, "", "faktur", 100},
  };
  for (const auto& sc : scoped) {
    ListQuery q;
    q.folder = sc.folder;
    q.mailbox = sc.mailbox;
    q.account_id = sc.account;
    if (*sc.filter) q.filter = sc.filter;
    q.query = sc.text;
    q.limit = 50;
    q.offset = sc.offset;
    size_t rows = 0;
    const Stat s = measure(runs, [&] { rows = run_list(q, false); });
    // Byte size serves as letter count here because every scoped text is ASCII.
    report(sc.name, s, std::string_view(sc.text).size() == 1 ? 100 : 10, rows);
  }

  std::printf("\ncounts and folder list, target 10 ms:\n");
  {
    // Keeps the last run's counts for the line printed after timing.
    Counts last;
    const Stat s = measure(runs, [&] {
      auto c = db->lock();
      auto r = read_counts(*c);
      if (!r) {
        std::fprintf(stderr, "counts: %s\n", r.error().c_str());
        std::exit(1);
      }
      last = *r;
    });
    report("counts", s, 10, 1);
    std::printf("    (inbox_unread %lld, prospect_unread %lld, followup_due %lld, auto_queued %lld, "
                "auto_failed %lld)\n",
                static_cast<long long>(last.inbox_unread), static_cast<long long>(last.prospect_unread),
                static_cast<long long>(last.followup_due), static_cast<long long>(last.auto_queued),
                static_cast<long long>(last.auto_failed));
    size_t rows = 0;
    const Stat m = measure(runs, [&] {
      auto c = db->lock();
      auto r = query_mailboxes(*c, 1);
      // A failed query counts as 0 rows instead of ending the run.
      rows = r ? r->size() : 0;
    });
    report("list_mailboxes (account 1)", m, 10, rows);
  }

  std::printf("\nfor comparison, the general statement (scope chosen by CASE):\n");
  struct Compare {
    const char* name;
    View view;
    const char* filter;
    const char* query;
  };
  // Views by index: 0 is all, 1 all of account 1, 2 inbox, 3 mailbox INBOX of account 1.
  const Compare compare[] = {
      {"all", views[0], "", ""},
      {"all, one account", views[1], "", ""},
      {"inbox, unread", views[2], "unread", ""},
      {"all, one account, prospect", views[1], "prospect", ""},
      {"mailbox INBOX of account 1, unread", views[3], "unread", ""},
      {"\"ker\", view all", views[0], "", "ker"},
  };
  for (const auto& cmp : compare) {
    ListQuery q;
    q.folder = cmp.view.folder;
    q.account_id = cmp.view.account;
    q.mailbox = cmp.view.mailbox;
    q.query = cmp.query;
    if (*cmp.filter) q.filter = cmp.filter;
    q.limit = 50;
    size_t rows = 0;
    // At most 5 timed runs; target 0 leaves out the verdict.
    const Stat s = measure(std::min(runs, 5), [&] { rows = run_list(q, true); });
    report(cmp.name, s, 0, rows);
  }

  set_clock_for_testing({});
  // Closes the database before its directory is removed.
  state->reset();
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
