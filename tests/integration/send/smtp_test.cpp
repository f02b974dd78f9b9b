// Sending through the harness SMTP server (aiosmtpd delivering into Dovecot)
// and reading the mail back over IMAP with the program's own client.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "integration/send/send_fixture.h"
#include "core/random.h"
#include "send/mime.h"
#include "send/smtp.h"
#include "support/test_support.h"
#include "unit/send/parsed_mail.h"

using namespace tv;
using namespace tvsend;

namespace {

class Smtp : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE_PEERS();
    trust_harness_ca();
    saved_ = smtp_timeouts();
  }
  void TearDown() override { set_smtp_timeouts(saved_); }

  static Result<BuiltMail> mail_to(const Account& from, const std::string& to,
                                   const std::string& subject) {
    OutgoingMail m;
    m.to = split_address_list(to);
    m.subject = subject;
    m.text = "Halo,\nini uji kirim — café.\n.\nbaris setelah titik\n";
    m.html = "<p>Halo <b>uji</b></p><img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\">";
    m.attachments = {{"Daftar harga ü.csv", "text/csv", "a;b\nc;d\n"}};
    return build_mime_message(from, m, true);
  }

  // The sink's record of the last accepted message.
  static std::string last_sink_record() {
    const auto& p = *test::peers();
    std::string best;
    for (const auto& e : std::filesystem::directory_iterator(p.smtp_sent_dir))
      if (e.path().extension() == ".json" && e.path().filename().string() > best)
        best = e.path().filename().string();
    std::ifstream f(std::filesystem::path(p.smtp_sent_dir) / best);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  SmtpTimeouts saved_;
};

}  // namespace

TEST_F(Smtp, SendsOverEachSecurityAndTheMailArrives) {
  struct Case {
    const char* security;
    int port;
    const char* listener;
    bool tls;
  };
  const auto& p = *test::peers();
  const std::vector<Case> cases = {
      {"ssl", p.smtp_tls_port, "tls", true},
      {"starttls", p.smtp_starttls_port, "starttls", true},
      {"none", p.smtp_port, "plain", false},
      // Only the exact lower-case word means STARTTLS; anything else is TLS
      // from the first byte.
      {"STARTTLS", p.smtp_tls_port, "tls", true},
      {"", p.smtp_tls_port, "tls", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security);
    Account alice = harness_account("alice@example.test", c.security, c.port);
    std::string subject = std::string("Uji kirim ") + c.security + " " + random_uuid();
    auto built = mail_to(alice, "Bob <bob@example.test>", subject);
    ASSERT_TRUE(built) << built.error();
    auto t = make_smtp_transport(alice, "alice-pw");
    ASSERT_TRUE(t) << t.error();
    auto sent = smtp_send(*t, *built);
    ASSERT_TRUE(sent) << sent.error();

    std::string rec = last_sink_record();
    EXPECT_NE(rec.find(std::string("\"listener\": \"") + c.listener + "\""), std::string::npos) << rec;
    EXPECT_NE(rec.find(std::string("\"tls\": ") + (c.tls ? "true" : "false")), std::string::npos) << rec;
    EXPECT_NE(rec.find("\"auth_user\": \"alice@example.test\""), std::string::npos) << rec;

    auto raw = fetch_over_imap("bob@example.test", built->message_id);
    ASSERT_TRUE(raw) << raw.error();
    auto mail = test::parse_mail(*raw);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->subject, subject);
    EXPECT_EQ(mail->message_id, built->message_id);
    EXPECT_EQ(mail->root.shape(),
              "multipart/mixed[multipart/alternative[text/plain,multipart/related[text/html,"
              "image/gif]],text/csv]");
    auto leaves = mail->leaves();
    // A line holding only "." survives the SMTP transfer.
    EXPECT_EQ(leaves[0]->data, "Halo,\r\nini uji kirim — café.\r\n.\r\nbaris setelah titik\r\n");
    EXPECT_EQ(leaves[3]->filename, "Daftar harga ü.csv");
    EXPECT_EQ(leaves[3]->data, "a;b\nc;d\n");
  }
}

TEST_F(Smtp, RefusalsCarryTheServersWords) {
  Account alice = harness_account("alice@example.test", "starttls");
  // A recipient the server does not know: its 550 reply is in the text.
  auto built = mail_to(alice, "bob@example.test, nobody@example.test", "Ditolak");
  ASSERT_TRUE(built);
  auto t = make_smtp_transport(alice, "alice-pw");
  ASSERT_TRUE(t);
  auto r = smtp_send(*t, *built);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Pengiriman gagal: ", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("550 5.1.1 No such user here"), std::string::npos) << r.error();

  // A wrong password: the server's refusal of AUTH, and never the password.
  auto wrong = make_smtp_transport(alice, "salah-sandi-123");
  ASSERT_TRUE(wrong);
  auto built2 = mail_to(alice, "bob@example.test", "Sandi salah");
  ASSERT_TRUE(built2);
  auto denied = smtp_send(*wrong, *built2);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().rfind("Pengiriman gagal: ", 0), 0u) << denied.error();
  EXPECT_NE(denied.error().find("535"), std::string::npos) << denied.error();
  EXPECT_NE(denied.error().find("Authentication"), std::string::npos) << denied.error();
  EXPECT_EQ(denied.error().find("salah-sandi"), std::string::npos);
}

TEST_F(Smtp, CertificatesAreVerified) {
  // A CA of the same name but another key, and the system roots alone:
  // neither vouches for the harness server, over implicit TLS or STARTTLS.
  test::TempDir dir;
  std::string cmd = std::string("sh '") + TARVELO_SOURCE_DIR + "/tests/harness/mkcerts.sh' '" +
                    dir.path().string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string other_ca = (dir.path() / "ca.pem").string();
  for (const char* trust : {other_ca.c_str(), ""}) {
    if (*trust)
      setenv("SSL_CERT_FILE", trust, 1);
    else
      unsetenv("SSL_CERT_FILE");
    for (const char* sec : {"ssl", "starttls"}) {
      SCOPED_TRACE(std::string(sec) + " trusting " + (*trust ? trust : "the system roots"));
      Account alice = harness_account("alice@example.test", sec);
      auto built = mail_to(alice, "bob@example.test", "Sertifikat");
      ASSERT_TRUE(built);
      auto t = make_smtp_transport(alice, "alice-pw");
      ASSERT_TRUE(t);
      auto r = smtp_send(*t, *built);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().rfind("Pengiriman gagal: ", 0), 0u) << r.error();
      EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
    }
  }
  trust_harness_ca();
}

TEST_F(Smtp, StartTlsIsRequiredWhenChosen) {
  // The plain listener offers no STARTTLS: a "starttls" account must not
  // fall back to sending its password in the clear.
  Account alice = harness_account("alice@example.test", "starttls", test::peers()->smtp_port);
  auto built = mail_to(alice, "bob@example.test", "Tanpa TLS");
  ASSERT_TRUE(built);
  auto t = make_smtp_transport(alice, "alice-pw");
  ASSERT_TRUE(t);
  auto r = smtp_send(*t, *built);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Pengiriman gagal: ", 0), 0u) << r.error();
}

TEST_F(Smtp, HostAndPortOnlyFromTheirParts) {
  Account a = harness_account("alice@example.test", "ssl");
  for (const char* host : {"", "smtp.example.test/evil", "a b", "x@127.0.0.1", "127.0.0.1:25",
                           "host\r\nRCPT TO:<x@y>"}) {
    a.smtp_host = host;
    auto t = make_smtp_transport(a, "pw");
    ASSERT_FALSE(t) << host;
    EXPECT_EQ(t.error(), "Bad hostname") << host;
  }
  a.smtp_host = "127.0.0.1";
  a.smtp_port = 0;
  EXPECT_FALSE(make_smtp_transport(a, "pw"));
}

TEST_F(Smtp, ASilentServerFailsTheSendInTime) {
  ScriptedSmtp silent({.silent = true});
  set_smtp_timeouts({std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)});
  Account a = harness_account("alice@example.test", "none", silent.port());
  auto built = mail_to(a, "bob@example.test", "Diam");
  ASSERT_TRUE(built);
  auto t = make_smtp_transport(a, "alice-pw");
  ASSERT_TRUE(t);
  auto t0 = std::chrono::steady_clock::now();
  auto r = smtp_send(*t, *built);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Pengiriman gagal: ", 0), 0u) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

namespace {

// A message of `bytes` CRLF lines, addressed by hand.
BuiltMail big_mail(size_t bytes) {
  BuiltMail m;
  m.envelope = {"alice@example.test", {"bob@example.test"}};
  m.raw = "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: besar\r\n\r\n";
  std::string line(76, 'x');
  line += "\r\n";
  while (m.raw.size() < bytes) m.raw += line;
  m.message_id = "big@example.test";
  return m;
}

}  // namespace

TEST_F(Smtp, AStallInTheMiddleOfTheMessageIsCutOff) {
  ScriptedSmtp stalls({.stall_in_data = true});
  set_smtp_timeouts({std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)});
  Account a = harness_account("alice@example.test", "none", stalls.port());
  auto t = make_smtp_transport(a, "pw");
  ASSERT_TRUE(t);
  auto t0 = std::chrono::steady_clock::now();
  // Larger than what the socket buffers of both ends can swallow.
  auto r = smtp_send(*t, big_mail(24u << 20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Pengiriman gagal: ", 0), 0u) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

TEST_F(Smtp, ASlowButMovingUploadIsNotCutOff) {
  // The upload takes several times the stall bound while bytes keep moving:
  // no total time-out cuts it off. (The final reply must still come within
  // the bound once the last bytes have been handed to the system, so the
  // peer reads fast enough to drain what the socket buffers hold in time.)
  ScriptedSmtp slow({.data_pace = 1 << 20});
  set_smtp_timeouts({std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)});
  Account a = harness_account("alice@example.test", "none", slow.port());
  auto t = make_smtp_transport(a, "pw");
  ASSERT_TRUE(t);
  BuiltMail m = big_mail(40u << 20);
  auto t0 = std::chrono::steady_clock::now();
  auto r = smtp_send(*t, m);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(took, std::chrono::milliseconds(3000));
  EXPECT_GE(slow.data_bytes() + 64, m.raw.size());
}
