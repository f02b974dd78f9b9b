// Times mail synchronisation against a local Dovecot:
//   1. fetching and storing 2,000 new messages (throughput),
//   2. a sync_all with nothing new on a 10,000-message INBOX whose messages
//      are all stored locally (the steady-state cost of the 5-minute poll),
//   3. the delay from a server APPEND to the "background-mail" event of an
//      IDLE watcher (1.5 s of it is the watcher's deliberate pause).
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
#include "core/events.h"
#include "mail/imap/session.h"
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
    if (st && st->step().value_or(false)) std::printf("stored INBOX rows: %lld\n", static_cast<long long>(st->col_i64(0)));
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

}  // namespace

int main(int argc, char** argv) {
  // "plain": IMAP without TLS on the plain port; otherwise implicit TLS.
  const bool plain = argc > 1 && std::string(argv[1]) == "plain";
  const fs::path harness = fs::path(__FILE__).parent_path().parent_path() / "tests" / "harness";
  fs::path peers_dir;
  Bench b;
  bool own = false;
  if (const char* e = std::getenv("TV_PEERS_ENV")) {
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
    b.env = read_env(peers_dir / "peers.env");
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
    {
      auto c = b.state->db->lock();
      auto r = c->execute("INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, "
                          "smtp_port, smtp_security, username, created_at) VALUES ('Bench', ?1, ?2, ?3, ?4, "
                          "?2, 1, 'ssl', ?1, 0)",
                          {b.user, b.env["TV_IMAP_HOST"],
                           int64_t{std::stoi(b.env[plain ? "TV_IMAP_PORT" : "TV_IMAPS_PORT"])},
                           std::string(plain ? "none" : "ssl")});
      if (!r) {
        std::fprintf(stderr, "account: %s\n", r.error().c_str());
        break;
      }
      b.account = *load_account(*c, c->last_insert_rowid());
    }
    (void)store_password(b.account.id, b.password);
    rc = bench_main(b);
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
