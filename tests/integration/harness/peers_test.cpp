// The helper that integration tests use to reach the harness peers: reading peers.env, and
// seeding mail through dovecot-lda.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/peers.h"

namespace {

// A peers.env as up.sh writes it, with a comment line, an export prefix, double- and single-quoted
// values, and a password holding '=' and ':'. Each refusal case below edits one line of it.
const char* kGoodEnv =
    "# written by up.sh\n"
    "TV_PEERS_DIR=/tmp/p\n"
    "TV_CA_FILE=/tmp/p/tls/ca.pem\n"
    "export TV_IMAP_HOST=127.0.0.1\n"
    "TV_IMAP_PORT=40001\n"
    "TV_IMAPS_PORT=40002\n"
    "TV_SMTP_HOST=\"127.0.0.1\"\n"
    "TV_SMTP_PORT=40003\n"
    "TV_SMTP_STARTTLS_PORT=40004\n"
    "TV_SMTP_TLS_PORT=40005\n"
    "TV_SMTP_SENT_DIR=/tmp/p/sent\n"
    "TV_MAIL_DIR=/tmp/p/mail\n"
    "TV_TEST_USERS='alice@example.test:alice-pw bob@example.test:b=b:x'\n"
    "TV_DOVECOT_PID=123\n"
    "TV_SMTP_PID=124\n";

TEST(PeersEnv, ParsesWhatUpShWrites) {
  auto p = tv::test::parse_peers_env(kGoodEnv);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->imap_host, "127.0.0.1");
  EXPECT_EQ(p->smtp_host, "127.0.0.1");
  EXPECT_EQ(p->imap_port, 40001);
  EXPECT_EQ(p->smtp_tls_port, 40005);
  ASSERT_EQ(p->users.size(), 2u);
  EXPECT_EQ(p->password("bob@example.test"), "b=b:x");  // split at the first ':' only
  // An unknown user gets an empty password, not an error.
  EXPECT_EQ(p->password("carol@example.test"), "");
  // dovecot_conf is not a key in the file. It comes from TV_PEERS_DIR: "/tmp/p" plus
  // "/dovecot.conf".
  EXPECT_EQ(p->dovecot_conf, "/tmp/p/dovecot.conf");
  // "inbox" maps to the Maildir root. Other folders become a dot-prefixed directory with '/'
  // turned into '.', so "Projects/2024" gives ".Projects.2024".
  EXPECT_EQ(*p->maildir_path("bob@example.test", "inbox"), "/tmp/p/mail/bob@example.test/Maildir");
  EXPECT_EQ(*p->maildir_path("bob@example.test", "Projects/2024"),
            "/tmp/p/mail/bob@example.test/Maildir/.Projects.2024");
}

TEST(PeersEnv, RefusesBrokenFilesAndOddFolderNames) {
  struct Case {
    std::string from, to, error_part;
  };
  // Each case swaps one line of kGoodEnv ("from") for "to", and the parse must fail with an error
  // containing error_part. An empty "to" removes the line. A port of 70000, out of range, is
  // refused as "not a number" too.
  const Case cases[] = {
      {"TV_IMAP_PORT=40001\n", "TV_IMAP_PORT=4x\n", "TV_IMAP_PORT is not a number"},
      {"TV_SMTP_TLS_PORT=40005\n", "TV_SMTP_TLS_PORT=70000\n", "TV_SMTP_TLS_PORT is not a number"},
      {"TV_CA_FILE=/tmp/p/tls/ca.pem\n", "", "no TV_CA_FILE"},
      {"TV_TEST_USERS='alice@example.test:alice-pw bob@example.test:b=b:x'\n", "TV_TEST_USERS='alice'\n",
       "not user:password"},
      {"TV_DOVECOT_PID=123\n", "TV_DOVECOT_PID=123\nno equals sign\n", "no KEY=VALUE"},
  };
  for (const auto& c : cases) {
    std::string text = kGoodEnv;
    text.replace(text.find(c.from), c.from.size(), c.to);
    auto p = tv::test::parse_peers_env(text);
    ASSERT_FALSE(p) << c.to;
    EXPECT_NE(p.error().find(c.error_part), std::string::npos) << p.error();
  }
  auto p = tv::test::parse_peers_env(kGoodEnv);
  ASSERT_TRUE(p);
  // Refused folder names: a parent reference, a leading dot, a dot inside a name (which the dot
  // encoding would confuse with a '/'), an empty segment, an absolute path, and an empty name.
  for (const char* bad : {"../x", ".hidden", "a.b", "a//b", "/abs", ""})
    EXPECT_FALSE(p->maildir_path("bob@example.test", bad)) << bad;
  // A user not listed in TV_TEST_USERS has no maildir path, even for INBOX.
  EXPECT_FALSE(p->maildir_path("mallory@example.test", "INBOX"));
}

TEST(PeersDelivery, DeliverMailLandsInTheNamedFolder) {
  TV_REQUIRE_PEERS();
  const auto& p = *tv::test::peers();
  const std::string user = p.users.back().email;
  // The process id makes the folder new on each run, so the "not there yet" check below holds.
  const std::string folder = "HarnessSelfTest" + std::to_string(::getpid());
  const std::string raw =
      "From: seed@example.test\r\nTo: " + user +
      "\r\nSubject: seeded\r\nMessage-ID: <seed." + folder + "@example.test>\r\n\r\nhello\r\n";

  auto inbox_before = tv::test::maildir_count(user, "INBOX");
  ASSERT_TRUE(inbox_before) << inbox_before.error();
  ASSERT_TRUE(tv::test::deliver_mail(user, raw));
  auto inbox_after = tv::test::maildir_count(user, "INBOX");
  ASSERT_TRUE(inbox_after) << inbox_after.error();
  // At least one more, not exactly one, which allows for other mail arriving in the same INBOX.
  EXPECT_GE(*inbox_after, *inbox_before + 1);

  EXPECT_FALSE(tv::test::maildir_count(user, folder));  // not there yet
  auto junk = tv::test::maildir_count(user, "Junk");     // listed from the start, made lazily
  ASSERT_TRUE(junk) << junk.error();
  auto st = tv::test::deliver_mail(user, raw, folder);
  ASSERT_TRUE(st) << st.error();
  // The count in the new folder is waited for until it reaches 1, not read once.
  auto n = tv::test::wait_maildir_count(user, folder, 1);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1);
}

TEST(PeersDelivery, DeliverMailRefusesUnknownUsersAndEmptyMail) {
  TV_REQUIRE_PEERS();
  const auto& p = *tv::test::peers();
  // A name shaped like an option is refused as not a test user.
  auto st = tv::test::deliver_mail("-d", "Subject: x\r\n\r\nx\r\n");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("not a test user"), std::string::npos) << st.error();
  // An empty mail is refused even for a real test user.
  EXPECT_FALSE(tv::test::deliver_mail(p.users.front().email, ""));
}

}  // namespace
