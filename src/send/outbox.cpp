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
#include "mail/sync_commands.h"
#include "send/followup_compose.h"
#include "outreach/followups.h"
#include "outreach/outreach.h"
#include "outreach/sequence_settings.h"
#include "send/drafts.h"
#include "send/pipeline.h"

namespace tv {

namespace {

constexpr int64_t kTomorrowOffsetSecs = 129600;  // from local midnight to inside tomorrow

void emit_event(AppState& state, const std::string& name, const ojson& payload) {
  if (state.events) state.events->emit(name, payload);
}

// How one decided row ends before any send.
struct Cancel {
  std::string reason;
};

}  // namespace

Result<int64_t> count_sending(Conn& c) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT (SELECT COUNT(*) FROM drafts WHERE status='sending') + "
                               "(SELECT COUNT(*) FROM followups WHERE status='sending')"));
  TV_ASSIGN(bool row, st.step());
  if (!row) return fail(kNoRows);
  return st.get_i64(0);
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
  {
    auto c = state_->db->lock();
    auto drafts = c->execute(
        "UPDATE drafts SET status='failed', last_error='Terputus saat mengirim. Cek folder Terkirim "
        "sebelum mengirim ulang.' WHERE status='sending'");
    if (drafts) n += *drafts;
    auto followups = fail_interrupted_followups(*c);
    if (followups) n += *followups;
  }
  if (n > 0) emit_event(*state_, "scheduled-interrupted", ojson(n));
  pacing_.clear();
  return n;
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
  guarded("outbox repair", [&] { repair_interrupted(); });
  while (!(stop && stop->load())) {
    // Nothing ends the worker; rows already claimed are settled by the
    // repair of the next start.
    guarded("outbox pass", [&] { run_pass(stop); });
    if (stop && stop->load()) break;
    o_.sleep(stop, o_.pass_pause_s);
  }
}

void OutboxWorker::send_due_drafts() {
  const int64_t now = now_unix();
  std::vector<Draft> claimed;
  {
    auto c = state_->db->lock();
    // An installation that raised the flag after this pass began counted
    // the rows in "sending" under this same lock; no new claim may follow.
    if (state_->updating->load()) return;
    if (!c->execute("UPDATE drafts SET status='failed', last_error='Terlewat: Tarvelo tidak berjalan "
                    "pada jadwalnya (lebih dari 12 jam lalu). Kirim sekarang atau jadwalkan ulang.' "
                    "WHERE status='scheduled' AND scheduled_at < ?1",
                    {now - kMissedAfterSecs}))
      return;
    std::vector<int64_t> due;
    {
      auto st = c->prepare(
          "SELECT id FROM drafts WHERE status='scheduled' AND scheduled_at <= ?1 ORDER BY scheduled_at");
      if (!st) return;
      st->bind(1, now);
      while (true) {
        auto more = st->step();
        if (!more) return;
        if (!*more) break;
        auto id = st->get_i64(0);
        if (!id) return;
        due.push_back(*id);
      }
    }
    for (int64_t id : due) {
      auto changed = c->execute("UPDATE drafts SET status='sending' WHERE id=?1 AND status='scheduled'", {id});
      // A failing statement ends the claiming; the drafts claimed so far are
      // sent.
      if (!changed) break;
      if (*changed != 1) continue;
      auto draft = load_draft(*c, id);
      if (!draft) {
        // Claimed but unreadable: give it back rather than strand it.
        (void)c->execute("UPDATE drafts SET status='scheduled' WHERE id=?1 AND status='sending'", {id});
        break;
      }
      if (!*draft) continue;
      claimed.push_back(std::move(**draft));
    }
  }
  if (!claimed.empty()) point("drafts-claimed");

  for (const auto& d : claimed) {
    const int64_t late = d.scheduled_at && now - *d.scheduled_at > 0 ? now - *d.scheduled_at : 0;
    std::optional<std::string> error;
    auto payload = read_draft_payload(d.payload);
    if (!payload) {
      error = "Draf rusak: " + payload.error();
    } else {
      auto sent = send_prepared_mail(*state_, payload->req, o_.passwords);
      if (!sent) error = sent.error();
    }
    point("draft-sent");
    {
      auto c = state_->db->lock();
      if (!error) {
        (void)c->execute("DELETE FROM drafts WHERE id=?1", {d.id});
      } else {
        (void)c->execute("UPDATE drafts SET status='failed', last_error=?2, updated_at=?3 WHERE id=?1",
                         {d.id, *error, now_unix()});
      }
    }
    ojson ev = ojson::object();
    ev["id"] = d.id;
    ev["ok"] = !error.has_value();
    ev["subject"] = d.subject;
    ev["to"] = d.to_addrs;
    ev["late_secs"] = late;
    ev["error"] = error ? ojson(*error) : ojson(nullptr);
    emit_event(*state_, "scheduled-result", ev);
  }
}

void OutboxWorker::followup_pass() {
  const int64_t t = now_unix();
  std::vector<FollowupRow> rows;
  Settings settings;
  {
    auto c = state_->db->lock();
    auto r = query_followups(*c, kFollowupDue, {t});
    if (!r) return;
    rows = std::move(*r);
    settings = read_sequence_settings(*c);
  }
  if (rows.empty()) return;

  std::vector<int64_t> accounts;
  std::map<int64_t, std::vector<FollowupRow>> by_account;
  for (auto& r : rows) {
    if (!by_account.count(r.account_id)) accounts.push_back(r.account_id);
    by_account[r.account_id].push_back(std::move(r));
  }

  std::vector<NewMail> new_mail;
  std::vector<ojson> results;
  bool halted = false;  // an update began installing: no further claim

  for (int64_t account_id : accounts) {
    if (halted) break;
    auto& list = by_account[account_id];
    AccountPacing& pace = pacing_[account_id];

    if (!in_send_window(t, settings)) {
      auto c = state_->db->lock();
      for (const auto& r : list)
        if (!r.force_now) (void)postpone_followup(*c, r.id, next_send_slot(t, settings), "");
      std::erase_if(list, [](const FollowupRow& r) { return !r.force_now; });
    }
    if (list.empty()) continue;

    const bool forced = std::any_of(list.begin(), list.end(), [](const FollowupRow& r) { return r.force_now; });
    if (!forced) {
      if (pace.next_auto_send > t) continue;
      auto c = state_->db->lock();
      // A count that cannot be read counts as nothing sent, as before.
      const int64_t sent_today = count_sent_since(*c, account_id, local_day_start(t)).value_or(0);
      if (sent_today >= settings.daily_cap) {
        const int64_t tomorrow = local_day_start(local_day_start(t) + kTomorrowOffsetSecs);
        const std::string reason = fmt::format("Ditunda: batas {} email/hari tercapai.", settings.daily_cap);
        for (const auto& r : list) (void)postpone_followup(*c, r.id, next_send_slot(tomorrow, settings), reason);
        continue;
      }
    }

    if (pace.retry_after > t) continue;

    Account account;
    {
      auto c = state_->db->lock();
      auto a = load_account(*c, account_id);
      if (!a) continue;
      account = std::move(*a);
    }

    auto hold_back = [&](const std::string& reason) {
      {
        auto c = state_->db->lock();
        for (const auto& r : list) (void)set_followup_reason(*c, r.id, reason);
      }
      pace.retry_after = t + o_.reply_retry_s;
    };

    auto password = o_.passwords(account_id);
    if (!password) {
      hold_back(password.error());
      continue;
    }

    // Reply check: a fresh synchronisation of the inbox and the sent folder.
    std::optional<SyncGuard> guard;
    for (int attempt = 0; attempt < o_.guard_attempts; ++attempt) {
      guard = SyncGuard::try_take(state_->sync_busy);
      if (guard) break;
      if (attempt + 1 < o_.guard_attempts) o_.sleep(nullptr, o_.guard_pause_s);
    }
    std::optional<std::string> check_error;
    if (!guard) {
      check_error = "sinkron lain belum selesai";
    } else {
      auto synced = sync_account(*state_->db, account, *password, {});
      guard->release();
      if (!synced) {
        check_error = synced.error();
      } else {
        for (auto& m : synced->inbox) new_mail.push_back(std::move(m));
      }
    }
    if (check_error) {
      hold_back(fmt::format("Menunggu: gagal cek balasan ({}). Dicoba lagi 10 menit lagi.", *check_error));
      continue;
    }

    for (const auto& listed : list) {
      FollowupRow row;
      Result<SendRequest> composed = fail("");
      {
        auto c = state_->db->lock();
        // The user may have stopped, sent, edited or moved the row while the
        // reply check ran: what counts is the row as it is now.
        auto reloaded = load_followup(*c, listed.id);
        if (!reloaded || !*reloaded) continue;
        row = std::move(**reloaded);
        if (row.status != "queued" || row.due_at > now_unix()) continue;
        auto record = read_outreach(*c, row.thread_key);
        if (!record) continue;

        std::optional<Cancel> cancel;
        if (!*record) {
          cancel = Cancel{"Prospek sudah tidak dilacak."};
        } else if ((*record)->bounced_at) {
          cancel = Cancel{kReasonBounced};
        } else if (!(*record)->auto_followup) {
          cancel = Cancel{"Follow-up otomatis dimatikan untuk prospek ini."};
        } else {
          auto activity = thread_activity(*c, row.thread_key);
          if (!activity) continue;
          if (activity->last_inbound && activity->last_sent &&
              *activity->last_inbound > *activity->last_sent) {
            if (!mark_thread_replied(*c, row.thread_key)) continue;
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
          continue;
        }

        composed = compose_followup(*c, row);
        // Same lock as the installer's count: with the flag up, no new claim.
        if (state_->updating->load()) {
          halted = true;
          break;
        }
        auto claimed = claim_followup(*c, row.id, now_unix());
        if (!claimed || !*claimed) continue;
      }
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
      results.push_back(std::move(res));
      pace.next_auto_send = t + random_between(o_.spacing_min_s, o_.spacing_max_s);
      break;
    }
  }

  if (!new_mail.empty()) (void)emit_background_mail(*state_, std::move(new_mail));
  for (const auto& r : results) emit_event(*state_, "followup-result", r);
}

Result<SendRequest> send_followup_mail(const Result<SendRequest>& composed, const FollowupRow& row,
                                       AppState& state, const PasswordProvider& passwords) {
  (void)row;  // the row's texts are already in the composed request
  if (!composed) return std::unexpected(composed.error());
  TV_TRY(send_prepared_mail(state, *composed, passwords));
  return *composed;
}

void run_outbox_worker(std::shared_ptr<AppState> state) {
  static std::atomic<bool> never{false};
  OutboxWorker worker(std::move(state));
  worker.run(&never);
}

}  // namespace tv
