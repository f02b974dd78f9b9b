// Times the outreach report (build_report with its JSON answer) and its
// workbook export on a store of 100,000 messages and 5,000 tracked threads.
// Prints figures and the plans of the two per-thread queries; never fails
// the build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/db.h"
#include "core/json.h"
#include "core/schema.h"
#include "intel/report.h"
#include "intel/report_workbook.h"
#include "mail/mail_indexes.h"

#include "bench_store.h"

using namespace tv;

namespace {

// kThreads / kTracked is 4, so the tracked keys are thread-0, thread-4 and so on, each owning 5 of
// the messages.
constexpr int kMessages = 100000;
constexpr int kThreads = 20000;
constexpr int kTracked = 5000;
constexpr int kRuns = 7;

// The same single-transaction pattern: fill_account_and_messages supplies the messages, and this
// adds one outreach row per tracked thread.
bool fill(Conn& c) {
  using bench::ok;
  if (!ok(c.exec_batch("BEGIN"), "begin")) return false;
  if (!bench::fill_account_and_messages(c, kMessages, kThreads)) return false;
  const char* statuses[] = {"terkirim", "followup1", "followup2", "dibalas", "deal", "ditolak", "baru"};
  for (int t = 0; t < kTracked; ++t) {
    const std::string key = "thread-" + std::to_string(t * (kThreads / kTracked));
    const std::string contact = t % 4 == 0 ? "p" + std::to_string(t) + "@gmail.com"
                                           : "p@site" + std::to_string(t % 700) + ".co.id";
    // Columns vary on their own cycles: status by t % 7, campaign by t % 12, auto_followup by t %
    // 2. A bounce time is set when t % 13 == 0 (385 rows) and a price of 250,000 + t when t % 3 ==
    // 0 (1,667 rows); both are NULL otherwise.
    if (!ok(c.execute("INSERT INTO outreach(thread_key, account_id, contact_email, contact_name, "
                      "status, campaign, created_at, updated_at, auto_followup, bounced_at, price) "
                      "VALUES (?1, 1, ?2, ?3, ?4, ?5, 0, 0, ?6, ?7, ?8)",
                      {key, contact, "Prospek " + std::to_string(t), std::string(statuses[t % 7]),
                       "Kampanye " + std::to_string(t % 12), int64_t{t % 2},
                       t % 13 == 0 ? SqlValue(int64_t{1700100000}) : SqlValue(nullptr),
                       t % 3 == 0 ? SqlValue(int64_t{250000 + t}) : SqlValue(nullptr)}),
            "outreach"))
      return false;
  }
  return ok(c.exec_batch("COMMIT"), "commit");
}

// Prefixes EXPLAIN QUERY PLAN and binds thread-0, plus 0 for two-parameter queries, then prints
// each plan row's detail. A failed prepare prints nothing.
void print_plan(Conn& c, const char* sql, int params) {
  auto st = c.prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
  if (!st) return;
  st->bind(1, std::string("thread-0"));
  if (params > 1) st->bind(2, int64_t{0});
  while (true) {
    auto row = st->step();
    // Stops on a step error as well as after the last row.
    if (!row || !*row) break;
    RowReader r(*st);
    r.skip(3);  // id, parent, notused
    std::printf("  plan: %s\n", r.loose_text().c_str());
  }
}

// Collects one timing per run. print sorts in place and prints nothing when no run finished.
struct Figures {
  std::vector<double> ms;
  void print(const char* what, size_t n) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    std::printf("%s: %zu prospects over %d messages: median %.1f ms, best %.1f ms, worst %.1f ms "
                "(%zu runs)\n",
                what, n, kMessages, ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
  }
};

double since_ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const auto tmp = std::filesystem::temp_directory_path();
  const auto path = tmp / ("tarvelo-bench-report-" + std::to_string(getpid()) + ".db");
  const auto xlsx = tmp / ("tarvelo-bench-report-" + std::to_string(getpid()) + ".xlsx");
  {
    auto conn = Conn::open(path.string(), 5000);
    if (!conn) {
      std::fprintf(stderr, "open: %s\n", conn.error().c_str());
      return 0;
    }
    Conn& c = **conn;
    if (auto st = prepare_database(c); !st) {
      std::fprintf(stderr, "schema: %s\n", st.error().c_str());
    } else if (!fill(c)) {
    } else if (auto ix = ensure_mail_indexes(c); !ix) {
      std::fprintf(stderr, "index: %s\n", ix.error().c_str());
    } else {
      std::printf("sent dates:\n");
      print_plan(c, "SELECT date FROM messages WHERE thread_key=?1 AND folder='sent' ORDER BY date", 1);
      std::printf("first reply:\n");
      print_plan(c, "SELECT MIN(date) FROM reply_messages WHERE thread_key=?1 AND date > ?2", 2);
      Figures report, workbook;
      size_t n = 0;
      for (int run = 0; run < kRuns; ++run) {
        // The command's work: build under the lock, answer as JSON.
        auto t0 = std::chrono::steady_clock::now();
        auto r = build_report(c, std::nullopt, std::nullopt);
        if (!r) {
          std::fprintf(stderr, "report: %s\n", r.error().c_str());
          break;
        }
        // The report time includes turning the result into JSON text. `answer` is held until the
        // end of the run.
        const std::string answer = dump_json(outreach_report_to_json(*r));
        report.ms.push_back(since_ms(t0));
        n = r->prospects.size();

        // The export: the same build, then the workbook saved in place.
        t0 = std::chrono::steady_clock::now();
        // The export figure pays for a second full build before writing, and each run overwrites
        // the same workbook file.
        auto again = build_report(c, std::nullopt, std::nullopt);
        if (!again) break;
        auto saved = write_report_workbook(*again, xlsx.string(), "Semua waktu");
        if (!saved) {
          std::fprintf(stderr, "export: %s\n", saved.error().c_str());
          break;
        }
        workbook.ms.push_back(since_ms(t0));
        (void)answer;
      }
      // `n` is the prospect count of the last successful report.
      report.print("outreach_report", n);
      workbook.print("export_report", n);
      std::error_code ec;
      // With an error code, file_size returns the largest uintmax_t when the workbook is missing,
      // e.g. after an export failure on the first run.
      std::printf("workbook size: %ju bytes\n", static_cast<uintmax_t>(std::filesystem::file_size(xlsx, ec)));
    }
  }
  std::error_code ec;
  // The inner block has already closed the connection when the database and its SQLite side files
  // are removed. Errors are ignored, and main returns 0 on every path.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ec);
  std::filesystem::remove(xlsx, ec);
  return 0;
}
