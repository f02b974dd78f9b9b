// The message list: view scopes, filters, full-text search, the summary row,
// paging, and the per-view statements against the general statement.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mail/index_words.h"
#include "mail/listing.h"
#include "store_fixture.h"

using namespace tv;

namespace {

// Seeds two accounts, three outreach threads and 19 messages labelled r1 to r19. ids_ maps each
// stored id back to its label, so tests compare label lists instead of ids.
class ListingTest : public mailtest::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    a_ = add_account("me@a.test");
    b_ = add_account("me@b.test");
    // T1 uses add_outreach's default status, which r1's summary later reads back as "terkirim". T2
    // and T3 get explicit statuses.
    add_outreach("T1", a_);
    add_outreach("T2", a_, "dibalas");
    add_outreach("T3", b_, "followup1");
    // An empty `kind` leaves the stored inbound kind alone. A non-empty one is written afterwards
    // by a direct UPDATE.
    struct Row {
      const char* label;
      int64_t account;
      const char* folder;
      const char* mailbox;
      bool seen;
      const char* kind;
      const char* thread;
      const char* from;
      const char* subject;
      const char* body;
      const char* attachments;
    };
    // Several rows are built for one edge each. r5 is from the account's own address in capitals,
    // and r12's attachments are "" rather than "[]". r16 has no mailbox, r17 and r19 are an
    // accented and a plain spelling, and r18 holds an apostrophe and a hyphen.
    const Row rows[] = {
        {"r1", a_, "inbox", "INBOX", false, "", "T1", "prospect@x.test", "Balasan", "Terima kasih", "[]"},
        {"r2", a_, "inbox", "INBOX", true, "", "T1", "prospect@x.test", "Balasan lagi", "Oke",
         "[{\"name\":\"a.pdf\",\"size\":1}]"},
        {"r3", a_, "inbox", "INBOX", false, "auto", "T1", "prospect@x.test", "Out of office", "", "[]"},
        {"r4", a_, "inbox", "INBOX", false, "bounce", "T2", "mailer-daemon@x.test", "Undelivered", "", "[]"},
        {"r5", a_, "inbox", "INBOX", false, "", "T2", "ME@A.TEST", "Catatan sendiri", "", "[]"},
        {"r6", a_, "inbox", "INBOX", false, "", "U1", "someone@x.test", "Newsletter", "", "[]"},
        {"r7", a_, "sent", "Sent", true, "", "T1", "me@a.test", "Penawaran kerja sama", "", "[]"},
        {"r8", a_, "drafts", "Drafts", false, "", "T1", "me@a.test", "Draf", "", "[]"},
        {"r9", a_, "trash", "Trash", false, "", "U2", "x@x.test", "Sampah", "", "[]"},
        {"r10", a_, "spam", "Junk", false, "", "U3", "x@x.test", "Spam", "", "[]"},
        {"r11", a_, "all", "[Gmail]/All Mail", false, "", "U4", "x@x.test", "Semua", "", "[]"},
        {"r12", a_, "archive", "Archive", false, "", "T2", "prospect2@x.test", "Arsip balasan", "", ""},
        {"r13", a_, "other", "Projects", false, "", "U5", "x@x.test", "Proyek", "", "[]"},
        {"r14", b_, "inbox", "INBOX", false, "", "T3", "prospect3@y.test", "Balasan B", "", "[]"},
        {"r15", b_, "sent", "Sent", true, "", "T3", "me@b.test", "Penawaran B", "", "[]"},
        {"r16", a_, "sent", "", true, "", "U6", "me@a.test", "Tanpa folder", "", "[]"},
        {"r17", a_, "inbox", "INBOX", true, "", "U7", "cafe@x.test", "Caf\xC3\xA9 Cr\xC3\xA8me", "menu", "[]"},
        {"r18", a_, "inbox", "INBOX", true, "", "U8", "irl@x.test", "Surat", "Dear O'Brien, your e-mail", "[]"},
        {"r19", a_, "inbox", "INBOX", true, "", "U9", "plain@x.test", "Menu", "cafe creme biasa", "[]"},
    };
    // The date is incremented before use, so r1 gets 1001 and r19 gets 1019. Lists ordered by date
    // DESC therefore run from the highest label down.
    int64_t date = 1000;
    for (const auto& r : rows) {
      ParsedMessage m = msg(r.account, r.folder, ++date, r.subject);
      m.mailbox = r.mailbox;
      m.seen = r.seen;
      m.thread_key = r.thread;
      m.from_addr = r.from;
      m.body_text = r.body;
      m.attachments = r.attachments;
      const int64_t id = store(m);
      // store must give a non-zero id, since that id keys ids_ and the UPDATE below.
      ASSERT_NE(id, 0);
      ids_[id] = r.label;
      // Only r3 ("auto") and r4 ("bounce") get an inbound kind. The prospect filter later drops
      // them for that reason.
      if (*r.kind) exec("UPDATE messages SET inbound_kind=?2 WHERE id=?1", {id, std::string(r.kind)});
    }
  }

  std::vector<std::string> labels(const ListQuery& q) {
    // The listing is built through build_list_query, so the statement is chosen as in real use.
    auto rows = with_db([&](Conn& c) { return build_list_query(c, q); });
    EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error());
    std::vector<std::string> out;
    // operator[] inserts an empty label for any id that SetUp did not store, such as rows added
    // later by a test.
    if (rows) for (const auto& r : *rows) out.push_back(ids_[r.id]);
    return out;
  }

  // The limit of 100 is above every row count here, so no expected list is cut by paging. The
  // offset keeps the ListQuery default.
  static ListQuery q(std::string folder, std::optional<int64_t> account = std::nullopt,
                     std::string mailbox = "", std::string query = "",
                     std::optional<std::string> filter = std::nullopt) {
    ListQuery l;
    l.folder = std::move(folder);
    l.account_id = account;
    l.mailbox = std::move(mailbox);
    l.query = std::move(query);
    l.filter = std::move(filter);
    l.limit = 100;
    return l;
  }

  using V = std::vector<std::string>;
  // Each view statement is run under all three plans to check that they agree.
  static constexpr SearchPlan kPlans[] = {SearchPlan::kDateWalk, SearchPlan::kDateProbe,
                                          SearchPlan::kMatchFirst};
  int64_t a_ = 0, b_ = 0;
  std::map<int64_t, std::string> ids_;
};

TEST_F(ListingTest, ViewScopes) {
  struct Case {
    ListQuery query;
    V want;
  };
  // "all" leaves out trash, spam, all and drafts (r8 to r11) but keeps "other" and archive.
  // "mailbox" compares m.mailbox exactly: "projects" finds nothing, and an empty mailbox matches
  // only r16. A folder is matched exactly as well, so "Inbox" finds nothing.
  const std::vector<Case> cases = {
      {q("all"), {"r19", "r18", "r17", "r16", "r15", "r14", "r13", "r12", "r7", "r6", "r5", "r4",
                  "r3", "r2", "r1"}},
      {q("all", b_), {"r15", "r14"}},
      {q("inbox"), {"r19", "r18", "r17", "r14", "r6", "r5", "r4", "r3", "r2", "r1"}},
      {q("inbox", b_), {"r14"}},
      {q("sent"), {"r16", "r15", "r7"}},
      {q("trash"), {"r9"}},
      {q("spam"), {"r10"}},
      {q("drafts"), {"r8"}},
      {q("mailbox", std::nullopt, "Sent"), {"r15", "r7"}},
      {q("mailbox", a_, "Sent"), {"r7"}},
      {q("mailbox", std::nullopt, "Projects"), {"r13"}},
      {q("mailbox"), {"r16"}},
      {q("mailbox", std::nullopt, "projects"), {}},
      {q("Inbox"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.folder + " " + c.query.mailbox);
    EXPECT_EQ(labels(c.query), c.want);
  }
}

TEST_F(ListingTest, Filters) {
  struct Case {
    ListQuery query;
    V want;
  };
  const std::vector<Case> cases = {
      {q("all", std::nullopt, "", "", "prospect"), {"r14", "r12", "r2", "r1"}},
      {q("inbox", std::nullopt, "", "", "prospect"), {"r14", "r2", "r1"}},
      {q("all", a_, "", "", "prospect"), {"r12", "r2", "r1"}},
      {q("all", std::nullopt, "", "", "unread"),
       {"r14", "r13", "r12", "r6", "r5", "r4", "r3", "r1"}},
      {q("trash", std::nullopt, "", "", "unread"), {"r9"}},
      {q("inbox", std::nullopt, "", "", "Unread"),
       {"r19", "r18", "r17", "r14", "r6", "r5", "r4", "r3", "r2", "r1"}},
      {q("inbox", a_, "", "", "PROSPECT"), {"r19", "r18", "r17", "r6", "r5", "r4", "r3", "r2", "r1"}},
      {q("all", std::nullopt, "", "balasan", "prospect"), {"r14", "r12", "r2", "r1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.folder + " " + c.query.filter.value_or("-"));
    EXPECT_EQ(labels(c.query), c.want);
  }
}

TEST_F(ListingTest, FullTextSearch) {
  struct Case {
    std::string query;
    V want;
  };
  // The unsearched listing is the expected answer for queries that reduce to no words at all.
  const V everything = labels(q("all"));
  const std::vector<Case> cases = {
      {"", everything},
      {"   \t", everything},
      {"!!! -- ?", everything},
      {"cafe", {"r19", "r17"}},
      {"CAF\xC3\x89 cr\xC3\xA8me", {"r19", "r17"}},
      {"caf", {"r19", "r17"}},
      {"O'Brien", {"r18"}},
      {"o'brian", {}},
      {"e-mail", {"r18", "r4"}},  // example + mailer-daemon
      {"penawaran", {"r15", "r7"}},
      {"penawaran b", {"r15"}},
      {"prospect3", {"r14"}},
      {"me@b.test", {"r19", "r18", "r15", "r14", "r12", "r2", "r1"}},  // me* b* test*
      {"\"menu\" OR *", {}},
      {"menu", {"r19", "r17"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    ListQuery l = q("all");
    l.query = c.query;
    EXPECT_EQ(labels(l), c.want) << c.query;
  }
}

TEST(MatchExpression, Table) {
  struct Case {
    const char* query;
    const char* want;
  };
  // Each word becomes a quoted token with a trailing star, joined by spaces. Punctuation, quotes
  // and a non-ASCII space separate words or are dropped. AND and NOT stay plain words, and
  // multibyte letters and digits remain inside their tokens.
  const Case cases[] = {
      {"", ""},
      {" \xE3\x80\x80 ", ""},
      {"'\"*-()", ""},
      {"  hello  world ", "\"hello\"* \"world\"*"},
      {"O'Brien", "\"O\"* \"Brien\"*"},
      {"x AND NOT y", "\"x\"* \"AND\"* \"NOT\"* \"y\"*"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"*"},
      {"\xE6\x97\xA5\xE6\x9C\xAC 42", "\"\xE6\x97\xA5\xE6\x9C\xAC\"* \"42\"*"},
      {"a\"b", "\"a\"* \"b\"*"},
  };
  for (const auto& c : cases) EXPECT_EQ(match_expression(c.query), c.want) << c.query;
}

TEST_F(ListingTest, SummaryRowAndPaging) {
  auto rows = with_db([&](Conn& c) { return build_list_query(c, q("all")); });
  ASSERT_TRUE(rows.has_value()) << rows.error();
  std::map<std::string, MessageSummary> by;
  for (const auto& r : *rows) by[ids_[r.id]] = r;
  // has_attachments is `attachments != '[]'`, so r12's empty string counts as having attachments.
  EXPECT_TRUE(by["r2"].has_attachments);
  EXPECT_TRUE(by["r12"].has_attachments);  // any text other than "[]"
  EXPECT_FALSE(by["r1"].has_attachments);
  // outreach_status comes from the LEFT JOIN on thread_key. r6's thread U1 has no outreach record,
  // so its status is null.
  EXPECT_EQ(by["r1"].outreach_status, std::optional<std::string>("terkirim"));
  EXPECT_EQ(by["r14"].outreach_status, std::optional<std::string>("followup1"));
  EXPECT_EQ(by["r6"].outreach_status, std::nullopt);
  EXPECT_FALSE(by["r1"].seen);
  EXPECT_TRUE(by["r2"].seen);
  // The snippet is r1's body text, and the date 1001 marks r1 as the first row stored.
  EXPECT_EQ(by["r1"].snippet, "Terima kasih");
  EXPECT_EQ(by["r1"].from_addr, "prospect@x.test");
  EXPECT_EQ(by["r1"].date, 1001);

  const ojson j = message_summary_to_json(by["r6"]);
  EXPECT_EQ(j.dump(),
            "{\"id\":" + std::to_string(by["r6"].id) + ",\"account_id\":" + std::to_string(a_) +
                ",\"folder\":\"inbox\",\"thread_key\":\"U1\",\"from_name\":\"Pengirim\","
                "\"from_addr\":\"someone@x.test\",\"to_addrs\":\"me@example.test\","
                "\"subject\":\"Newsletter\",\"date\":1006,\"snippet\":\"\","
                "\"seen\":false,\"has_attachments\":false,\"outreach_status\":null}");

  // The inbox holds r19, r18, r17, r14, r6, r5, r4, r3, r2, r1. Skipping 2 and taking 3 gives r17,
  // r14, r6. An offset of 50 is past the end, and a limit of -1 means no limit, so an offset of 7
  // leaves the last three rows.
  ListQuery page = q("inbox");
  page.limit = 3;
  page.offset = 2;
  EXPECT_EQ(labels(page), (V{"r17", "r14", "r6"}));
  page.offset = 50;
  EXPECT_EQ(labels(page), V{});
  page.limit = -1;
  page.offset = 7;
  EXPECT_EQ(labels(page), (V{"r3", "r2", "r1"}));
}

// Each per-view statement must return exactly the rows of the general
// statement, in the same order, for every view, filter and search.
TEST_F(ListingTest, ViewStatementsMatchTheGeneralStatement) {
  struct Scope {
    const char* folder;
    const char* mailbox;
  };
  // "archive" has a single row, "nothing" matches no folder, and "mailbox" with an empty name
  // matches only r16.
  const Scope scopes[] = {{"all", ""},     {"inbox", ""},         {"sent", ""},
                          {"archive", ""}, {"trash", ""},         {"nothing", ""},
                          {"mailbox", ""}, {"mailbox", "INBOX"}, {"mailbox", "Sent"}};
  const std::optional<int64_t> accounts[] = {std::nullopt, a_, b_};
  // "other" is not a filter name, so it must behave the same as no filter in every statement.
  const std::optional<std::string> filters[] = {std::nullopt, "prospect", "unread", "other"};
  // Long prefixes too, which the list asks for as the exact words they
  // begin: of many rows and few, of several words, with diacritics, and
  // words beside a short prefix.
  const char* queries[] = {"", "cafe", "balasan", "o'brien", "balas", "penaw", "prospe",
                           "CAF\xC3\x89 cr\xC3\xA8", "CR\xC3\x88M", "me@b.test", "newsl", "terim"};
  // Each pair is (limit, offset). -1 asks for every row after the offset.
  const std::pair<int64_t, int64_t> pages[] = {{50, 0}, {2, 1}, {-1, 3}};
  int compared = 0, non_empty = 0;
  // All 3888 combinations (9 scopes × 3 accounts × 4 filters × 12 queries × 3 pages) run on one
  // connection.
  with_db([&](Conn& c) {
    for (const auto& s : scopes)
      for (const auto& acc : accounts)
        for (const auto& f : filters)
          for (const char* text : queries)
            for (const auto& [limit, offset] : pages) {
              ListQuery l = q(s.folder, acc, s.mailbox, text, f);
              l.limit = limit;
              l.offset = offset;
              // The general statement is the reference result that every other statement must
              // reproduce row for row.
              auto general = run_list_statement(c, general_list_statement(l));
              ASSERT_TRUE(general.has_value()) << general.error();
              // The exact form reads the index's word list, so it needs the connection. It is
              // computed once per combination and reused by all three plans.
              auto exact = exact_match_expression(c, text);
              ASSERT_TRUE(exact.has_value()) << exact.error();
              for (SearchPlan plan : kPlans) {
                // Each plan is checked with both the prefix form and the exact-word form of the
                // same text. The two forms must select the same rows.
                for (const std::string& match : {match_expression(text), *exact}) {
                  auto view = run_list_statement(c, view_list_statement(l, plan, match));
                  ASSERT_TRUE(view.has_value()) << view.error();
                  EXPECT_EQ(*view, *general) << s.folder << " " << s.mailbox << " "
                                             << acc.value_or(-1) << " " << f.value_or("-") << " "
                                             << match << " " << limit << "/" << offset << " plan "
                                             << static_cast<int>(plan);
                }
              }
              // build_list_query picks a plan itself, and whichever plan it picks must give the
              // general result.
              auto chosen = build_list_query(c, l);
              ASSERT_TRUE(chosen.has_value()) << chosen.error();
              EXPECT_EQ(*chosen, *general) << text;
              ++compared;
              if (!general->empty()) ++non_empty;
            }
  });
  // At least 487 of the 3888 combinations must return rows. Otherwise equal results could come
  // from all three statements being empty.
  EXPECT_GT(non_empty, compared / 8);  // the fixture exercises real rows
}

// A search word longer than the prefix indexes reach is asked for as the
// exact words of the index it begins, while they are few and each is one
// token of the table's tokenizer; otherwise it stays a prefix.  Either way
// the rows are those of the prefix.
TEST_F(ListingTest, LongPrefixesAreAskedForAsTheWordsTheyBegin) {
  struct Extra {
    const char* subject;
    const char* body;
  };
  // "toko" begins six words (tokoa to tokof) plus itself, too many to write out, so it stays a
  // prefix. "tokob" is a whole word. The accented subject is indexed without accents, which is why
  // "résum" expands to "resume".
  const Extra extra[] = {
      {"Toko buku", "tokoa tokob tokoc"},
      {"Toko roti", "tokod tokoe tokof"},
      {"R\xC3\xA9sum\xC3\xA9 terbaru", "lampiran"},
      // Hindi with spacing vowel signs, which the tokenizer splits at.
      {"\xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xA4\xE0\xA4\xBE\xE0\xA4\xAC", "buku"},
  };
  for (const auto& e : extra) {
    // The extra rows use date 3000, after every SetUp row.
    ParsedMessage m = msg(a_, "inbox", 3000, e.subject);
    m.mailbox = "INBOX";
    m.body_text = e.body;
    ASSERT_NE(store(m), 0);
  }
  // A word with more occurrences than are stepped over before a seek to the
  // next word, and words after it.
  for (int i = 0; i < 70; ++i) {
    // All 70 rows go to account b's archive with dates 2000 to 2069, so "lamp" has to step past
    // them to reach "lampu" and "lampiran".
    ParsedMessage m = msg(b_, "archive", 2000 + i, "Lampion");
    m.mailbox = "Archive";
    ASSERT_NE(store(m), 0);
  }
  ParsedMessage lamp = msg(b_, "inbox", 2999, "Lampu");
  lamp.mailbox = "INBOX";
  ASSERT_NE(store(lamp), 0);
  // A word left only by a deleted row.
  ParsedMessage gone = msg(a_, "inbox", 3001, "hapusanku");
  const int64_t gone_id = store(gone);
  // Deleting the row takes it out of every listing. The word may remain in the index's word list,
  // so the expected text for "hapus" is left unchecked.
  exec("DELETE FROM messages WHERE id=?1", {gone_id});

  struct Case {
    const char* text;
    const char* want;
  };
  // The exact form lower-cases words, drops accents and removes the star from words written out in
  // full, joining terms with an explicit AND. Several matching words become an OR group. Short
  // prefixes such as "ker", "crè", "me" and "b" keep their star, as do words nothing begins with,
  // like "zzzz".
  const Case cases[] = {
      {"balas", "\"balasan\""},
      {"BALASAN", "\"balasan\""},
      {"prospe", "(\"prospect\" OR \"prospect2\" OR \"prospect3\")"},
      {"CAF\xC3\x89 cr\xC3\xA8", "\"cafe\" AND \"cr\xC3\xA8\"*"},
      {"r\xC3\xA9sum", "\"resume\""},
      {"me@b.test", "\"me\"* AND \"b\"* AND \"test\""},
      {"toko", "\"toko\"*"},  // more words than are written out
      {"lamp", "(\"lampion\" OR \"lampiran\" OR \"lampu\")"},
      {"tokob", "\"tokob\""},
      {"\xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xA4\xE0\xA4\xBE",
       "\"\xE0\xA4\x95\xE0\xA4\xBF\xE0\xA4\xA4\xE0\xA4\xBE\"*"},  // several tokens
      {"zzzz", "\"zzzz\"*"},
      {"hapus", nullptr},  // the deleted row's word may still be listed
      {"ker", "\"ker\"*"},
      {"", ""},
  };
  const char* const views[][2] = {{"all", ""}, {"inbox", ""}, {"mailbox", "INBOX"}};
  with_db([&](Conn& c) {
    for (const auto& cs : cases) {
      auto exact = exact_match_expression(c, cs.text);
      EXPECT_TRUE(exact.has_value()) << (exact ? "" : exact.error());
      if (!exact) continue;
      // A null `want` skips only the text comparison. The rows are still compared below.
      if (cs.want) {
        EXPECT_EQ(*exact, cs.want) << cs.text;
      }
      for (const auto& v : views)
        for (const auto& f : {std::optional<std::string>{}, std::optional<std::string>{"unread"}})
          for (const auto& [limit, offset] : {std::pair<int64_t, int64_t>{-1, 0}, {2, 1}}) {
            ListQuery l = q(v[0], std::nullopt, v[1], cs.text, f);
            l.limit = limit;
            l.offset = offset;
            auto general = run_list_statement(c, general_list_statement(l));
            EXPECT_TRUE(general.has_value());
            if (!general) continue;
            for (SearchPlan plan : kPlans) {
              // The exact form is given to all three plans and must match the general statement
              // for each view, filter and page.
              auto view = run_list_statement(c, view_list_statement(l, plan, *exact));
              EXPECT_TRUE(view.has_value()) << (view ? "" : view.error());
              if (view) {
                EXPECT_EQ(*view, *general) << cs.text << " " << v[0] << " plan "
                                           << static_cast<int>(plan);
              }
            }
            auto chosen = build_list_query(c, l);
            EXPECT_TRUE(chosen && *chosen == *general) << cs.text << " " << v[0];
          }
    }
    // The searches that find rows find what the text says.
    ListQuery l = q("all", std::nullopt, "", "tokoe");
    auto rows = build_list_query(c, l);
    EXPECT_TRUE(rows && rows->size() == 1);
    l.query = "toko";
    rows = build_list_query(c, l);
    EXPECT_TRUE(rows && rows->size() == 2);
    return 0;
  });
}

TEST(Fts5TokenizeArgs, Table) {
  using A = std::optional<std::vector<std::string>>;
  struct Case {
    const char* sql;
    A want;
  };
  // The tokenize option is found only as its own argument, with its key in any case and spaces
  // allowed around "=". Its value has its quotes removed, doubled inner quotes collapsed ("x''y"
  // becomes x'y), and is then split on spaces. "tokenize=" inside another option's value, or a
  // column named tokenize, falls back to {"unicode61"}. An unterminated quote, an empty value or
  // no argument list gives nullopt.
  const Case cases[] = {
      {"CREATE VIRTUAL TABLE t USING fts5(a, b, content='m', content_rowid='id', "
       "tokenize='unicode61 remove_diacritics 2',\n  prefix='1 2 3'\n)",
       A{{"unicode61", "remove_diacritics", "2"}}},
      {"CREATE VIRTUAL TABLE t USING fts5(a, TOKENIZE = \"porter unicode61\")",
       A{{"porter", "unicode61"}}},
      {"CREATE VIRTUAL TABLE t USING fts5(a, tokenize=\"unicode61 tokenchars '-_'\")",
       A{{"unicode61", "tokenchars", "-_"}}},
      {"CREATE VIRTUAL TABLE t USING fts5(a, tokenize=\"unicode61 separators 'x''y'\")",
       A{{"unicode61", "separators", "x'y"}}},
      {"CREATE VIRTUAL TABLE t USING fts5(a, content='tokenize=porter', b)", A{{"unicode61"}}},
      {"CREATE VIRTUAL TABLE t USING fts5(tokenize, b)", A{{"unicode61"}}},
      {"CREATE VIRTUAL TABLE t USING fts5(a, tokenize='unicode61)", std::nullopt},
      {"CREATE VIRTUAL TABLE t USING fts5(a, tokenize='')", std::nullopt},
      {"no arguments", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fts5_tokenize_args(c.sql), c.want) << c.sql;
}

// Rows of one date come out of every plan in the same order (the order of
// the walked index), so a page and the next one never disagree about where
// such rows stand; the plan is chosen by the number of matches.
TEST_F(ListingTest, SearchPlansAgreeOnRowsOfTheSameDate) {
  // Rows sharing three dates, differing in each column the indexes order by.
  const char* const folders[] = {"inbox", "archive", "sent", "inbox"};
  // The mailbox changes every four rows while the folder changes every row, so rows in one folder
  // are spread over several mailboxes.
  const char* const mailboxes[] = {"INBOX", "Archive", "Sent", "Lain"};
  const char* const kinds[] = {"", "auto", "", "bounce"};
  for (int i = 0; i < 48; ++i) {
    // There are 48 rows on three dates (5000 to 5002), 16 per date. Every row dated 5000 belongs
    // to account b, since both the date and the account follow i % 3.
    ParsedMessage m = msg(i % 3 == 0 ? b_ : a_, folders[i % 4], 5000 + i % 3, "Kembar sekali");
    m.mailbox = mailboxes[(i / 4) % 4];
    // Rows are seen in pairs: i = 0 and 1 seen, 2 and 3 unseen, and so on.
    m.seen = (i / 2) % 2 == 0;
    // One row in five gets its own U thread with no outreach record, so "prospect" keeps only some
    // of the tied rows.
    m.thread_key = i % 5 ? "T1" : "U" + std::to_string(i % 7);
    m.from_addr = "p" + std::to_string(i % 6) + "@kembar.test";
    m.attachments = i % 7 == 0 ? "[{\"name\":\"a.pdf\",\"size\":1}]" : "[]";
    const int64_t id = store(m);
    ASSERT_NE(id, 0);
    if (*kinds[i % 4]) exec("UPDATE messages SET inbound_kind=?2 WHERE id=?1", {id, std::string(kinds[i % 4])});
  }
  const char* const views[][2] = {{"all", ""}, {"inbox", ""}, {"sent", ""}, {"mailbox", "INBOX"},
                                  {"mailbox", "Lain"}};
  const std::optional<std::string> filters[] = {std::nullopt, "unread", "prospect"};
  int compared = 0;
  with_db([&](Conn& c) {
    for (const auto& v : views)
      for (const auto& acc : {std::optional<int64_t>{}, std::optional<int64_t>{a_}})
        for (const auto& f : filters)
          for (const auto& [limit, offset] : {std::pair<int64_t, int64_t>{-1, 0}, {5, 3}}) {
            // Every one of the 48 rows has "Kembar" in its subject and no SetUp row does, so each
            // view ties many rows on each date.
            ListQuery l = q(v[0], acc, v[1], "kembar", f);
            l.limit = limit;
            l.offset = offset;
            // view_list_statement is called without a match expression here. The date-walk result
            // is the order the other plans are compared against.
            auto walk = run_list_statement(c, view_list_statement(l, SearchPlan::kDateWalk));
            EXPECT_TRUE(walk.has_value()) << walk.error();
            if (!walk) continue;
            for (SearchPlan plan : {SearchPlan::kDateProbe, SearchPlan::kMatchFirst}) {
              auto other = run_list_statement(c, view_list_statement(l, plan));
              EXPECT_TRUE(other.has_value()) << other.error();
              if (!other) continue;
              EXPECT_EQ(*other, *walk) << v[0] << " " << v[1] << " " << acc.value_or(-1) << " "
                                       << f.value_or("-") << " " << limit << "/" << offset
                                       << " plan " << static_cast<int>(plan);
            }
            // Only results with more than one row can show an ordering difference, so only those
            // are counted.
            if (walk->size() > 1) ++compared;
          }
    // Few matches: match first; as the count grows, the walks.
    EXPECT_EQ(choose_search_plan(c, match_expression("kembar")), SearchPlan::kMatchFirst);
    EXPECT_EQ(choose_search_plan(c, match_expression("zzz")), SearchPlan::kMatchFirst);
    return 0;
  });
  // There are 60 combinations (5 views × 2 accounts × 3 filters × 2 pages). At least 41 of them
  // must have compared more than one row.
  EXPECT_GT(compared, 40);
}

TEST_F(ListingTest, SearchPlanFollowsTheNumberOfMatches) {
  // Each added row holds a short word, which the prefix indexes answer, and
  // a long one, which they do not.
  auto grow_to = [&](int64_t n) {
    // Rows are inserted by SQL directly inside one transaction. Only those beyond the current
    // count of thread 'x' are added, so each call grows the table to exactly n rows.
    with_db([&](Conn& c) {
      EXPECT_TRUE(c.exec_batch("BEGIN").has_value());
      const int64_t have = *c.query_i64("SELECT count(*) FROM messages WHERE thread_key='x'");
      for (int64_t i = have; i < n; ++i) {
        auto ins = c.execute(
            "INSERT INTO messages(account_id, folder, mailbox, thread_key, subject, date, seen) "
            "VALUES (?1, ?2, 'INBOX', 'x', 'qzx qzxpanjang', ?3, ?4)",
            {a_, std::string(i % 50 ? "archive" : "inbox"), 100 + i / 3, i % 4});
        EXPECT_TRUE(ins.has_value());
      }
      EXPECT_TRUE(c.exec_batch("COMMIT").has_value());
      return 0;
    });
  };
  auto plan = [&](const char* word) {
    return with_db([&](Conn& c) { return choose_search_plan(c, match_expression(word)); });
  };
  // The plan changes exactly at the two thresholds. Below kFewMatches it is match-first, from
  // kFewMatches up to kManyMatches - 1 it is the date walk, and from kManyMatches it is the probe.
  grow_to(kFewMatches - 1);
  EXPECT_EQ(plan("qzx"), SearchPlan::kMatchFirst);
  grow_to(kFewMatches);
  EXPECT_EQ(plan("qzx"), SearchPlan::kDateWalk);
  grow_to(kManyMatches - 1);
  EXPECT_EQ(plan("qzx"), SearchPlan::kDateWalk);
  grow_to(kManyMatches);
  EXPECT_EQ(plan("qzx"), SearchPlan::kDateProbe);
  // match_expression puts a star after the long word, which makes it a long prefix. That stays on
  // the date walk even at kManyMatches rows, alone or next to a short word.
  EXPECT_EQ(plan("qzxpanjang"), SearchPlan::kDateWalk);
  EXPECT_EQ(plan("qzx qzxpanjang"), SearchPlan::kDateWalk);
  // Written as the one word it begins, the long prefix is probed too.
  auto exact_plan = [&](const char* text) {
    return with_db([&](Conn& c) -> Result<SearchPlan> {
      // TV_ASSIGN takes the value out of the Result or returns its error from the lambda.
      TV_ASSIGN(std::string match, exact_match_expression(c, text));
      return choose_search_plan(c, match);
    });
  };
  // "qzxpan" is rewritten to the exact word "qzxpanjang" without a star. That form is probed like
  // the short word.
  EXPECT_EQ(exact_plan("qzxpan"), SearchPlan::kDateProbe);
  EXPECT_EQ(exact_plan("qzx qzxpanjang"), SearchPlan::kDateProbe);

  // The page is the general statement's whether the probing walk finishes
  // or runs out of time and the walk with the set takes over.
  for (const auto budget : {kProbeBudget, std::chrono::microseconds{0}}) {
    for (const auto& [folder, text] : {std::pair{"inbox", "qzx"}, {"archive", "qzx"},
                                       {"inbox", "qzxpan"}, {"archive", "qzxpan"}}) {
      ListQuery l = q(folder, std::nullopt, "", text, std::string("unread"));
      l.limit = 20;
      l.offset = 7;
      with_db([&](Conn& c) {
        auto general = run_list_statement(c, general_list_statement(l));
        auto chosen = build_list_query(c, l, budget);
        EXPECT_TRUE(general && chosen);
        if (general && chosen) {
          // Twenty rows must come back, so the page is full and its order is actually compared.
          EXPECT_EQ(chosen->size(), 20u);
          EXPECT_EQ(*chosen, *general) << folder << " " << text << " " << budget.count();
        }
        return 0;
      });
    }
  }
}

TEST_F(ListingTest, GeneralStatementIsTheSharedText) {
  ListQuery l = q("all", std::nullopt, "", "x", "unread");
  const BoundSql s = general_list_statement(l);
  // The parameters are fixed by position: ?1 folder, ?2 account (NULL for any), ?3 match, ?4
  // limit, ?5 offset, ?6 mailbox. The "unread" filter is written inline as `m.seen = 0`.
  EXPECT_EQ(s.sql,
            "SELECT m.id, m.account_id, m.folder, m.thread_key, m.from_name, m.from_addr, "
            "m.to_addrs, m.subject, m.date, m.snippet, m.seen,\n"
            "m.attachments != '[]', o.status\n"
            "FROM messages m LEFT JOIN outreach o ON o.thread_key = m.thread_key\n"
            "WHERE (CASE ?1\nWHEN 'all' THEN m.folder NOT IN ('trash','spam','all','drafts')\n"
            "WHEN 'mailbox' THEN m.mailbox = ?6\nELSE m.folder = ?1 END)\n"
            "AND (?2 IS NULL OR m.account_id = ?2) AND m.seen = 0 AND m.id IN (SELECT rowid "
            "FROM messages_fts WHERE messages_fts MATCH ?3)\n"
            "ORDER BY m.date DESC LIMIT ?4 OFFSET ?5");
  // All six parameters are bound even when the folder "all" makes ?6 unused.
  EXPECT_EQ(s.params.size(), 6u);
  // The prospect filter is plain SQL text that uses its own aliases o2 and a2, so it cannot clash
  // with the outer o join.
  EXPECT_EQ(list_filter_sql(std::string("prospect")),
            "AND m.inbound_kind = '' AND m.folder NOT IN ('sent','drafts')\n"
            "AND EXISTS (SELECT 1 FROM outreach o2 WHERE o2.thread_key = m.thread_key)\n"
            "AND lower(m.from_addr) <> (SELECT lower(a2.email) FROM accounts a2 WHERE a2.id = "
            "m.account_id)");
}

}  // namespace
