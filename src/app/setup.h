#pragma once
// Start-up of the back end: data folder, database, seeds, state object and
// the long-running threads.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/dispatcher.h"
#include "core/version.h"
#include "platform/update_commands.h"

namespace tv {

inline constexpr const char* kProductName = "Tarvelo";
inline constexpr const char* kIdentifier = "com.quenmark.tarvelo";

// $XDG_DATA_HOME (else ~/.local/share) joined with the identifier.
Result<std::filesystem::path> resolve_data_dir();

// Base script, migrations, default templates and the one-time seed of the
// automatic follow-up templates and sequence settings.
Status prepare_app_database(Conn& c);
Status seed_sequence_once(Conn& c);

// Opens "tarvelo.db" in `data_dir` (created with mode 0700 when missing) and
// prepares it; builds the state object.  Starts no thread.
Result<std::shared_ptr<AppState>> open_app_state(const std::filesystem::path& data_dir);

// Starts the long-running threads in their fixed order.
void start_background_threads(const std::shared_ptr<AppState>& state);

// The update commands' hooks: the sends count of the send layer, the
// running program as the installation's target, and the program's clean-up
// around its restart.
UpdateHooks app_update_hooks(const std::string& version);

// Every command body that is built, registered into `d`; `version` is the
// running version the update check compares with.
Status register_all_commands(Dispatcher& d, const std::string& version = kVersion);

// true when any argument (the program path included) is exactly "--hidden".
bool started_hidden(const std::vector<std::string>& args);

}  // namespace tv
