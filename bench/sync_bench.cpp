// Times mail synchronisation against a local Dovecot:
//   1. fetching and storing 2,000 new messages (throughput),
//   2. a sync_all with nothing new on a 10,000-message INBOX whose messages
//      are all stored locally (the steady-state cost of the 5-minute poll),
//   3. the delay from a server APPEND to the "background-mail" event of an
//      IDLE watcher (1.5 s of it is the watcher's deliberate pause).
// With "compare [ROUNDS]" (needs Debian's isync): the same run times Tarvelo and
// mbsync (FSync yes) pulling one 10,000-message INBOX of mixed outreach mail
// (replies, newsletters, attachments, bounces, automatic answers) over plain
// IMAP and implicit TLS, alternating, then both with nothing new.
// With "memory [N]": the peak resident memory of one sync_all, run as the
// bridge runs it (its answer text included), that brings N new INBOX
// messages after a first pass; without N, 10,000 and then 100,000, each in
// a process of its own.
// Uses the peers named by TV_PEERS_ENV (its user bench@example.test when
// listed, else the last user, whose INBOX is emptied), or starts its own with
// tests/harness/up.sh and stops them again.  Prints figures; never fails the
// build.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "bench_process.h"
#include "core/accounts.h"
#include "core/dispatcher.h"
#include "core/events.h"
#include "mail/imap/session.h"
#include "mail/mail_commands.h"
#include "mail/push.h"
#include "mail/sync.h"
#include "mail/sync_commands.h"

using namespace tv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kThroughputMessages = 2000;
constexpr int kInboxSize = 10000;
constexpr int kSteadyRuns = 5;
constexpr int kPushRuns = 5;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs a tool with its standard output dropped; bounded.
int run(std::vector<std::string> args, std::chrono::seconds limit = 120s) {
  return bench::run_to_end(std::move(args), limit, {bench::Output::drop});
}

std::map<std::string, std::string> read_env(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    out[line.substr(0, eq)] = v;
  }
  return out;
}

// A message of a few kilobytes with a text and an HTML part.
std::string make_mail(int n, const std::string& to) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "Baris " + std::to_string(i) + " dari surat nomor " + std::to_string(n) + ", isi biasa.\r\n";
  return "From: Prospek " + std::to_string(n) + " <p" + std::to_string(n) + "@prospect.test>\r\nTo: " + to +
         "\r\nSubject: Penawaran nomor " + std::to_string(n) + "\r\nMessage-ID: <bench-" + std::to_string(n) + "-" +
         std::to_string(::getpid()) + "@prospect.test>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text +
         "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + text + "</p></body></html>\r\n--b--\r\n";
}

struct Bench {
  std::map<std::string, std::string> env;
  std::string user, password;
  Account account;
  std::shared_ptr<AppState> state;
  int next_mail = 0;

  bool append(int n) {
    auto s = open_imap_session(account, password);
    if (!s) return std::fprintf(stderr, "append: %s\n", s.error().c_str()), false;
    for (int i = 0; i < n; ++i) {
      auto r = s->append("INBOX", {}, make_mail(++next_mail, user));
      if (!r) return std::fprintf(stderr, "append: %s\n", r.error().c_str()), false;
    }
    (void)s->logout();
    return true;
  }

  // Puts n messages into the INBOX as a delivery agent does, straight into
  // the user's Maildir (tmp/, then a rename into new/): Dovecot takes them
  // in at the next SELECT, far faster than n APPENDs.
  bool deliver(int n) {
    const fs::path box = fs::path(env["TV_MAIL_DIR"]) / user / "Maildir";
    for (int i = 0; i < n; ++i) {
      const std::string name = std::to_string(::time(nullptr)) + ".M" + std::to_string(++next_mail) + "P" +
                               std::to_string(::getpid()) + ".bench";
      {
        std::ofstream out(box / "tmp" / name, std::ios::binary);
        out << make_mail(next_mail, user);
        if (!out.flush()) return std::fprintf(stderr, "deliver: cannot write %s\n", name.c_str()), false;
      }
      std::error_code ec;
      fs::rename(box / "tmp" / name, box / "new" / name, ec);
      if (ec) return std::fprintf(stderr, "deliver: %s\n", ec.message().c_str()), false;
    }
    return true;
  }

  Result<AccountSyncOutcome> sync() { return sync_account(*state->db, account, password, {}); }
};

int bench_main(Bench& b) {
  // 1. Throughput of new mail (the first pass already ran, so no cap).
  if (!b.append(1)) return 1;
  auto first = b.sync();
  if (!first) return std::fprintf(stderr, "sync: %s\n", first.error().c_str()), 1;
  if (!b.append(kThroughputMessages)) return 1;
  auto t0 = Clock::now();
  auto got = b.sync();
  const double fetch_s = secs(Clock::now() - t0);
  if (!got) return std::fprintf(stderr, "sync: %s\n", got.error().c_str()), 1;
  std::printf("fetch+store %zu new messages: %.2f s (%.0f messages/s)\n", got->inbox.size(), fetch_s,
              got->inbox.size() / fetch_s);

  // 2. Steady state: all 10,000 on the server and in the store, nothing new.
  while (b.next_mail < kInboxSize) {
    if (!b.append(std::min(1000, kInboxSize - b.next_mail))) return 1;
    auto r = b.sync();
    if (!r) return std::fprintf(stderr, "sync: %s\n", r.error().c_str()), 1;
  }
  {
    auto c = b.state->db->lock();
    auto st = c->prepare("SELECT COUNT(*) FROM messages WHERE mailbox='INBOX'");
    if (st && st->step().value_or(false)) std::printf("stored INBOX rows: %lld\n", static_cast<long long>(RowReader(*st).loose_i64()));
  }
  std::vector<double> runs;
  for (int i = 0; i < kSteadyRuns; ++i) {
    t0 = Clock::now();
    auto r = sync_all_accounts(*b.state, std::nullopt);
    runs.push_back(secs(Clock::now() - t0));
    if (!r) return std::fprintf(stderr, "sync_all: %s\n", r.error().c_str()), 1;
    if (i == 0) std::printf("sync_all answer: %.160s\n", dump_json(*r).c_str());
  }
  std::sort(runs.begin(), runs.end());
  std::printf("sync_all, nothing new, %d-message INBOX: median %.0f ms (min %.0f, max %.0f) over %d runs\n",
              kInboxSize, runs[runs.size() / 2] * 1000, runs.front() * 1000, runs.back() * 1000, kSteadyRuns);

  // 3. APPEND to "background-mail" through an IDLE watcher.
  auto events = b.state->events->subscribe();
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  PushOptions o;
  o.idle_renew = 2s;
  std::thread watcher([&] { push_watcher(b.state, b.account, stop, o); });
  std::this_thread::sleep_for(1500ms);
  std::vector<double> delays;
  for (int i = 0; i < kPushRuns; ++i) {
    t0 = Clock::now();
    if (!b.append(1)) break;
    bool seen = false;
    while (!seen && Clock::now() - t0 < 20s) {
      auto e = events->next(200);
      if (e && e->name == "background-mail" && e->payload_json != "[]") seen = true;
    }
    if (!seen) {
      std::fprintf(stderr, "no background-mail within 20 s\n");
      break;
    }
    delays.push_back(secs(Clock::now() - t0));
    // Let any second event of the same change pass before the next round.
    std::this_thread::sleep_for(2500ms);
    while (events->next(0)) {
    }
  }
  stop->store(true);
  watcher.join();
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    std::printf("APPEND -> background-mail: median %.0f ms (min %.0f, max %.0f) over %zu runs; "
                "1500 ms of it is the watcher's pause\n",
                delays[delays.size() / 2] * 1000, delays.front() * 1000, delays.back() * 1000, delays.size());
  }
  return 0;
}

// ---- the same-run comparison with mbsync ----

constexpr int kCompareMessages = 10000;
constexpr int kCompareRounds = 3;

// A small deterministic generator, so every run pulls the same bytes.
struct Seed {
  uint64_t v;
  uint64_t next() {
    v ^= v << 13;
    v ^= v >> 7;
    v ^= v << 17;
    return v;
  }
};

std::string filler(Seed& s, int words) {
  static const char* kWords[] = {"kami", "tertarik", "dengan", "penawaran", "artikel", "sponsor", "harga",
                                 "minggu", "depan", "jadwal", "publikasi", "tautan", "domain", "partnership",
                                 "guidelines", "editorial", "deadline", "draft", "terima", "kasih"};
  std::string out;
  for (int i = 0; i < words; ++i) {
    out += kWords[s.next() % std::size(kWords)];
    out += (i % 12 == 11) ? "\r\n" : " ";
  }
  return out + "\r\n";
}

// `bytes` of base64 text in lines of 76.
std::string base64_body(Seed& s, size_t bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(bytes + bytes / 38);
  for (size_t i = 0; i < bytes; ++i) {
    out += kAlphabet[s.next() % 64];
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// Outreach mail as it arrives: mostly prospect replies, then newsletters,
// attachments (one in a hundred large), bounces, automatic answers.
std::string mixed_mail(int n, const std::string& to) {
  Seed s{0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(n) * 0x100000001B3ull};
  const std::string id = std::to_string(n);
  const std::string head = "To: " + to + "\r\nMessage-ID: <cmp-" + id + "@prospect" + std::to_string(n % 400) +
                           ".test>\r\nDate: Mon, 01 Jan 2024 10:" + std::to_string(10 + n % 50) +
                           ":00 +0700\r\nMIME-Version: 1.0\r\n";
  const int kind = n % 100;
  if (kind < 55) {
    const std::string text = filler(s, 150 + static_cast<int>(s.next() % 400));
    return "From: Prospek " + id + " <p" + id + "@prospect" + std::to_string(n % 400) + ".test>\r\n" + head +
           "Subject: Re: Kerja sama artikel " + std::to_string(n % 700) + "\r\nIn-Reply-To: <out-" +
           std::to_string(n % 700) + "@example.test>\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
           "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text +
           "--a\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" + text +
           "</p><blockquote>&gt; pesan sebelumnya</blockquote></body></html>\r\n--a--\r\n";
  }
  if (kind < 75) {
    std::string html = "<html><head><style>td{padding:4px}</style></head><body><table>";
    for (int i = 0; i < 40; ++i)
      html += "<tr><td><a href=\"https://news.example.org/a/" + std::to_string(i) + "\">" + filler(s, 40) +
              "</a></td><td><img src=\"https://news.example.org/i/" + std::to_string(i) + ".png\"></td></tr>\r\n";
    html += "</table></body></html>\r\n";
    return "From: Buletin <news@news.example.org>\r\n" + head + "Subject: Buletin mingguan " + id +
           "\r\nList-Unsubscribe: <https://news.example.org/u>\r\nContent-Type: multipart/alternative; "
           "boundary=\"n\"\r\n\r\n--n\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + filler(s, 300) +
           "--n\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "--n--\r\n";
  }
  if (kind < 83) {
    const size_t size = kind == 75 ? 2'000'000 : 150'000;
    return "From: Prospek " + id + " <p" + id + "@prospect.test>\r\n" + head + "Subject: Re: Proposal " + id +
           "\r\nContent-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/plain; "
           "charset=utf-8\r\n\r\n" + filler(s, 120) +
           "--m\r\nContent-Type: application/pdf; name=\"proposal.pdf\"\r\nContent-Disposition: attachment; "
           "filename=\"proposal.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_body(s, size) +
           "--m--\r\n";
  }
  if (kind < 90) {
    return "From: Mail Delivery System <MAILER-DAEMON@mx.example.net>\r\n" + head +
           "Subject: Undelivered Mail Returned to Sender\r\nContent-Type: multipart/report; "
           "report-type=delivery-status; boundary=\"r\"\r\n\r\n--r\r\nContent-Type: text/plain\r\n\r\n"
           "This is the mail system. Your message could not be delivered.\r\n"
           "--r\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example.net\r\n\r\n"
           "Final-Recipient: rfc822; gone" + id + "@prospect.test\r\nAction: failed\r\nStatus: 5.1.1\r\n\r\n"
           "--r\r\nContent-Type: text/rfc822-headers\r\n\r\nFrom: " + to + "\r\nTo: gone" + id +
           "@prospect.test\r\nSubject: Kerja sama artikel\r\n\r\n--r--\r\n";
  }
  if (kind < 97) {
    return "From: Prospek " + id + " <p" + id + "@prospect.test>\r\n" + head +
           "Subject: Out of office: Kerja sama artikel\r\nAuto-Submitted: auto-replied\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nSaya sedang cuti sampai minggu depan.\r\n" + filler(s, 40);
  }
  return "From: Teman <t" + id + "@example.org>\r\n" + head + "Subject: Halo " + id +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSampai nanti.\r\n";
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of kSteadyRuns passes with nothing new after a first one, in
// milliseconds; negative when a pass failed.
template <class Pass>
double nothing_new(Pass pass) {
  std::vector<double> ms;
  for (int i = 0; i <= kSteadyRuns; ++i) {
    const auto t0 = Clock::now();
    if (!pass()) return -1;
    if (i > 0) ms.push_back(secs(Clock::now() - t0) * 1000);
  }
  return median_of(ms);
}

// One transport of the comparison: its mbsync configuration and the
// Tarvelo store that has seen the INBOX's first message only.
struct Side {
  bool plain;
  fs::path rc, maildir, tmpl;
  std::vector<double> tarvelo_rate, mbsync_rate, tarvelo_idle, mbsync_idle, rate_ratio, idle_ratio;
};

Result<Account> add_account(AppState& st, Bench& b, bool plain) {
  auto c = st.db->lock();
  TV_TRY(c->execute("INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, "
                    "smtp_port, smtp_security, username, created_at) VALUES ('Bench', ?1, ?2, ?3, ?4, "
                    "?2, 1, 'ssl', ?1, 0)",
                    {b.user, b.env["TV_IMAP_HOST"], int64_t{std::stoi(b.env[plain ? "TV_IMAP_PORT" : "TV_IMAPS_PORT"])},
                     std::string(plain ? "none" : "ssl")}));
  return load_account(*c, c->last_insert_rowid());
}

void write_mbsync_rc(Side& side, Bench& b, const fs::path& work) {
  const std::string mode = side.plain ? "plain" : "tls";
  side.rc = work / ("rc-" + mode);
  side.maildir = work / ("mail-" + mode);
  std::ofstream(work / "pass") << b.password;
  // The test certificate names "localhost"; mbsync checks names, not addresses.
  std::ofstream(side.rc) << "FSync yes\nIMAPAccount far\nHost " << (side.plain ? "127.0.0.1" : "localhost")
                         << "\nPort " << b.env[side.plain ? "TV_IMAP_PORT" : "TV_IMAPS_PORT"] << "\nUser " << b.user
                         << "\nPassCmd \"cat " << (work / "pass").string() << "\"\nSSLType "
                         << (side.plain ? "None" : "IMAPS") << "\nCertificateFile " << b.env["TV_CA_FILE"]
                         << "\nAuthMechs LOGIN PLAIN\n\nIMAPStore far\nAccount far\n\nMaildirStore near\nPath "
                         << side.maildir.string() << "/\nInbox " << (side.maildir / "INBOX").string()
                         << "\n\nChannel inbox\nFar :far:INBOX\nNear :near:INBOX\nSync Pull\nCreate Near\n"
                            "SyncState *\n";
}

size_t count_maildir(const fs::path& inbox) {
  size_t n = 0;
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(inbox / sub, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  }
  return n;
}

int compare_main(Bench& b, const fs::path& data, int rounds) {
  if (run({"/usr/bin/mbsync", "--version"}) != 0) return std::fprintf(stderr, "mbsync missing (package isync)\n"), 1;
  const fs::path work = data / "compare";
  fs::create_directories(work);
  std::vector<Side> sides{{.plain = true}, {.plain = false}};
  // The stores first, while the INBOX holds one message: their first pass
  // takes it, so the timed passes fetch everything after it.
  if (!b.append(1)) return 1;
  for (Side& side : sides) {
    side.tmpl = work / (side.plain ? "store-plain" : "store-tls");
    auto st = open_app_state(side.tmpl);
    if (!st) return std::fprintf(stderr, "state: %s\n", st.error().c_str()), 1;
    auto acc = add_account(**st, b, side.plain);
    if (!acc) return std::fprintf(stderr, "account: %s\n", acc.error().c_str()), 1;
    (void)store_password(acc->id, b.password);
    auto r = sync_account(*(*st)->db, *acc, b.password, {});
    if (!r) return std::fprintf(stderr, "first sync: %s\n", r.error().c_str()), 1;
    write_mbsync_rc(side, b, work);
  }
  std::printf("appending %d mixed messages...\n", kCompareMessages);
  std::fflush(stdout);
  {
    auto s = open_imap_session(b.account, b.password);
    if (!s) return std::fprintf(stderr, "append: %s\n", s.error().c_str()), 1;
    size_t bytes = 0;
    for (int i = 1; i <= kCompareMessages; ++i) {
      const std::string m = mixed_mail(i, b.user);
      bytes += m.size();
      auto r = s->append("INBOX", {}, m);
      if (!r) return std::fprintf(stderr, "append: %s\n", r.error().c_str()), 1;
    }
    (void)s->logout();
    std::printf("INBOX: %d + 1 messages, %.1f MB\n", kCompareMessages, bytes / 1e6);
  }
  for (int round = 1; round <= rounds; ++round) {
    for (Side& side : sides) {
      const char* mode = side.plain ? "plain" : "TLS";
      // mbsync into an empty Maildir, then again with nothing new.
      std::error_code ec;
      fs::remove_all(side.maildir, ec);
      fs::create_directories(side.maildir);
      auto t0 = Clock::now();
      if (run({"/usr/bin/mbsync", "-q", "-c", side.rc.string(), "inbox"}, 600s) != 0)
        return std::fprintf(stderr, "mbsync %s failed\n", mode), 1;
      const double m_s = secs(Clock::now() - t0);
      const size_t m_n = count_maildir(side.maildir / "INBOX");
      // mbsync's first pass after new mail waits for the clock to pass the
      // second of its last Maildir change; the runs after it show its
      // steady cost.
      const double m_idle = nothing_new([&] {
        return run({"/usr/bin/mbsync", "-q", "-c", side.rc.string(), "inbox"}, 600s) == 0;
      });
      if (m_idle < 0) return std::fprintf(stderr, "mbsync %s failed\n", mode), 1;
      // Tarvelo from its store that has seen the first message only.
      const fs::path store = work / "run-store";
      fs::remove_all(store, ec);
      fs::copy(side.tmpl, store, fs::copy_options::recursive);
      auto st = open_app_state(store);
      if (!st) return std::fprintf(stderr, "state: %s\n", st.error().c_str()), 1;
      auto acc = [&] {
        auto c = (*st)->db->lock();
        return load_account(*c, 1);
      }();
      if (!acc) return std::fprintf(stderr, "account: %s\n", acc.error().c_str()), 1;
      t0 = Clock::now();
      auto got = sync_account(*(*st)->db, *acc, b.password, {});
      const double t_s = secs(Clock::now() - t0);
      if (!got) return std::fprintf(stderr, "sync: %s\n", got.error().c_str()), 1;
      // Every stored row counts: bounces and automatic answers are stored
      // but not announced as new mail.
      const size_t t_n = [&] {
        auto c = (*st)->db->lock();
        auto n = c->query_i64("SELECT COUNT(*) - 1 FROM messages WHERE mailbox = 'INBOX'");
        return n ? static_cast<size_t>(*n) : size_t{0};
      }();
      const double t_idle = nothing_new([&] {
        auto r = sync_all_accounts(**st, std::nullopt);
        if (!r) std::fprintf(stderr, "sync_all: %s\n", r.error().c_str());
        return bool(r);
      });
      if (t_idle < 0) return 1;
      st->reset();
      side.mbsync_rate.push_back(m_n / m_s);
      side.tarvelo_rate.push_back(t_n / t_s);
      side.mbsync_idle.push_back(m_idle);
      side.tarvelo_idle.push_back(t_idle);
      side.rate_ratio.push_back((t_n / t_s) / (m_n / m_s));
      side.idle_ratio.push_back(t_idle / m_idle);
      std::printf("round %d %-5s: mbsync %zu in %.2f s (%.0f/s), nothing new %.0f ms; Tarvelo %zu in %.2f s "
                  "(%.0f/s, %.2fx), nothing new %.0f ms (%.2fx)\n",
                  round, mode, m_n, m_s, m_n / m_s, m_idle, t_n, t_s, t_n / t_s, (t_n / t_s) / (m_n / m_s),
                  t_idle, t_idle / m_idle);
      std::fflush(stdout);
    }
  }
  // The disk's flush time moves mbsync's figures from round to round, so the
  // ratios are taken within a round and their median told.
  for (Side& side : sides) {
    std::printf("median %-5s: fetch+store Tarvelo %.0f/s, mbsync %.0f/s, ratio %.2fx (rounds %.2f..%.2f; target "
                ">= 1.5x); nothing new Tarvelo %.0f ms, mbsync %.0f ms, ratio %.2fx (target <= 1.0x)\n",
                side.plain ? "plain" : "TLS", median_of(side.tarvelo_rate), median_of(side.mbsync_rate),
                median_of(side.rate_ratio), *std::min_element(side.rate_ratio.begin(), side.rate_ratio.end()),
                *std::max_element(side.rate_ratio.begin(), side.rate_ratio.end()), median_of(side.tarvelo_idle),
                median_of(side.mbsync_idle), median_of(side.idle_ratio));
  }
  return 0;
}

// ---- the peak memory of one large sync ----

constexpr int kMemoryCounts[] = {10000, 100000};

// This process's resident size and its peak since the last reset, in MiB.
struct Resident {
  double now_mb = 0;
  double peak_mb = 0;
};

Resident resident() {
  Resident r;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) r.now_mb = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("VmHWM:")) r.peak_mb = std::stod(line.substr(6)) / 1024.0;
  }
  return r;
}

// Starts a new peak at the present resident size (Linux 4.0 and later).
bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return bool(f);
}

int memory_main(Bench& b, int n) {
  Dispatcher d(b.state);
  if (auto r = register_mail_commands(d); !r) return std::fprintf(stderr, "commands: %s\n", r.error().c_str()), 1;
  // The first pass takes the one message, so the measured one is not capped.
  if (!b.append(1)) return 1;
  if (auto first = b.sync(); !first) return std::fprintf(stderr, "sync: %s\n", first.error().c_str()), 1;
  if (!b.deliver(n)) return 1;
  const Resident before = resident();
  if (!reset_peak()) return std::fprintf(stderr, "cannot reset the peak (/proc/self/clear_refs)\n"), 1;
  const auto t0 = Clock::now();
  const Answer a = d.call("sync_all", "{}");
  const double took = secs(Clock::now() - t0);
  const Resident after = resident();
  if (!a.ok) return std::fprintf(stderr, "sync_all: %s\n", a.error.c_str()), 1;
  const json v = json::parse(a.value_json);
  if (!v.is_array() || v.empty() || !v[0]["error"].is_null())
    return std::fprintf(stderr, "sync_all answered %.300s\n", a.value_json.c_str()), 1;
  std::printf("sync_all bringing %d new messages: %.1f s; peak resident %.1f MiB (%.1f MiB before, %.1f MiB after); "
              "new_messages %lld, new_inbox %zu entries, answer %zu bytes\n",
              n, took, after.peak_mb, before.now_mb, after.now_mb,
              static_cast<long long>(v[0]["new_messages"].get<int64_t>()), v[0]["new_inbox"].size(),
              a.value_json.size());
  return 0;
}

// Each count in a process of its own, so one run's heap does not carry into
// the next one's figure.
int memory_rounds(const fs::path& peers_env) {
  int rc = 0;
  for (int n : kMemoryCounts) {
    const pid_t pid = bench::spawn_process({bench::self_dir() / "bench_sync_bench", "memory", std::to_string(n)},
                                           bench::environment_with({{"TV_PEERS_ENV", peers_env.string()}}));
    const auto status = pid > 0 ? bench::wait_child(pid, std::chrono::hours(1), 100ms) : std::nullopt;
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) rc = 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // "plain": IMAP without TLS on the plain port; "compare": the run beside
  // mbsync over both; otherwise implicit TLS.
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool compare = mode == "compare";
  const bool memory = mode == "memory";
  const bool plain = mode == "plain" || compare;
  const fs::path harness = fs::path(__FILE__).parent_path().parent_path() / "tests" / "harness";
  fs::path peers_dir;
  Bench b;
  bool own = false;
  fs::path peers_env;
  if (const char* e = std::getenv("TV_PEERS_ENV")) {
    peers_env = e;
    b.env = read_env(e);
  } else {
    char tmpl[] = "/tmp/tv-sync-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return std::perror("mkdtemp"), 1;
    peers_dir = tmpl;
    ::setenv("TEST_USERS", "bench@example.test:bench-pw", 1);
    std::printf("starting peers in %s\n", tmpl);
    std::fflush(stdout);
    if (run({(harness / "up.sh").string(), peers_dir.string()}) != 0) {
      std::fprintf(stderr, "up.sh failed\n");
      return 1;
    }
    own = true;
    peers_env = peers_dir / "peers.env";
    b.env = read_env(peers_env);
  }
  // The user: bench@example.test when listed, else the last one.
  std::istringstream users(b.env["TV_TEST_USERS"]);
  std::string entry, chosen;
  while (users >> entry) {
    chosen = entry;
    if (entry.starts_with("bench@example.test:")) break;
  }
  b.user = chosen.substr(0, chosen.find(':'));
  b.password = chosen.substr(chosen.find(':') + 1);
  std::printf("user %s on %s:%s (%s)\n", b.user.c_str(), b.env["TV_IMAP_HOST"].c_str(),
              b.env[plain ? "TV_IMAP_PORT" : "TV_IMAPS_PORT"].c_str(), plain ? "plain" : "TLS");

  ::setenv("SSL_CERT_FILE", b.env["TV_CA_FILE"].c_str(), 1);
  set_credential_store(std::make_shared<MemoryCredentialStore>());
  int rc = 1;
  const fs::path data = fs::temp_directory_path() / ("tv-sync-bench-data-" + std::to_string(::getpid()));
  do {
    if (run({"/usr/bin/doveadm", "-c", b.env["TV_DOVECOT_CONF"], "expunge", "-u", b.user, "mailbox", "INBOX", "all"}) != 0) {
      std::fprintf(stderr, "cannot empty the INBOX\n");
      break;
    }
    auto st = open_app_state(data);
    if (!st) {
      std::fprintf(stderr, "state: %s\n", st.error().c_str());
      break;
    }
    b.state = *st;
    auto acc = add_account(*b.state, b, plain);
    if (!acc) {
      std::fprintf(stderr, "account: %s\n", acc.error().c_str());
      break;
    }
    b.account = *acc;
    (void)store_password(b.account.id, b.password);
    if (memory && argc <= 2) {
      rc = memory_rounds(peers_env);
    } else if (memory) {
      rc = memory_main(b, std::max(1, std::atoi(argv[2])));
    } else {
      rc = compare ? compare_main(b, data, argc > 2 ? std::max(1, std::atoi(argv[2])) : kCompareRounds)
                   : bench_main(b);
    }
  } while (false);
  b.state.reset();
  std::error_code ec;
  fs::remove_all(data, ec);
  if (own) {
    (void)run({(harness / "down.sh").string(), peers_dir.string()});
    fs::remove_all(peers_dir, ec);
  }
  return rc;
}
