#include "mail/listing.h"

#include <chrono>

#include "core/unicode.h"
#include "mail/index_words.h"

namespace tv {

const char* const kListScopeCondition =
    "(CASE ?1\n"
    "WHEN 'all' THEN m.folder NOT IN ('trash','spam','all','drafts')\n"
    "WHEN 'mailbox' THEN m.mailbox = ?6\n"
    "ELSE m.folder = ?1 END)\n"
    "AND (?2 IS NULL OR m.account_id = ?2)";

const char* const kProspectReplyPredicate =
    "m.inbound_kind = '' AND m.folder NOT IN ('sent','drafts')\n"
    "AND EXISTS (SELECT 1 FROM outreach o2 WHERE o2.thread_key = m.thread_key)\n"
    "AND lower(m.from_addr) <> (SELECT lower(a2.email) FROM accounts a2 WHERE a2.id = "
    "m.account_id)";

namespace {

constexpr const char* kSummaryColumns =
    "SELECT m.id, m.account_id, m.folder, m.thread_key, m.from_name, m.from_addr, m.to_addrs, "
    "m.subject, m.date, m.snippet, m.seen,\n"
    "m.attachments != '[]', o.status\n";

std::string search_fragment(const std::string& match, const std::string& placeholder) {
  if (match.empty()) return "AND " + placeholder + " = ''";
  return "AND m.id IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH " + placeholder +
         ")";
}

// Numbers parameters in the order they are added.
class Params {
 public:
  std::string add(SqlValue v) {
    values_.push_back(std::move(v));
    return "?" + std::to_string(values_.size());
  }
  std::vector<SqlValue> take() { return std::move(values_); }

 private:
  std::vector<SqlValue> values_;
};

Result<MessageSummary> read_summary_row(const Stmt& st) {
  MessageSummary s;
  RowReader r(st);
  TV_ASSIGN(s.id, r.strict_i64());
  TV_ASSIGN(s.account_id, r.strict_i64());
  TV_ASSIGN(s.folder, r.strict_text());
  TV_ASSIGN(s.thread_key, r.strict_text());
  TV_ASSIGN(s.from_name, r.strict_text());
  TV_ASSIGN(s.from_addr, r.strict_text());
  TV_ASSIGN(s.to_addrs, r.strict_text());
  TV_ASSIGN(s.subject, r.strict_text());
  TV_ASSIGN(s.date, r.strict_i64());
  TV_ASSIGN(s.snippet, r.strict_text());
  TV_ASSIGN(int64_t seen, r.strict_i64());
  s.seen = seen != 0;
  TV_ASSIGN(int64_t att, r.strict_i64());
  s.has_attachments = att != 0;
  TV_ASSIGN(s.outreach_status, r.strict_opt_text());
  TV_TRY(r.done());
  return s;
}

}  // namespace

std::string list_filter_sql(const std::optional<std::string>& filter) {
  if (!filter) return "";
  if (*filter == "prospect") return std::string("AND ") + kProspectReplyPredicate;
  if (*filter == "unread") return "AND m.seen = 0";
  return "";
}

namespace {

// The words of a search text: its runs of letters and digits.
std::vector<std::string> search_words(std::string_view query) {
  const std::string trimmed = trim_unicode(query);
  std::vector<std::string> words(1);
  size_t i = 0;
  while (i < trimmed.size()) {
    const char32_t cp = next_code_point(trimmed, i);
    if (is_word_char(cp)) append_utf8(words.back(), cp);
    else if (!words.back().empty()) words.emplace_back();
  }
  if (words.back().empty()) words.pop_back();
  return words;
}

}  // namespace

std::string match_expression(std::string_view query) {
  std::string out;
  for (const auto& word : search_words(query)) {
    if (!out.empty()) out += ' ';
    out += '"' + word + "\"*";
  }
  return out;
}

ojson message_summary_to_json(const MessageSummary& s) {
  ojson o = ojson::object();
  o["id"] = s.id;
  o["account_id"] = s.account_id;
  o["folder"] = s.folder;
  o["thread_key"] = s.thread_key;
  o["from_name"] = s.from_name;
  o["from_addr"] = s.from_addr;
  o["to_addrs"] = s.to_addrs;
  o["subject"] = s.subject;
  o["date"] = s.date;
  o["snippet"] = s.snippet;
  o["seen"] = s.seen;
  o["has_attachments"] = s.has_attachments;
  o["outreach_status"] = or_null(s.outreach_status);
  return o;
}

ojson message_summaries_to_json(const std::vector<MessageSummary>& rows) {
  ojson arr = ojson::array();
  for (const auto& r : rows) arr.push_back(message_summary_to_json(r));
  return arr;
}

BoundSql general_list_statement(const ListQuery& q) {
  const std::string match = match_expression(q.query);
  BoundSql s;
  s.sql = std::string(kSummaryColumns) +
          "FROM messages m LEFT JOIN outreach o ON o.thread_key = m.thread_key\n" + "WHERE " +
          kListScopeCondition + " " + list_filter_sql(q.filter) + " " +
          search_fragment(match, "?3") + "\n" + "ORDER BY m.date DESC LIMIT ?4 OFFSET ?5";
  s.params = {q.folder,
              q.account_id ? SqlValue(*q.account_id) : SqlValue(nullptr),
              match,
              q.limit,
              q.offset,
              q.mailbox};
  return s;
}

// The general statement's scope is decided by CASE, which keeps SQLite
// from using any index for it, and its page reads `seen` and `attachments`,
// which lie behind the bodies: every row it touches walks the overflow pages
// of its bodies (several MiB for mail with embedded pictures).  Here the
// view is fixed in the text, and the page is chosen in a subquery that only
// needs columns of the covering indexes of ensure_mail_indexes(); the outer
// query then reads the other columns, all of which lie before the bodies,
// for the page's rows alone.
//
// A search narrows the rows in one of three ways (see choose_search_plan):
// the date walks go through the view's index as without a search, the match
// first plan reads the matching rows by id and sorts them.  Rows of the same
// date come out of a walk in the order of the rest of the index's columns
// and then the row id; the match first plan sorts them by the same columns,
// so every plan gives the same page.
BoundSql view_list_statement(const ListQuery& q, SearchPlan plan) {
  return view_list_statement(q, plan, match_expression(q.query));
}

BoundSql view_list_statement(const ListQuery& q, SearchPlan plan, const std::string& match) {
  Params p;
  const bool match_first = plan == SearchPlan::kMatchFirst && !match.empty();
  // In the match first plan the rows come by id from the matches: a unary
  // '+' keeps SQLite from looking for them through an index of the view.
  const std::string col = match_first ? "+m." : "m.";
  std::string scope;
  std::string ties;
  if (q.folder == "all") {
    scope = col + "folder NOT IN ('trash','spam','all','drafts')";
    ties = "m.folder, m.seen, m.inbound_kind, m.account_id, m.mailbox";
  } else if (q.folder == "mailbox") {
    scope = col + "mailbox = " + p.add(q.mailbox);
    ties = "m.account_id, m.folder, m.seen, m.inbound_kind";
  } else {
    scope = col + "folder = " + p.add(q.folder);
    ties = "m.seen, m.inbound_kind, m.account_id, m.mailbox";
  }
  ties += ", m.thread_key, m.from_addr, m.attachments, m.id";
  // The unary '+' keeps SQLite from driving the page by the account (or by
  // the row ids of the matches), which would read and sort every row of
  // the account (or every match) from the table; walking the view's index
  // by date stops after the page.
  if (q.account_id) scope += " AND +m.account_id = " + p.add(*q.account_id);
  std::string from = "FROM messages m";
  std::string search;
  if (!match.empty()) {
    const std::string m = p.add(match);
    switch (plan) {
      case SearchPlan::kDateWalk:
        search = " AND +m.id IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH " + m + ")";
        break;
      case SearchPlan::kDateProbe:
        search = " AND EXISTS (SELECT 1 FROM messages_fts WHERE messages_fts MATCH " + m +
                 " AND rowid = m.id)";
        break;
      case SearchPlan::kMatchFirst:
        // CROSS JOIN: SQLite keeps this order, the matches first.
        from = "FROM (SELECT rowid AS id FROM messages_fts WHERE messages_fts MATCH " + m +
               ") AS f\nCROSS JOIN messages m ON m.id = f.id";
        break;
    }
  }
  const std::string filter = list_filter_sql(q.filter);
  const std::string limit = p.add(q.limit);
  const std::string offset = p.add(q.offset);

  BoundSql s;
  s.sql =
      "SELECT m.id, m.account_id, m.folder, m.thread_key, m.from_name, m.from_addr, m.to_addrs, "
      "m.subject, m.date, m.snippet, p.seen, p.att, o.status\n"
      "FROM (SELECT m.id AS id, m.date AS date, m.seen AS seen, m.attachments != '[]' AS att\n" +
      from + " WHERE " + scope + (filter.empty() ? "" : " " + filter) + search +
      "\nORDER BY m.date DESC" + (match_first ? ", " + ties : "") + " LIMIT " + limit +
      " OFFSET " + offset +
      ") AS p\n"
      "CROSS JOIN messages m ON m.id = p.id\n"
      "LEFT JOIN outreach o ON o.thread_key = m.thread_key\n"
      "ORDER BY p.date DESC";
  s.params = p.take();
  return s;
}

namespace {

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (const char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// Whether every prefix term of a match expression (as match_expression()
// or exact_match_expression() writes it) is answered by the prefix indexes
// of the full-text index: a longer prefix merges the lists of all the words
// it begins, at each probe anew.  A whole word is answered by its own list.
bool prefix_indexed(std::string_view match) {
  for (size_t i = 0; (i = match.find('"', i)) != std::string_view::npos;) {
    size_t letters = 0;
    size_t k = i + 1;
    for (; k < match.size(); ++k) {
      if (match[k] == '"') {
        if (k + 1 >= match.size() || match[k + 1] != '"') break;
        ++k;  // a quote inside a term is doubled
      }
      letters += (static_cast<unsigned char>(match[k]) & 0xC0) != 0x80;
    }
    if (k >= match.size()) break;
    const bool prefix = k + 1 < match.size() && match[k + 1] == '*';
    if (prefix && letters > kIndexedPrefixLetters) return false;
    i = k + 1;
  }
  return true;
}

// The words as a term of a match expression: one word, or any of them.
std::string any_of_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    out += out.empty() ? (words.size() > 1 ? "(\"" : "\"") : " OR \"";
    for (const char ch : w) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    out += '"';
  }
  if (words.size() > 1) out += ')';
  return out;
}

// Stops a statement once it has run for longer than its budget.
class Budget {
 public:
  Budget(Conn& c, std::chrono::microseconds budget)
      : c_(c), deadline_(std::chrono::steady_clock::now() + budget) {
    sqlite3_progress_handler(c_.raw(), 1000, &Budget::check, this);
  }
  ~Budget() { sqlite3_progress_handler(c_.raw(), 0, nullptr, nullptr); }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;
  bool spent() const { return spent_; }

 private:
  static int check(void* self) {
    auto* b = static_cast<Budget*>(self);
    if (std::chrono::steady_clock::now() > b->deadline_) b->spent_ = true;
    return b->spent_ ? 1 : 0;
  }
  Conn& c_;
  std::chrono::steady_clock::time_point deadline_;
  bool spent_ = false;
};

}  // namespace

Result<std::string> exact_match_expression(Conn& c, std::string_view query) {
  std::optional<IndexWords> index;
  bool opened = false;
  bool exact = false;
  std::vector<std::string> terms;
  for (auto& word : search_words(query)) {
    std::string term = '"' + word + "\"*";
    if (code_points(word) > kIndexedPrefixLetters) {
      if (!opened) {
        TV_ASSIGN(index, IndexWords::open(c));
        opened = true;
      }
      const std::optional<std::string> token = index ? index->token(word) : std::nullopt;
      if (token) {
        TV_ASSIGN(auto words, index->with_prefix(*token, kMaxPrefixWords));
        // No word at all: the prefix term finds nothing as fast.
        if (words && !words->empty()) {
          term = any_of_words(*words);
          exact = true;
        }
      }
    }
    terms.push_back(std::move(term));
  }
  std::string out;
  for (const auto& t : terms) {
    // FTS5 joins bare phrases by AND, not a group in parentheses.
    if (!out.empty()) out += exact ? " AND " : " ";
    out += t;
  }
  return out;
}

Result<SearchPlan> choose_search_plan(Conn& c, const std::string& match) {
  TV_ASSIGN(int64_t n, c.query_i64("SELECT count(*) FROM (SELECT 1 FROM messages_fts WHERE "
                                   "messages_fts MATCH ?1 LIMIT ?2)",
                                   {match, kManyMatches}));
  if (n < kFewMatches) return SearchPlan::kMatchFirst;
  if (n < kManyMatches || !prefix_indexed(match)) return SearchPlan::kDateWalk;
  return SearchPlan::kDateProbe;
}

Result<std::vector<MessageSummary>> run_list_statement(Conn& c, const BoundSql& s) {
  TV_ASSIGN(Stmt st, c.prepare(s.sql));
  st.bind_all(s.params);
  std::vector<MessageSummary> rows;
  while (true) {
    TV_ASSIGN(bool more, st.step());
    if (!more) break;
    TV_ASSIGN(MessageSummary row, read_summary_row(st));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<MessageSummary>> build_list_query(Conn& c, const ListQuery& q,
                                                     std::chrono::microseconds probe_budget) {
  // One transaction around the statements of a search, so that the words a
  // prefix stands for and the rows they find come from the same state of
  // the index.
  std::optional<BatchTxn> snapshot;
  if (!search_words(q.query).empty()) snapshot.emplace(c);
  TV_ASSIGN(const std::string match, exact_match_expression(c, q.query));
  SearchPlan plan = SearchPlan::kDateWalk;
  if (!match.empty()) {
    TV_ASSIGN(plan, choose_search_plan(c, match));
  }
  if (plan == SearchPlan::kDateProbe) {
    // The matches are many, but a view may hold few of them; a walk that
    // probes too long gives way to the walk with the set, whose cost does
    // not depend on where the matches lie.
    Budget budget(c, probe_budget);
    auto rows = run_list_statement(c, view_list_statement(q, plan, match));
    if (rows || !budget.spent()) return rows;
    plan = SearchPlan::kDateWalk;
  }
  return run_list_statement(c, view_list_statement(q, plan, match));
}

Result<ojson> list_messages(AppState& st, const ListQuery& q) {
  std::vector<MessageSummary> rows;
  {
    auto db = st.db->lock();
    TV_ASSIGN(rows, build_list_query(*db, q));
  }
  return message_summaries_to_json(rows);
}

}  // namespace tv
