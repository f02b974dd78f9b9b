// Times the outreach list (list_outreach_rows) on a store of 100,000
// messages and 5,000 tracked threads, the size the counts command, the
// outreach page and the team upload read it at.  Prints figures; never fails
// the build.
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/db.h"
#include "core/schema.h"
#include "mail/mail_indexes.h"
#include "outreach/outreach_list.h"

#include "bench_store.h"

using namespace tv;

namespace {

// 100,000 messages over 20,000 threads gives each thread 5 messages (i % threads). The 5,000
// tracked threads are every fourth one.
constexpr int kMessages = 100000;
constexpr int kThreads = 20000;
constexpr int kTracked = 5000;

// Wraps all inserts in one transaction. Returns false at the first failed statement, whose error
// ok has already printed.
bool fill(Conn& c) {
  using bench::ok;
  if (!ok(c.exec_batch("BEGIN"), "begin")) return false;
  if (!bench::fill_account_and_messages(c, kMessages, kThreads)) return false;
  const char* statuses[] = {"terkirim", "followup1", "followup2", "dibalas", "baru"};
  for (int t = 0; t < kTracked; ++t) {
    // kThreads / kTracked is 4, so t = 0, 1, 2 gives thread-0, thread-4, thread-8, all keys the
    // message fill created.
    const std::string key = "thread-" + std::to_string(t * (kThreads / kTracked));
    if (!ok(c.execute("INSERT INTO outreach(thread_key, account_id, contact_email, status, "
                      "created_at, updated_at, auto_followup) VALUES (?1, 1, 'x@prospect.test', "
                      "?2, 0, ?3, ?4)",
                      {key, std::string(statuses[t % 5]), int64_t{t}, int64_t{t % 2}}),
            "outreach"))
      return false;
    // Even t gets one followup row (step 1, sent); odd t gets two (the second queued). That makes
    // 7,500 rows over 5,000 threads.
    for (int s = 1; s <= 1 + t % 2; ++s) {
      if (!ok(c.execute("INSERT INTO followups(thread_key, account_id, step, status, due_at, "
                        "created_at, updated_at) VALUES (?1, 1, ?2, ?3, ?4, 0, 0)",
                        {key, int64_t{s}, std::string(s == 1 ? "sent" : "queued"),
                         int64_t{1800000000 + t}}),
              "followup"))
        return false;
    }
  }
  return ok(c.exec_batch("COMMIT"), "commit");
}

}  // namespace

int main() {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tarvelo-bench-outreach-" + std::to_string(getpid()) + ".db");
  int rc = 0;
  {
    auto conn = Conn::open(path.string(), 5000);
    if (!conn) {
      std::fprintf(stderr, "open: %s\n", conn.error().c_str());
      return 0;
    }
    Conn& c = **conn;
    // Runs schema, data, then mail indexes, in that order. The first failure ends the chain and
    // skips the timing.
    if (auto st = prepare_database(c); !st) {
      std::fprintf(stderr, "schema: %s\n", st.error().c_str());
      rc = 1;
    } else if (!fill(c)) {
      rc = 1;
    } else if (auto ix = ensure_mail_indexes(c); !ix) {
      std::fprintf(stderr, "index: %s\n", ix.error().c_str());
      rc = 1;
    } else {
      std::vector<double> ms;
      size_t entries = 0;
      // Seven timed calls; only the listing itself sits between t0 and t1. A failed run stops the
      // loop, and the runs so far are kept.
      for (int run = 0; run < 7; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        auto items = list_outreach_rows(c);
        const auto t1 = std::chrono::steady_clock::now();
        if (!items) {
          std::fprintf(stderr, "list: %s\n", items.error().c_str());
          rc = 1;
          break;
        }
        entries = items->size();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
      if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        // ms[size/2] is the median for an odd count (index 3 of 7) and the upper middle otherwise.
        // `entries` is the last run's count.
        std::printf("outreach_list: %zu entries over %d messages: median %.1f ms, best %.1f ms, "
                    "worst %.1f ms (%zu runs)\n",
                    entries, kMessages, ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
      }
    }
  }
  // The block above has ended the connection's lifetime. This removes the database and its SQLite
  // -wal and -shm side files, ignoring errors.
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"})
    std::filesystem::remove(path.string() + suffix, ec);
  // A benchmark reports; it never fails the build or the run.
  (void)rc;
  return 0;
}
