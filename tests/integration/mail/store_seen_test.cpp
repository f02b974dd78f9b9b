// The server side of reading: \Seen set and cleared in chunks, and the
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
#include "support/peers.h"
#include "support/peers_fixture.h"
#include "support/test_support.h"

using namespace tv;
using namespace std::chrono_literals;

namespace {

std::string unique_token() {
  static int n = 0;
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(++n);
}

std::string mail(const std::string& id) {
  return "From: Prospek <prospek@example.test>\r\nTo: carol@example.test\r\nSubject: Balasan\r\n"
         "Message-ID: <" + id + ">\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n\r\nHalo.\r\n";
}

class ServerSeen : public test::PeersTest {
 protected:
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
  }

  Result<ImapSession> session() { return open_imap_session(account_, p_->password(user_)); }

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

  const std::string user_ = "carol@example.test";
  Account account_;
  std::string folder_;
};

TEST_F(ServerSeen, SetsAndClearsMoreThanOneChunk) {
  const std::vector<uint32_t> uids = append(401);
  ASSERT_EQ(uids.size(), 401u);
  ASSERT_TRUE(set_seen_on_server(account_, p_->password(user_), folder_, uids, true).has_value());
  EXPECT_EQ(search("SEEN"), uids);
  ASSERT_TRUE(set_seen_on_server(account_, p_->password(user_), folder_, uids, false).has_value());
  EXPECT_EQ(search("UNSEEN"), uids);
}

TEST_F(ServerSeen, EmptyListNeedsNoServerAndFailuresAreReported) {
  Account nowhere = account_;
  nowhere.imap_port = 1;  // nothing listens there
  EXPECT_TRUE(set_seen_on_server(nowhere, "x", folder_, {}, true).has_value());
  auto refused = set_seen_on_server(nowhere, "x", folder_, {1}, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("Gagal terhubung ke server IMAP"), std::string::npos)
      << refused.error();
  auto missing = set_seen_on_server(account_, p_->password(user_), "No such " + folder_, {1}, true);
  EXPECT_FALSE(missing.has_value());
}

TEST_F(ServerSeen, OpeningAMessageMarksItReadOnTheServer) {
  const std::vector<uint32_t> uids = append(2);
  ASSERT_EQ(uids.size(), 2u);
  test::TempDir dir;
  auto state = test::open_app_state_for_testing(dir.path());
  set_credential_store(std::make_shared<MemoryCredentialStore>());
  int64_t account_id = 0;
  std::vector<int64_t> ids;
  {
    auto db = state->db->lock();
    ASSERT_TRUE(db->execute("INSERT INTO accounts(name, email, imap_host, imap_port, "
                            "imap_security, smtp_host, smtp_port, smtp_security, username, "
                            "created_at) VALUES ('c', ?1, ?2, ?3, 'ssl', 'x', 1, 'ssl', ?1, 0)",
                            {user_, p_->imap_host, int64_t{p_->imaps_port}})
                    .has_value());
    account_id = db->last_insert_rowid();
    for (uint32_t uid : uids) {
      ASSERT_TRUE(db->execute("INSERT INTO messages(account_id, folder, mailbox, uid, thread_key, "
                              "date, seen) VALUES (?1, 'other', ?2, ?3, 'k', 1, 0)",
                              {account_id, folder_, int64_t{uid}})
                      .has_value());
      ids.push_back(db->last_insert_rowid());
    }
  }
  ASSERT_TRUE(store_password(account_id, p_->password(user_)).has_value());

  auto kept = get_message(*state, ids[1], false);  // not marked: no server contact
  ASSERT_TRUE(kept.has_value()) << kept.error();
  auto opened = get_message(*state, ids[0], std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ((*opened)["message"]["seen"], true);

  // The update runs as a task of the background group.
  ASSERT_TRUE(background_tasks().wait_idle(10s));
  EXPECT_EQ(search("SEEN"), std::vector<uint32_t>{uids[0]});
  EXPECT_EQ(search("UNSEEN"), std::vector<uint32_t>{uids[1]});
}

}  // namespace
