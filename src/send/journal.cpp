#include "send/journal.h"

#include "core/json.h"
#include "core/random.h"
#include "core/text.h"
#include "mail/sent_copies.h"
#include "send/drafts.h"
#include "send/send_request.h"

namespace tv {

namespace {

struct LeftEntry {
  int64_t id = 0;
  int64_t account_id = 0;
  std::string message_id;
  std::string request;
  bool claimed = false;
  bool file_copy = false;
};

Result<std::vector<LeftEntry>> entries_of_earlier_runs(Conn& c) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT id, account_id, message_id, request, claimed, file_copy "
                               "FROM send_journal WHERE run != ?1 ORDER BY id"));
  st.bind(1, this_run());
  return collect_rows(st, [](const Stmt& row) -> Result<LeftEntry> {
    LeftEntry e;
    TV_ASSIGN(e.id, row.get_i64(0));
    TV_ASSIGN(e.account_id, row.get_i64(1));
    TV_ASSIGN(e.message_id, row.get_text(2));
    TV_ASSIGN(e.request, row.get_text(3));
    TV_ASSIGN(int64_t claimed, row.get_i64(4));
    TV_ASSIGN(int64_t file_copy, row.get_i64(5));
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
  return st.get_text(0);
}

// The visible trace of a cut-off send that no draft stood for: a draft of
// its request, claimed as if it were being sent.
Status leave_cut_off_draft(Conn& c, const LeftEntry& e) {
  auto req = read_send_request(e.request);
  // Written by the send path itself; unreadable only in a damaged file, and
  // then the entry must not hold up the others.
  if (!req) return {};
  ojson payload = ojson::object();
  payload["req"] = send_request_to_json(*req);
  payload["mode"] = req->html ? "rich" : "plain";
  TV_ASSIGN(int64_t id, upsert_draft(c, std::nullopt, e.account_id, dump_json(payload), req->subject, req->to));
  TV_TRY(claim_draft_for_sending(c, id));
  return {};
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
  TV_TRY(c.execute(
      "INSERT INTO send_journal(account_id, run, message_id, recipients, request, claimed, file_copy, raw, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {e.account_id, this_run(), e.message_id, recipients, e.request, int64_t{e.claimed},
       int64_t{e.file_copy}, e.raw, now}));
  return c.last_insert_rowid();
}

Status clear_journal_entry(Conn& c, int64_t id) {
  TV_TRY(c.execute("DELETE FROM send_journal WHERE id=?1", {id}));
  return {};
}

Result<int64_t> recover_send_journal(Conn& c, int64_t now) {
  TV_ASSIGN(std::vector<LeftEntry> left, entries_of_earlier_runs(c));
  for (const auto& e : left) {
    if (e.file_copy) {
      TV_ASSIGN(std::string raw, entry_raw(c, e.id));
      TV_TRY(queue_sent_copy(c, e.account_id, e.message_id, raw, now));
    }
    if (!e.claimed) TV_TRY(leave_cut_off_draft(c, e));
    TV_TRY(clear_journal_entry(c, e.id));
  }
  return static_cast<int64_t>(left.size());
}

}  // namespace tv
