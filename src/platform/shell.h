#pragma once
// The desktop shell on the GTK thread: the main window with its web view on
// the bridge, close-to-tray, the tray icon and menu, the unread badge
// pictures, native dialogs and the launcher-entry count for docks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/app_state.h"
#include "core/result.h"
#include "platform/desktop.h"

typedef struct _GtkWidget GtkWidget;

namespace tv {

inline constexpr const char* kWindowTitle = "Tarvelo - Desktop Email Client Outreach #1 Indonesia";
inline constexpr int kWindowWidth = 1320;
inline constexpr int kWindowHeight = 820;
inline constexpr int kWindowMinWidth = 980;
inline constexpr int kWindowMinHeight = 600;

struct ShellConfig {
  std::shared_ptr<AppState> state;
  // Folder for the tray's icon files (private to the user).
  std::filesystem::path icon_dir;
  // Where the web view keeps its storage and cache.
  std::filesystem::path web_data_dir;
  std::filesystem::path web_cache_dir;
  // Called on the GTK thread when the program should end with this code.
  std::function<void(int)> quit;
};

class DesktopShell {
 public:
  // GTK thread, after gtk_init.  Builds the window (hidden) and the tray.
  static Result<std::unique_ptr<DesktopShell>> create(ShellConfig cfg);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Points the web view at the bridge; `url` carries the token fragment and
  // `origin` ("http://127.0.0.1:<port>") is the only place it may show.
  void load(const std::string& url, const std::string& origin);

  // Show, unminimise and focus; the first show after a hidden start reloads
  // the page once (it was loaded while nobody could see it).
  void show_main_window();
  void mark_hidden_start();

  // Tooltip/title and image of the tray, window icon number, dock count.
  void apply_badge(int64_t unread, int64_t prospect);

  // The desktop of the platform ops, with dialogs and focus on this window.
  // Its calls may come from any thread.
  std::shared_ptr<Desktop> desktop();

  GtkWidget* window() const;

  struct Impl;

 private:
  explicit DesktopShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The glob pattern of one file extension, matching any letter case
// ("pdf" -> "*.[pP][dD][fF]"); "*" matches every file.
std::string extension_pattern(const std::string& ext);

}  // namespace tv
