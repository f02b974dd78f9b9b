/*
 * Builds the back end at start-up. It finds the data folder, opens and prepares the database file,
 * and seeds the follow-up sequence once. It then fills the shared state object, registers every
 * command group into a dispatcher and launches the long-running threads. open_app_state has to
 * succeed before start_background_threads, because each thread is handed that state. The update
 * hooks that register_all_commands wires in reach back into the same state through the database
 * lock and the credential queue.
 */
#include "app/setup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "core/accounts.h"
#include "core/core_commands.h"
#include "core/events.h"
#include "core/guard.h"
#include "core/schema.h"
#include "core/settings.h"
#include "intel/intel_commands.h"
#include "mail/mail_commands.h"
#include "mail/mail_indexes.h"
#include "mail/push.h"
#include "mail/sync_commands.h"
#include "mail/tracking.h"
#include "outreach/outreach_commands.h"
#include "send/followup_commands.h"
#include "outreach/outreach_list.h"
#include "send/account_commands.h"
#include "send/outbox.h"
#include "send/send_commands.h"
#include "send/templates.h"
#include "outreach/sequence_settings.h"
#include "platform/platform_commands.h"
#include "team/team_commands.h"
#include "team/team_sync.h"

namespace tv {

namespace fs = std::filesystem;

// A relative or empty XDG_DATA_HOME is ignored in favour of HOME, and with neither usable the call
// fails. For example, with XDG_DATA_HOME unset and HOME=/home/u, the result is
// /home/u/.local/share joined with kIdentifier.
Result<fs::path> resolve_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("cannot find the data folder: HOME is not set");
    base = fs::path(home) / ".local" / "share";
  }
  return base / kIdentifier;
}

Status seed_sequence_once(Conn& c) {
  // The seed runs once per database: as soon as the "sequence_seeded" setting is found, nothing is
  // inserted again, even if the user has since changed or removed the templates.
  TV_ASSIGN(auto seeded, read_setting(c, "sequence_seeded"));
  if (seeded) return {};
  // Starts from the stored sequence settings, so only the two template ids are replaced and every
  // other field keeps what read_sequence_settings returned.
  Settings s = read_sequence_settings(c);
  TV_ASSIGN(s.fu1_template,
            insert_template(c, {0, "Follow-up 1 (otomatis)", "",
                                "Halo {nama},\n\n"
                                "Menindaklanjuti email saya beberapa hari lalu, siapa tahu "
                                "terlewat di inbox. Apakah ada kesempatan untuk membahasnya?\n\n"
                                "Terima kasih,"}));
  TV_ASSIGN(s.fu2_template,
            insert_template(c, {0, "Follow-up 2 (otomatis)", "",
                                "Halo {nama},\n\n"
                                "Ini email terakhir saya soal ini, supaya tidak mengganggu. "
                                "Kalau waktunya belum pas, cukup balas \"nanti\" dan saya akan "
                                "menghubungi lagi di lain waktu.\n\n"
                                "Terima kasih,"}));
  // The flag is written last, so a failure before it leaves the seed to run again at the next
  // start.
  TV_TRY(write_setting(c, kSequenceSettingKey, dump_json(sequence_settings_to_json(s))));
  TV_TRY(write_setting(c, "sequence_seeded", "1"));
  return {};
}

Status prepare_app_database(Conn& c) {
  TV_TRY(prepare_database(c));
  // Indexes of the read paths; they need the columns of the last migration.
  TV_TRY(ensure_mail_indexes(c));
  // Seeding comes after prepare_database and the indexes because it writes templates and settings
  // into the prepared schema.
  TV_TRY(seed_sequence_once(c));
  return {};
}

// create_directories also succeeds when the folder already exists. The chmod result is not
// checked, so a folder whose mode cannot be changed does not stop start-up.
Result<std::shared_ptr<AppState>> open_app_state(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return failf("cannot create the data folder {}: {}", data_dir.string(), ec.message());
  ::chmod(data_dir.c_str(), 0700);
  TV_ASSIGN(auto conn, Conn::open((data_dir / "tarvelo.db").string(), 5000));
  TV_TRY(prepare_app_database(*conn));
  auto st = std::make_shared<AppState>();
  // Setting copies are read while the connection is still held directly: no other thread can see
  // it yet, so no lock is needed.
  read_setting_copies(*st, *conn);
  st->data_dir = data_dir;
  st->db = std::make_shared<Db>(std::move(conn));
  st->events = std::make_shared<EventHub>();
  return st;
}

namespace {

using ThreadBody = std::function<void(std::shared_ptr<AppState>)>;

// The long-running threads in start order: the IDLE supervisor, the team
// statistics timer, the outbox worker.  Each runs on its own thread and
// none waits for another, so a slow maker's service never holds up the
// start or the other workers.
std::vector<ThreadBody> background_thread_bodies() {
  return {run_push_supervisor, run_team_stats_timer, run_outbox_worker};
}

}  // namespace

void start_background_threads(const std::shared_ptr<AppState>& state) {
  for (auto& body : background_thread_bodies()) {
    // Each thread holds its own copy of the shared_ptr, which keeps the state alive for as long as
    // the thread runs. The threads are detached, so nothing joins them, and guarded wraps each
    // body under the label "background thread".
    std::thread([body, state] { guarded("background thread", [&] { body(state); }); }).detach();
  }
}

UpdateHooks app_update_hooks(const std::string& version) {
  UpdateHooks h;
  h.version = version;
  h.raise_updating_and_count = [](AppState& st) { return raise_updating_and_count_sending(st); };
  h.count_sending = [](AppState& st) {
    auto c = st.db->lock();
    return count_sending(*c);
  };
  h.target = [](AppState& st) -> Result<InstallTarget> {
    TV_ASSIGN(auto t, running_program());
    // The restart callback keeps only a raw pointer, so the state must outlive any call to
    // around_restart.
    AppState* state = &st;
    t.around_restart = [state](const std::function<void()>& restart) {
      // Queued password writes reach the keyring first; the database lock
      // is held into the restart so no statement is cut off half-way.
      flush_credential_queue();
      auto c = state->db->lock();
      restart();
    };
    return t;
  };
  return h;
}

// Registration stops at the first group that fails and returns its error, which leaves the groups
// after it unregistered.
Status register_all_commands(Dispatcher& d, const std::string& version) {
  TV_TRY(register_core_commands(d));
  TV_TRY(register_platform_commands(d, app_update_hooks(version)));
  TV_TRY(register_mail_commands(d));
  TV_TRY(register_send_commands(d));
  TV_TRY(register_outreach_commands(d));
  TV_TRY(register_intel_commands(d));
  TV_TRY(register_team_commands(d, default_maker_service(), version));
  return {};
}

bool started_hidden(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

}  // namespace tv
