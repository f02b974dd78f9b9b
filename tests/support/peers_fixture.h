#pragma once
// The common start of the tests against the harness peers (Dovecot and the
// SMTP sink): the peers must be running, the harness CA is trusted, and the
// pieces most of these tests need (short IMAP time-outs, a fresh state, an
// account of a harness user with its password) are one call each.
//
//   class SyncDovecot : public tv::test::PeersTest {
//    protected:
//     void SetUpPeers() override {
//       shorten_imap_timeouts();
//       open_state();
//       account_ = add_account({.email = "dewi@example.test"});
//     }
//   };
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/accounts.h"
#include "core/app_state.h"
#include "mail/imap/session.h"
#include "support/peers.h"
#include "support/test_support.h"

namespace tv::test {

class PeersTest : public ::testing::Test {
 protected:
  // Skips or fails the test as TV_REQUIRE_PEERS() says when the peers are
  // missing; else trusts the harness CA (SSL_CERT_FILE) and runs SetUpPeers().
  void SetUp() final;
  // Puts back the IMAP time-outs; a fixture that has its own TearDown calls this one last.
  void TearDown() override;
  // The fixture's own preparation, run only when the peers are there.
  virtual void SetUpPeers() {}

  // Time-outs short enough that a stuck peer fails the test, not the run.
  void shorten_imap_timeouts();
  // A fresh, migrated state in dir_, with `store` (in memory when null) as
  // the process's credential store.
  void open_state(std::shared_ptr<CredentialStore> store = nullptr);

  struct AccountRow {
    std::string email;        // a harness user; also the user name
    std::string name;         // the sender name; the address when empty
    int smtp_port = 0;        // 0: the sink's implicit-TLS port
    std::string signature;
    bool with_password = true;  // store the user's harness password for it
  };
  // Inserts an account of a harness user into state_'s database (IMAP and
  // SMTP over implicit TLS on the harness hosts) and loads it back.
  Account add_account(const AccountRow& row);

  const Peers* p_ = nullptr;
  TempDir dir_;
  std::shared_ptr<AppState> state_;

 private:
  std::optional<ImapTimeouts> saved_timeouts_;
};

}  // namespace tv::test
