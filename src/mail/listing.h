#pragma once
// The message list: one page of a folder view, a server mailbox or the
// combined view, newest first, narrowed by a filter and a full-text search.
// Reads the local store only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/db.h"
#include "core/json.h"

namespace tv {

// The rows of a view.  Parameters: ?1 the folder value ("all", "mailbox" or
// a folder kind), ?2 an account id or NULL, ?6 a mailbox name.
extern const char* const kListScopeCondition;
// A real reply from a prospect in a tracked thread (no leading "AND").
extern const char* const kProspectReplyPredicate;

inline const char* list_scope_condition() { return kListScopeCondition; }
inline const char* prospect_reply_predicate() { return kProspectReplyPredicate; }

// "prospect" -> "AND " + the predicate, "unread" -> "AND m.seen = 0",
// anything else (compared exactly) and no filter -> "".
std::string list_filter_sql(const std::optional<std::string>& filter);

// The FTS5 match expression of a search text: every run of letters and
// digits as a quoted prefix term, all of them required; "" for no words.
std::string match_expression(std::string_view query);

struct ListQuery {
  std::string folder;
  std::optional<int64_t> account_id;
  std::string mailbox;  // "" when not given
  std::string query;
  std::optional<std::string> filter;
  int64_t limit = 50;
  int64_t offset = 0;
};

struct MessageSummary {
  int64_t id = 0;
  int64_t account_id = 0;
  std::string folder;
  std::string thread_key;
  std::string from_name;
  std::string from_addr;
  std::string to_addrs;
  std::string subject;
  int64_t date = 0;
  std::string snippet;
  bool seen = false;
  bool has_attachments = false;
  std::optional<std::string> outreach_status;

  bool operator==(const MessageSummary&) const = default;
};

ojson message_summary_to_json(const MessageSummary& s);
ojson message_summaries_to_json(const std::vector<MessageSummary>& rows);

// A statement with its parameters in ?1.. order.
struct BoundSql {
  std::string sql;
  std::vector<SqlValue> params;
};

// The list statement in its one general form (the scope chosen in SQL by
// CASE), with its six parameters.
BoundSql general_list_statement(const ListQuery& q);
// How a search finds its page.  The date walks suit many matches: they
// stop after the page, the first with the matches gathered into one set
// beforehand (cheap while there are not too many), the second asking the
// full-text index about each row it passes.  With few matches the walk would
// pass most of the view for nothing; the match first plan reads the matching
// rows alone and sorts them.
enum class SearchPlan { kDateWalk, kDateProbe, kMatchFirst };

// Fewer matches than this: match first; at least kManyMatches with every
// prefix term no longer than the prefix indexes reach: the probing walk, given
// kProbeBudget before it makes way for the walk with the set; otherwise the
// walk with the set.  (Measured at 100,000 messages: reading a match by id
// costs about 40 index entries of a walk.)
inline constexpr int64_t kFewMatches = 500;
inline constexpr int64_t kManyMatches = 20000;
inline constexpr size_t kIndexedPrefixLetters = 3;
inline constexpr std::chrono::microseconds kProbeBudget{4000};
// A longer search word is asked for as the exact words of the index it
// begins while they are no more than this many: a probe costs about one
// seek per word (at 100,000 messages some 30 us), so with more words the
// probing walk seldom ends within its budget, and the walk with the set
// merges the words' lists no faster than the prefix does.
inline constexpr size_t kMaxPrefixWords = 4;

// The statement that runs: the same rows in the same order as the general
// statement, written for the one view asked for so that SQLite can walk a
// covering index by date, or (match first) read the matches by id.
BoundSql view_list_statement(const ListQuery& q, SearchPlan plan = SearchPlan::kDateWalk);
// The same with the match expression given (one of exact_match_expression()).
BoundSql view_list_statement(const ListQuery& q, SearchPlan plan, const std::string& match);

// The match expression of a search text that finds the rows of
// match_expression(query), with each word longer than the prefix indexes
// reach written as the exact words of the index it begins (up to
// kMaxPrefixWords of them): the index answers those from their own lists,
// without merging the lists of every word the prefix begins, and a probe
// asks each list about one row.  A word the tokenizer splits, or that
// begins more words, stays a prefix.  It holds while the index does not
// change: read it in the transaction of the statement that uses it.
Result<std::string> exact_match_expression(Conn& c, std::string_view query);

// The plan for a match expression, by the number of its matches (counted
// no further than kManyMatches).  The caller holds the lock.
Result<SearchPlan> choose_search_plan(Conn& c, const std::string& match);

// Runs a list statement and reads its thirteen columns.  The caller holds
// the database lock.
Result<std::vector<MessageSummary>> run_list_statement(Conn& c, const BoundSql& s);

// One page of the list (the view statement, a search by the plan its
// matches call for).  The caller holds the lock.
Result<std::vector<MessageSummary>> build_list_query(Conn& c, const ListQuery& q,
                                                     std::chrono::microseconds probe_budget = kProbeBudget);

// The command body: takes the database lock for the statement only.
Result<ojson> list_messages(AppState& st, const ListQuery& q);

}  // namespace tv
