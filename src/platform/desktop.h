#pragma once
// What the page may ask of the desktop through POST /platform/<op>, and the
// system implementation of the parts that need no window.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

struct NotifyRequest {
  std::string title;
  std::string body;
  std::optional<std::string> sound;  // a Windows sound name ("Mail", "Reminder", ...)
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct OpenDialogRequest {
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
  std::string title;
};

struct SaveDialogRequest {
  std::string default_path;
  std::vector<FileFilter> filters;
  std::string title;
};

// Receives a dialog's answer: a list of paths / one path, or null.
using DialogDone = std::function<void(ojson)>;

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Posted; failures are not reported back.
  virtual void notify(NotifyRequest req) = 0;
  virtual Status open_url(const std::string& url) = 0;
  virtual Status reveal_file(const std::string& path) = 0;
  // false without a window: the dialogs cannot be shown.
  virtual bool has_window() const { return false; }
  // Answer later through `done`, never blocking the UI thread.
  virtual void open_dialog(OpenDialogRequest, DialogDone done) { done(nullptr); }
  virtual void save_dialog(SaveDialogRequest, DialogDone done) { done(nullptr); }
  virtual void focus_window() {}
};

// The freedesktop sound name for a Windows sound name (the interface speaks
// the latter); unknown names get the generic "message".
std::string freedesktop_sound_name(std::string_view windows_name);

// Desktop notifications (libnotify), the default handler for addresses and
// the file manager, all on one worker thread or the calling thread; no GTK.
class SystemDesktop : public Desktop {
 public:
  SystemDesktop();
  ~SystemDesktop() override;
  void notify(NotifyRequest req) override;
  Status open_url(const std::string& url) override;
  Status reveal_file(const std::string& path) override;

 private:
  std::unique_ptr<ThreadPool> worker_;
};

}  // namespace tv
