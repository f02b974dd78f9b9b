// tarvelo: the back end with its command bridge.  `--serve` runs without a
// window and prints the page address for a browser.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/setup.h"
#include "platform/bridge.h"
#include "platform/secret_store.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto run = [&]() -> tv::Status {
    tv::set_credential_store(std::make_shared<tv::SecretServiceStore>());
    TV_ASSIGN(auto dir, tv::resolve_data_dir());
    TV_ASSIGN(auto state, tv::open_app_state(dir));
    auto dispatcher = std::make_shared<tv::Dispatcher>(state);
    TV_TRY(tv::register_all_commands(*dispatcher));
    tv::Bridge bridge(dispatcher, state->events, state->data_dir);
    TV_TRY(bridge.start());
    tv::start_background_threads(state);
    std::cout << "TARVELO_URL " << bridge.url() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    bridge.stop();
    tv::flush_credential_queue();
    return {};
  };
  auto r = run();
  if (!r) {
    std::cerr << "error while running Tarvelo: " << r.error() << std::endl;
    return 1;
  }
  return 0;
}
