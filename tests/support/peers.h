#pragma once
// The real test peers (Dovecot IMAP, the aiosmtpd SMTP sink) started by tests/harness/up.sh,
// as integration tests see them.
//
//   TEST(Sync, FetchesNewMail) {
//     TV_REQUIRE_PEERS();
//     const auto& p = *tv::test::peers();
//     ASSERT_TRUE(tv::test::deliver_mail("bob@example.test", raw));
//     ... connect to p.imap_host:p.imaps_port trusting p.ca_file ...
//   }
//
// The peers are found through the file named by TV_PEERS_ENV, or TV_PEERS_DIR/peers.env.
// TV_REQUIRE_PEERS() skips the test when there are none, and fails it instead when
// TV_REQUIRE_PEERS=1 is set (as the full test run does), so a missing peer never passes
// silently there.
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/result.h"

namespace tv::test {

struct TestUser {
  std::string email;     // lower case, e.g. "alice@example.test"
  std::string password;  // e.g. "alice-pw"
};

struct Peers {
  std::string dir;           // TV_PEERS_DIR: the harness folder
  std::string ca_file;       // TV_CA_FILE: the test CA that signed both servers' certificate
  std::string imap_host;     // TV_IMAP_HOST: 127.0.0.1
  int imap_port = 0;         // TV_IMAP_PORT: plain, STARTTLS offered
  int imaps_port = 0;        // TV_IMAPS_PORT: implicit TLS
  std::string smtp_host;     // TV_SMTP_HOST: 127.0.0.1
  int smtp_port = 0;         // TV_SMTP_PORT: plain, AUTH in clear
  int smtp_starttls_port = 0;  // TV_SMTP_STARTTLS_PORT: AUTH only after STARTTLS
  int smtp_tls_port = 0;     // TV_SMTP_TLS_PORT: implicit TLS
  std::string smtp_sent_dir;  // TV_SMTP_SENT_DIR: NNNN.eml + NNNN.json per accepted mail
  std::string mail_dir;      // TV_MAIL_DIR: <mail_dir>/<user>/Maildir per user
  std::vector<TestUser> users;  // TV_TEST_USERS
  long dovecot_pid = 0;      // TV_DOVECOT_PID
  long smtp_pid = 0;         // TV_SMTP_PID
  std::string dovecot_conf;  // TV_DOVECOT_CONF
  std::string dovecot_lda;   // TV_DOVECOT_LDA
  std::map<std::string, std::string> vars;  // every line of peers.env, unquoted

  // The password of a test user; empty when there is no such user.
  std::string password(std::string_view email) const;
  // The Maildir folder of `folder` ("INBOX", "Sent", "a/b", ...) for `user`, or an error for
  // an unknown user or a folder name that is not a plain relative name.
  Result<std::string> maildir_path(std::string_view user, std::string_view folder) const;
};

// Parses the text of a peers.env file (KEY=VALUE lines, values optionally in single or double
// quotes, '#' comments).  Fails when a required key is missing or a port is not a number.
Result<Peers> parse_peers_env(std::string_view text);

// The running peers, loaded once per process; nullptr when none are configured, the file is
// unreadable or malformed, or the recorded Dovecot / SMTP process is gone.
const Peers* peers();
// Why peers() is nullptr (empty when it is not).
const std::string& peers_problem();
// TV_REQUIRE_PEERS=1 is set: missing peers fail tests instead of skipping them.
bool peers_required();

// Delivers `raw_rfc822` into `folder` (default INBOX) of `user` by running dovecot-lda with
// the harness configuration, as the SMTP sink does.  Time-limited (30 s).
Status deliver_mail(std::string_view user, std::string_view raw_rfc822,
                    std::string_view folder = "INBOX");

// Messages stored in `folder` of `user` (files in the Maildir's new/ and cur/, expunged ones
// not counted; messages only flagged \Deleted still count).  INBOX, Drafts, Sent, Trash, Junk
// and Archive always exist for IMAP clients and count 0 before anything is stored there; any
// other missing folder is an error.
Result<int> maildir_count(std::string_view user, std::string_view folder = "INBOX");

// Polls maildir_count until it reaches at least `at_least` or `timeout` passes; returns the
// last count seen.
Result<int> wait_maildir_count(std::string_view user, std::string_view folder, int at_least,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs `doveadm -c <the harness config> ARGS...` and waits up to 30 s for it
// (for changes only another client or the administrator makes: expunge,
// UIDVALIDITY updates).
Status run_doveadm(std::vector<std::string> args);

}  // namespace tv::test

// Skips the current test when no peers are running, or fails it when TV_REQUIRE_PEERS=1.
// Use at the top of a TEST body or SetUp(); it returns from that function.
#define TV_REQUIRE_PEERS()                                                      \
  do {                                                                          \
    if (::tv::test::peers() == nullptr) {                                       \
      if (::tv::test::peers_required()) {                                       \
        FAIL() << "test peers required (TV_REQUIRE_PEERS=1) but missing: "      \
               << ::tv::test::peers_problem();                                  \
      } else {                                                                  \
        GTEST_SKIP() << "no test peers: " << ::tv::test::peers_problem();       \
      }                                                                         \
    }                                                                           \
  } while (0)
