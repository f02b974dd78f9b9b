#pragma once
// The platform operations the page calls through POST /platform/<op>: native
// dialogs, the opener, file reveal, notifications, start at log-in, the
// version and window focus.  Each answers exactly once through the reply.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/dispatcher.h"
#include "platform/autostart.h"
#include "platform/desktop.h"

namespace tv {

inline constexpr const char* kNoWindowDialogText = "Dialog tidak tersedia tanpa jendela.";

// Readers of the op arguments (also used by the tests).
Result<OpenDialogRequest> read_open_dialog(const json& args);
Result<SaveDialogRequest> read_save_dialog(const json& args);
Result<NotifyRequest> read_notify(const json& args);

class PlatformOps {
 public:
  // `autostart` may be empty when the program's path is unknown; the two
  // autostart ops then answer an error.
  PlatformOps(std::shared_ptr<Desktop> desktop, std::optional<Autostart> autostart,
              std::string version);

  void handle(const std::string& op, const std::string& body, const Reply& reply);

#ifdef TARVELO_TESTING
  // Test builds: with TARVELO_TEST_RECORD=<file> the ops that reach the
  // desktop append one JSON line each to the file instead, and the dialogs
  // answer TARVELO_TEST_DIALOG_ANSWER (a JSON value, default null).
  void record_to(std::filesystem::path file, ojson dialog_answer);
#endif

 private:
  Result<ojson> run(const std::string& op, const json& args, const Reply& reply, bool& answered);
  // One op each; a dialog answers later through `reply` and sets `answered`.
  Result<ojson> open_dialog(const json& args, const Reply& reply, bool& answered);
  Result<ojson> save_dialog(const json& args, const Reply& reply, bool& answered);
  Result<ojson> open_url(const json& args, const Reply& reply, bool& answered);
  Result<ojson> reveal_file(const json& args, const Reply& reply, bool& answered);
  Result<ojson> notify(const json& args, const Reply& reply, bool& answered);
  Result<ojson> autostart_get(const json& args, const Reply& reply, bool& answered);
  Result<ojson> autostart_set(const json& args, const Reply& reply, bool& answered);
  bool recording() const { return !record_file_.empty(); }
  void record(const std::string& op, const json& args);

  std::shared_ptr<Desktop> desktop_;
  std::optional<Autostart> autostart_;
  std::string version_;
  std::filesystem::path record_file_;
  ojson dialog_answer_;
  std::mutex record_mu_;
  std::optional<bool> recorded_autostart_;
};

}  // namespace tv
