#include "mail/push.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "core/badge.h"
#include "core/guard.h"
#include "mail/imap/session.h"
#include "mail/seen_changes.h"
#include "mail/sync.h"
#include "mail/sync_commands.h"

namespace tv {

namespace {

using Clock = std::chrono::steady_clock;

struct Watcher {
  std::shared_ptr<AppState> state;
  Account account;
  Flag stop;
  const PushOptions& o;

  bool stopping() const { return stop->load(); }

  // One change: pause, take the guard, synchronise INBOX on a second
  // connection, then tell the badge and the interface.  A stop request does
  // not cut this short.
  void change_sync(ImapSession& watching, const std::string& password) {
    o.sleep(nullptr, o.change_pause_s);
    // What the watching connection has queued so far happened before this
    // synchronisation starts, so it is covered by it.
    (void)watching.take_unsolicited();
    std::optional<SyncGuard> guard;
    for (int attempt = 0; attempt < o.guard_attempts; ++attempt) {
      guard = SyncGuard::try_take(state->sync_busy);
      if (guard) break;
      if (attempt + 1 < o.guard_attempts) o.sleep(nullptr, o.guard_pause_s);
    }
    // Left to the next synchronisation (the periodic one or the next change).
    if (!guard) return;
    auto second = open_imap_session(account, password);
    if (!second) return;
    auto result = sync_one_mailbox(*second, *state->db, account, "INBOX", "inbox");
    (void)second->logout();
    guard->release();
    if (!result) return;
    // The refresher takes the database lock itself.
    refresh_badge(*state);
    (void)emit_background_mail(*state, std::move(result->listed));
  }

  // Whether INBOX holds mail newer than the store's: what arrived before the
  // watcher's SELECT (while it was away, or between its account's last
  // synchronisation and its first connection) is never reported to it as a
  // change.  A folder never synchronised is left to its first
  // synchronisation; any failure counts as nothing newer.
  bool inbox_ahead(ImapSession& s, const SelectInfo& inbox) {
    std::optional<MailboxSyncState> stored;
    {
      auto c = state->db->lock();
      auto r = load_mailbox_sync_state(*c, account.id, "INBOX");
      if (!r) return false;
      stored = *r;
    }
    if (!stored || stored->uid_validity == 0) return false;
    // Other UIDs altogether: the synchronisation starts the folder again.
    if (stored->uid_validity != static_cast<int64_t>(inbox.uid_validity)) return true;
    if (inbox.exists == 0 || stored->last_uid == UINT32_MAX) return false;
    if (inbox.uid_next && *inbox.uid_next <= stored->last_uid + 1) return false;
    // UIDNEXT also counts mail expunged meanwhile; the search tells.
    // ("UID n:*" answers the highest message when nothing is newer.)
    auto found = s.uid_search(fmt::format("UID {}:*", stored->last_uid + 1));
    if (!found) return false;
    const uint32_t last = stored->last_uid;
    return std::any_of(found->begin(), found->end(), [last](uint32_t uid) { return uid > last; });
  }

  // NOOP and IDLE cycles until a stop request or an update; false when the
  // connection failed.
  bool connected(ImapSession& s, const std::string& password) {
    while (!stopping() && !state->updating->load()) {
      if (!s.noop()) return false;
      bool change = !s.take_unsolicited().empty();
      if (!change) {
        if (!s.idle_start()) return false;
        auto woke = s.idle_wait(o.idle_renew);
        if (!woke || *woke == IdleWake::closed) return false;
        if (!s.idle_done()) return false;
        if (*woke == IdleWake::timeout) continue;
      }
      change_sync(s, password);
    }
    return true;
  }

  WatcherEnd run() {
    double backoff = o.backoff_first_s;
    auto back_off = [&] {
      o.sleep(stop.get(), backoff);
      backoff = std::min(backoff * 2, o.backoff_max_s);
    };
    while (!stopping()) {
      try {
        if (state->updating->load()) {
          o.sleep(stop.get(), o.updating_wait_s);
          continue;
        }
        auto password = read_password(account.id);
        if (!password) {
          o.sleep(stop.get(), o.password_wait_s);
          continue;
        }
        auto s = open_imap_session(account, *password);
        if (!s) {
          back_off();
          continue;
        }
        auto caps = s->capability();
        if (!caps) {
          back_off();
          continue;
        }
        if (!has_capability(*caps, "IDLE")) {
          (void)s->logout();
          return WatcherEnd::no_idle;
        }
        // Read and unread marks made while the server could not be reached
        // go as soon as it can be again, not at the next synchronisation.
        (void)send_seen_changes(*s, *state->db, account);
        auto inbox = s->select("INBOX");
        if (!inbox) {
          back_off();
          continue;
        }
        const auto began = Clock::now();
        // Every IDLE starts from the state the store holds: mail that came
        // before this SELECT (the first one too) is announced now, not at
        // the next unrelated change.
        if (inbox_ahead(*s, *inbox)) change_sync(*s, *password);
        const bool ok = connected(*s, *password);
        (void)s->logout();
        if (!ok && Clock::now() - began < o.healthy_after) {
          back_off();
        } else {
          backoff = o.backoff_first_s;
        }
      } catch (...) {
        // Nothing leaves the thread; treated as a failed connection.
        back_off();
      }
    }
    return WatcherEnd::stopped;
  }
};

}  // namespace

void wait_or_stop(const std::atomic<bool>* stop, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(seconds, 0.0)));
  while (true) {
    if (stop && stop->load()) return;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(500)));
  }
}

std::string watcher_key(const Account& a) {
  return fmt::format("{}|{}|{}|{}|{}", a.imap_host, a.imap_port, a.imap_security, a.username, a.email);
}

WatcherEnd push_watcher(std::shared_ptr<AppState> state, Account account, Flag stop, const PushOptions& options) {
  Watcher w{std::move(state), std::move(account), std::move(stop), options};
  return w.run();
}

void PushSupervisor::reconcile(const std::vector<Account>& accounts) {
  for (auto it = table_.begin(); it != table_.end();) {
    auto found = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) { return a.id == it->first; });
    if (found == accounts.end() || watcher_key(*found) != it->second.first) {
      it->second.second->store(true);
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& a : accounts) {
    if (table_.count(a.id)) continue;
    Flag stop = std::make_shared<std::atomic<bool>>(false);
    table_[a.id] = {watcher_key(a), stop};
    try {
      start_(a, stop);
    } catch (...) {
      // No thread could be started: try again at the next pass.
      table_.erase(a.id);
    }
  }
}

void PushSupervisor::stop_all() {
  for (auto& [_, entry] : table_) entry.second->store(true);
  table_.clear();
}

void push_supervisor(std::shared_ptr<AppState> state, Flag stop, const PushOptions& options) {
  PushSupervisor sup([state, options](const Account& a, Flag watcher_stop) {
    std::thread([state, a, watcher_stop, options] {
      guarded("push watcher", [&] { push_watcher(state, a, watcher_stop, options); });
    }).detach();
  });
  while (!stop->load()) {
    // Nothing thrown may end the supervisor: its table is the only record of
    // the running watchers.
    try {
      std::vector<Account> accounts;
      {
        auto c = state->db->lock();
        auto r = query_accounts(*c);
        if (r) accounts = std::move(*r);
      }
      sup.reconcile(accounts);
    } catch (...) {
    }
    options.sleep(stop.get(), options.supervisor_pause_s);
  }
  sup.stop_all();
}

void run_push_supervisor(std::shared_ptr<AppState> state) {
  auto never = std::make_shared<std::atomic<bool>>(false);
  while (true) push_supervisor(state, never);
}

}  // namespace tv
