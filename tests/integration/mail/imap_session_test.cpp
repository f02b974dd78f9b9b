// The IMAP client against the real Dovecot of the test harness: connection
// security, login, folder list, the message operations and IDLE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/db.h"
#include "core/schema.h"
#include "mail/folders.h"
#include "mail/imap/session.h"
#include "support/peers.h"
#include "support/peers_fixture.h"
#include "support/test_support.h"

using namespace tv;
using namespace std::chrono_literals;

namespace {

const char kEmDash[] = "\xE2\x80\x94";

// A text unique to this run, for Message-IDs and folder names, so tests
// sharing the harness's mailboxes never see each other's mail.
std::string unique_token() {
  static int n = 0;
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" + std::to_string(++n);
}

std::string make_mail(const std::string& message_id, const std::string& subject) {
  return "From: Sender <sender@example.test>\r\n"
         "To: someone@example.test\r\n"
         "Subject: " + subject + "\r\n"
         "Message-ID: <" + message_id + ">\r\n"
         "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
         "\r\n"
         "Halo, ini pesan uji.\r\n";
}

class ImapDovecot : public test::PeersTest {
 protected:
  void SetUpPeers() override { shorten_imap_timeouts(); }

  Account account(const std::string& user, const std::string& security = "ssl", int port = 0,
                  const std::string& host = "") const {
    Account a;
    a.id = 1;
    a.email = user;
    a.username = user;
    a.imap_host = host.empty() ? p_->imap_host : host;
    a.imap_security = security;
    a.imap_port = static_cast<uint16_t>(port ? port : (security == "starttls" || security == "none")
                                                          ? p_->imap_port
                                                          : p_->imaps_port);
    return a;
  }
  Result<ImapSession> open(const std::string& user) { return open_imap_session(account(user), p_->password(user)); }
};

TEST_F(ImapDovecot, SecurityModesByExactValue) {
  struct Case {
    std::string security;
    int port;
  };
  // Only exactly "starttls" and "none" are plain at first; every other value,
  // other letter cases included, is TLS from the first byte.
  const std::vector<Case> cases = {
      {"ssl", p_->imaps_port},      {"SSL", p_->imaps_port},  {"", p_->imaps_port},
      {"STARTTLS", p_->imaps_port}, {"None", p_->imaps_port}, {"starttls", p_->imap_port},
      {"none", p_->imap_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("security '" + c.security + "'");
    auto s = open_imap_session(account("alice@example.test", c.security, c.port), "alice-pw");
    ASSERT_TRUE(s) << s.error();
    auto caps = s->capability();
    ASSERT_TRUE(caps) << caps.error();
    EXPECT_TRUE(has_capability(*caps, "IMAP4rev1"));
    EXPECT_TRUE(s->logout());
    EXPECT_FALSE(s->usable());
  }
  // "starttls" against the implicit-TLS port: the greeting never comes in
  // plain text, and the failure is a connect failure.
  set_imap_timeouts({5s, 2s, 30s});
  auto wrong = open_imap_session(account("alice@example.test", "starttls", p_->imaps_port), "alice-pw");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().rfind(fmt::format("Gagal terhubung ke server IMAP 127.0.0.1:{} {} ", p_->imaps_port,
                                            kEmDash), 0),
            0u)
      << wrong.error();
}

TEST_F(ImapDovecot, HostNameIsVerified) {
  // The certificate names localhost and 127.0.0.1: both pass, by name (SNI)
  // and as an address literal.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto s = open_imap_session(account("alice@example.test", "ssl", 0, host), "alice-pw");
    EXPECT_TRUE(s) << host << ": " << s.error();
  }
  // 127.1 reaches the same server but is not a name on its certificate.
  auto s = open_imap_session(account("alice@example.test", "ssl", 0, "127.1"), "alice-pw");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), fmt::format("Gagal terhubung ke server IMAP 127.1:{} {} certificate verify failed: "
                                   "hostname mismatch",
                                   p_->imaps_port, kEmDash));
  // The same after STARTTLS.
  auto st = open_imap_session(account("alice@example.test", "starttls", 0, "127.1"), "alice-pw");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("certificate verify failed: hostname mismatch"), std::string::npos) << st.error();
}

TEST_F(ImapDovecot, UntrustedCaIsRefused) {
  // The TLS context is built once per process, so the check runs in a fresh
  // child whose trusted roots do not include the test CA.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Account a = account("alice@example.test");
  EXPECT_EXIT(
      {
        char dir[] = "/tmp/tv-no-roots-XXXXXX";
        if (!::mkdtemp(dir)) std::_Exit(3);
        std::string file = std::string(dir) + "/roots.pem";
        std::ofstream(file).close();
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        ::setenv("SSL_CERT_DIR", dir, 1);
        auto s = open_imap_session(a, "alice-pw");
        std::remove(file.c_str());
        ::rmdir(dir);
        std::fprintf(stderr, "%s\n", s ? "connected" : s.error().c_str());
        std::_Exit(s ? 1 : 0);
      },
      ::testing::ExitedWithCode(0),
      "Gagal terhubung ke server IMAP 127\\.0\\.0\\.1:[0-9]+ .* certificate verify failed: unable to get local "
      "issuer certificate");
}

TEST_F(ImapDovecot, LoginFailures) {
  auto wrong = open_imap_session(account("alice@example.test"), "not-the-password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "Login IMAP ditolak: Authentication failed. Cek username dan App Password.");

  // A non-ASCII password travels as a literal: the server judges it (NO), it
  // does not fail to read the command (BAD).
  auto umlaut = open_imap_session(account("alice@example.test", "starttls"), "alice-p\xC3\xBC");
  ASSERT_FALSE(umlaut);
  EXPECT_EQ(umlaut.error(), "Login IMAP ditolak: Authentication failed. Cek username dan App Password.");
  // A user whose password is not ASCII logs in, when the harness has one.
  for (const auto& u : p_->users) {
    bool eight_bit = false;
    for (char c : u.password) eight_bit |= static_cast<unsigned char>(c) >= 0x80;
    if (!eight_bit) continue;
    auto ok = open_imap_session(account(u.email), u.password);
    EXPECT_TRUE(ok) << u.email << ": " << ok.error();
  }

  // A password with a double quote and a backslash is escaped, not cut: the
  // server sees the whole (wrong) password and refuses it with NO.
  auto quoted = open_imap_session(account("alice@example.test"), "alice-pw\" \\x");
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error(), "Login IMAP ditolak: Authentication failed. Cek username dan App Password.");
}

TEST_F(ImapDovecot, FolderListKindsAndNonAsciiFolder) {
  const std::string user = "carol@example.test";
  const std::string token = unique_token();
  // "Entwürfe-<token>" in modified UTF-7, as clients must send it.
  const std::string encoded = "Entw&APw-rfe-" + token;
  {
    auto s_r = open(user);
    ASSERT_TRUE(s_r) << s_r.error();
    ImapSession& s = *s_r;
    ASSERT_TRUE(s.create(encoded));
    ASSERT_TRUE(s.create("Projekte/" + token));
    // 8-bit bytes go as a literal; this server wants modified UTF-7 and says so.
    auto eight_bit = s.create("Entw\xC3\xBCrfe-" + token);
    EXPECT_FALSE(eight_bit);
    EXPECT_TRUE(s.usable());
    ASSERT_TRUE(s.logout());
  }

  test::TempDir dir;
  auto conn = Conn::open((dir.path() / "t.db").string(), 5000);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(prepare_database(**conn));
  ASSERT_TRUE((*conn)->execute(
      "INSERT INTO accounts(id, name, email, imap_host, imap_port, imap_security, smtp_host, smtp_port, "
      "smtp_security, username, created_at) VALUES (1, 'C', 'c@x', 'h', 993, 'ssl', 'h', 465, 'ssl', 'c', 0)"));
  ASSERT_TRUE((*conn)->execute("INSERT INTO mailboxes(account_id, name, kind, display) VALUES (1, 'Gone', 'other', 'Gone')"));
  Db db(std::move(*conn));

  auto s_r = open(user);
  ASSERT_TRUE(s_r) << s_r.error();
  ImapSession& s = *s_r;
  ASSERT_TRUE(sync_mailbox_list(s, db, 1));
  ASSERT_TRUE(s.logout());

  auto lock = db.lock();
  std::map<std::string, std::pair<std::string, std::string>> rows;
  {
    auto st = lock->prepare("SELECT name, kind, display FROM mailboxes WHERE account_id=1");
    ASSERT_TRUE(st);
    while (*st->step()) {
      RowReader r(*st);
      std::string name = r.loose_text();
      std::string kind = r.loose_text();
      rows[name] = {std::move(kind), r.loose_text()};
    }
  }
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(rows["INBOX"], P("inbox", "INBOX"));
  EXPECT_EQ(rows["Drafts"], P("drafts", "Drafts"));
  EXPECT_EQ(rows["Sent"], P("sent", "Sent"));
  EXPECT_EQ(rows["Trash"], P("trash", "Trash"));
  EXPECT_EQ(rows["Junk"], P("spam", "Junk"));
  EXPECT_EQ(rows["Archive"], P("archive", "Archive"));
  EXPECT_EQ(rows[encoded], P("other", "Entw\xC3\xBCrfe-" + token));
  EXPECT_EQ(rows["Projekte/" + token], P("other", "Projekte / " + token));
  EXPECT_EQ(rows.count("Gone"), 0u);
  auto drafts = find_mailbox_by_kind(lock.conn(), 1, "drafts");
  ASSERT_TRUE(drafts);
  EXPECT_EQ(*drafts, std::optional<std::string>("Drafts"));
}

TEST_F(ImapDovecot, SelectSearchFetchStoreMove) {
  const std::string user = "bob@example.test";
  const std::string mid = "fetch-" + unique_token() + "@tarvelo.test";
  ASSERT_TRUE(test::deliver_mail(user, make_mail(mid, "Uji ambil")));

  auto s_r = open(user);
  ASSERT_TRUE(s_r) << s_r.error();
  ImapSession& s = *s_r;
  auto info = s.select("INBOX");
  ASSERT_TRUE(info) << info.error();
  EXPECT_GT(info->uid_validity, 0u);
  EXPECT_GE(info->exists, 1u);
  // SELECT's own EXISTS is its answer, not a change.
  EXPECT_TRUE(s.take_unsolicited().empty());

  for (const std::string& id : {mid, "<" + mid + ">", "<<" + mid + ">>"}) {
    auto uids = find_uids_by_message_id(s, id);
    ASSERT_TRUE(uids) << uids.error();
    ASSERT_EQ(uids->size(), 1u) << id;
  }
  const uint32_t uid = find_uids_by_message_id(s, mid).value().at(0);

  auto newer = s.uid_search("UID " + std::to_string(uid) + ":*");
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->back(), uid);

  auto items = s.uid_fetch(format_uid_set({uid}), "(UID FLAGS INTERNALDATE BODY.PEEK[])");
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 1u);
  const auto& it = items->front();
  EXPECT_EQ(it.uid, uid);
  ASSERT_TRUE(it.body);
  EXPECT_NE(it.body->find("Message-ID: <" + mid + ">\r\n"), std::string::npos);
  EXPECT_NE(it.body->find("Halo, ini pesan uji."), std::string::npos);
  ASSERT_TRUE(it.flags);
  EXPECT_FALSE(has_capability(*it.flags, "\\Seen"));  // BODY.PEEK leaves it unread
  ASSERT_TRUE(it.internal_date);
  EXPECT_EQ(it.internal_date->size(), 26u) << *it.internal_date;  // dd-Mon-yyyy hh:mm:ss +zzzz

  ASSERT_TRUE(s.uid_store(format_uid_set({uid}), "+FLAGS.SILENT (\\Seen)"));
  auto flags = s.uid_fetch(std::to_string(uid), "(UID FLAGS)");
  ASSERT_TRUE(flags);
  ASSERT_EQ(flags->size(), 1u);
  EXPECT_TRUE(has_capability(flags->front().flags.value(), "\\Seen"));

  auto caps = s.capability();
  ASSERT_TRUE(caps);
  ASSERT_TRUE(has_capability(*caps, "MOVE"));
  // A move to a folder the server does not know is refused with its words.
  auto missing = s.uid_move(std::to_string(uid), "No Such Folder " + unique_token());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("Mailbox doesn't exist"), std::string::npos) << missing.error();
  ASSERT_TRUE(s.uid_move(std::to_string(uid), "Archive"));
  EXPECT_TRUE(find_uids_by_message_id(s, mid).value().empty());

  auto archived = s.examine("Archive");
  ASSERT_TRUE(archived);
  EXPECT_TRUE(archived->read_only);
  EXPECT_EQ(find_uids_by_message_id(s, mid).value().size(), 1u);

  // SELECT of a folder that does not exist: the server's text.
  auto nosuch = s.select("No Such Folder " + unique_token());
  ASSERT_FALSE(nosuch);
  EXPECT_NE(nosuch.error().find("Mailbox doesn't exist"), std::string::npos) << nosuch.error();
  EXPECT_TRUE(s.noop());
  EXPECT_TRUE(s.logout());
}

TEST_F(ImapDovecot, AppendCopyAndDeleteWithAndWithoutUidplus) {
  const std::string user = "bob@example.test";
  const std::string folder = "Uji-" + unique_token();
  auto s_r = open(user);
  ASSERT_TRUE(s_r) << s_r.error();
  ImapSession& s = *s_r;
  ASSERT_TRUE(s.create(folder));

  auto caps = s.capability();
  ASSERT_TRUE(caps);
  ASSERT_TRUE(has_capability(*caps, "UIDPLUS"));

  // APPEND sends the message as a literal; UIDPLUS names the new UID.
  const std::string a = "a-" + unique_token() + "@t";
  const std::string b = "b-" + unique_token() + "@t";
  const std::string c = "c-" + unique_token() + "@t";
  auto ra = s.append(folder, {"\\Draft", "\\Seen"}, make_mail(a, "Draf \xC3\xBC"));
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(ra->uid && ra->uid_validity);
  auto rb = s.append(folder, {}, make_mail(b, "B"));
  auto rc = s.append(folder, {"\\Seen"}, make_mail(c, "C"));
  ASSERT_TRUE(rb && rc);

  auto sel = s.select(folder);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->uid_validity, *ra->uid_validity);
  EXPECT_EQ(sel->exists, 3u);
  EXPECT_EQ(find_uids_by_message_id(s, a).value(), std::vector<uint32_t>{*ra->uid});
  auto fa = s.uid_fetch(std::to_string(*ra->uid), "(UID FLAGS)");
  ASSERT_TRUE(fa);
  EXPECT_TRUE(has_capability(fa->front().flags.value(), "\\Draft"));

  // Nothing to delete: nothing is sent, success.
  ASSERT_TRUE(delete_uids(s, {}, true));

  // With UIDPLUS only the given UIDs go, even when others carry \Deleted.
  ASSERT_TRUE(s.uid_store(std::to_string(*rc->uid), "+FLAGS.SILENT (\\Deleted)"));
  ASSERT_TRUE(delete_uids(s, {*ra->uid}, true));
  EXPECT_TRUE(find_uids_by_message_id(s, a).value().empty());
  EXPECT_EQ(find_uids_by_message_id(s, c).value().size(), 1u);

  // Copy (the path for servers without MOVE), then delete without UIDPLUS:
  // the plain EXPUNGE also removes the other message flagged \Deleted.
  ASSERT_TRUE(s.uid_copy(std::to_string(*rb->uid), "Trash"));
  ASSERT_TRUE(delete_uids(s, {*rb->uid}, false));
  EXPECT_TRUE(find_uids_by_message_id(s, b).value().empty());
  EXPECT_TRUE(find_uids_by_message_id(s, c).value().empty());
  // The expunges are the commands' own answers, not changes to report.
  for (auto& r : s.take_unsolicited()) ADD_FAILURE() << "queued " << r.name << " " << r.number;

  ASSERT_TRUE(s.examine("Trash"));
  EXPECT_EQ(find_uids_by_message_id(s, b).value().size(), 1u);

  // APPEND to a folder that does not exist: refused, the session goes on.
  auto bad = s.append("No Such Folder " + unique_token(), {"\\Seen"}, make_mail("x@t", "x"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(s.noop());
  EXPECT_TRUE(s.logout());
}

TEST_F(ImapDovecot, UnsolicitedChangesAreQueuedAndIdleSeesNewMail) {
  const std::string user = "alice@example.test";
  auto watcher_r = open(user);
  ASSERT_TRUE(watcher_r) << watcher_r.error();
  ImapSession& watcher = *watcher_r;
  ASSERT_TRUE(watcher.select("INBOX"));
  EXPECT_TRUE(watcher.take_unsolicited().empty());

  // A change made by another connection shows up as unsolicited EXISTS on
  // the next command.
  auto other_r = open(user);
  ASSERT_TRUE(other_r) << other_r.error();
  ImapSession& other = *other_r;
  ASSERT_TRUE(other.append("INBOX", {}, make_mail("q-" + unique_token() + "@t", "antre")));
  ASSERT_TRUE(watcher.noop());
  auto queued = watcher.take_unsolicited();
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.front().type, imap::Type::exists);
  EXPECT_TRUE(watcher.take_unsolicited().empty());

  // IDLE with nothing happening ends by the time-out.
  ASSERT_TRUE(watcher.idle_start());
  auto quiet = watcher.idle_wait(1500ms);
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(*quiet, IdleWake::timeout);
  ASSERT_TRUE(watcher.idle_done());
  // No command may interleave with IDLE.
  ASSERT_TRUE(watcher.idle_start());
  EXPECT_FALSE(watcher.noop());

  // A delivery while idling wakes it as a change.
  ASSERT_TRUE(test::deliver_mail(user, make_mail("idle-" + unique_token() + "@t", "Baru")));
  auto woke = watcher.idle_wait(20s);
  ASSERT_TRUE(woke) << woke.error();
  EXPECT_EQ(*woke, IdleWake::change);
  ASSERT_TRUE(watcher.idle_done());
  ASSERT_TRUE(watcher.noop());
  EXPECT_TRUE(watcher.logout());
  EXPECT_TRUE(other.logout());
}

}  // namespace
