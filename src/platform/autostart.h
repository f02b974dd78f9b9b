#pragma once
// Start at log-in: an XDG autostart entry whose Exec passes "--hidden".
#include <filesystem>
#include <string>

#include "core/result.h"

namespace tv {

inline constexpr const char* kAutostartFile = "com.quenmark.tarvelo.desktop";

// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart).
Result<std::filesystem::path> autostart_dir();

// One argument of an Exec line, quoted as the desktop entry format asks
// (and escaped once more as a string value).  Refuses control characters.
Result<std::string> desktop_exec_arg(const std::string& arg);

// The whole .desktop text that starts `exe` hidden in the tray.
Result<std::string> autostart_entry(const std::string& exe);

// The running program's own path (/proc/self/exe).
Result<std::string> own_executable();

class Autostart {
 public:
  // `dir` holds the entry, `exe` is the program it starts.
  Autostart(std::filesystem::path dir, std::string exe) : dir_(std::move(dir)), exe_(std::move(exe)) {}
  static Result<Autostart> for_this_program();

  bool enabled() const;
  Status set_enabled(bool on);
  std::filesystem::path file() const { return dir_ / kAutostartFile; }

 private:
  std::filesystem::path dir_;
  std::string exe_;
};

}  // namespace tv
