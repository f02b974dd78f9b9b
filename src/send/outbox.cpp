#include "send/outbox.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/accounts.h"
#include "core/badge.h"
#include "core/events.h"
#include "core/guard.h"
#include "core/settings.h"
#include "mail/counts.h"
#include "mail/sent_copies.h"
#include "mail/sync_commands.h"
#include "send/followup_compose.h"
#include "outreach/followups.h"
#include "outreach/outreach.h"
#include "outreach/sequence_settings.h"
#include "send/drafts.h"
#include "send/journal.h"
#include "send/pipeline.h"
#include "send/sent_copy.h"
#include "send/server_drafts.h"

namespace tv {

namespace {

constexpr int64_t kTomorrowOffsetSecs = 129600;  // from local midnight to inside tomorrow

void emit_event(AppState& state, EventName event, const ojson& payload) {
  if (state.events) state.events->emit(event, payload);
}

// How one decided row ends before any send.
struct Cancel {
  std::string reason;
};

}  // namespace

Result<int64_t> count_sending(Conn& c) {
  TV_ASSIGN(int64_t drafts, count_sending_drafts(c));
  TV_ASSIGN(int64_t followups, count_sending_followups(c));
  return drafts + followups;
}

Result<int64_t> raise_updating_and_count_sending(AppState& state) {
  auto c = state.db->lock();
  state.updating->store(true);
  return count_sending(*c);
}

OutboxWorker::OutboxWorker(std::shared_ptr<AppState> state, OutboxOptions options)
    : state_(std::move(state)), o_(std::move(options)) {}

void OutboxWorker::point(std::string_view name) const {
  if (o_.checkpoint) o_.checkpoint(name);
}

int64_t OutboxWorker::repair_interrupted() {
  int64_t n = 0;
  JournalRecovery recovered;
  {
    auto c = state_->db->lock();
    BatchTxn txn(*c);
    // Sends of an earlier run the journal still holds: the accepted ones are
    // finished as their send would have finished them; the others are
    // failed with the text of how far they got, and counted.  On a failure
    // they wait, whole, for the next start.
    auto journal = recover_send_journal(*c, now_unix());
    if (journal) {
      recovered = std::move(*journal);
      n += recovered.failed;
    } else {
      txn.rollback();
    }
    auto drafts = fail_interrupted_drafts(*c);
    if (drafts) n += *drafts;
    auto followups = fail_interrupted_followups(*c);
    if (followups) n += *followups;
    if (!txn.commit()) recovered.drafts_copies.clear();
  }
  for (auto& [account_id, message_id] : recovered.drafts_copies)
    spawn_remove_server_draft(state_->db, account_id, std::move(message_id));
  if (n > 0) emit_event(*state_, EventName::scheduled_interrupted, ojson(n));
  pacing_.clear();
  return n;
}

void OutboxWorker::file_queued_copies() {
  std::vector<int64_t> accounts;
  {
    auto c = state_->db->lock();
    accounts = accounts_with_queued_sent_copies(*c).value_or(std::vector<int64_t>{});
  }
  for (int64_t id : accounts) {
    Account account;
    {
      auto c = state_->db->lock();
      auto a = load_account(*c, id);
      if (!a) continue;
      account = std::move(*a);
    }
    auto password = o_.passwords(id);
    // Without a password the copies wait for a synchronisation.
    if (!password) continue;
    spawn_sent_copy_filing(state_->db, std::move(account), std::move(*password));
  }
}

void OutboxWorker::run_pass(const std::atomic<bool>* stop) {
  while (state_->updating->load()) {
    if (stop && stop->load()) return;
    o_.sleep(stop, o_.updating_wait_s);
  }
  send_due_drafts();
  followup_pass();
  refresh_badge(*state_);
  point("pass-end");
}

void OutboxWorker::run(const std::atomic<bool>* stop) {
  // Guarded like each pass: a throw here must not end the process, and the
  // passes still run (rows it could not repair wait for the next start).
  guarded("outbox repair", [&] {
    repair_interrupted();
    file_queued_copies();
  });
  while (!(stop && stop->load())) {
    // Nothing ends the worker; rows already claimed are settled by the
    // repair of the next start.
    guarded("outbox pass", [&] { run_pass(stop); });
    if (stop && stop->load()) break;
    o_.sleep(stop, o_.pass_pause_s);
  }
}

std::vector<Draft> OutboxWorker::claim_due_drafts(int64_t now) {
  std::vector<Draft> claimed;
  auto c = state_->db->lock();
  // An installation that raised the flag after this pass began counted
  // the rows in "sending" under this same lock; no new claim may follow.
  if (state_->updating->load()) return claimed;
  if (!fail_missed_drafts(*c, now - kMissedAfterSecs)) return claimed;
  auto due = due_scheduled_drafts(*c, now);
  if (!due) return claimed;
  for (int64_t id : *due) {
    auto changed = claim_scheduled_draft(*c, id);
    // A failing statement ends the claiming; the drafts claimed so far are
    // sent.
    if (!changed) break;
    if (!*changed) continue;
    auto draft = load_draft(*c, id);
    if (!draft) {
      // Claimed but unreadable: give it back rather than strand it.
      (void)return_sending_draft(*c, id, "scheduled");
      break;
    }
    if (!*draft) continue;
    claimed.push_back(std::move(**draft));
  }
  return claimed;
}

void OutboxWorker::send_due_drafts() {
  const int64_t now = now_unix();
  const std::vector<Draft> claimed = claim_due_drafts(now);
  if (!claimed.empty()) point("drafts-claimed");

  for (const auto& d : claimed) {
    const int64_t late = d.scheduled_at && now - *d.scheduled_at > 0 ? now - *d.scheduled_at : 0;
    std::optional<std::string> error;
    auto payload = read_draft_payload(d.payload);
    if (!payload) {
      error = "Draf rusak: " + payload.error();
    } else {
      SendProgress progress;
      progress.claimed_draft = d.id;
      auto sent = send_prepared_mail(*state_, payload->req, o_.passwords, &progress);
      if (!sent) error = sent.error();
    }
    point("draft-sent");
    {
      auto c = state_->db->lock();
      if (!error) {
        (void)delete_draft_row(*c, d.id);
      } else {
        (void)mark_draft_failed(*c, d.id, *error, now_unix());
      }
    }
    ojson ev = ojson::object();
    ev["id"] = d.id;
    ev["ok"] = !error.has_value();
    ev["subject"] = d.subject;
    ev["to"] = d.to_addrs;
    ev["late_secs"] = late;
    ev["error"] = or_null(error);
    emit_event(*state_, EventName::scheduled_result, ev);
  }
}

void OutboxWorker::followup_pass() {
  const int64_t t = now_unix();
  Settings settings;
  std::vector<AccountQueue> queues;
  {
    auto c = state_->db->lock();
    auto r = query_followups(*c, kFollowupDue, {t});
    if (!r) return;
    settings = read_sequence_settings(*c);
    // One queue per account, accounts in the order of their first due row.
    for (auto& row : *r) {
      auto q = std::find_if(queues.begin(), queues.end(),
                            [&](const AccountQueue& x) { return x.account_id == row.account_id; });
      if (q == queues.end()) q = queues.insert(queues.end(), AccountQueue{row.account_id, {}});
      q->rows.push_back(std::move(row));
    }
  }

  PassOutcome out;
  for (auto& q : queues) {
    if (out.halted) break;
    followup_account(q, t, settings, out);
  }

  if (!out.new_mail.empty()) (void)emit_background_mail(*state_, std::move(out.new_mail));
  for (const auto& r : out.results) emit_event(*state_, EventName::followup_result, r);
}

bool OutboxWorker::keep_sendable_rows(AccountQueue& q, int64_t t, const Settings& settings,
                                      const AccountPacing& pace) {
  if (!in_send_window(t, settings)) {
    auto c = state_->db->lock();
    for (const auto& r : q.rows)
      if (!r.force_now) (void)postpone_followup(*c, r.id, next_send_slot(t, settings), "");
    std::erase_if(q.rows, [](const FollowupRow& r) { return !r.force_now; });
  }
  if (q.rows.empty()) return false;

  // Forced rows ("send now") go outside the spacing and the daily cap.
  const bool forced =
      std::any_of(q.rows.begin(), q.rows.end(), [](const FollowupRow& r) { return r.force_now; });
  if (forced) return true;
  if (pace.next_auto_send > t) return false;
  auto c = state_->db->lock();
  // A count that cannot be read counts as nothing sent.
  const int64_t sent_today = count_sent_since(*c, q.account_id, local_day_start(t)).value_or(0);
  if (sent_today < settings.daily_cap) return true;
  const int64_t tomorrow = local_day_start(local_day_start(t) + kTomorrowOffsetSecs);
  const std::string reason = fmt::format("Ditunda: batas {} email/hari tercapai.", settings.daily_cap);
  for (const auto& r : q.rows) (void)postpone_followup(*c, r.id, next_send_slot(tomorrow, settings), reason);
  return false;
}

std::optional<std::string> OutboxWorker::check_replies(const Account& account,
                                                       const std::string& password,
                                                       std::vector<NewMail>& new_mail) {
  // A fresh synchronisation of the inbox and the sent folder.
  std::optional<SyncGuard> guard;
  for (int attempt = 0; attempt < o_.guard_attempts; ++attempt) {
    guard = SyncGuard::try_take(state_->sync_busy);
    if (guard) break;
    if (attempt + 1 < o_.guard_attempts) o_.sleep(nullptr, o_.guard_pause_s);
  }
  if (!guard) return std::string("sinkron lain belum selesai");
  auto synced = sync_account(*state_->db, account, password, {});
  guard->release();
  if (!synced) return synced.error();
  for (auto& m : synced->inbox) new_mail.push_back(std::move(m));
  return std::nullopt;
}

OutboxWorker::Claim OutboxWorker::recheck_and_claim(const FollowupRow& listed) {
  Claim out;
  auto c = state_->db->lock();
  // The user may have stopped, sent, edited or moved the row while the
  // reply check ran: what counts is the row as it is now.
  auto reloaded = load_followup(*c, listed.id);
  if (!reloaded || !*reloaded) return out;
  FollowupRow row = std::move(**reloaded);
  if (row.status != "queued" || row.due_at > now_unix()) return out;
  auto record = read_outreach(*c, row.thread_key);
  if (!record) return out;

  std::optional<Cancel> cancel;
  if (!*record) {
    cancel = Cancel{"Prospek sudah tidak dilacak."};
  } else if ((*record)->bounced_at) {
    cancel = Cancel{kReasonBounced};
  } else if (!(*record)->auto_followup) {
    cancel = Cancel{"Follow-up otomatis dimatikan untuk prospek ini."};
  } else {
    auto activity = thread_activity(*c, row.thread_key);
    if (!activity) return out;
    if (activity->last_inbound && activity->last_sent &&
        *activity->last_inbound > *activity->last_sent) {
      if (!mark_thread_replied(*c, row.thread_key)) return out;
      cancel = Cancel{kReasonReplied};
    } else {
      auto wanted = next_followup_step(**record);
      if (!wanted || *wanted != row.step)
        cancel = Cancel{fmt::format("Status prospek sekarang {}, follow-up ini tidak relevan lagi.",
                                    (*record)->status)};
    }
  }
  if (cancel) {
    (void)cancel_followup(*c, row.id, cancel->reason);
    return out;
  }

  out.composed = compose_followup(*c, row);
  // Same lock as the installer's count: with the flag up, no new claim.
  if (state_->updating->load()) {
    out.halted = true;
    return out;
  }
  auto claimed = claim_followup(*c, row.id, now_unix());
  if (!claimed || !*claimed) return out;
  out.row = std::move(row);
  return out;
}

ojson OutboxWorker::send_claimed(const FollowupRow& row, const Result<SendRequest>& composed) {
  point("followup-claimed");
  auto sent = send_followup_mail(composed, row, *state_, o_.passwords);
  point("followup-sent");
  {
    auto c = state_->db->lock();
    if (sent) {
      (void)mark_followup_sent(*c, row.id);
    } else {
      (void)mark_followup_failed(*c, row.id, sent.error());
    }
  }
  point("followup-marked");

  ojson res = ojson::object();
  res["id"] = row.id;
  res["ok"] = sent.has_value();
  res["step"] = row.step;
  res["to"] = sent ? sent->to : row.contact_email;
  res["subject"] = sent ? sent->subject : row.thread_subject;
  res["error"] = sent ? ojson(nullptr) : ojson(sent.error());
  return res;
}

void OutboxWorker::followup_account(AccountQueue& q, int64_t t, const Settings& settings,
                                    PassOutcome& out) {
  AccountPacing& pace = pacing_[q.account_id];
  if (!keep_sendable_rows(q, t, settings, pace)) return;
  if (pace.retry_after > t) return;

  Account account;
  {
    auto c = state_->db->lock();
    auto a = load_account(*c, q.account_id);
    if (!a) return;
    account = std::move(*a);
  }

  // Rows wait with the reason shown on the follow-up page; the account is
  // asked again after the retry pause.
  auto hold_back = [&](const std::string& reason) {
    {
      auto c = state_->db->lock();
      for (const auto& r : q.rows) (void)set_followup_reason(*c, r.id, reason);
    }
    pace.retry_after = t + o_.reply_retry_s;
  };

  auto password = o_.passwords(q.account_id);
  if (!password) {
    hold_back(password.error());
    return;
  }
  if (auto failed = check_replies(account, *password, out.new_mail)) {
    hold_back(fmt::format("Menunggu: gagal cek balasan ({}). Dicoba lagi 10 menit lagi.", *failed));
    return;
  }

  // At most one send per account and pass: the first row still due.
  for (const auto& listed : q.rows) {
    Claim claim = recheck_and_claim(listed);
    if (claim.halted) {
      out.halted = true;
      return;
    }
    if (!claim.row) continue;
    out.results.push_back(send_claimed(*claim.row, claim.composed));
    pace.next_auto_send = t + random_between(o_.spacing_min_s, o_.spacing_max_s);
    return;
  }
}

Result<SendRequest> send_followup_mail(const Result<SendRequest>& composed, const FollowupRow& row,
                                       AppState& state, const PasswordProvider& passwords) {
  // The row's texts are already in the composed request.
  if (!composed) return std::unexpected(composed.error());
  SendProgress progress;
  progress.claimed_followup = row.id;  // the follow-up row is "sending"
  TV_TRY(send_prepared_mail(state, *composed, passwords, &progress));
  return *composed;
}

void run_outbox_worker(std::shared_ptr<AppState> state) {
  static std::atomic<bool> never{false};
  OutboxWorker worker(std::move(state));
  worker.run(&never);
}

}  // namespace tv
