// The window layer: GTK, WebKitGTK and the tray, built as the window module
// (see platform/shell.h).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <vector>

#include "core/events.h"
#include "core/files.h"
#include "core/guard.h"
#include "core/gobject_ptr.h"
#include "core/test_points.h"
#include "core/text.h"
#include "platform/links.h"
#include "platform/shell.h"
#include "platform/ui_thread.h"
#include "window/badge_image.h"
#include "window/window_size.h"

namespace tv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWindowTitle = "Tarvelo - Desktop Email Client Outreach #1 Indonesia";
// Base names of the two PNG files that build_tray writes, and the icon names apply_badge switches
// the indicator between, so both must match the file names.
constexpr const char* kIconPlain = "tarvelo";
constexpr const char* kIconUnread = "tarvelo-unread";
// The program icon is drawn once at this size. apply_badge places the 32 x 32 number disc at
// kIconSize - 32, the lower right quarter.
constexpr int kIconSize = 64;
// Sent in the launcher entry signal to name the desktop entry that the count belongs to.
constexpr const char* kLauncherUri = "application://com.quenmark.tarvelo.desktop";
// A shown window whose first frame is not drawn by then loads its page anyway
// (a window manager may keep it unmapped, on another workspace).
constexpr guint kFirstFrameWaitMs = 300;

using Pixbuf = GObjectPtr<GdkPixbuf>;

Pixbuf to_pixbuf(const RgbaImage& img) {
  // Empty images give a null pixbuf, which callers skip. The bytes are copied into the GBytes, and
  // the pixbuf holds its own reference to them, so the local reference is dropped here. A
  // rowstride of width * 4, alpha and 8 bits match RgbaImage's packing.
  if (img.width <= 0 || img.height <= 0) return nullptr;
  GBytes* bytes = g_bytes_new(img.px.data(), img.px.size());
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width,
                                           img.height, img.width * 4);
  g_bytes_unref(bytes);
  return Pixbuf(p);
}

// The glob pattern of one file extension, matching any letter case
// ("pdf" -> "*.[pP][dD][fF]"); "*" matches every file.
std::string extension_pattern(const std::string& ext) {
  // Letters become bracket pairs and other characters are copied. Example: "7z" gives "*.7[zZ]".
  if (ext == "*") return "*";
  std::string out = "*.";
  for (char c : ext) {
    if (is_ascii_alpha(c)) {
      out += '[';
      out += ascii_lower(c);
      out += ascii_upper(c);
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// The work area of the monitor the window opens on.  GTK centres a new
// window (GTK_WIN_POS_CENTER) in the work area of the monitor under the
// pointer, so that is the one asked; without a pointer, the primary one.
std::optional<WindowSize> opening_work_area(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = nullptr;
  // The pointer's position is in screen coordinates and picks the monitor. The fallbacks are the
  // primary monitor and then monitor 0; nullopt leaves the caller with its default size.
  if (GdkSeat* seat = gdk_display_get_default_seat(display))
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int px = 0, py = 0;
      gdk_device_get_position(pointer, nullptr, &px, &py);
      monitor = gdk_display_get_monitor_at_point(display, px, py);
    }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return WindowSize{area.width, area.height};
}

// One per shell, owned by GtkShell through a unique_ptr. Its address is the user data of every
// handler and source connected below, so it stays put for the shell's life. hidden_start_pending
// is its one atomic member.
struct ShellState {
  ShellConfig cfg;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<AppIndicator> indicator;
  GtkWidget* menu = nullptr;
  GObjectPtr<GDBusConnection> bus;
  std::string origin;
  RgbaImage icon;
  bool icon_files = false;
  // Set by mark_hidden_start. The first show after that swaps it back to false and reloads the
  // page once.
  std::atomic<bool> hidden_start_pending{false};
  std::shared_ptr<Desktop> desktop;

  // The page, while its load waits for the window's first frame.
  std::string pending_url;
  // Handle ids of the pending after-draw handler, timeout and idle callback; 0 means none. Each is
  // zeroed when its source fires or is removed, so none is removed twice.
  gulong first_draw = 0;
  guint first_frame_wait = 0;
  guint after_first_frame = 0;

  ShellState() = default;
  ShellState(const ShellState&) = delete;
  ShellState& operator=(const ShellState&) = delete;
  // A shell closed before its first frame leaves no callback behind.
  ~ShellState() {
    if (first_frame_wait) g_source_remove(first_frame_wait);
    if (after_first_frame) g_source_remove(after_first_frame);
  }

  // A drop's URI list may arrive before or after the drop itself.
  GdkDragContext* drag = nullptr;
  // Paths of the current drag context. file_drop is emitted once both drag_has_data and
  // drag_dropped are set for the same context.
  std::vector<std::string> drag_paths;
  bool drag_has_data = false;
  bool drag_dropped = false;

  void show() {
    if (!window) return;
    // Show maps the window, deiconify restores it from minimized, and present raises and focuses
    // it.
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
    if (hidden_start_pending.exchange(false) && view)
      webkit_web_view_evaluate_javascript(view, "window.location.reload()", -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  }

  void quit(int code) {
    // Without a cfg.quit, quitting does nothing.
    if (cfg.quit) cfg.quit(code);
  }

  // Loading the first page starts WebKit's display connection and its web
  // and network processes, which holds this thread for tens of milliseconds.
  // A window being shown is drawn first and loads right after; a hidden one
  // loads at once.
  void load(const std::string& url) {
    if (!view) return;
    // Without a window, or with a hidden one, the page loads at once. For a shown window, an
    // after-draw handler and a 300 ms timeout race, and whichever reaches load_pending first
    // cancels the other.
    if (!window || !gtk_widget_get_visible(window)) return load_now(url);
    pending_url = url;
    first_draw = g_signal_connect_after(window, "draw", G_CALLBACK(on_first_draw), this);
    first_frame_wait = g_timeout_add(kFirstFrameWaitMs, on_first_frame_wait, this);
  }

  void load_now(const std::string& url) {
    if (!view) return;
    // Hook for tests, just before WebKit starts loading.
    test_point("page-load");
    webkit_web_view_load_uri(view, url.c_str());
  }

  void load_pending() {
    // All three sources are cancelled first. The callbacks zero their own id before calling here,
    // so the source that is running is never removed twice.
    if (first_draw && window) g_signal_handler_disconnect(window, first_draw);
    if (first_frame_wait) g_source_remove(first_frame_wait);
    if (after_first_frame) g_source_remove(after_first_frame);
    first_draw = 0;
    first_frame_wait = 0;
    after_first_frame = 0;
    // An empty URL means the other path already loaded it.
    if (pending_url.empty()) return;
    const std::string url = std::move(pending_url);
    // A moved-from string has no guaranteed contents. Clearing it makes the empty check above hold
    // for the racing callback.
    pending_url.clear();
    // The frame reaches the X server before this thread is busy.
    gdk_display_flush(gdk_display_get_default());
    load_now(url);
  }

  static gboolean on_first_draw(GtkWidget*, cairo_t*, gpointer p) {
    auto* self = static_cast<ShellState*>(p);
    // Disconnects itself so later frames do not queue more loads.
    if (self->first_draw && self->window) g_signal_handler_disconnect(self->window, self->first_draw);
    self->first_draw = 0;
    // After the frame is finished.
    if (!self->after_first_frame)
      self->after_first_frame = g_idle_add(
          +[](gpointer q) -> gboolean {
            auto* state = static_cast<ShellState*>(q);
            state->after_first_frame = 0;
            guarded("page load", [state] { state->load_pending(); });
            return G_SOURCE_REMOVE;
          },
          self);
    // FALSE lets drawing go on as usual.
    return FALSE;
  }

  static gboolean on_first_frame_wait(gpointer p) {
    auto* self = static_cast<ShellState*>(p);
    // The fallback when no frame is drawn within kFirstFrameWaitMs.
    self->first_frame_wait = 0;
    guarded("page load", [self] { self->load_pending(); });
    return G_SOURCE_REMOVE;
  }

  void emit_file_drop() {
    // Emits {"paths": [...]} only when some local paths were found and events exist. The reset
    // below runs either way, so the next drag starts clean.
    if (!drag_paths.empty() && cfg.state && cfg.state->events) {
      ojson paths = ojson::array();
      for (const auto& p : drag_paths) paths.push_back(p);
      ojson payload = ojson::object();
      payload["paths"] = std::move(paths);
      cfg.state->events->emit(EventName::file_drop, payload);
    }
    drag = nullptr;
    drag_paths.clear();
    drag_has_data = drag_dropped = false;
  }

  // ---- window ----

  // GTK calls these handlers; each runs its body under a guard with the
  // answer GTK gets when the body fails.

  static gboolean on_delete(GtkWidget* w, GdkEvent* e, gpointer p) {
    // The window stays, as it does when the setting cannot be read.
    return guarded("window close", gboolean{TRUE}, [&] { return close_requested(w, e, p); });
  }

  static gboolean close_requested(GtkWidget* w, GdkEvent*, gpointer p) {
    auto* self = static_cast<ShellState*>(p);
    // The state's copy of "close_to_tray", not the database: a sync may hold
    // the database lock for a whole batch, and this thread never waits.
    if (self->cfg.state && !self->cfg.state->close_to_tray.load()) return FALSE;
    gtk_widget_hide(w);
    if (self->cfg.state && self->cfg.state->events)
      self->cfg.state->events->emit(EventName::hidden_to_tray, json(nullptr));
    return TRUE;
  }

  static void on_destroy(GtkWidget* w, gpointer p) {
    guarded("window destroy", [&] { destroyed(w, p); });
  }

  static void destroyed(GtkWidget*, gpointer p) {
    auto* self = static_cast<ShellState*>(p);
    // Pointers are cleared first, so later show, load and icon calls do nothing for the destroyed
    // widgets; then the program quits with code 0.
    self->window = nullptr;
    self->view = nullptr;
    self->quit(0);
  }

  // ---- web view ----

  static gboolean on_decide_policy(WebKitWebView* v, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, gpointer p) {
    // decided stays false only when decide_policy failed before returning. The decision is then
    // ignored here, and the guard's TRUE keeps WebKit from applying its default.
    bool decided = false;
    const gboolean handled = guarded("navigation policy", gboolean{TRUE}, [&] {
      const gboolean h = decide_policy(v, d, type, p);
      decided = true;
      return h;
    });
    // Refused: left to WebKit's default handler it would be allowed.
    if (!decided) webkit_policy_decision_ignore(d);
    return handled;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                WebKitPolicyDecisionType type, gpointer p) {
    auto* self = static_cast<ShellState*>(p);
    // Responses the view can show get FALSE, so WebKit displays them. Unsupported ones are
    // ignored, which cancels them.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // What the view cannot show would become a download into the user's
      // folders; files are saved only through the save dialog.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(d))) {
        webkit_policy_decision_ignore(d);
        return TRUE;
      }
      return FALSE;
    }
    // Only navigations and new-window requests are classified; every other decision type keeps
    // WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* a =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    // A click on a link counts as the user's even without a recorded gesture. classify_navigation
    // decides from the URI, the loaded origin and this flag.
    const bool user = webkit_navigation_action_is_user_gesture(a) ||
                      webkit_navigation_action_get_navigation_type(a) ==
                          WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    NavDecision nav = classify_navigation(uri ? uri : "", self->origin, user);
    // One window only: new windows never open inside the program.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && nav == NavDecision::allow)
      nav = NavDecision::block;
    switch (nav) {
      case NavDecision::allow:
        webkit_policy_decision_use(d);
        break;
      case NavDecision::open_external:
        webkit_policy_decision_ignore(d);
        // The view stays where it is, and the URI goes to the desktop opener, whose result is
        // discarded.
        if (self->desktop) (void)self->desktop->open_url(uri);
        break;
      case NavDecision::block:
        webkit_policy_decision_ignore(d);
        break;
    }
    // TRUE: every navigation decision is made here.
    return TRUE;
  }

  // Returning null means WebKit creates no second view.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // The referenced WebKit dialog and whether it is a confirm, owned by the response handler's
  // closure until its destroy notify frees it.
  struct ScriptDialog {
    WebKitScriptDialog* dialog;
    bool confirm;
  };

  static gboolean on_script_dialog(WebKitWebView* v, WebKitScriptDialog* dialog, gpointer p) {
    // WebKit's own dialog then.
    return guarded("script dialog", gboolean{FALSE}, [&] { return script_dialog(v, dialog, p); });
  }

  static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer p) {
    auto* self = static_cast<ShellState*>(p);
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    // A before-unload prompt is answered like a confirm.
    const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM ||
                         type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && !confirm) return FALSE;  // prompt: WebKit's own
    GtkWidget* box = gtk_message_dialog_new(
        self->window ? GTK_WINDOW(self->window) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
        confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
        webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), "Tarvelo");
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    // Only confirms get a cancel button. An alert has one button, and its answer is not read.
    if (confirm) gtk_dialog_add_button(GTK_DIALOG(box), "_Batal", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    // Answered from the response signal: the page waits, the GTK loop runs on.
    auto* ctx = std::make_unique<ScriptDialog>(ScriptDialog{webkit_script_dialog_ref(dialog), confirm})
                    .release();
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* b, gint response, gpointer c) {
          auto* sd = static_cast<ScriptDialog*>(c);
          if (sd->confirm)
            webkit_script_dialog_confirm_set_confirmed(sd->dialog, response == GTK_RESPONSE_OK);
          gtk_widget_destroy(GTK_WIDGET(b));
        }),
        ctx,
        +[](gpointer c, GClosure*) {
          // Runs when the box goes away and its handler is released, with or without a response.
          // It closes the dialog and drops the reference taken above.
          std::unique_ptr<ScriptDialog> sd(static_cast<ScriptDialog*>(c));
          webkit_script_dialog_close(sd->dialog);
          webkit_script_dialog_unref(sd->dialog);
        },
        GConnectFlags(0));
    gtk_widget_show(box);
    return TRUE;
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
    // Notification requests are allowed; every other kind of request is denied.
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req))
      webkit_permission_request_allow(req);
    else
      webkit_permission_request_deny(req);
    return TRUE;
  }

  static void on_web_process_gone(WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
    // The page comes back by itself after its web process ends.
    webkit_web_view_reload(v);
  }

  static void on_drag_data(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data,
                           guint info, guint time, gpointer p) {
    guarded("drop data", [&] { drag_data(w, ctx, x, y, data, info, time, p); });
  }

  static void drag_data(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data,
                        guint, guint, gpointer p) {
    auto* self = static_cast<ShellState*>(p);
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    std::string list;
    // CRLF-joined, the separator of a URI list, for local_paths_from_uri_list.
    for (gchar** u = uris; *u; ++u) list += std::string(*u) + "\r\n";
    g_strfreev(uris);
    // A new context means any earlier drop flag belonged to another drag.
    if (self->drag != ctx) {
      self->drag = ctx;
      self->drag_dropped = false;
    }
    self->drag_paths = local_paths_from_uri_list(list);
    self->drag_has_data = true;
    // The data came after the drop, so the drop is complete now.
    if (self->drag_dropped) self->emit_file_drop();
  }

  static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time,
                               gpointer p) {
    // As the body answers: the page gets its own drop events as well.
    return guarded("drop", gboolean{FALSE}, [&] { return drag_drop(w, ctx, x, y, time, p); });
  }

  static gboolean drag_drop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint, gpointer p) {
    auto* self = static_cast<ShellState*>(p);
    // A new context drops paths left from another drag.
    if (self->drag != ctx) {
      self->drag = ctx;
      self->drag_paths.clear();
      self->drag_has_data = false;
    }
    self->drag_dropped = true;
    // The data came before the drop, so emit now. Whichever of data and drop arrives second emits.
    if (self->drag_has_data) self->emit_file_drop();
    return FALSE;  // the page gets its own drop events as well
  }

  // ---- tray ----

  void build_tray() {
    std::error_code ec;
    fs::create_directories(cfg.icon_dir, ec);
    ::chmod(cfg.icon_dir.c_str(), 0700);
    // icon_files is true only when the folder exists and both PNG files were written. Without them
    // the indicator starts with an empty icon name, and apply_badge never switches it.
    icon_files = !ec &&
                 write_private_file((cfg.icon_dir / (std::string(kIconPlain) + ".png")).string(), encode_png(icon)) &&
                 write_private_file((cfg.icon_dir / (std::string(kIconUnread) + ".png")).string(),
                                    encode_png(tray_image_with_dot(icon)));
    if (icon_files)
      indicator.reset(app_indicator_new_with_path("com.quenmark.tarvelo", kIconPlain,
                                                  APP_INDICATOR_CATEGORY_COMMUNICATIONS,
                                                  cfg.icon_dir.c_str()));
    else
      indicator.reset(app_indicator_new("com.quenmark.tarvelo", "", APP_INDICATOR_CATEGORY_COMMUNICATIONS));
    app_indicator_set_title(indicator.get(), "Tarvelo");
    menu = gtk_menu_new();
    GtkWidget* show_item = gtk_menu_item_new_with_label("Buka Tarvelo");
    GtkWidget* quit_item = gtk_menu_item_new_with_label("Keluar");
    // Menu callbacks reach this state through the pointer passed as user data.
    g_signal_connect(show_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer s) {
                       guarded("tray: show", [s] { static_cast<ShellState*>(s)->show(); });
                     }),
                     this);
    g_signal_connect(quit_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer s) {
                       guarded("tray: quit", [s] { static_cast<ShellState*>(s)->quit(0); });
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator.get(), GTK_MENU(menu));
    // Indicators open the menu on a click; the middle click (where the host
    // supports it) shows the window directly.
    app_indicator_set_secondary_activate_target(indicator.get(), show_item);
    // The indicator is shown only once its status is active.
    app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  }

  void set_window_icon(const RgbaImage& img) {
    if (!window) return;
    // An empty image gives no pixbuf, and the current icon is kept.
    if (Pixbuf pb = to_pixbuf(img)) gtk_window_set_icon(GTK_WINDOW(window), pb.get());
  }

  void launcher_count(int64_t unread) {
    // bus is null when the session bus was not reached at start, and then no count is sent.
    if (!bus) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // Negative counts send 0. count-visible is true only for a positive count, so 0 hides it.
    // Example: -2 sends count 0 with count-visible false.
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(unread > 0 ? unread : 0));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(unread > 0));
    g_dbus_connection_emit_signal(bus.get(), nullptr, "/com/quenmark/tarvelo/LauncherEntry",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", kLauncherUri, &props), nullptr);
  }
};

// Dialogs and focus through the window; the rest as the system desktop.
class WindowDesktop : public SystemDesktop {
 public:
  explicit WindowDesktop(ShellState* shell) : shell_(shell) {}
  bool has_window() const override { return true; }
  void open_dialog(OpenDialogRequest req, DialogDone done) override;
  void save_dialog(SaveDialogRequest req, DialogDone done) override;
  void focus_window() override {
    auto* s = shell_;
    // Showing the window runs on the UI thread through post_to_ui.
    post_to_ui([s] { s->show(); });
  }

 private:
  ShellState* shell_;
};

// Holds the done callback, save or open mode, and answered, so done runs exactly once: from the
// response, or else from the release.
struct FileDialog {
  DialogDone done;
  bool save = false;
  bool answered = false;
};

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    std::string label = f.name;
    for (const auto& e : f.extensions) {
      gtk_file_filter_add_pattern(ff, extension_pattern(e).c_str());
      // An unnamed filter gets its label from its extensions. Example: {"pdf", "doc"} gives
      // "*.pdf, *.doc".
      if (f.name.empty()) label += (label.empty() ? "" : ", ") + ("*." + e);
    }
    // A filter without extensions matches every file.
    if (f.extensions.empty()) gtk_file_filter_add_pattern(ff, "*");
    gtk_file_filter_set_name(ff, label.c_str());
    gtk_file_chooser_add_filter(chooser, ff);
  }
}

void show_file_dialog(GtkWidget* parent, GtkFileChooserNative* native, DialogDone done, bool save) {
  (void)parent;
  auto ctx = std::make_unique<FileDialog>();
  ctx->done = std::move(done);
  ctx->save = save;
  g_signal_connect_data(
      native, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer c) {
        auto* fd = static_cast<FileDialog*>(c);
        guarded("file dialog response", [&] {
          ojson value = nullptr;
          // Only an accept gives a value. Cancel or closing the dialog answers null.
          if (response == GTK_RESPONSE_ACCEPT) {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
            // Save mode answers one path string. Open mode answers an array of paths, or null when
            // none was chosen.
            if (fd->save) {
              if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
                value = std::string(name);
                g_free(name);
              }
            } else {
              value = ojson::array();
              GSList* names = gtk_file_chooser_get_filenames(chooser);
              for (GSList* l = names; l; l = l->next) {
                value.push_back(std::string(static_cast<char*>(l->data)));
                g_free(l->data);
              }
              g_slist_free(names);
              if (value.empty()) value = nullptr;
            }
          }
          fd->answered = true;
          fd->done(std::move(value));
        });
        // Released also after a failure: the release below then answers.
        g_object_unref(d);
      }),
      ctx.release(),
      +[](gpointer c, GClosure*) {
        // Runs when the dialog is finalized after the unref above and its handler is released.
        // answered keeps done from running a second time.
        std::unique_ptr<FileDialog> fd(static_cast<FileDialog*>(c));
        // A dialog that went away without a response still answers once.
        guarded("file dialog release", [&] {
          if (!fd->answered) fd->done(nullptr);
        });
      },
      GConnectFlags(0));
  // Non-modal from the caller's side: the result arrives later through done.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void WindowDesktop::open_dialog(OpenDialogRequest req, DialogDone done) {
  auto* s = shell_;
  post_to_ui([s, req = std::move(req), done = std::move(done)]() mutable {
    // GTK is touched only inside the posted task, on the UI thread.
    const GtkFileChooserAction action =
        req.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = !req.title.empty() ? req.title : req.directory ? "Pilih folder" : "Pilih file";
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), s->window ? GTK_WINDOW(s->window) : nullptr, action,
        req.directory ? "_Pilih" : "_Buka", "_Batal");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // Multiple selection follows the request. local_only means the answers are local file paths.
    gtk_file_chooser_set_select_multiple(chooser, req.multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Folder choosers get no file filters.
    if (!req.directory) add_filters(chooser, req.filters);
    show_file_dialog(s->window, native, std::move(done), false);
  });
}

void WindowDesktop::save_dialog(SaveDialogRequest req, DialogDone done) {
  auto* s = shell_;
  post_to_ui([s, req = std::move(req), done = std::move(done)]() mutable {
    std::string title = !req.title.empty() ? req.title : "Simpan file";
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), s->window ? GTK_WINDOW(s->window) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
        "_Simpan", "_Batal");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    add_filters(chooser, req.filters);
    if (!req.default_path.empty()) {
      fs::path p(req.default_path);
      std::error_code ec;
      // The folder is set only for an absolute path whose parent exists, and the name is used on
      // its own either way. Example: "/home/u/report.csv" gives folder /home/u and name
      // report.csv; "report.csv" gives only the name.
      if (p.is_absolute() && fs::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      std::string name = p.filename().string();
      if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
    }
    show_file_dialog(s->window, native, std::move(done), true);
  });
}

class GtkShell final : public DesktopShell {
 public:
  // Owns the state. Each override forwards to it, and destroy_window ends in destroyed, which
  // quits.
  explicit GtkShell(std::unique_ptr<ShellState> impl) : impl_(std::move(impl)) {}
  void load(const std::string& url, const std::string& origin) override;
  void show_main_window() override { impl_->show(); }
  void mark_hidden_start() override { impl_->hidden_start_pending.store(true); }
  void apply_badge(int64_t unread, int64_t prospect) override;
  std::shared_ptr<Desktop> desktop() override { return impl_->desktop; }
  void destroy_window() override {
    if (impl_->window) gtk_widget_destroy(impl_->window);
  }

 private:
  std::unique_ptr<ShellState> impl_;
};

Result<std::unique_ptr<DesktopShell>> create_shell_on_gtk(ShellConfig cfg) {
  auto impl = std::make_unique<ShellState>();
  impl->cfg = std::move(cfg);
  // self stays valid after impl is moved into GtkShell, because the state lives on the heap.
  ShellState* self = impl.get();
  self->desktop = std::make_shared<WindowDesktop>(self);
  // A failed session bus connection leaves bus null, and launcher counts are then skipped.
  self->bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  self->icon = program_icon(kIconSize);
  // Default icon for every window the program opens, dialogs included.
  if (Pixbuf pb = to_pixbuf(self->icon)) gtk_window_set_default_icon(pb.get());

  // The window, created hidden.
  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(self->window), kWindowTitle);
  const WindowSize size =
      opening_window_size(opening_work_area(self->window).value_or(kWindowDefaultSize));
  gtk_window_set_default_size(GTK_WINDOW(self->window), size.width, size.height);
  gtk_window_set_position(GTK_WINDOW(self->window), GTK_WIN_POS_CENTER);
  GdkGeometry hints{};
  hints.min_width = kWindowMinSize.width;
  hints.min_height = kWindowMinSize.height;
  // The minimum size is a hint to the window manager.
  gtk_window_set_geometry_hints(GTK_WINDOW(self->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(self->window, "delete-event", G_CALLBACK(ShellState::on_delete), self);
  g_signal_connect(self->window, "destroy", G_CALLBACK(ShellState::on_destroy), self);

  // The web view, with its storage in the program's own folders.
  GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", self->cfg.web_data_dir.c_str(), "base-cache-directory",
      self->cfg.web_cache_dir.c_str(), nullptr));
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
  // The document-viewer cache model keeps WebKit's memory cache small.
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // No download ever starts from the page or its context menu.
  g_signal_connect(context.get(), "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* dl, gpointer) { webkit_download_cancel(dl); }),
                   nullptr);
  self->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context.get()));
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  // No inspector, no script-opened windows, and no file-URL access beyond the page's own.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(ShellState::on_decide_policy), self);
  g_signal_connect(self->view, "create", G_CALLBACK(ShellState::on_create), self);
  g_signal_connect(self->view, "script-dialog", G_CALLBACK(ShellState::on_script_dialog), self);
  g_signal_connect(self->view, "permission-request", G_CALLBACK(ShellState::on_permission), self);
  g_signal_connect(self->view, "web-process-terminated", G_CALLBACK(ShellState::on_web_process_gone), self);
  g_signal_connect(self->view, "drag-data-received", G_CALLBACK(ShellState::on_drag_data), self);
  g_signal_connect(self->view, "drag-drop", G_CALLBACK(ShellState::on_drag_drop), self);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  gtk_widget_show(GTK_WIDGET(self->view));
  // Realized without being shown, so the window exists for the icon and tray setup below while it
  // stays hidden.
  gtk_widget_realize(self->window);

  self->build_tray();
  self->set_window_icon(self->icon);
  return std::unique_ptr<DesktopShell>(new GtkShell(std::move(impl)));
}

void GtkShell::load(const std::string& url, const std::string& origin) {
  // The origin is stored before loading, so the first navigation is already classified against it.
  impl_->origin = origin;
  impl_->load(url);
}

void GtkShell::apply_badge(int64_t unread, int64_t prospect) {
  ShellState& s = *impl_;
  const std::string tip = badge_tooltip(unread, prospect);
  if (s.indicator) {
    app_indicator_set_title(s.indicator.get(), tip.c_str());
    // Example: unread 5 shows the dot icon and a window icon with a "5" disc in the lower right
    // quarter, and sends launcher count 5. Unread 0 restores the plain icon and hides the count.
    if (s.icon_files) app_indicator_set_icon_full(s.indicator.get(), unread > 0 ? kIconUnread : kIconPlain, tip.c_str());
  }
  s.set_window_icon(unread > 0 ? overlay_image(s.icon, taskbar_number_image(unread), kIconSize - 32,
                                               kIconSize - 32)
                               : s.icon);
  s.launcher_count(unread);
}

class GtkLayer final : public WindowLayer {
 public:
  // gtk_init_check returns false without a display instead of ending the process.
  bool init(int& argc, char**& argv) override { return gtk_init_check(&argc, &argv); }
  Result<std::unique_ptr<DesktopShell>> create_shell(ShellConfig cfg) override {
    return create_shell_on_gtk(std::move(cfg));
  }
  void run() override {
    // SIGINT and SIGTERM are handled on the main loop and leave gtk_main. The handler stays
    // installed, and the level check keeps it from quitting when no loop runs.
    auto on_signal = +[](gpointer) -> gboolean {
      if (gtk_main_level() > 0) gtk_main_quit();
      return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    gtk_main();
  }
  void quit() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }
};

}  // namespace

}  // namespace tv

// The module's one entry (kWindowLayerEntry).
extern "C" __attribute__((visibility("default"))) tv::WindowLayer* tarvelo_window_layer() {
  // A function-local static: one layer for the whole process, built on the first call.
  static tv::GtkLayer layer;
  return &layer;
}
