// tarvelo: the back end with its command bridge, shown in a native window
// with a web view and a tray icon.  `--serve` runs the same back end without
// a window and prints the page address for a browser.  The window's
// libraries come with the window module, which only the window mode loads.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/setup.h"
#include "core/test_points.h"
#include "platform/http_agent.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/ui_thread.h"
#include "platform/updater.h"

// The window module's bytes, embedded at build time (window_module.S).
extern "C" const unsigned char tarvelo_window_module[];
extern "C" const unsigned char tarvelo_window_module_end[];

namespace {

// The program's version; a test build of the next version sets it.
#ifdef TARVELO_PROGRAM_VERSION
constexpr const char* kProgramVersion = TARVELO_PROGRAM_VERSION;
#else
constexpr const char* kProgramVersion = tv::kVersion;
#endif

#ifdef TARVELO_TESTING
// Test builds only: routes of public host names to loopback servers with
// the tests' CA, for every request of the shared HTTP agent (the update
// host, the resolvers and sites of the domain and sender checks, the
// maker's services), and the key the tests' builds are signed with.
void apply_test_seams() {
  if (const char* r = std::getenv("TARVELO_TEST_HTTPS_ROUTES"); r && *r) {
    std::vector<std::string> routes;
    std::string all(r);
    for (size_t start = 0; start <= all.size();) {
      size_t comma = all.find(',', start);
      if (comma == std::string::npos) comma = all.size();
      if (comma > start) routes.push_back(all.substr(start, comma - start));
      start = comma + 1;
    }
    const char* ca = std::getenv("TARVELO_TEST_HTTPS_CA");
    tv::set_http_test_routes(std::move(routes), ca ? ca : "");
  }
  if (const char* k = std::getenv("TARVELO_TEST_UPDATE_KEY"); k && *k)
    tv::set_update_public_key_for_testing(k);
  // The start-up bench: the first passage of each named point, as
  // "<name> <steady clock in ns>" lines (the clock every process shares).
  if (const char* f = std::getenv("TARVELO_TEST_POINTS_FILE"); f && *f) {
    const int fd = ::open(f, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct Passed {
      std::mutex mu;
      std::set<std::string, std::less<>> names;
    };
    if (fd >= 0)
      tv::set_test_point_hook([fd, passed = std::make_shared<Passed>()](std::string_view name) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        std::lock_guard lock(passed->mu);
        if (!passed->names.emplace(name).second) return;
        const std::string line = std::string(name) + " " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "\n";
        (void)!::write(fd, line.data(), line.size());
      });
  }
}
#endif

// No window: the back end and bridge until SIGINT/SIGTERM.
int run_serve() {
  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto run = [&]() -> tv::Status {
    tv::use_desktop_keyring();
    TV_ASSIGN(auto dir, tv::resolve_data_dir());
    TV_ASSIGN(auto app, tv::App::open(dir, kProgramVersion));
    TV_TRY(app->start_bridge(std::make_shared<tv::SystemDesktop>()));
    app->start_background_threads();
    tv::tidy_program_folder();
    std::cout << "TARVELO_URL " << app->bridge().url() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    app->stop();
    // Background threads run detached to the end, as in the window mode:
    // leave without running static destructors under them.  A build with
    // AddressSanitizer runs the leak check that a return would have run.
    std::fflush(nullptr);
#ifdef __SANITIZE_ADDRESS__
    __lsan_do_leak_check();
#endif
    std::_Exit(0);
  };
  auto r = run();
  if (!r) {
    std::cerr << "error while running Tarvelo: " << r.error() << std::endl;
    return 1;
  }
  return 0;
}

std::filesystem::path cache_home() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/tmp") / ".cache";
}

// The window, tray and back end.  Returns only on a failed start; a normal
// end leaves the process from inside.
int run_window(const std::vector<std::string>& args, int& argc, char**& argv) {
  int exit_code = 0;
  auto run = [&]() -> tv::Status {
    tv::use_desktop_keyring();
    TV_ASSIGN(auto dir, tv::resolve_data_dir());

    // One running program per user: a second launch hands over and ends.
    TV_ASSIGN(auto guard, tv::SingleInstance::acquire(tv::instance_dir(dir)));
    if (guard.first == tv::SingleInstance::Role::handed_over) {
      exit_code = 0;
      return {};
    }
    auto instance = std::move(guard.second);

    TV_ASSIGN(tv::WindowLayer * gui,
              tv::load_window_layer({tarvelo_window_module, tarvelo_window_module_end}, tv::instance_dir(dir)));
    tv::test_point("window-module-loaded");
    g_set_prgname(tv::kIdentifier);
    g_set_application_name(tv::kProductName);
    if (!gui->init(argc, argv)) return tv::fail("cannot open the display");
    tv::test_point("display-opened");

    TV_ASSIGN(auto app, tv::App::open(dir, kProgramVersion));
    tv::test_point("store-opened");

    const std::filesystem::path run_dir = tv::instance_dir(dir);
    tv::ShellConfig cfg;
    cfg.state = app->state();
    cfg.icon_dir = run_dir / "icons";
    cfg.web_data_dir = dir / "webview";
    cfg.web_cache_dir = cache_home() / tv::kIdentifier / "webview";
    cfg.quit = [&exit_code, gui](int code) {
      exit_code = code;
      gui->quit();
    };
    TV_ASSIGN(auto shell, gui->create_shell(std::move(cfg)));
    tv::test_point("shell-created");

    TV_TRY(app->start_bridge(shell->desktop()));
    // Shown before the page is loaded: the window is drawn before the web
    // view's start-up work (see DesktopShell::load).
    if (tv::started_hidden(args))
      shell->mark_hidden_start();
    else
      shell->show_main_window();
    tv::test_point("window-presented");
    shell->load(app->bridge().url(), app->origin());

    // The badge is recomputed by whoever holds the database lock; the
    // drawing is handed to the GTK thread without waiting for it.
    tv::DesktopShell* shell_ptr = shell.get();
    app->show_unread_with([shell_ptr](int64_t a, int64_t b) {
      tv::post_to_ui([shell_ptr, a, b] { shell_ptr->apply_badge(a, b); });
    });

    TV_TRY(instance->listen([shell_ptr] { tv::post_to_ui([shell_ptr] { shell_ptr->show_main_window(); }); }));

    app->start_background_threads();
    tv::tidy_program_folder();

#ifdef TARVELO_TESTING
    // Test builds tell the tests where the bridge is.
    if (const char* f = std::getenv("TARVELO_TEST_URL_FILE"); f && *f) {
      std::ofstream out(f);
      out << app->bridge().url() << "\n";
    }
#endif

    gui->run();

    app->stop();
    instance.reset();
    shell->destroy_window();
    // Background threads run detached to the end: leave without running
    // static destructors under them.
    std::fflush(nullptr);
    std::_Exit(exit_code);
  };
  auto r = run();
  if (!r) {
    std::cerr << "error while running Tarvelo: " << r.error() << std::endl;
    return 1;
  }
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  signal(SIGPIPE, SIG_IGN);
#ifdef TARVELO_TESTING
  apply_test_seams();
#endif
  for (const auto& a : args)
    if (a == "--serve") return run_serve();
  return run_window(args, argc, argv);
}
