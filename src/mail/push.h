#pragma once
// New mail noticed without polling: one watcher thread per account keeps an
// IMAP connection in IDLE on INBOX and, when the server reports a change,
// synchronises INBOX on a second connection, refreshes the unread badge and
// emits "background-mail".  On every connection, the first one included, it
// does the same at once when INBOX holds mail newer than the store's (it came
// before the watcher's SELECT: while it was away, or after its account's
// synchronisation and before the watcher started; no change will ever be
// reported for it).  Each connection first sends the account's read and
// unread marks still waiting for the server (mail/seen_changes.h).  A
// supervisor keeps
// exactly one watcher per account and replaces a watcher whose connection
// settings changed.
//
// Nothing a watcher meets reaches the user: failures only lead to waits and
// new connections.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/accounts.h"
#include "core/app_state.h"
#include "core/result.h"

namespace tv {

// Waits `seconds` on the monotonic clock in steps of at most 0.5 s, looking
// at `stop` (when given) before every step and returning once it is set.
void wait_or_stop(const std::atomic<bool>* stop, double seconds);

// Every pause of the watchers and the supervisor goes through one of these;
// `stop` is null for pauses that a stop request does not cut short.
using Sleeper = std::function<void(const std::atomic<bool>* stop, double seconds)>;

struct PushOptions {
  Sleeper sleep = wait_or_stop;
  // One IDLE wait before it is renewed (with a NOOP in between).
  std::chrono::milliseconds idle_renew{240'000};
  // A connected phase that fails before lasting this long counts as a failed
  // connection and is followed by the back-off, so a server that accepts the
  // login and then refuses IDLE (or hangs up) is not hammered.
  std::chrono::milliseconds healthy_after{60'000};
  // Back-off after a failed connection: first delay, doubled up to the cap.
  double backoff_first_s = 15;
  double backoff_max_s = 300;
  double password_wait_s = 60;
  double updating_wait_s = 5;
  double change_pause_s = 1.5;
  int guard_attempts = 120;
  double guard_pause_s = 0.5;
  double supervisor_pause_s = 20;
};

// "{imap_host}|{imap_port}|{imap_security}|{username}|{email}": a watcher is
// replaced when this changes; the password is not part of it.
std::string watcher_key(const Account& account);

enum class WatcherEnd {
  stopped,  // its stop flag was set
  no_idle,  // the server does not announce IDLE
};

// A watcher thread's body for a copy of the account.  Returns when `stop` is
// set or when the server lacks IDLE.
WatcherEnd push_watcher(std::shared_ptr<AppState> state, Account account, Flag stop,
                        const PushOptions& options = {});

// The supervisor's table: account id -> (watcher key, stop flag).  A watcher
// that ended by itself keeps its entry, so none is started again for that
// account until its key changes or the account goes away.
class PushSupervisor {
 public:
  using Starter = std::function<void(const Account& account, Flag stop)>;
  explicit PushSupervisor(Starter start) : start_(std::move(start)) {}

  // One reconciliation with the account list (ascending id); a list that
  // could not be read counts as empty.
  void reconcile(const std::vector<Account>& accounts);
  // Asks every watcher to stop and forgets them.
  void stop_all();
  std::map<int64_t, std::pair<std::string, Flag>> table() const { return table_; }

 private:
  Starter start_;
  std::map<int64_t, std::pair<std::string, Flag>> table_;
};

// The supervisor loop: reconcile, pause 20 s, again, until `stop` is set
// (then every watcher is asked to stop).  Watchers run on detached threads.
void push_supervisor(std::shared_ptr<AppState> state, Flag stop, const PushOptions& options = {});

// The supervisor thread body started at setup; never returns.
void run_push_supervisor(std::shared_ptr<AppState> state);

}  // namespace tv
