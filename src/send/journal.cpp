#include "send/journal.h"

#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "mail/folders.h"
#include "mail/reader.h"
#include "mail/sent_copies.h"
#include "outreach/followups.h"
#include "send/drafts.h"
#include "send/pipeline.h"
#include "send/send_request.h"

namespace tv {

namespace {

const char* stage_text(JournalStage stage) {
  switch (stage) {
    case JournalStage::journalled:
      return "journalled";
    case JournalStage::delivering:
      return "delivering";
    case JournalStage::accepted:
      return "accepted";
  }
  return "delivering";
}

struct LeftEntry {
  int64_t id = 0;
  int64_t account_id = 0;
  std::string message_id;
  std::string request;
  bool claimed = false;
  std::optional<int64_t> claimed_draft;
  std::optional<int64_t> claimed_followup;
  bool file_copy = false;
  std::string stage;
};

Result<std::vector<LeftEntry>> entries_of_earlier_runs(Conn& c) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT id, account_id, message_id, request, claimed, file_copy, stage, "
                               "draft_id, followup_id FROM send_journal WHERE run != ?1 ORDER BY id"));
  st.bind(1, this_run());
  return collect_rows(st, [](RowReader& r) -> Result<LeftEntry> {
    LeftEntry e;
    TV_ASSIGN(e.id, r.strict_i64());
    TV_ASSIGN(e.account_id, r.strict_i64());
    TV_ASSIGN(e.message_id, r.strict_text());
    TV_ASSIGN(e.request, r.strict_text());
    TV_ASSIGN(int64_t claimed, r.strict_i64());
    TV_ASSIGN(int64_t file_copy, r.strict_i64());
    TV_ASSIGN(e.stage, r.strict_text());
    TV_ASSIGN(e.claimed_draft, r.strict_opt_i64());
    TV_ASSIGN(e.claimed_followup, r.strict_opt_i64());
    e.claimed = claimed != 0;
    e.file_copy = file_copy != 0;
    return e;
  });
}

Result<std::string> entry_raw(Conn& c, int64_t id) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT raw FROM send_journal WHERE id=?1"));
  st.bind(1, id);
  TV_ASSIGN(bool row, st.step());
  if (!row) return fail(kNoRows);
  RowReader r(st);
  TV_ASSIGN(std::string raw, r.strict_text());
  TV_TRY(r.done());
  return raw;
}

// The visible trace of a cut-off send that no draft stood for: a draft of
// its request, claimed as if it were being sent.  None when the request
// cannot be read.
Result<std::optional<int64_t>> leave_cut_off_draft(Conn& c, const LeftEntry& e) {
  auto req = read_send_request(e.request);
  // Written by the send path itself; unreadable only in a damaged file, and
  // then the entry must not hold up the others.
  if (!req) return std::optional<int64_t>();
  ojson payload = ojson::object();
  payload["req"] = send_request_to_json(*req);
  payload["mode"] = req->html ? "rich" : "plain";
  TV_ASSIGN(int64_t id, upsert_draft(c, std::nullopt, e.account_id, dump_json(payload), req->subject, req->to));
  TV_TRY(claim_draft_for_sending(c, id));
  return std::optional<int64_t>(id);
}

// A send whose mail did not leave, or may have left unseen: its claimed row,
// or else a draft made from its request, fails with `text` and can be sent
// again.  Answers how many rows changed (0 or 1).
Result<int64_t> fail_cut_off(Conn& c, const LeftEntry& e, const char* text, int64_t now) {
  bool failed = false;
  if (e.claimed_followup) {
    TV_ASSIGN(failed, fail_sending_followup(c, *e.claimed_followup, text));
  } else if (e.claimed_draft) {
    TV_ASSIGN(failed, fail_sending_draft(c, *e.claimed_draft, text, now));
  } else if (!e.claimed) {
    TV_ASSIGN(std::optional<int64_t> draft, leave_cut_off_draft(c, e));
    if (draft) {
      TV_ASSIGN(failed, fail_sending_draft(c, *draft, text, now));
    }
  }
  return failed ? 1 : 0;
}

// A send the server took: what the send path does from that moment on, done
// now, and its claimed row settled as its sender settles it once the mail
// has left.  false when the request or the bytes cannot be read back.
Result<bool> finish_accepted_send(Conn& c, const LeftEntry& e, int64_t now, JournalRecovery& out) {
  auto req = read_send_request(e.request);
  if (!req) return false;
  TV_ASSIGN(std::string raw, entry_raw(c, e.id));
  TV_ASSIGN(std::optional<std::string> sent_mailbox, find_mailbox_by_kind(c, e.account_id, "sent"));
  // As the send path: a reply whose message cannot be loaded keeps the
  // thread its headers give.
  std::optional<std::string> answered_thread;
  if (req->reply_to_id) {
    if (auto answered = load_message(c, *req->reply_to_id)) answered_thread = answered->thread_key;
  }
  auto parsed = parse_sent_mail(raw, e.account_id, sent_mailbox, answered_thread, now);
  if (!parsed) return false;
  TV_TRY(file_accepted_mail(c, *parsed, *req, e.message_id, raw, e.file_copy, now));
  if (e.claimed_draft) {
    TV_ASSIGN(std::optional<Draft> draft, load_draft(c, *e.claimed_draft));
    if (draft && draft->status == "sending") {
      TV_TRY(delete_sending_draft(c, draft->id));
      if (!draft->server_message_id.empty())
        out.drafts_copies.emplace_back(draft->account_id, draft->server_message_id);
    }
  }
  if (e.claimed_followup) TV_TRY(mark_followup_sent(c, *e.claimed_followup));
  return true;
}

}  // namespace

const std::string& this_run() {
  static const std::string run = random_uuid();
  return run;
}

Result<int64_t> journal_send(Conn& c, const JournalEntry& e, int64_t now) {
  std::string recipients;
  for (const auto& r : e.recipients) {
    if (!recipients.empty()) recipients += ", ";
    recipients += r;
  }
  const bool claimed = e.claimed_draft || e.claimed_followup;
  TV_TRY(c.execute(
      "INSERT INTO send_journal(account_id, run, message_id, recipients, request, claimed, file_copy, raw, "
      "created_at, stage, draft_id, followup_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      {e.account_id, this_run(), e.message_id, recipients, e.request, int64_t{claimed},
       int64_t{e.file_copy}, e.raw, now, std::string(stage_text(JournalStage::journalled)),
       e.claimed_draft ? SqlValue(*e.claimed_draft) : SqlValue(nullptr),
       e.claimed_followup ? SqlValue(*e.claimed_followup) : SqlValue(nullptr)}));
  return c.last_insert_rowid();
}

Status set_journal_stage(Conn& c, int64_t id, JournalStage stage) {
  TV_TRY(c.execute("UPDATE send_journal SET stage=?2 WHERE id=?1", {id, std::string(stage_text(stage))}));
  return {};
}

Status clear_journal_entry(Conn& c, int64_t id) {
  TV_TRY(c.execute("DELETE FROM send_journal WHERE id=?1", {id}));
  return {};
}

Result<JournalRecovery> recover_send_journal(Conn& c, int64_t now) {
  TV_ASSIGN(std::vector<LeftEntry> left, entries_of_earlier_runs(c));
  JournalRecovery out;
  for (const auto& e : left) {
    if (e.stage == stage_text(JournalStage::journalled)) {
      TV_ASSIGN(int64_t n, fail_cut_off(c, e, kCutOffBeforeSendingText, now));
      out.failed += n;
    } else if (e.stage == stage_text(JournalStage::accepted)) {
      TV_ASSIGN(bool finished, finish_accepted_send(c, e, now, out));
      if (!finished && e.file_copy) {
        TV_ASSIGN(std::string raw, entry_raw(c, e.id));
        TV_TRY(queue_sent_copy(c, e.account_id, e.message_id, raw, now));
        if (!e.claimed) TV_TRY(leave_cut_off_draft(c, e));
      } else if (!finished) {
        TV_ASSIGN(int64_t n, fail_cut_off(c, e, kCutOffMayHaveLeftText, now));
        out.failed += n;
      }
    } else {
      TV_ASSIGN(int64_t n, fail_cut_off(c, e, kCutOffMayHaveLeftText, now));
      out.failed += n;
    }
    TV_TRY(clear_journal_entry(c, e.id));
  }
  return out;
}

}  // namespace tv
