/*
 * Carries out the desktop actions that need no window. Notifications run on one worker thread
 * through libnotify, which is loaded only when first needed. Addresses open with the desktop's
 * default handler. Files are revealed through the file manager's D-Bus service, falling back to
 * opening the folder that holds them. Notifications first map Windows sound names to freedesktop
 * ones. open_url and reveal_file run on the caller's thread and return failures as a Status, while
 * notify reports nothing back.
 */
#include "platform/desktop.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <libnotify/notify.h>
#include <sys/stat.h>

#include <filesystem>
#include <type_traits>

#include "core/gobject_ptr.h"
#include "platform/links.h"

namespace tv {

namespace {

// Upper bound in milliseconds on the ShowItems call, so an unresponsive file manager holds the
// caller for at most five seconds before the folder fallback runs.
constexpr int kFileManagerTimeoutMs = 5000;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Gives generic text when the error or its message is null, for example when a call failed without
// filling the error.
std::string message_of(GError* e) { return e && e->message ? e->message : "unknown error"; }

// libnotify, opened at the first notification, so that a program that has
// not notified yet maps neither it nor the image libraries it brings.  The
// header gives the types; the program does not link the library.
struct Libnotify {
  decltype(&::notify_is_initted) is_initted = nullptr;
  decltype(&::notify_init) init = nullptr;
  decltype(&::notify_notification_new) notification_new = nullptr;
  decltype(&::notify_notification_set_hint) set_hint = nullptr;
  decltype(&::notify_notification_show) show = nullptr;

  // nullptr when the library or one of its functions is missing; opened
  // once, never closed.
  static const Libnotify* get() {
    // A function-local static, so it is initialised once and thread-safely on the first call; a
    // failed load is kept as nullptr too, so later calls never retry dlopen.
    static const Libnotify* lib = [] () -> const Libnotify* {
      void* h = ::dlopen("libnotify.so.4", RTLD_NOW | RTLD_LOCAL);
      if (!h) return nullptr;
      // Static so the returned pointer stays valid for the program's life; the handle h is never
      // closed.
      static Libnotify l;
      auto sym = [h](auto& fn, const char* name) {
        // Casts dlsym's void* to the member's own function-pointer type, taken from the reference
        // it is given.
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
        return fn != nullptr;
      };
      if (!sym(l.is_initted, "notify_is_initted") || !sym(l.init, "notify_init") ||
          !sym(l.notification_new, "notify_notification_new") ||
          !sym(l.set_hint, "notify_notification_set_hint") || !sym(l.show, "notify_notification_show"))
        return nullptr;
      return &l;
    }();
    return lib;
  }
};

}  // namespace

std::string freedesktop_sound_name(std::string_view n) {
  struct Pair {
    std::string_view windows, freedesktop;
  };
  static constexpr Pair kMap[] = {
      {"Default", "message"},
      {"Mail", "message-new-email"},
      {"Reminder", "alarm-clock-elapsed"},
      {"IM", "message-new-instant"},
      {"SMS", "message-new-instant"},
      {"Alarm", "alarm-clock-elapsed"},
      {"Call", "phone-incoming-call"},
  };
  // Exact names match case-sensitively: "Mail" gives "message-new-email", while "mail" falls
  // through the prefix checks to "message".
  for (const auto& p : kMap)
    if (p.windows == n) return std::string(p.freedesktop);
  // "Looping.Alarm2", "Looping.Call3" and the like.
  if (n.starts_with("Looping.Alarm")) return "alarm-clock-elapsed";
  if (n.starts_with("Looping.Call")) return "phone-incoming-call";
  return "message";
}

// A single thread, so notifications are shown one at a time in the order they were submitted.
SystemDesktop::SystemDesktop() : worker_(std::make_unique<ThreadPool>(1)) {}

SystemDesktop::~SystemDesktop() = default;

void SystemDesktop::notify(NotifyRequest req) {
  // The request moves into the task and the caller never waits; if the library is missing or init
  // fails, the notification is dropped.
  worker_->submit([req = std::move(req)] {
    const Libnotify* ln = Libnotify::get();
    if (!ln || (!ln->is_initted() && !ln->init("Tarvelo"))) return;
    // The body is markup for most notification servers: sender names and
    // subjects must not be able to inject tags or links.
    gchar* body = g_markup_escape_text(req.body.c_str(), -1);
    GObjectPtr<NotifyNotification> n(ln->notification_new(req.title.c_str(), body, "mail-unread"));
    g_free(body);
    ln->set_hint(n.get(), "desktop-entry", g_variant_new_string("com.quenmark.tarvelo"));
    if (req.sound)
      ln->set_hint(n.get(), "sound-name", g_variant_new_string(freedesktop_sound_name(*req.sound).c_str()));
    GError* err = nullptr;
    ln->show(n.get(), &err);
    // Frees any error from show; the failure itself is not reported.
    ErrorPtr guard(err);
  });
}

Status SystemDesktop::open_url(const std::string& url) {
  if (!url_openable(url))
    return fail("Alamat tidak dapat dibuka: hanya http, https, mailto, dan tel yang diizinkan.");
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    ErrorPtr guard(err);
    return failf("Gagal membuka alamat: {}", message_of(err));
  }
  return {};
}

Status SystemDesktop::reveal_file(const std::string& path) {
  namespace fs = std::filesystem;
  struct stat st {};
  // Rejects an empty path, an embedded NUL (c_str would cut the path short) and a relative path.
  // lstat does not follow links, so a dangling link still passes.
  if (path.empty() || path.find('\0') != std::string::npos || !fs::path(path).is_absolute() ||
      ::lstat(path.c_str(), &st) != 0)
    return fail("File tidak ditemukan.");
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return fail("File tidak ditemukan.");
  std::string file_uri = uri;
  g_free(uri);

  // No session bus, or any failed or timed-out call (reply null), leads to the folder fallback
  // below.
  if (GObjectPtr<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)}) {
    const gchar* uris[] = {file_uri.c_str(), nullptr};
    // The "(^ass)" format sends the string array of file URIs and an empty startup id.
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, nullptr);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // No file manager service: open the folder that holds the file.
  std::string folder = S_ISDIR(st.st_mode) ? path : fs::path(path).parent_path().string();
  gchar* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (!folder_uri) return fail("File tidak ditemukan.");
  GError* err = nullptr;
  bool ok = g_app_info_launch_default_for_uri(folder_uri, nullptr, &err);
  g_free(folder_uri);
  ErrorPtr guard(err);
  if (!ok) return failf("Gagal membuka folder: {}", message_of(err));
  return {};
}

}  // namespace tv
