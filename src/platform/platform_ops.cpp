/*
 * Serves the platform requests of the web page. handle parses the body as a strict JSON object (an
 * empty body counts as {}), and run sends the operation by name to a member handler. Each handler
 * first checks its arguments with the field readers here. It then either appends a line to the
 * record file when recording() holds, or acts through the Desktop or the Autostart. The two
 * dialogs answer later through the reply and set `answered`, so handle does not send a second
 * answer. The record file, the canned dialog answer and the recorded autostart value are shared
 * state; record_mu_ guards the file writes and the autostart value.
 */
#include "platform/platform_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <map>

#include "core/files.h"
#include "platform/links.h"

namespace tv {

namespace {

constexpr size_t kMaxTitle = 1024;
constexpr size_t kMaxBody = 16384;
constexpr size_t kMaxPath = 4096;
constexpr size_t kMaxFilters = 32;
constexpr size_t kMaxExtensions = 32;
constexpr size_t kMaxExtension = 32;

// Every argument error comes out in one format, naming the key and the cause.
std::unexpected<std::string> bad(const std::string& key, const std::string& cause) {
  return failf("Argumen `{}` tidak valid: {}", key, cause);
}

// The field's value, or nullptr when absent or null.
Result<const json*> field(const json& args, const std::string& key) {
  // A null value counts as absent, so optional fields may be sent as null.
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return nullptr;
  // A discarded value is refused with the message for a key given twice.
  if (it->is_discarded()) return bad(key, "diberikan dua kali");
  return &*it;
}

Result<bool> flag_or(const json& args, const std::string& key, bool dflt) {
  TV_ASSIGN(const json* v, field(args, key));
  if (!v) return dflt;
  if (!v->is_boolean()) return bad(key, "harus boolean");
  return v->get<bool>();
}

Result<std::optional<std::string>> opt_text(const json& args, const std::string& key, size_t max) {
  TV_ASSIGN(const json* v, field(args, key));
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return bad(key, "harus teks");
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() > max) return bad(key, "terlalu panjang");
  // Text holding a NUL byte is refused, since such text would be cut short when passed on as a C
  // string.
  if (s.find('\0') != std::string::npos) return bad(key, "berisi karakter NUL");
  return std::optional<std::string>(s);
}

Result<std::string> text(const json& args, const std::string& key, size_t max) {
  TV_ASSIGN(auto v, opt_text(args, key, max));
  if (!v) return bad(key, "wajib diisi");
  return *v;
}

bool extension_ok(const std::string& e) {
  // "*" stands for any extension. Other extensions must be 1 to 32 characters, each a letter, a
  // digit, '_', '-' or '+'.
  if (e == "*") return true;
  if (e.empty() || e.size() > kMaxExtension) return false;
  for (unsigned char c : e)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '+') return false;
  return true;
}

// Allows at most 32 filters, each with a name of up to 256 characters and up to 32 extensions. A
// missing or null "filters" gives an empty list.
Result<std::vector<FileFilter>> read_filters(const json& args) {
  std::vector<FileFilter> out;
  TV_ASSIGN(const json* v, field(args, "filters"));
  if (!v) return out;
  if (!v->is_array() || v->size() > kMaxFilters) return bad("filters", "harus daftar (maks. 32)");
  for (const auto& f : *v) {
    if (!f.is_object()) return bad("filters", "setiap filter harus objek");
    FileFilter ff;
    TV_ASSIGN(auto name, opt_text(f, "name", 256));
    ff.name = name.value_or("");
    TV_ASSIGN(const json* exts, field(f, "extensions"));
    if (exts) {
      if (!exts->is_array() || exts->size() > kMaxExtensions)
        return bad("filters", "extensions harus daftar (maks. 32)");
      for (const auto& e : *exts) {
        if (!e.is_string()) return bad("filters", "ekstensi harus teks");
        std::string ext = e.get<std::string>();
        // One leading dot is dropped: ".tar" becomes "tar", but "..gz" becomes ".gz" and fails the
        // check.
        if (ext.starts_with(".")) ext.erase(0, 1);
        // The error quotes the extension as it was sent, dot included.
        if (!extension_ok(ext)) return bad("filters", "ekstensi \"" + e.get<std::string>() + "\"");
        ff.extensions.push_back(ext);
      }
    }
    out.push_back(std::move(ff));
  }
  return out;
}

}  // namespace

Result<OpenDialogRequest> read_open_dialog(const json& args) {
  OpenDialogRequest r;
  TV_ASSIGN(r.multiple, flag_or(args, "multiple", false));
  TV_ASSIGN(r.directory, flag_or(args, "directory", false));
  TV_ASSIGN(r.filters, read_filters(args));
  TV_ASSIGN(auto title, opt_text(args, "title", kMaxTitle));
  r.title = title.value_or("");
  return r;
}

Result<SaveDialogRequest> read_save_dialog(const json& args) {
  SaveDialogRequest r;
  TV_ASSIGN(auto path, opt_text(args, "defaultPath", kMaxPath));
  r.default_path = path.value_or("");
  TV_ASSIGN(r.filters, read_filters(args));
  TV_ASSIGN(auto title, opt_text(args, "title", kMaxTitle));
  r.title = title.value_or("");
  return r;
}

Result<NotifyRequest> read_notify(const json& args) {
  NotifyRequest r;
  // The title is required here, unlike in the dialogs; sound stays optional and is kept only when
  // it is given.
  TV_ASSIGN(r.title, text(args, "title", kMaxTitle));
  TV_ASSIGN(auto body, opt_text(args, "body", kMaxBody));
  r.body = body.value_or("");
  TV_ASSIGN(r.sound, opt_text(args, "sound", 64));
  return r;
}

PlatformOps::PlatformOps(std::shared_ptr<Desktop> desktop, std::optional<Autostart> autostart,
                         std::string version)
    : desktop_(std::move(desktop)), autostart_(std::move(autostart)), version_(std::move(version)) {
#ifdef TARVELO_TESTING
  // In the testing build, a non-empty TARVELO_TEST_RECORD turns recording on.
  // TARVELO_TEST_DIALOG_ANSWER then becomes the answer of every dialog, or null when it does not
  // parse.
  const char* file = std::getenv("TARVELO_TEST_RECORD");
  if (file && *file) {
    ojson answer = nullptr;
    if (const char* a = std::getenv("TARVELO_TEST_DIALOG_ANSWER"); a && *a) {
      auto parsed = parse_json_strict(a);
      if (parsed) answer = ojson::parse(dump_json(*parsed));
    }
    record_to(file, std::move(answer));
  }
#endif
}

#ifdef TARVELO_TESTING
void PlatformOps::record_to(std::filesystem::path file, ojson dialog_answer) {
  record_file_ = std::move(file);
  dialog_answer_ = std::move(dialog_answer);
}
#endif

void PlatformOps::record(const std::string& op, const json& args) {
  ojson line = ojson::object();
  line["op"] = op;
  // The "op" key is written first, and an "op" key in the arguments cannot replace it.
  for (const auto& [k, v] : args.items())
    if (k != "op") line[k] = ojson::parse(dump_json(v));
  std::string text = dump_json(line) + "\n";
  std::lock_guard lk(record_mu_);
  // Each call adds one JSON line, appended under the mutex, to a file created with mode 0600. When
  // the file cannot be opened, the line is dropped.
  int fd = ::open(record_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

void PlatformOps::handle(const std::string& op, const std::string& body, const Reply& reply) {
  auto answer_error = [&](std::string text) {
    Answer a;
    a.error = std::move(text);
    reply(std::move(a));
  };
  // An empty body stands for an empty object, so operations that take no arguments may send
  // nothing.
  auto parsed = parse_json_strict(body.empty() ? std::string_view("{}") : std::string_view(body));
  if (!parsed || !parsed->is_object())
    return answer_error("Permintaan tidak valid: isi harus objek JSON.");
  bool answered = false;
  auto r = run(op, *parsed, reply, answered);
  // A dialog has taken the reply; answering here as well would answer twice.
  if (answered) return;
  if (!r) return answer_error(r.error());
  Answer a;
  a.ok = true;
  a.value_json = dump_json(*r);
  reply(std::move(a));
}

namespace {

// Dialogs answer later, from the UI thread: the reply goes with the dialog
// and the call counts as answered.
DialogDone answer_later(const Reply& reply, bool& answered) {
  // Set before the dialog is shown; the closure keeps its own copy of the reply, which it may use
  // after this call has returned.
  answered = true;
  return DialogDone([reply](ojson value) {
    Answer a;
    a.ok = true;
    a.value_json = dump_json(value);
    reply(std::move(a));
  });
}

}  // namespace

Result<ojson> PlatformOps::open_dialog(const json& args, const Reply& reply, bool& answered) {
  // The arguments are read before the recording check, so bad arguments fail in both modes alike.
  TV_ASSIGN(auto req, read_open_dialog(args));
  if (recording()) {
    record("open_dialog", args);
    // While recording, no dialog appears and the canned answer comes back at once.
    return dialog_answer_;
  }
  if (!desktop_->has_window()) return fail(kNoWindowDialogText);
  desktop_->open_dialog(std::move(req), answer_later(reply, answered));
  return nullptr;
}

Result<ojson> PlatformOps::save_dialog(const json& args, const Reply& reply, bool& answered) {
  TV_ASSIGN(auto req, read_save_dialog(args));
  if (recording()) {
    record("save_dialog", args);
    return dialog_answer_;
  }
  if (!desktop_->has_window()) return fail(kNoWindowDialogText);
  desktop_->save_dialog(std::move(req), answer_later(reply, answered));
  return nullptr;
}

Result<ojson> PlatformOps::open_url(const json& args, const Reply&, bool&) {
  // The URL is checked before the recording check, so only openable addresses are ever recorded.
  TV_ASSIGN(std::string url, text(args, "url", 8192));
  if (!url_openable(url))
    return fail("Alamat tidak dapat dibuka: hanya http, https, mailto, dan tel yang diizinkan.");
  if (recording()) {
    record("open_url", args);
    return nullptr;
  }
  TV_TRY(desktop_->open_url(url));
  return nullptr;
}

Result<ojson> PlatformOps::reveal_file(const json& args, const Reply&, bool&) {
  TV_ASSIGN(std::string path, text(args, "path", kMaxPath));
  // A path that check_user_path refuses fails with the file-not-found message, also while
  // recording.
  if (!check_user_path(path)) return fail("File tidak ditemukan.");
  if (recording()) {
    record("reveal_file", args);
    return nullptr;
  }
  TV_TRY(desktop_->reveal_file(path));
  return nullptr;
}

Result<ojson> PlatformOps::notify(const json& args, const Reply&, bool&) {
  TV_ASSIGN(auto req, read_notify(args));
  if (recording()) {
    record("notify", args);
    return nullptr;
  }
  desktop_->notify(std::move(req));
  return nullptr;
}

Result<ojson> PlatformOps::autostart_get(const json&, const Reply&, bool&) {
  // While recording, a value stored earlier by autostart_set wins. Without one, the call falls
  // through to the real state, and the lock is released before that.
  if (recording()) {
    std::lock_guard lk(record_mu_);
    if (recorded_autostart_) return *recorded_autostart_;
  }
  // Without an Autostart the answer is false, not an error.
  if (!autostart_) return false;
  return autostart_->enabled();
}

Result<ojson> PlatformOps::autostart_set(const json& args, const Reply&, bool&) {
  TV_ASSIGN(const json* v, field(args, "enabled"));
  // A missing or null "enabled" fails the same way as a value that is not a boolean.
  if (!v || !v->is_boolean()) return bad("enabled", "harus boolean");
  if (recording()) {
    record("autostart_set", args);
    std::lock_guard lk(record_mu_);
    recorded_autostart_ = v->get<bool>();
    return nullptr;
  }
  if (!autostart_) return fail("Mulai otomatis tidak tersedia: lokasi program tidak diketahui.");
  TV_TRY(autostart_->set_enabled(v->get<bool>()));
  return nullptr;
}

Result<ojson> PlatformOps::run(const std::string& op, const json& args, const Reply& reply,
                               bool& answered) {
  using Op = Result<ojson> (PlatformOps::*)(const json&, const Reply&, bool&);
  // Built once, on the first call (a function-local static, which C++ initialises safely under
  // concurrent first calls).
  static const std::map<std::string_view, Op> kOps = {
      {"open_dialog", &PlatformOps::open_dialog},
      {"save_dialog", &PlatformOps::save_dialog},
      {"open_url", &PlatformOps::open_url},
      {"reveal_file", &PlatformOps::reveal_file},
      {"notify", &PlatformOps::notify},
      {"autostart_get", &PlatformOps::autostart_get},
      {"autostart_set", &PlatformOps::autostart_set},
  };
  if (auto it = kOps.find(op); it != kOps.end()) return (this->*(it->second))(args, reply, answered);
  // These three operations sit outside the table and are never recorded. notify_permission always
  // answers "granted".
  if (op == "notify_permission") return "granted";
  if (op == "version") return version_;
  if (op == "window_focus") {
    desktop_->focus_window();
    return nullptr;
  }
  // An unknown operation fails with a message that names it.
  return failf("Operasi platform {} tidak dikenal.", op);
}

}  // namespace tv
