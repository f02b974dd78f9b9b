// Folder synchronisation against a scripted server, for answers a real one
// gives only by chance: a FETCH about another message inside the answer, an
// item without a body, a refused STORE, a search that only repeats the
// highest UID, a fetch refused in the middle of a pass, a mark made while
// a STORE is being answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/accounts.h"
#include "mail/imap/session.h"
#include "mail/seen_changes.h"
#include "mail/sync.h"
#include "support/test_support.h"
#include "unit/mail/scripted_imap.h"

using namespace tv;
using namespace std::chrono_literals;
using mailtest::ScriptedImap;

namespace {

// An account of the scripted server (plain IMAP on its port), stored in
// `state`'s database and loaded back.
std::optional<Account> scripted_account(AppState& state, int port) {
  auto c = state.db->lock();
  if (!c->execute("INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, "
                  "smtp_port, smtp_security, username, created_at) VALUES ('A', 'me@example.test', "
                  "'127.0.0.1', ?1, 'none', 'x', 1, 'none', 'me', 0)",
                  {int64_t{port}}))
    return std::nullopt;
  auto a = load_account(*c, c->last_insert_rowid());
  if (!a) return std::nullopt;
  return std::move(*a);
}

std::string literal(const std::string& body) { return "{" + std::to_string(body.size()) + "}\r\n" + body; }

// The FETCH answers of a body fetch: a small message from p<uid> each.
template <class Uids>
std::string small_bodies(const Uids& uids) {
  std::string out;
  for (const uint32_t u : uids)
    out += fmt::format("* {} FETCH (UID {} FLAGS () BODY[] {})\r\n", u, u,
                       literal(fmt::format("From: p{}@example.test\r\nSubject: S{}\r\nMessage-ID: "
                                           "<m{}@example.test>\r\n\r\nIsi.\r\n", u, u, u)));
  return out;
}

// A store with the scripted server's account and a session logged in to
// it, with short IMAP time-outs while it lasts.
struct ScriptedStore {
  explicit ScriptedStore(const ScriptedImap& server) : state(test::open_app_state_for_testing(dir.path())) {
    set_imap_timeouts({2s, 2s, 2s});
    if (auto a = scripted_account(*state, server.port())) {
      acc = std::move(*a);
      auto s = open_imap_session(acc, "pw");
      if (s) session.emplace(std::move(*s));
      else error = s.error();
    } else {
      error = "no account";
    }
  }
  ~ScriptedStore() { set_imap_timeouts(saved); }
  Result<std::vector<NewMail>> pass() {
    TV_ASSIGN(NewInboxMail news, sync_one_mailbox(*session, *state->db, acc, "INBOX", "inbox"));
    return std::move(news.listed);
  }

  ImapTimeouts saved = imap_timeouts();
  test::TempDir dir;
  std::shared_ptr<AppState> state;
  Account acc;
  std::optional<ImapSession> session;
  std::string error;
};

TEST(SyncScripted, OnlyAnsweredUidsMoveTheStateAndARefusedStoreWaits) {
  const std::string auto_reply =
      "From: Prospek <p@example.test>\r\nSubject: Out of office\r\nMessage-ID: <ar@example.test>\r\n"
      "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nAuto-Submitted: auto-replied\r\n\r\nSedang cuti.\r\n";
  const std::string real =
      "From: p@example.test\r\nSubject: Re: Halo\r\nMessage-ID: <re@example.test>\r\n\r\nTertarik.\r\n";
  ScriptedImap::Script script;
  script.handler = [&](const std::string& tag, const std::string& cmd) -> std::optional<std::string> {
    const std::string ok = tag + " OK done\r\n";
    if (cmd.starts_with("SELECT")) return "* 3 EXISTS\r\n* OK [UIDVALIDITY 9] x\r\n" + tag + " OK [READ-WRITE] done\r\n";
    if (cmd == "UID SEARCH ALL") return "* SEARCH 1 2 3\r\n" + ok;
    if (cmd == "UID SEARCH UID 4:*") return "* SEARCH 3\r\n" + ok;
    // The stored rows' span only (UIDs 1 and 2; 3 had no body).
    if (cmd == "UID FETCH 1:2 (UID FLAGS)")
      return "* 1 FETCH (UID 1 FLAGS ())\r\n* 2 FETCH (UID 2 FLAGS (\\Seen))\r\n" + ok;
    if (cmd == "UID FETCH 1,2,3 (UID RFC822.SIZE)")
      return "* 1 FETCH (UID 1 RFC822.SIZE 180)\r\n* 2 FETCH (UID 2 RFC822.SIZE 90)\r\n* 3 FETCH (UID 3 RFC822.SIZE 5)\r\n" +
             ok;
    if (cmd == "UID FETCH 1,2,3 (UID FLAGS INTERNALDATE BODY.PEEK[])")
      return "* 1 FETCH (UID 1 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" BODY[] " + literal(auto_reply) +
             ")\r\n"
             // Another client changed a message that arrived after the search.
             "* 9 FETCH (UID 50 FLAGS (\\Seen))\r\n"
             "* 2 FETCH (UID 2 FLAGS (\\Seen) INTERNALDATE \"02-Jan-2024 10:00:00 +0000\" BODY[] " + literal(real) +
             ")\r\n"
             "* 3 FETCH (UID 3 FLAGS ())\r\n" + ok;
    if (cmd.starts_with("UID STORE")) return tag + " NO not permitted\r\n";
    return std::nullopt;
  };
  ScriptedImap server(script);
  ScriptedStore store(server);
  ASSERT_TRUE(store.session) << store.error;
  auto& state = store.state;

  auto news = store.pass();
  ASSERT_TRUE(news) << news.error();
  // The automatic answer is read at once and not announced; the real one is.
  ASSERT_EQ(news->size(), 1u);
  EXPECT_EQ((*news)[0].from, "p@example.test");
  EXPECT_EQ((*news)[0].subject, "Re: Halo");

  auto one = [&](const std::string& sql) {
    auto c = state->db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return RowReader(*st).loose_text();
  };
  // UID 3 had no body but counts as fetched; UID 50 was no answer.
  EXPECT_EQ(one("SELECT uid_validity || '|' || last_uid || '|' || kind || '|' || display FROM mailboxes"),
            "9|3|inbox|INBOX");
  // The server refused \Seen: the row stays read and the change waits.
  EXPECT_EQ(one("SELECT inbound_kind || '|' || seen FROM messages WHERE message_id='ar@example.test'"), "auto|1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM seen_changes"), "1");
  // Without a Date header the INTERNALDATE is the date.
  EXPECT_EQ(one("SELECT date || '|' || seen FROM messages WHERE message_id='re@example.test'"), "1704189600|1");

  // Nothing newer: the search only repeats UID 3, and no body is fetched.
  // The waiting change is tried again, refused again, and the server's
  // older flag of UID 1 is not stored over it.
  auto again = store.pass();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(one("SELECT seen FROM messages WHERE message_id='ar@example.test'"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM seen_changes"), "1");
  auto words = server.words();
  // The sizes and the bodies once, the stored rows' UIDs and flags once
  // (no search for them besides).
  EXPECT_EQ(std::count(words.begin(), words.end(), "UID FETCH"), 3);
  EXPECT_EQ(std::count(words.begin(), words.end(), "UID SEARCH"), 2);
  EXPECT_EQ(one("SELECT COUNT(*) FROM messages"), "2");
}

// A later pass asks once for the stored rows' UIDs and flags (over their
// span only: what lies above it is new mail): a message gone from the
// server loses its row and the flags follow the server's.
// A server that refuses that fetch is asked for the UIDs alone; the pass
// goes on and the flags stay as they were.
TEST(SyncScripted, StoredRowsFollowTheServerAndARefusedFlagFetchOnlyKeepsTheFlags) {
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "flag fetch refused" : "flag fetch answered");
    bool second_pass = false;
    ScriptedImap::Script script;
    script.handler = [&](const std::string& tag, const std::string& cmd) -> std::optional<std::string> {
      const std::string ok = tag + " OK done\r\n";
      if (cmd.starts_with("SELECT"))
        return "* 2 EXISTS\r\n* OK [UIDVALIDITY 5] x\r\n" + tag + " OK [READ-WRITE] done\r\n";
      if (cmd == "UID SEARCH ALL") return "* SEARCH 1 2\r\n" + ok;
      if (cmd == "UID SEARCH UID 1:2") return "* SEARCH 2\r\n" + ok;
      if (cmd == "UID SEARCH UID 3:*") return "* SEARCH 2\r\n" + ok;
      if (cmd == "UID FETCH 1:2 (UID FLAGS)") {
        second_pass = true;
        if (refuse) return tag + " NO [SERVERBUG] not now\r\n";
        return "* 1 FETCH (UID 2 FLAGS (\\Seen))\r\n" + ok;
      }
      if (cmd == "UID FETCH 1,2 (UID RFC822.SIZE)")
        return "* 1 FETCH (UID 1 RFC822.SIZE 60)\r\n* 2 FETCH (UID 2 RFC822.SIZE 60)\r\n" + ok;
      if (cmd == "UID FETCH 1,2 (UID FLAGS INTERNALDATE BODY.PEEK[])") return small_bodies(std::vector{1u, 2u}) + ok;
      return std::nullopt;
    };
    ScriptedImap server(script);
    ScriptedStore store(server);
    ASSERT_TRUE(store.session) << store.error;
    auto first = store.pass();
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 2u);
    auto again = store.pass();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->empty());
    EXPECT_TRUE(second_pass);

    auto c = store.state->db->lock();
    auto st = c->prepare("SELECT group_concat(uid || ':' || seen, ' ') FROM (SELECT uid, seen FROM messages "
                         "ORDER BY uid)");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(RowReader(*st).loose_text(), refuse ? "2:0" : "2:1");
  }
}

// The UIDs of a set such as "1,2,5:7".
std::set<uint32_t> uids_of_set(const std::string& set) {
  std::set<uint32_t> out;
  size_t pos = 0;
  while (pos < set.size()) {
    size_t end = std::min(set.find(',', pos), set.size());
    const std::string part = set.substr(pos, end - pos);
    const size_t colon = part.find(':');
    const uint32_t a = static_cast<uint32_t>(std::stoul(part.substr(0, colon)));
    const uint32_t b = colon == std::string::npos ? a : static_cast<uint32_t>(std::stoul(part.substr(colon + 1)));
    for (uint32_t u = a; u <= b; ++u) out.insert(u);
    pos = end + 1;
  }
  return out;
}

// Batches are stored while the next one is fetched: when a later batch
// fails, the pass fails only after every earlier batch is stored, and the
// saved last UID is that of the last stored batch.  The batch fails either
// at the server (its fetch refused) or in the store (a trigger refuses one
// of its messages, so its transaction is rolled back).  The next pass,
// refused nothing, stores the rest: nothing lost, nothing twice.  The
// server gives each message half the bytes of a batch, so two go to a batch.
TEST(SyncScripted, AFailedBatchLeavesTheEarlierBatchesStoredAndTheirLastUid) {
  const size_t total = 7;
  const uint32_t refused = 5;  // in the third batch
  const uint64_t size = kSyncBatchBytes / 2;
  for (const bool in_store : {false, true}) {
    SCOPED_TRACE(in_store ? "the store refuses" : "the server refuses");
    bool refusing = true;
    std::vector<std::set<uint32_t>> body_fetches;
    ScriptedImap::Script script;
    script.handler = [&](const std::string& tag, const std::string& cmd) -> std::optional<std::string> {
      const std::string ok = tag + " OK done\r\n";
      if (cmd.starts_with("SELECT"))
        return "* " + std::to_string(total) + " EXISTS\r\n* OK [UIDVALIDITY 4] x\r\n" + tag +
               " OK [READ-WRITE] done\r\n";
      if (cmd.starts_with("UID SEARCH ")) {
        // ALL, or UID n:* of a later pass.
        const uint32_t from = cmd == "UID SEARCH ALL" ? 1 : static_cast<uint32_t>(std::stoul(cmd.substr(15)));
        std::string found = "* SEARCH";
        for (uint32_t u = from; u <= total; ++u) found += " " + std::to_string(u);
        return found + "\r\n" + ok;
      }
      if (cmd == "UID FETCH 1:* (UID FLAGS)") {
        std::string out;
        for (uint32_t u = 1; u <= total; ++u) out += fmt::format("* {} FETCH (UID {} FLAGS ())\r\n", u, u);
        return out + ok;
      }
      if (!cmd.starts_with("UID FETCH ")) return std::nullopt;
      const size_t sp = cmd.find(' ', 10);
      const auto uids = uids_of_set(cmd.substr(10, sp - 10));
      std::string out;
      if (cmd.ends_with("(UID RFC822.SIZE)")) {
        for (uint32_t u : uids) out += fmt::format("* {} FETCH (UID {} RFC822.SIZE {})\r\n", u, u, size);
        return out + ok;
      }
      if (cmd.ends_with("BODY.PEEK[])")) {
        body_fetches.push_back(uids);
        if (!in_store && refusing && uids.count(refused)) return tag + " NO [UNAVAILABLE] try later\r\n";
        return small_bodies(uids) + ok;
      }
      return std::nullopt;
    };
    ScriptedImap server(script);
    ScriptedStore store(server);
    ASSERT_TRUE(store.session) << store.error;
    auto exec = [&](const std::string& sql) {
      auto c = store.state->db->lock();
      auto r = c->execute(sql);
      ASSERT_TRUE(r) << r.error();
    };
    if (in_store)
      exec(fmt::format("CREATE TRIGGER refuse_one BEFORE INSERT ON messages WHEN NEW.uid = {} "
                       "BEGIN SELECT RAISE(ABORT, 'disk refuses'); END",
                       refused));
    // How many rows, how many UIDs, the lowest and highest, and the saved last UID.
    auto stored = [&] {
      auto c = store.state->db->lock();
      auto st = c->prepare("SELECT COUNT(*), COUNT(DISTINCT uid), MIN(uid), MAX(uid), "
                           "(SELECT last_uid FROM mailboxes WHERE name='INBOX') FROM messages");
      EXPECT_TRUE(st && st->step().value_or(false));
      RowReader r(*st);  // a braced list reads its elements in order
      return std::vector<int64_t>{r.loose_i64(), r.loose_i64(), r.loose_i64(), r.loose_i64(), r.loose_i64()};
    };

    auto news = store.pass();
    ASSERT_FALSE(news);
    EXPECT_NE(news.error().find(in_store ? "disk refuses" : "try later"), std::string::npos) << news.error();
    EXPECT_EQ(stored(), (std::vector<int64_t>{4, 4, 1, 4, 4}));
    // Two to a batch by their bytes.  Nothing is asked for after a refused
    // fetch; a batch the store refuses was fetched whole, and so was the
    // one after it while it was being stored.
    if (in_store)
      EXPECT_EQ(body_fetches, (std::vector<std::set<uint32_t>>{{1, 2}, {3, 4}, {5, 6}, {7}}));
    else
      EXPECT_EQ(body_fetches, (std::vector<std::set<uint32_t>>{{1, 2}, {3, 4}, {5, 6}}));

    refusing = false;
    if (in_store) exec("DROP TRIGGER refuse_one");
    body_fetches.clear();
    auto again = store.pass();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->size(), 3u);
    EXPECT_EQ(stored(), (std::vector<int64_t>{7, 7, 1, 7, 7}));
    EXPECT_EQ(body_fetches, (std::vector<std::set<uint32_t>>{{5, 6}, {7}}));
  }
}

// A mark made while the server is taking the one before it (read, then
// unread again before the STORE is answered) is not lost with it: only the
// revision sent is cleared, and the next chance sends the later one.
TEST(SyncScripted, AMarkMadeWhileTheLastOneIsStoredWaitsForTheNextChance) {
  std::mutex mu;
  std::vector<std::string> stores;
  std::function<void()> during_store;
  ScriptedImap::Script script;
  script.handler = [&](const std::string& tag, const std::string& cmd) -> std::optional<std::string> {
    if (cmd.starts_with("SELECT")) return "* 1 EXISTS\r\n* OK [UIDVALIDITY 9] x\r\n" + tag + " OK [READ-WRITE] done\r\n";
    if (!cmd.starts_with("UID STORE")) return std::nullopt;
    std::function<void()> now;
    {
      std::lock_guard lk(mu);
      stores.push_back(cmd);
      std::swap(now, during_store);
    }
    if (now) now();
    return tag + " OK done\r\n";
  };
  ScriptedImap server(script);
  ScriptedStore store(server);
  ASSERT_TRUE(store.session) << store.error;
  Db& db = *store.state->db;
  int64_t id = 0;
  auto mark = [&](bool seen) {
    auto c = db.lock();
    ASSERT_TRUE(record_seen_change(*c, id, seen));
  };
  auto one = [&](const std::string& sql) {
    auto c = db.lock();
    return c->query_i64(sql).value_or(-1);
  };
  {
    auto c = db.lock();
    ASSERT_TRUE(save_mailbox_sync_state(*c, store.acc.id, "INBOX", "inbox", 9, 4));
    ASSERT_TRUE(c->execute("INSERT INTO messages(account_id, folder, mailbox, uid, thread_key, date) "
                           "VALUES (?1, 'inbox', 'INBOX', 4, 'k', 1)",
                           {store.acc.id}));
    id = c->last_insert_rowid();
  }
  mark(true);
  {
    std::lock_guard lk(mu);
    during_store = [&] { mark(false); };
  }
  auto first = send_seen_changes(*store.session, db, store.acc);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 0);
  EXPECT_EQ(one("SELECT seen FROM messages"), 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM seen_changes WHERE seen=0"), 1);

  auto second = send_seen_changes(*store.session, db, store.acc);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, 1);
  EXPECT_EQ(one("SELECT COUNT(*) FROM seen_changes"), 0);
  std::lock_guard lk(mu);
  EXPECT_EQ(stores, (std::vector<std::string>{"UID STORE 4 +FLAGS.SILENT (\\Seen)", "UID STORE 4 -FLAGS.SILENT (\\Seen)"}));
}

}  // namespace
