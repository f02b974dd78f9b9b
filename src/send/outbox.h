#pragma once
// The outbox worker: the one place where a send starts on a timer.  Each pass
// waits while an update installs, fails scheduled drafts missed by more than
// 12 hours, claims and sends the due ones, runs the follow-up pass (reply
// check, sending window, daily cap, spacing, at most one send per account),
// announces every send by an event, refreshes the badge and sleeps.
//
// "sending" is the worker's claim on a row: it is written (and committed)
// before the mail leaves and only the start-up repair moves it on after an
// interruption, so a row is never sent twice automatically, whenever the
// process ends.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts.h"
#include "core/app_state.h"
#include "core/db.h"
#include "core/json.h"
#include "core/result.h"
#include "mail/push.h"
#include "mail/sync.h"
#include "outreach/followups.h"
#include "outreach/sequence_settings.h"
#include "send/drafts.h"
#include "send/pipeline.h"
#include "send/prepare.h"
#include "send/send_request.h"

namespace tv {

inline constexpr const char* kInterruptedText =
    "Terputus saat mengirim. Cek folder Terkirim sebelum mengirim ulang.";
inline constexpr const char* kMissedText =
    "Terlewat: Tarvelo tidak berjalan pada jadwalnya (lebih dari 12 jam lalu). Kirim sekarang "
    "atau jadwalkan ulang.";
inline constexpr int64_t kMissedAfterSecs = 43200;

// Every pause and interval of the worker; tests shorten them.
struct OutboxOptions {
  Sleeper sleep = wait_or_stop;
  double pass_pause_s = 20;     // after every pass
  double updating_wait_s = 5;   // step of the wait while an update installs
  int guard_attempts = 90;      // tries for the sync guard before a reply check
  double guard_pause_s = 1;
  int64_t spacing_min_s = 120;  // random pause after an automatic follow-up
  int64_t spacing_max_s = 420;
  int64_t reply_retry_s = 600;  // hold-back after a failed reply check
  PasswordProvider passwords = read_password;
  // Called at named points of a pass ("drafts-claimed", "draft-sent",
  // "followup-claimed", "followup-sent", "followup-marked", "pass-end");
  // the interruption tests end the process there.
  std::function<void(std::string_view point)> checkpoint;
};

// What the worker remembers of an account between passes (lost at exit).
struct AccountPacing {
  int64_t next_auto_send = 0;  // earliest unforced follow-up
  int64_t retry_after = 0;     // earliest next reply check after a failure
};

class OutboxWorker {
 public:
  explicit OutboxWorker(std::shared_ptr<AppState> state, OutboxOptions options = {});

  // Start-up repair: sends an ended process left in the send journal are
  // settled (accepted ones finished as their send finishes them, the
  // server Drafts copies of their drafts removed once that is committed;
  // the others failed with the text of how far they got; see
  // recover_send_journal); drafts and follow-ups left "sending" become
  // "failed" with the cut-off text; "scheduled-interrupted" carries the
  // number of rows failed when there were any.  Returns that number.
  int64_t repair_interrupted();
  // Starts the filing of every account's queued Sent copies, each on a
  // server task of its own.
  void file_queued_copies();
  // One pass without the pause after it (the wait for an update included;
  // `stop` cuts that wait short).
  void run_pass(const std::atomic<bool>* stop = nullptr);
  // The repair and the filing of queued Sent copies, then passes with their
  // pauses until `stop` is set.
  void run(const std::atomic<bool>* stop);

  const std::map<int64_t, AccountPacing>& pacing() const { return pacing_; }

 private:
  // The due rows of one account, in the order they fell due.
  struct AccountQueue {
    int64_t account_id = 0;
    std::vector<FollowupRow> rows;
  };
  // What a follow-up pass reports when it ends.
  struct PassOutcome {
    std::vector<NewMail> new_mail;  // stored by the reply checks
    std::vector<ojson> results;     // one "followup-result" per send
    bool halted = false;            // an update began installing: no further claim
  };
  // A row re-read after the reply check: claimed for sending (row set), or
  // left (cancelled, changed meanwhile), or the pass halted by an update.
  struct Claim {
    std::optional<FollowupRow> row;
    Result<SendRequest> composed = fail("");
    bool halted = false;
  };

  std::vector<Draft> claim_due_drafts(int64_t now);
  void send_due_drafts();
  void followup_pass();
  // Rows outside the sending window are postponed (forced ones stay); an
  // account over its daily cap or inside its spacing sends nothing now.
  bool keep_sendable_rows(AccountQueue& q, int64_t t, const Settings& settings,
                          const AccountPacing& pace);
  // Synchronises the account under the sync guard; the failure text, if any.
  std::optional<std::string> check_replies(const Account& account, const std::string& password,
                                           std::vector<NewMail>& new_mail);
  Claim recheck_and_claim(const FollowupRow& listed);
  ojson send_claimed(const FollowupRow& row, const Result<SendRequest>& composed);
  void followup_account(AccountQueue& q, int64_t t, const Settings& settings, PassOutcome& out);
  void point(std::string_view name) const;

  std::shared_ptr<AppState> state_;
  OutboxOptions o_;
  std::map<int64_t, AccountPacing> pacing_;
};

// Sends a composed follow-up through the one send path, exactly as a user's
// mail; a failed composition comes back unchanged.  On success the request
// is handed back for the report of the send.
Result<SendRequest> send_followup_mail(const Result<SendRequest>& composed, const FollowupRow& row,
                                       AppState& state, const PasswordProvider& passwords);

// The worker thread body started at setup; never returns.
void run_outbox_worker(std::shared_ptr<AppState> state);

// Drafts plus follow-ups in "sending".  The caller holds the database lock.
Result<int64_t> count_sending(Conn& c);

// For the command that installs an update: raises `updating` and counts the
// sends in progress in one hold of the database lock, the same lock under
// which the worker claims rows and looks at `updating`.  Every claim is
// therefore either counted here or made after the flag was up, and the
// worker makes no claim while it is up.  Later looks of the wait use
// `count_sending`.  A database failure is returned; `updating` stays raised
// and the caller lowers it when it gives up.
Result<int64_t> raise_updating_and_count_sending(AppState& state);

}  // namespace tv
