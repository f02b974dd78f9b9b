#pragma once
// The window layer as the program sees it: the main window with its web view
// on the bridge, close-to-tray, the tray icon and menu, the unread badge
// pictures, native dialogs and the launcher-entry count for docks.
//
// It is the only part that needs GTK, WebKitGTK and the tray library, so it
// is built as a module of its own (src/window) that the window mode loads at
// run time: `--serve` never maps those libraries.  The module is embedded in
// the program file, so the installed program (and what an update replaces)
// stays one file.  Only these interfaces cross; the module uses the rest of
// the program through the program's exported symbols.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/app_state.h"
#include "core/result.h"
#include "platform/desktop.h"

namespace tv {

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

// Lives on the GTK thread; every call but desktop() is made there.
class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // Points the web view at the bridge; `url` carries the token fragment and
  // `origin` ("http://127.0.0.1:<port>") is the only place it may show.
  // When the window is shown already, the load starts once its first frame
  // is drawn (or soon after, when it is not drawn).
  virtual void load(const std::string& url, const std::string& origin) = 0;

  // Show, unminimise and focus; the first show after a hidden start reloads
  // the page once (it was loaded while nobody could see it).
  virtual void show_main_window() = 0;
  virtual void mark_hidden_start() = 0;

  // Tooltip/title and image of the tray, window icon number, dock count.
  virtual void apply_badge(int64_t unread, int64_t prospect) = 0;

  // The desktop of the platform ops, with dialogs and focus on this window.
  // Its calls may come from any thread.
  virtual std::shared_ptr<Desktop> desktop() = 0;

  // At the end, before the process leaves.
  virtual void destroy_window() = 0;
};

class WindowLayer {
 public:
  virtual ~WindowLayer() = default;
  // gtk_init_check: false when no display can be opened.
  virtual bool init(int& argc, char**& argv) = 0;
  // After init.  Builds the window (hidden) and the tray.
  virtual Result<std::unique_ptr<DesktopShell>> create_shell(ShellConfig cfg) = 0;
  // Runs the GTK main loop until quit(); SIGINT and SIGTERM quit it too.
  virtual void run() = 0;
  // GTK thread; nothing when the loop does not run.
  virtual void quit() = 0;
};

// The name the module exports its layer under: WindowLayer* (*)().
inline constexpr const char* kWindowLayerEntry = "tarvelo_window_layer";

// Loads the window module from its image (the bytes of the shared object)
// and returns its layer, which lives as long as the process.  The image is
// loaded from an anonymous in-memory file; where the system forbids running
// code from one, from a file in `spare_dir` (private to the user), removed
// again once loaded.
Result<WindowLayer*> load_window_layer(std::span<const unsigned char> image,
                                       const std::filesystem::path& spare_dir);

}  // namespace tv
