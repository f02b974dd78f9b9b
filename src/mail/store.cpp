/*
 * Writes parsed messages into `messages` and builds their list preview. store_message first looks
 * for a row with the same account, mailbox and Message-ID; if one exists it only fills a missing
 * UID and reports that nothing was inserted. Otherwise it inserts all eighteen columns with INSERT
 * OR IGNORE, so a row a table constraint refuses is skipped and reported as false rather than
 * failing.
 */
#include "mail/store.h"

#include "core/unicode.h"

namespace tv {

namespace {

constexpr size_t kSnippetChars = 160;

constexpr const char* kFindStored =
    "SELECT id, uid FROM messages WHERE account_id=?1 AND mailbox=?2 AND message_id=?3";
constexpr const char* kFillUid = "UPDATE messages SET uid=?2 WHERE id=?1";
constexpr const char* kInsert =
    "INSERT OR IGNORE INTO messages(account_id, folder, uid, message_id, references_hdr, "
    "thread_key, from_name, from_addr, to_addrs, cc_addrs, subject, date, snippet, body_text, "
    "body_html, attachments, seen, mailbox) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";

}  // namespace

std::string make_snippet(std::string_view body_text) {
  // Collapse words until the cut: a large body costs only its first words.
  std::string out;
  size_t chars = 0;
  bool pending_space = false;
  size_t i = 0;
  // Stops as soon as 160 characters are produced, so the rest of the body is never scanned.
  while (i < body_text.size() && chars < kSnippetChars) {
    const char32_t cp = next_code_point(body_text, i);
    if (is_unicode_space(cp)) {
      // A space before the first word is dropped, and one after the last word is never written.
      // Example: "  Hi \n there " gives "Hi there".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      // The joining space counts toward the 160 characters.
      if (++chars == kSnippetChars) break;
    }
    append_utf8(out, cp);
    ++chars;
  }
  return out;
}

Result<bool> store_message(Conn& c, const ParsedMessage& m) {
  // With an empty Message-ID there is no look-up; only the insert's constraint check can detect a
  // duplicate.
  if (!m.message_id.empty()) {
    std::optional<int64_t> found_id;
    bool found_has_uid = false;
    {
      TV_ASSIGN(Stmt st, c.prepare(kFindStored));
      st.bind(1, m.account_id).bind(2, m.mailbox).bind(3, m.message_id);
      TV_ASSIGN(bool row, st.step());
      if (row) {
        RowReader r(st);
        found_id = r.loose_i64();
        found_has_uid = !r.is_null();
        TV_TRY(r.done());
      }
    }
    if (found_id) {
      if (!found_has_uid && m.uid) {
        TV_TRY(c.execute(kFillUid, {*found_id, static_cast<int64_t>(*m.uid)}));
      }
      // Reports false whether or not a UID was filled in.
      return false;
    }
  }
  const std::vector<SqlValue> params = {
      m.account_id,
      m.folder,
      m.uid ? SqlValue(static_cast<int64_t>(*m.uid)) : SqlValue(nullptr),
      m.message_id,
      m.references_hdr,
      m.thread_key,
      m.from_name,
      m.from_addr,
      m.to_addrs,
      m.cc_addrs,
      m.subject,
      m.date,
      make_snippet(m.body_text),
      m.body_text,
      m.body_html,
      m.attachments,
      static_cast<int64_t>(m.seen ? 1 : 0),
      m.mailbox,
  };
  TV_ASSIGN(int64_t changed, c.execute(kInsert, params));
  // A change count of zero means the insert was ignored.
  return changed > 0;
}

Status set_inbound_kind(Conn& c, int64_t message_row_id, const std::string& kind) {
  TV_TRY(c.execute("UPDATE messages SET inbound_kind=?2 WHERE id=?1", {message_row_id, kind}));
  return {};
}

}  // namespace tv
