/*
 * Stores settings as key/value rows in the settings table and supplies the program's clock, which
 * tests can replace under a mutex. The plain read and write functions take a connection whose lock
 * the caller already holds. set_setting takes the lock itself and, for close_to_tray, mirrors the
 * stored value into an atomic in AppState so the GTK thread never reads the database.
 * read_setting_copies fills that mirror once at start.
 */
#include "core/settings.h"

#include <chrono>
#include <mutex>

namespace tv {

namespace {
std::mutex g_clock_mu;
std::function<int64_t()> g_clock;

constexpr const char* kCloseToTray = "close_to_tray";

// Only an explicit "0" lets a close end the program; anything else, no
// value and a failed read included, keeps it in the tray.
bool closes_to_tray(const std::optional<std::string>& value) { return !(value && *value == "0"); }
}  // namespace

int64_t now_unix() {
  {
    std::lock_guard lk(g_clock_mu);
    // The override runs with g_clock_mu held, so it must not call now_unix or
    // set_clock_for_testing.
    if (g_clock) return g_clock();
  }
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  // floor rounds toward the past even before the epoch: -1.5 s gives -2, not -1.
  return duration_cast<seconds>(floor<seconds>(d)).count();
}

void set_clock_for_testing(std::function<int64_t()> clock) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(clock);
}

Result<std::optional<std::string>> read_setting(Conn& c, const std::string& key) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT value FROM settings WHERE key=?1"));
  st.bind(1, key);
  TV_ASSIGN(bool row, st.step());
  // A missing key is not an error; it is an empty optional.
  if (!row) return std::optional<std::string>();
  RowReader r(st);
  TV_ASSIGN(std::string v, r.strict_text());
  TV_TRY(r.done());
  return std::optional<std::string>(std::move(v));
}

std::optional<std::string> read_setting_nonempty(Conn& c, const std::string& key) {
  auto r = read_setting(c, key);
  // An error, a missing row and an empty value all collapse to nullopt here.
  if (!r || !*r || (*r)->empty()) return std::nullopt;
  return **r;
}

Status write_setting(Conn& c, const std::string& key, const std::string& value) {
  // ON CONFLICT(key) needs key to be unique, so each key has at most one row and a second write
  // replaces the value.
  TV_TRY(c.execute(
      "INSERT INTO settings(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value=?2",
      {key, value}));
  return {};
}

Status delete_setting(Conn& c, const std::string& key) {
  TV_TRY(c.execute("DELETE FROM settings WHERE key=?1", {key}));
  return {};
}

Status set_setting(AppState& st, const std::string& key, const std::string& value) {
  auto db = st.db->lock();
  TV_TRY(write_setting(*db, key, value));
  // The mirror is updated after the write and while the database lock is still held.
  if (key == kCloseToTray) st.close_to_tray.store(closes_to_tray(value));
  return {};
}

void read_setting_copies(AppState& st, Conn& c) {
  auto stored = read_setting(c, kCloseToTray);
  // A failed read counts as no value, so the mirror starts out as closing to the tray.
  st.close_to_tray.store(closes_to_tray(stored ? *stored : std::nullopt));
}

}  // namespace tv
