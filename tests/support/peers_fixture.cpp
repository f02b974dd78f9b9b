/*
 * Implements the PeersTest fixture: SetUp leaves through TV_REQUIRE_PEERS before p_ is used,
 * points SSL_CERT_FILE at the peers' CA, then hands over to the subclass's SetUpPeers. TearDown
 * restores the IMAP time-outs only when shorten_imap_timeouts saved them.
 */
#include "support/peers_fixture.h"

#include <chrono>
#include <cstdlib>

namespace tv::test {

using namespace std::chrono_literals;

void PeersTest::SetUp() {
  TV_REQUIRE_PEERS();
  p_ = peers();
  // The one TLS context of the process, and libcurl through the SMTP
  // transport, trust exactly the test CA.
  ::setenv("SSL_CERT_FILE", p_->ca_file.c_str(), 1);
  SetUpPeers();
}

void PeersTest::TearDown() {
  if (saved_timeouts_) set_imap_timeouts(*saved_timeouts_);
}

void PeersTest::shorten_imap_timeouts() {
  // Only the first call saves, so repeated calls still restore the values from before the test.
  if (!saved_timeouts_) saved_timeouts_ = imap_timeouts();
  set_imap_timeouts({5s, 20s, 30s});
}

void PeersTest::open_state(std::shared_ptr<CredentialStore> store) {
  set_credential_store(store ? std::move(store) : std::make_shared<MemoryCredentialStore>());
  // Must run before add_account, which uses state_.
  state_ = open_app_state_for_testing(dir_.path());
}

Account PeersTest::add_account(const AccountRow& row) {
  Account a;
  {
    auto c = state_->db->lock();
    // ?2 fills both email and username; a smtp_port of 0 selects the implicit-TLS port.
    auto r = c->execute(
        "INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, smtp_port, "
        "smtp_security, username, signature, created_at) VALUES (?1, ?2, ?3, ?4, 'ssl', ?5, ?6, 'ssl', ?2, ?7, 0)",
        {row.name.empty() ? row.email : row.name, row.email, p_->imap_host, int64_t{p_->imaps_port},
         p_->smtp_host, int64_t{row.smtp_port ? row.smtp_port : p_->smtp_tls_port}, row.signature});
    EXPECT_TRUE(r) << r.error();
    auto loaded = load_account(*c, c->last_insert_rowid());
    EXPECT_TRUE(loaded) << loaded.error();
    if (loaded) a = *loaded;
  }
  if (row.with_password) {
    // An email that is not a harness user stores an empty password.
    EXPECT_TRUE(store_password(a.id, p_->password(row.email)));
  }
  return a;
}

}  // namespace tv::test
