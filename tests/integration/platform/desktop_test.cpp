// The program with its window, as a user starts it: under a private Xvfb
// display and a private D-Bus session bus with a notification server and a
// StatusNotifier watcher (tests/harness/fake_desktop_services.py).  The X
// side is read and driven with Xlib (loaded at run time); the tray menu is
// clicked through its D-Bus menu, as a panel would.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/db.h"
#include "core/json.h"
#include "window/badge_image.h"
#include "platform/updater.h"
#include "support/test_support.h"
#include "support/update_host.h"

// Last: Xlib defines macros (None, Status, Bool, True, False) that clash with
// the headers above; they are dropped again right away.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef None
#undef Status
#undef Bool
#undef True
#undef False

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tv {
namespace {

constexpr const char* kTitle = "Tarvelo - Desktop Email Client Outreach #1 Indonesia";
using Env = std::vector<std::pair<std::string, std::string>>;

// Polls `ok` every 50 ms until it holds or `limit` passes, then checks once more, so a condition
// that becomes true during the last sleep still counts. Every wait in the tests below goes through
// this.
bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

// A file that does not exist or cannot be opened reads as an empty string. The checks for the
// bridge address file and the services log depend on that.
std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool have_tool(const char* name) {
  // `command -v` is run by the shell that std::system starts, and it exits with 0 only when the
  // tool is found on PATH.
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Starts argv with the extra environment, output to `out`; `keep_fd` stays
// open in the child.
pid_t spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& out, int keep_fd = -1) {
  // Everything after this line runs only in the child, because the parent returns the child's pid
  // at once.
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (const auto& [k, v] : env) {
    // An empty value removes the variable instead of setting it to "". The test environment uses
    // this to clear WAYLAND_DISPLAY and the recording switch.
    if (v.empty()) unsetenv(k.c_str());
    else setenv(k.c_str(), v.c_str(), 1);
  }
  // Both stdout and stderr are appended to one file. A second launch that shares the log adds to
  // it and does not truncate it.
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
  }
  // The pipes are made with O_CLOEXEC, so the write end would be closed at exec. Clearing the flag
  // lets Xvfb or dbus-daemon write their answer to it.
  if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  // This is reached only when execvp fails. 127 is the shell's status for a command that was not
  // found, and _exit skips the parent's atexit handlers and the gtest state that the fork copied.
  _exit(127);
}

// The exit status, or -1 when the process is still running after `limit`.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  // The status is the raw waitpid value, not WEXITSTATUS. A comparison with 0 therefore means the
  // process exited normally with code 0, not that it was killed.
  bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  return done ? status : -1;
}

// Asks the process to end with SIGTERM and allows it 5 s. After that it is killed and reaped with
// a blocking wait.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (wait_exit(pid, 5s) < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Resetting to -1 makes a second call a no-op. TearDown depends on this after a test has already
  // reaped the program and cleared `pid` itself.
  pid = -1;
}

// One line written by a child to a pipe (display number, bus address).
std::string read_line_from(int fd, std::chrono::milliseconds limit) {
  // Reads one byte at a time, so nothing after the newline is consumed. On a timeout or at end of
  // file the partial text is returned, and callers treat an empty result as a failed start.
  std::string s;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms per poll, so the overall deadline is checked at least that often.
    if (poll(&p, 1, 100) > 0) {
      char c;
      if (read(fd, &c, 1) != 1) break;
      if (c == '\n') return s;
      s.push_back(c);
    }
  }
  return s;
}

// The few Xlib calls the test needs, resolved at run time.
struct Xlib {
  // The library is opened with dlopen, so the test binary needs no link against X11 and still
  // builds where X11 is not installed.
  void* lib = nullptr;
  Display* dpy = nullptr;
  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  int (*query_tree)(Display*, Window, Window*, Window*, Window**, unsigned*) = nullptr;
  int (*fetch_name)(Display*, Window, char**) = nullptr;
  int (*free)(void*) = nullptr;
  int (*get_attrs)(Display*, Window, XWindowAttributes*) = nullptr;
  Atom (*intern_atom)(Display*, const char*, int) = nullptr;
  int (*send_event)(Display*, Window, int, long, XEvent*) = nullptr;
  int (*flush)(Display*) = nullptr;
  XImage* (*get_image)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long, int) = nullptr;

  bool load(const std::string& display) {
    lib = dlopen("libX11.so.6", RTLD_NOW);
    if (!lib) return false;
    // Casts the `void*` from dlsym to the exact type of the member it is assigned to. A missing
    // symbol leaves that member null.
    auto sym = [&](auto& f, const char* name) { f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(lib, name)); };
    sym(open_display, "XOpenDisplay");
    sym(close_display, "XCloseDisplay");
    sym(query_tree, "XQueryTree");
    sym(fetch_name, "XFetchName");
    sym(free, "XFree");
    sym(get_attrs, "XGetWindowAttributes");
    sym(intern_atom, "XInternAtom");
    sym(send_event, "XSendEvent");
    sym(flush, "XFlush");
    sym(get_image, "XGetImage");
    // XSetErrorHandler takes a handler and returns the previous one. Both have the type `int
    // (*)(Display*, XErrorEvent*)`.
    int (*(*set_error_handler)(int (*)(Display*, XErrorEvent*)))(Display*, XErrorEvent*) = nullptr;
    sym(set_error_handler, "XSetErrorHandler");
    // Only these three functions are checked. The others are assumed to exist once libX11 loads.
    if (!open_display || !get_image || !set_error_handler) return false;
    // A window listed by XQueryTree may be gone by the time it is asked its
    // name (a dialog closing meanwhile): that is a window not found, where
    // Xlib's default handler would end the test process.
    set_error_handler([](Display*, XErrorEvent*) { return 0; });
    dpy = open_display(display.c_str());
    return dpy != nullptr;
  }
  ~Xlib() {
    if (dpy) close_display(dpy);
  }
  // RootWindow and DefaultScreen are macros that read the Display structure directly, so they need
  // no symbol from the library.
  Window root() const { return RootWindow(dpy, DefaultScreen(dpy)); }

  // The top-level window with this title (the program runs no window manager).
  Window find(const std::string& title) {
    // Only direct children of the root are searched, and the first window whose name equals
    // `title` wins. Both the name strings and the child list are released with XFree.
    Window r, parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!query_tree(dpy, root(), &r, &parent, &kids, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (fetch_name(dpy, kids[i], &name) && name) {
        if (title == name) found = kids[i];
        free(name);
      }
    }
    if (kids) free(kids);
    return found;
  }
  // True only when the window exists and X reports it as IsViewable. That state requires the
  // window and every one of its ancestors to be mapped, so a hidden window reads as false.
  bool viewable(const std::string& title) {
    Window w = find(title);
    XWindowAttributes a{};
    return w && get_attrs(dpy, w, &a) && a.map_state == IsViewable;
  }
  // Where a window lies: with no window manager its parent is the root, so
  // the attributes' x and y are screen coordinates.
  bool geometry(const std::string& title, XWindowAttributes& a) {
    Window w = find(title);
    return w && get_attrs(dpy, w, &a);
  }
  // What a window manager sends when the user clicks the close button.
  bool close(const std::string& title) {
    Window w = find(title);
    if (!w) return false;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    // A WM_PROTOCOLS ClientMessage carrying WM_DELETE_WINDOW in data.l[0] with format 32 is the
    // standard ICCCM close request, so GTK handles it like a click on the title bar's close
    // button.
    ev.xclient.message_type = intern_atom(dpy, "WM_PROTOCOLS", 0);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(intern_atom(dpy, "WM_DELETE_WINDOW", 0));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, X delivers the event to the client that created the window. That
    // client is the program under test.
    send_event(dpy, w, 0, NoEventMask, &ev);
    flush(dpy);
    return true;
  }
  // Copies a w×h area of the root from its top-left corner. On failure it returns a
  // default-constructed image.
  RgbaImage grab(int w, int h) {
    RgbaImage img(w, h);
    XImage* x = get_image(dpy, root(), 0, 0, w, h, AllPlanes, ZPixmap);
    if (!x) return {};
    for (int y = 0; y < h; ++y)
      for (int i = 0; i < w; ++i) {
        // Assumes a 24-bit TrueColor visual with red in bits 16–23, which matches the "x24" screen
        // the sessions ask for. For example, pixel 0x336699 becomes R 0x33, G 0x66, B 0x99, and
        // alpha is set to opaque.
        unsigned long p = XGetPixel(x, i, y);
        uint8_t* o = img.at(i, y);
        o[0] = (p >> 16) & 0xff;
        o[1] = (p >> 8) & 0xff;
        o[2] = p & 0xff;
        o[3] = 255;
      }
    XDestroyImage(x);
    return img;
  }
};

// Xvfb with one screen of `screen` ("WxHxDepth"), a session bus and the
// fake desktop services, shared by the tests of a suite.
class DesktopSession {
 public:
  // `display` is ":" plus the number that Xvfb reports. `bus` is the address that dbus-daemon
  // prints.
  std::string display;
  std::string bus;
  fs::path services_log;
  // Empty means every process started. Otherwise it holds the reason, and each test of the suite
  // is skipped or failed with it.
  std::string problem;

  explicit DesktopSession(const std::string& screen) : root_() {
    // A missing tool is reported as `problem` and nothing is started.
    for (const char* tool : {"Xvfb", "dbus-daemon"})
      if (!have_tool(tool)) {
        problem = std::string(tool) + " is not installed";
        return;
      }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    // With -displayfd, Xvfb chooses a free display number itself and writes it as one line to that
    // descriptor once it accepts clients. This avoids clashing with other displays on the machine.
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", screen, "-nolisten", "tcp"},
                  {}, root_.path() / "xvfb.log", p[1]);
    // The parent closes its copy of the write end. If Xvfb dies, the read then sees end of file at
    // once and does not wait out the full 20 s.
    close(p[1]);
    std::string n = read_line_from(p[0], 20s);
    close(p[0]);
    if (n.empty()) {
      problem = "Xvfb did not start: " + read_file(root_.path() / "xvfb.log");
      return;
    }
    // For example, an answer of "3" gives the display ":3".
    display = ":" + n;
    int q[2];
    if (pipe2(q, O_CLOEXEC) != 0) return;
    // --print-address writes the bus address to the given descriptor. --nofork keeps the daemon as
    // the spawned pid, so stop() ends the daemon itself.
    bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(q[1])},
                     base_env(), root_.path() / "dbus.log", q[1]);
    close(q[1]);
    bus = read_line_from(q[0], 10s);
    close(q[0]);
    if (bus.empty()) {
      problem = "dbus-daemon did not start: " + read_file(root_.path() / "dbus.log");
      return;
    }
    services_log = root_.path() / "services.jsonl";
    Env env = base_env();
    env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
    services_ = spawn({"/usr/bin/python3", std::string(TARVELO_SOURCE_DIR) + "/tests/harness/fake_desktop_services.py",
                       services_log.string()},
                      env, root_.path() / "services.out");
    // The services script writes a "ready" record to its JSON-lines log. Until that record
    // appears, the services may not yet own their bus names.
    if (!wait_until([&] { return read_file(services_log).find("\"ready\"") != std::string::npos; }, 10s))
      problem = "fake desktop services did not start: " + read_file(root_.path() / "services.out");
  }
  ~DesktopSession() {
    // Stops the processes in reverse order of start. stop() ignores any pid that was never set.
    stop(services_);
    stop(bus_pid_);
    stop(xvfb_);
  }
  // Folders the session's own processes use.
  Env base_env() const {
    return {{"HOME", root_.path().string()},
            {"XDG_DATA_HOME", (root_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (root_.path() / "config").string()},
            {"XDG_CACHE_HOME", (root_.path() / "cache").string()}};
  }

 private:
  test::TempDir root_;
  pid_t xvfb_ = -1, bus_pid_ = -1, services_ = -1;
};

DesktopSession* g_session = nullptr;

// One user's home with the program running in it.
class DesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Creates the session only once per suite. TearDownTestSuite deletes it and clears the
    // pointer, so a later suite such as LaptopScreenTest builds its own session with its own
    // screen size.
    if (!g_session) g_session = new DesktopSession("1400x900x24");
  }
  static void TearDownTestSuite() {
    delete g_session;
    g_session = nullptr;
  }

  void SetUp() override {
    if (!g_session->problem.empty()) {
      // Setting TV_REQUIRE_PEERS=1 turns a missing desktop into a failure instead of a skip.
      // FAIL() returns from SetUp, so the skip is not reached.
      const char* req = std::getenv("TV_REQUIRE_PEERS");
      if (req && std::string(req) == "1") FAIL() << g_session->problem;
      GTEST_SKIP() << g_session->problem;
    }
    ASSERT_TRUE(x.load(g_session->display)) << "cannot open display " << g_session->display;
    GError* err = nullptr;
    // The flags make GIO authenticate and send Hello, so this connection gets a unique name and
    // can receive signals from the session bus.
    dbus = g_dbus_connection_new_for_address_sync(
        g_session->bus.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    ASSERT_TRUE(dbus) << (err ? err->message : "");
    // The directory is used as XDG_RUNTIME_DIR, which the XDG base directory rules require to be
    // owned by the user and to have mode 0700.
    fs::create_directories(home.path() / "run");
    ::chmod((home.path() / "run").c_str(), 0700);
  }
  void TearDown() override {
    stop(pid);
    if (dbus) g_object_unref(dbus);
    // The program is gone: its window must be too, for the next test.
    if (x.dpy) wait_until([&] { return x.find(kTitle) == 0; }, 5s);
  }

  Env env() const {
    const auto& h = home.path();
    // Each test object has its own TempDir, so each test starts with an empty home, data, config
    // and cache.
    Env e = {{"HOME", h.string()},
            {"XDG_DATA_HOME", (h / "data").string()},
            {"XDG_CONFIG_HOME", (h / "config").string()},
            {"XDG_CACHE_HOME", (h / "cache").string()},
            {"XDG_RUNTIME_DIR", (h / "run").string()},
            {"DISPLAY", g_session->display},
            {"WAYLAND_DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", g_session->bus},
            {"TARVELO_TEST_URL_FILE", (h / "url").string()},
            {"TARVELO_TEST_RECORD", ""},
            // The test run only: a container has no namespaces for WebKit's
            // sandbox and no GPU.
            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"NO_AT_BRIDGE", "1"},
            {"GTK_A11Y", "none"}};
    // Appended last. Because spawn sets variables in order with overwrite, an entry in `extra_env`
    // replaces a default with the same name.
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return e;
  }
  pid_t launch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TARVELO_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, env(), home.path() / "tarvelo.log");
  }
  // Starts the program and waits until its bridge is up.
  void start(const std::vector<std::string>& args) {
    // Records the current size of the services log, so tray_item looks only at records written
    // after this launch.
    log_offset_ = read_file(g_session->services_log).size();
    pid = launch(args);
    // The program writes its bridge address to the file named by TARVELO_TEST_URL_FILE. Waiting
    // for a non-empty file also confirms that the program got as far as starting the bridge.
    ASSERT_TRUE(wait_until([&] { return !read_file(home.path() / "url").empty(); }, 30s))
        << "no bridge address; log:\n" << read_file(home.path() / "tarvelo.log");
    std::string url = read_file(home.path() / "url");
    url = url.substr(0, url.find('\n'));
    auto hash = url.find("/#t=");
    // The port is the text from index 17 up to "/#t=". The token is everything after those four
    // characters. If the marker were missing, `hash` would be npos and this parse would throw.
    port = std::stoi(url.substr(17, hash - 17));
    token = url.substr(hash + 4);
    ASSERT_TRUE(wait_until([&] { return x.find(kTitle) != 0; }, 10s)) << "no window";
  }
  std::string invoke(const std::string& path, const std::string& body) {
    // Every command is sent as a POST with the bearer token from start(). No answer within 10 s
    // gives an empty string.
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10);
    auto r = c.Post(path.c_str(), {{"Authorization", "Bearer " + token}}, body, "application/json");
    return r ? r->body : "";
  }

  // Whether the page is drawn in the window (more than a blank view); the
  // last picture is kept in the build's artifacts folder under `name`.
  bool page_drawn(const std::string& name) {
    RgbaImage shot;
    bool drawn = wait_until(
        [&] {
          // Grabs the window's 1320×820 size from the screen origin and samples every 7th pixel in
          // each direction. That is 189 columns by 118 rows, about 22,300 samples.
          shot = x.grab(1320, 820);
          std::set<uint32_t> colours;
          for (int y = 0; y < shot.height; y += 7)
            for (int i = 0; i < shot.width; i += 7) {
              const uint8_t* p = shot.at(i, y);
              colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
            }
          // A blank view paints one or two flat colours. Three or more distinct colours is taken
          // to mean the page has drawn.
          return colours.size() >= 3;
        },
        30s);
    const fs::path artifacts = fs::path(TARVELO_BINARY).parent_path() / "artifacts";
    fs::create_directories(artifacts);
    // The picture is written on success too, so the artifacts always show what the screen looked
    // like.
    std::ofstream(artifacts / name, std::ios::binary) << encode_png(shot);
    if (!drawn) ADD_FAILURE() << "the window shows no page; picture in " << (artifacts / name);
    return drawn;
  }

  // The tray item the watcher saw: bus name and object path.
  std::pair<std::string, std::string> tray_item() {
    std::pair<std::string, std::string> item;
    wait_until(
        [&] {
          // Only what this test's program registered.
          std::istringstream lines(read_file(g_session->services_log).substr(log_offset_));
          for (std::string line; std::getline(lines, line);) {
            auto j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("kind", "") == "tray-item" && j.value("Id", "") == "com.quenmark.tarvelo")
              item = {j["name"], j["path"]};
          }
          return !item.first.empty();
        },
        10s);
    return item;
  }
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args) {
    // Waits up to 5000 ms and returns null on any error. The floating `args` variant is consumed
    // by the call, and the caller must unref a non-null result.
    return g_dbus_connection_call_sync(dbus, dest.c_str(), path.c_str(), iface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  std::string tray_property(const std::pair<std::string, std::string>& item, const char* name) {
    GVariant* r = call(item.first, item.second, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    // "<no answer>" is kept apart from "", which means the property exists but is neither a string
    // nor an object path.
    if (!r) return "<no answer>";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string s = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return s;
  }
  // Clicks the tray menu entry with this label through the item's D-Bus menu.
  bool click_tray(const std::pair<std::string, std::string>& item, const std::string& label) {
    const std::string menu = tray_property(item, "Menu");
    GVariant* layout = call(item.first, menu, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!layout) return false;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    int id = -1;
    // Only the top level of the menu is searched, and the first entry whose label equals `label`
    // wins.
    for (gsize i = 0; i < g_variant_n_children(children) && id < 0; ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 cid = 0;
      GVariant* props = nullptr;
      // Each entry is (ia{sv}av): the id, the property dictionary and the nested children.
      g_variant_get_child(child, 0, "i", &cid);
      props = g_variant_get_child_value(child, 1);
      const gchar* l = nullptr;
      if (g_variant_lookup(props, "label", "&s", &l) && l && label == l) id = cid;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    if (id < 0) return false;
    // A "clicked" Event with int32 0 data and timestamp 0 is how a panel reports a click. True
    // means the item answered.
    GVariant* r = call(item.first, menu, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
    return r != nullptr;
  }

  // `extra_env` is read by env() at the next start or launch, so it has to be set before them.
  test::TempDir home;
  Env extra_env;  // for the next start
  Xlib x;
  GDBusConnection* dbus = nullptr;
  pid_t pid = -1;
  int port = 0;
  std::string token;
  // The size of the services log when the last start() began.
  size_t log_offset_ = 0;
};

// Collects the event stream of the bridge on a thread.
class EventStream {
 public:
  EventStream(int port, const std::string& token) {
    // The port and token are captured by value, so the thread does not depend on the caller's
    // variables.
    thread_ = std::thread([this, port, token] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30);
      // The token travels in the query string here rather than in a header. Returning false from
      // the receiver aborts the download.
      c.Get(("/events?t=" + token).c_str(), [this](const char* data, size_t n) {
        std::lock_guard lk(mu_);
        text_.append(data, n);
        // `stop_` is checked only when a chunk arrives. The destructor's join can therefore wait
        // until the next chunk or the 30 s read timeout.
        return !stop_.load();
      });
    });
  }
  ~EventStream() {
    stop_ = true;
    thread_.join();
  }
  // Returns a copy of everything received so far, taken under the lock because the receiver thread
  // keeps appending.
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::thread thread_;
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> stop_{false};
};

TEST_F(DesktopTest, HiddenStartThenASecondLaunchShowsTheWindowAndKeluarEndsTheProgram) {
  // A hidden start shows no window, so the tray item is the only sign the program is up.
  start({"--hidden"});
  auto item = tray_item();
  ASSERT_FALSE(item.first.empty()) << "no tray item registered:\n" << read_file(g_session->services_log);
  EXPECT_EQ(tray_property(item, "Title"), "Tarvelo");
  EXPECT_EQ(tray_property(item, "IconName"), "tarvelo");
  EXPECT_FALSE(x.viewable(kTitle)) << "a hidden start shows no window";

  // The second launch hands over, ends with 0 and the first window shows.
  pid_t second = launch({});
  // The second instance passes the request to the running one and exits with 0, and the first
  // instance then shows its window.
  EXPECT_EQ(wait_exit(second, 20s), 0) << read_file(home.path() / "tarvelo.log");
  EXPECT_TRUE(wait_until([&] { return x.viewable(kTitle); }, 10s));
  // Also when the second launch asks for a hidden start.
  pid_t third = launch({"--hidden"});
  EXPECT_EQ(wait_exit(third, 20s), 0);
  EXPECT_TRUE(x.viewable(kTitle));
  // Signal 0 sends nothing and only checks that the process still exists.
  EXPECT_EQ(kill(pid, 0), 0) << "the first program still runs";

  EXPECT_TRUE(page_drawn("tarvelo-window.png"));

  // This entry ends the program, which must exit with 0. `pid` is cleared afterwards so TearDown
  // does not signal a reaped pid.
  ASSERT_TRUE(click_tray(item, "Keluar"));
  EXPECT_EQ(wait_exit(pid, 15s), 0) << read_file(home.path() / "tarvelo.log");
  pid = -1;
}

TEST_F(DesktopTest, CloseHidesToTheTrayUnlessCloseToTrayIsZero) {
  start({});
  ASSERT_TRUE(wait_until([&] { return x.viewable(kTitle); }, 10s));
  // A window shown at start loads its page once it is drawn.
  page_drawn("tarvelo-window-shown-at-start.png");
  auto item = tray_item();
  ASSERT_FALSE(item.first.empty());
  {
    EventStream events(port, token);
    // The sleep gives the stream time to connect before the close, so the hidden-to-tray event
    // cannot be sent before anyone is listening.
    std::this_thread::sleep_for(300ms);  // the stream is open
    ASSERT_TRUE(x.close(kTitle));
    EXPECT_TRUE(wait_until([&] { return !x.viewable(kTitle); }, 10s)) << "the close hides the window";
    EXPECT_TRUE(wait_until(
        [&] { return events.text().find("event: hidden-to-tray\ndata: null\n") != std::string::npos; }, 10s))
        << events.text();
    EXPECT_EQ(kill(pid, 0), 0) << "the program keeps running";
  }

  // Notifications reach the desktop's server, the body escaped as markup.
  EXPECT_EQ(invoke("/platform/notify", R"({"title":"Budi <budi@x.test>","body":"<i>Halo</i> & co","sound":"Mail"})"),
            R"({"ok":null})");
  EXPECT_TRUE(wait_until(
      [&] {
        // The whole log is scanned, and the first notify record with this summary decides the
        // result.
        std::istringstream lines(read_file(g_session->services_log));
        for (std::string line; std::getline(lines, line);) {
          auto j = json::parse(line, nullptr, false);
          if (j.is_object() && j.value("kind", "") == "notify" && j.value("summary", "") == "Budi <budi@x.test>")
            return j.value("body", "") == "&lt;i&gt;Halo&lt;/i&gt; &amp; co" &&
                   j.value("sound", "") == "message-new-email";
        }
        return false;
      },
      10s))
      << read_file(g_session->services_log);

  // "Buka Tarvelo" brings it back.
  ASSERT_TRUE(click_tray(item, "Buka Tarvelo"));
  EXPECT_TRUE(wait_until([&] { return x.viewable(kTitle); }, 10s));

  // Setting close_to_tray to "0" makes the next window close end the program instead of hiding it.
  EXPECT_EQ(invoke("/invoke/set_setting", R"({"key":"close_to_tray","value":"0"})"), R"({"ok":null})");
  ASSERT_TRUE(x.close(kTitle));
  EXPECT_EQ(wait_exit(pid, 15s), 0) << "with close_to_tray 0 the close ends the program";
  pid = -1;
}

// A sync holds the database lock for a whole batch; the close is answered
// meanwhile, without waiting for it.
TEST_F(DesktopTest, CloseIsAnsweredAtOnceWhileTheDatabaseIsLocked) {
  const fs::path points = home.path() / "points";
  // The program writes markers to this points file. The test uses the "database-held " marker to
  // know the lock has been taken.
  extra_env = {{"TARVELO_TEST_POINTS_FILE", points.string()}};
  start({});
  ASSERT_TRUE(wait_until([&] { return x.viewable(kTitle); }, 10s));
  EventStream events(port, token);
  std::this_thread::sleep_for(300ms);  // the stream is open

  constexpr auto kHeld = 8s;
  // The hold request is answered only after the 8 s hold ends, so it runs on its own thread while
  // the close is tested.
  auto holding = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30);
    auto r = c.Post("/platform/hold_database", {{"Authorization", "Bearer " + token}},
                    R"({"ms":)" + std::to_string(std::chrono::milliseconds(kHeld).count()) + "}",
                    "application/json");
    return r ? r->body : "";
  });
  ASSERT_TRUE(wait_until([&] { return read_file(points).find("database-held ") != std::string::npos; }, 10s))
      << "the database lock was not taken";

  // The clock starts only once the lock is held, so the measured time is the close handling alone.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(x.close(kTitle));
  EXPECT_TRUE(wait_until([&] { return !x.viewable(kTitle); }, 15s));
  EXPECT_TRUE(wait_until(
      [&] { return events.text().find("event: hidden-to-tray\ndata: null\n") != std::string::npos; }, 15s))
      << events.text();
  const auto answered = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(answered, 2s) << "the close waited for the database lock";
  // A hold still pending at this point shows that the lock was held for the whole close. get()
  // below then waits out the rest of the 8 s.
  EXPECT_EQ(holding.wait_for(0s), std::future_status::timeout) << "the lock was let go before the close was answered";
  EXPECT_EQ(holding.get(), R"({"ok":null})");
  EXPECT_EQ(kill(pid, 0), 0) << "the program keeps running";
}

TEST_F(DesktopTest, UnreadMailShowsInTheTrayTitleIconAndDockCount) {
  start({"--hidden"});
  auto item = tray_item();
  ASSERT_FALSE(item.first.empty());
  // An answer containing "not found" means the command is not registered. The test is skipped
  // rather than failed.
  if (invoke("/invoke/counts", "{}").find("not found") != std::string::npos)
    GTEST_SKIP() << "the counts command is not registered in this build yet";

  // The dock count arrives as a launcher-entry signal.
  std::atomic<int64_t> dock{-1};
  // Listens for Update signals on the launcher-entry interface from any sender. The unary plus
  // turns the capture-free lambda into the plain function pointer that GIO needs.
  guint sub = g_dbus_connection_signal_subscribe(
      dbus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
          gpointer p) {
        GVariant* props = g_variant_get_child_value(params, 1);
        gint64 n = -1;
        // The signal's second argument is an a{sv} dictionary. A "count" entry of type int64 is
        // stored into `dock`.
        if (g_variant_lookup(props, "count", "x", &n)) static_cast<std::atomic<int64_t>*>(p)->store(n);
        g_variant_unref(props);
      },
      &dock, nullptr);
  {
    // Writes straight into the program's database under XDG_DATA_HOME, using a 5000 ms busy
    // timeout while the program may hold the file. Three unseen inbox messages are added.
    auto conn = Conn::open((home.path() / "data" / "com.quenmark.tarvelo" / "tarvelo.db").string(), 5000);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute(
        "INSERT INTO accounts(id, name, email, imap_host, imap_port, imap_security, smtp_host, smtp_port, "
        "smtp_security, username, created_at) VALUES (1, 'A', 'a@x.test', 'h', 993, 'ssl', 'h', 465, 'ssl', 'a', 0)"));
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE((*conn)->execute("INSERT INTO messages(account_id, folder, uid, thread_key, date, seen) "
                                   "VALUES (1, 'inbox', ?1, ?2, 0, 0)",
                                   {int64_t{i}, "t" + std::to_string(i)}));
  }
  EXPECT_NE(invoke("/invoke/counts", "{}").find("\"inbox_unread\":3"), std::string::npos);
  GMainContext* ctx = g_main_context_default();
  EXPECT_TRUE(wait_until(
      [&] {
        // Signal callbacks run only when this thread's default main context is iterated. The loop
        // dispatches everything that is pending without blocking.
        while (g_main_context_iteration(ctx, FALSE)) {
        }
        // Both the tray title and the dock count must reflect the 3 unread messages.
        return tray_property(item, "Title") == "Tarvelo \u00b7 3 belum dibaca" && dock.load() == 3;
      },
      10s))
      << tray_property(item, "Title") << " dock=" << dock.load();
  EXPECT_EQ(tray_property(item, "IconName"), "tarvelo-unread");
  g_dbus_connection_signal_unsubscribe(dbus, sub);
}

TEST_F(DesktopTest, FileDialogsAreAnsweredLaterWhileTheWindowStaysResponsive) {
  start({});
  ASSERT_TRUE(wait_until([&] { return x.viewable(kTitle); }, 10s));
  // The dialog request blocks until the user answers, so it runs on its own thread.
  auto answer = std::async(std::launch::async, [&] {
    return invoke("/platform/open_dialog", R"({"multiple":true,"title":"Pilih lampiran","filters":[{"name":"PDF","extensions":["pdf"]}]})");
  });
  // The dialog is found as its own top-level window by the title from the request.
  ASSERT_TRUE(wait_until([&] { return x.viewable("Pilih lampiran"); }, 15s)) << "no dialog window";
  // Still pending after 200 ms means the bridge did not answer before the user did.
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout) << "the request waits for the user";
  // The GTK loop still runs: the main window answers a close meanwhile.
  ASSERT_TRUE(x.close(kTitle));
  EXPECT_TRUE(wait_until([&] { return !x.viewable(kTitle); }, 10s));
  // Dismissing the dialog answers null.
  ASSERT_TRUE(x.close("Pilih lampiran"));
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), R"({"ok":null})");
  EXPECT_TRUE(wait_until([&] { return !x.viewable("Pilih lampiran"); }, 5s)) << "the dialog went away";
}

TEST_F(DesktopTest, AnInstalledUpdateRestartsTheWindowAsTheNewVersion) {
  // A copy of the program that updates itself from a local update host to
  // the next version (the same program built as 0.9.5).
  test::LocalHttpsHost host(home.path() / "host", {"DNS:update.quenmark.com"});
  ASSERT_TRUE(host.ok()) << host.problem();
  test::TestUpdateKey key;
  const fs::path copy = home.path() / "bin" / "tarvelo";
  fs::create_directories(copy.parent_path());
  // The update replaces the program file it runs from. Working on a copy leaves the built binary
  // untouched for the other tests.
  fs::copy_file(TARVELO_BINARY, copy);
  const std::string next = test::read_file_bytes(TARVELO_NEXT_BINARY);
  host.put("builds/tarvelo", next);
  ojson manifest = {{"version", "0.9.5"},
                    {"platforms",
                     {{"linux-x86_64",
                       {{"url", "https://update.quenmark.com/builds/tarvelo"}, {"signature", key.sign(next)}}}}}};
  host.put("tarvelo/latest.json", dump_json(manifest));
  Env e = env();
  e.push_back({"TARVELO_TEST_HTTPS_ROUTES", host.route("update.quenmark.com")});
  e.push_back({"TARVELO_TEST_HTTPS_CA", host.ca_file()});
  e.push_back({"TARVELO_TEST_UPDATE_KEY", key.public_key()});

  // Spawned directly rather than through launch(), because launch always runs the built binary and
  // uses the default environment.
  pid = spawn({copy.string()}, e, home.path() / "tarvelo.log");
  // Re-reads the address file each time it is called, because the restarted program writes a new
  // port and token. It returns an empty string when no well-formed address appears within 30 s.
  auto address = [&]() -> std::string {
    std::string url;
    wait_until([&] { return !(url = read_file(home.path() / "url")).empty(); }, 30s);
    url = url.substr(0, url.find('\n'));
    auto hash = url.find("/#t=");
    if (hash == std::string::npos) return "";
    port = std::stoi(url.substr(17, hash - 17));
    token = url.substr(hash + 4);
    return token;
  };
  const std::string first = address();
  ASSERT_FALSE(first.empty()) << read_file(home.path() / "tarvelo.log");
  ASSERT_TRUE(wait_until([&] { return x.viewable(kTitle); }, 10s)) << "no window";
  EXPECT_EQ(invoke("/platform/version", "{}"), R"({"ok":"0.9.4"})");
  EXPECT_NE(invoke("/invoke/check_update", "{}").find(R"("version":"0.9.5")"), std::string::npos);

  // The old address file is removed, so the next call to address() sees only what the restarted
  // program writes.
  fs::remove(home.path() / "url");
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60);
  auto installing = c.Post("/invoke/install_update", {{"Authorization", "Bearer " + token}}, "{}",
                           "application/json");
  // No answer is expected, because the process restarts as the new version and the connection
  // drops before a reply.
  EXPECT_FALSE(installing) << "answered: " << installing->body;

  // The same process, now the new version, with its window and as the one
  // instance a second launch hands over to.
  const std::string second = address();
  ASSERT_FALSE(second.empty()) << read_file(home.path() / "tarvelo.log");
  // A new token shows the bridge was started again. The same `pid` still running shows the same
  // process carried on.
  EXPECT_NE(second, first);
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(invoke("/platform/version", "{}"), R"({"ok":"0.9.5"})");
  EXPECT_TRUE(wait_until([&] { return x.viewable(kTitle); }, 10s)) << "no window after the restart";
  EXPECT_EQ(test::read_file_bytes(copy), next);
  // The update leaves no previous copy of the program beside the file it replaced.
  EXPECT_FALSE(fs::exists(previous_program_path(copy)));
  pid_t again = spawn({copy.string()}, e, home.path() / "second.log");
  EXPECT_EQ(wait_exit(again, 20s), 0) << read_file(home.path() / "second.log");
  EXPECT_EQ(kill(pid, 0), 0) << "the restarted program still runs";
}

// The desktop on a 1366×768 screen, the most common laptop size: smaller
// than the window's own 1320×820.
class LaptopScreenTest : public DesktopTest {
 protected:
  // Hides DesktopTest's version, so this suite's session has a screen smaller than the 1320×820
  // window.
  static void SetUpTestSuite() {
    if (!g_session) g_session = new DesktopSession("1366x768x24");
  }
};

TEST_F(LaptopScreenTest, TheWindowOpensInsideTheScreenCentred) {
  start({});
  ASSERT_TRUE(wait_until([&] { return x.viewable(kTitle); }, 10s));
  XWindowAttributes a{};
  auto fits = [&] {
    // The window must lie wholly on the 1366×768 screen. With no window manager, the attributes' x
    // and y are screen coordinates.
    return x.geometry(kTitle, a) && a.x >= 0 && a.y >= 0 && a.x + a.width <= 1366 && a.y + a.height <= 768;
  };
  EXPECT_TRUE(wait_until(fits, 10s)) << "the window lies at " << a.x << "," << a.y << " size " << a.width << "x"
                                     << a.height << " on a 1366x768 screen";
  // The screen's whole height (no panel here), the window's own width,
  // centred.
  EXPECT_EQ(a.height, 768);
  EXPECT_EQ(a.width, 1320);
  // Centring gives x = (1366 − 1320) / 2 = 23.
  EXPECT_EQ(a.x, (1366 - 1320) / 2);
}

}  // namespace
}  // namespace tv
