// The server side of reading: waiting \Seen changes set and cleared in
// chunks, kept or dropped when the server cannot take them, and the
// background update that opening a message starts, against the harness's
// real Dovecot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/accounts.h"
#include "core/task_group.h"
#include "mail/imap/session.h"
#include "mail/reader.h"
#include "mail/seen_changes.h"
#include "support/peers.h"
#include "support/peers_fixture.h"
#include "support/test_support.h"

using namespace tv;
using namespace std::chrono_literals;

namespace {

// Unique per process run and per call, so each test gets its own server folder.
std::string unique_token() {
  static int n = 0;
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(++n);
}

// The messages differ only in their Message-ID.
std::string mail(const std::string& id) {
  return "From: Prospek <prospek@example.test>\r\nTo: carol@example.test\r\nSubject: Balasan\r\n"
         "Message-ID: <" + id + ">\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n\r\nHalo.\r\n";
}

class ServerSeen : public test::PeersTest {
 protected:
  // A direct session creates a new folder and notes its UIDVALIDITY, which later rows are stored
  // under; add_account then gives a fresh state and the account's id.
  void SetUpPeers() override {
    shorten_imap_timeouts();
    account_.email = user_;
    account_.username = user_;
    account_.imap_host = p_->imap_host;
    account_.imap_port = static_cast<uint16_t>(p_->imaps_port);
    account_.imap_security = "ssl";
    folder_ = "seen-" + unique_token();
    auto s = session();
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE(s->create(folder_).has_value());
    // A failed SELECT yields a default SelectInfo whose UIDVALIDITY of 0 the next line rejects.
    uid_validity_ = s->select(folder_).value_or(SelectInfo{}).uid_validity;
    ASSERT_NE(uid_validity_, 0u);
    add_account();
  }

  Result<ImapSession> session() { return open_imap_session(account_, p_->password(user_)); }

  // Appends on one session and keeps the UIDs that UIDPLUS reports; a reply without a UID adds
  // nothing, so the callers' size checks catch it.
  std::vector<uint32_t> append(int n) {
    auto s = session();
    EXPECT_TRUE(s.has_value());
    std::vector<uint32_t> uids;
    for (int i = 0; s && i < n; ++i) {
      auto r = s->append(folder_, {}, mail("m" + std::to_string(i) + "-" + folder_ + "@t"));
      EXPECT_TRUE(r.has_value() && r->uid.has_value());
      if (r && r->uid) uids.push_back(*r->uid);
    }
    return uids;
  }

  // Reads the folder read-only through a fresh session; the UIDs are sorted so they compare with
  // append's list; any failure gives an empty list.
  std::vector<uint32_t> search(const char* criteria) {
    auto s = session();
    EXPECT_TRUE(s.has_value());
    if (!s || !s->examine(folder_)) return {};
    auto r = s->uid_search(criteria);
    EXPECT_TRUE(r.has_value());
    auto out = r.value_or(std::vector<uint32_t>{});
    std::sort(out.begin(), out.end());
    return out;
  }

  // carol's account, with her password stored, in a fresh state.
  void add_account() {
    open_state();
    auto db = state_->db->lock();
    ASSERT_TRUE(db->execute("INSERT INTO accounts(name, email, imap_host, imap_port, "
                            "imap_security, smtp_host, smtp_port, smtp_security, username, "
                            "created_at) VALUES ('c', ?1, ?2, ?3, 'ssl', 'x', 1, 'ssl', ?1, 0)",
                            {user_, p_->imap_host, int64_t{p_->imaps_port}}));
    // Later calls name the account by this row id, so it is taken right after the insert.
    account_.id = db->last_insert_rowid();
    ASSERT_TRUE(store_password(account_.id, p_->password(user_)));
  }
  // The folder as synchronised at `uid_validity`, holding unread rows of
  // these UIDs; their ids.
  std::vector<int64_t> store_rows(const std::string& folder, const std::vector<uint32_t>& uids,
                                  uint32_t uid_validity) {
    std::vector<int64_t> ids;
    auto db = state_->db->lock();
    EXPECT_TRUE(db->execute("INSERT INTO mailboxes(account_id, name, kind, display, uid_validity, last_uid) "
                            "VALUES (?1, ?2, 'other', ?2, ?3, 0)",
                            {account_.id, folder, int64_t{uid_validity}}));
    for (uint32_t uid : uids) {
      EXPECT_TRUE(db->execute("INSERT INTO messages(account_id, folder, mailbox, uid, thread_key, "
                              "date, seen) VALUES (?1, 'other', ?2, ?3, 'k', 1, 0)",
                              {account_.id, folder, int64_t{uid}}));
      ids.push_back(db->last_insert_rowid());
    }
    return ids;
  }
  void mark(const std::vector<int64_t>& ids, bool seen) {
    auto db = state_->db->lock();
    for (int64_t id : ids) EXPECT_TRUE(record_seen_change(*db, id, seen));
  }
  Result<int64_t> send(const Account& account) {
    return send_seen_changes(*state_->db, account, p_->password(user_));
  }
  // Counts the changes still queued in seen_changes; -1 if the query fails.
  int64_t waiting() {
    auto db = state_->db->lock();
    return db->query_i64("SELECT COUNT(*) FROM seen_changes").value_or(-1);
  }

  const std::string user_ = "carol@example.test";
  Account account_;
  std::string folder_;
  uint32_t uid_validity_ = 0;
};

TEST_F(ServerSeen, SetsAndClearsMoreThanOneChunk) {
  // Every one of the 401 changes goes on each send, and the result counts them all.
  const std::vector<uint32_t> uids = append(401);
  ASSERT_EQ(uids.size(), 401u);
  const std::vector<int64_t> ids = store_rows(folder_, uids, uid_validity_);
  mark(ids, true);
  auto sent = send(account_);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 401);
  EXPECT_EQ(search("SEEN"), uids);
  mark(ids, false);
  sent = send(account_);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 401);
  EXPECT_EQ(search("UNSEEN"), uids);
  EXPECT_EQ(waiting(), 0);
}

// Nothing waiting needs no server.  An unreachable server keeps a change
// for later; so does a folder the server will not open, while the other
// folders' changes go; a folder with a new UIDVALIDITY loses its changes:
// the UIDs name other messages now.
TEST_F(ServerSeen, WaitingChangesStayUntilTheServerTakesThemOrTheirUidsMeanNothing) {
  const std::vector<uint32_t> uids = append(1);
  ASSERT_EQ(uids.size(), 1u);
  const std::vector<int64_t> here = store_rows(folder_, uids, uid_validity_);
  Account nowhere = account_;
  nowhere.imap_port = 1;  // nothing listens there
  // With nothing queued no connection is made, so even an unreachable port gives 0.
  auto idle = send(nowhere);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(*idle, 0);

  mark(here, true);
  auto refused = send(nowhere);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("Gagal terhubung ke server IMAP"), std::string::npos) << refused.error();
  // The failed send keeps the change queued.
  EXPECT_EQ(waiting(), 1);

  // A second folder that does not exist on the server, holding the same UID.
  mark(store_rows("No such " + folder_, uids, uid_validity_), true);
  auto sent = send(account_);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 1);
  EXPECT_EQ(search("SEEN"), uids);
  // The real folder's change went; the missing folder's one stays queued.
  EXPECT_EQ(waiting(), 1) << "the missing folder's change waits";

  {
    auto db = state_->db->lock();
    // The stored UIDVALIDITY no longer matches the server's, so here's UIDs are treated as naming
    // other messages.
    ASSERT_TRUE(db->execute("UPDATE mailboxes SET uid_validity=uid_validity+1 WHERE name=?1", {folder_}));
  }
  mark(here, false);
  sent = send(account_);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 0);
  EXPECT_EQ(search("SEEN"), uids) << "nothing sent under the old UIDVALIDITY";
  // The new change to here was dropped unsent; the one still waiting is the missing folder's.
  EXPECT_EQ(waiting(), 1);
}

TEST_F(ServerSeen, OpeningAMessageMarksItReadOnTheServer) {
  const std::vector<uint32_t> uids = append(2);
  ASSERT_EQ(uids.size(), 2u);
  const std::vector<int64_t> ids = store_rows(folder_, uids, uid_validity_);

  auto kept = get_message(*state_, ids[1], false);  // not marked: no server contact
  ASSERT_TRUE(kept.has_value()) << kept.error();
  // Without an explicit false the message is marked read locally and a server update is started.
  auto opened = get_message(*state_, ids[0], std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ((*opened)["message"]["seen"], true);

  // The update runs as a task of the background group.
  ASSERT_TRUE(background_tasks().wait_idle(10s));
  // Only the opened message is \Seen on the server; the other stays unread and nothing is left
  // queued.
  EXPECT_EQ(search("SEEN"), std::vector<uint32_t>{uids[0]});
  EXPECT_EQ(search("UNSEEN"), std::vector<uint32_t>{uids[1]});
  EXPECT_EQ(waiting(), 0);
}

}  // namespace
