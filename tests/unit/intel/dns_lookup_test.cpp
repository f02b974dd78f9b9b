/*
 * Checks the DNS-over-HTTPS lookups against two loopback resolvers from doh_fixture.h: the first
 * resolver is always asked, and the second only when the first's reply is unusable. Tests steer
 * each resolver with set() or answer_from_both(), then read asked() and questions() to see which
 * resolver was reached and with what. doh_query gives the raw outcome or an error text, while
 * lookup_txt and lookup_mx_hosts turn answers into record texts and host names. Provider
 * classification, DKIM selector lists and record recognisers are checked without any network.
 */
#include "doh_fixture.h"

#include <gtest/gtest.h>

#include "intel/dns_lookup.h"

using namespace tv;

namespace {

class DohTest : public test::DohSuite {
 protected:
  // The suite shares one resolver pair, so each test starts from an empty zone and zeroed
  // counters; otherwise an earlier test's handlers and counts would carry over.
  void SetUp() override {
    dns_->answer_from_both(test::DnsZone());
    dns_->reset_counts();
  }
};

// Builds one resolver reply, an HTTP status and a body, for the fallback cases.
std::pair<int, std::string> body(int status, std::string text) { return {status, std::move(text)}; }

}  // namespace

TEST_F(DohTest, TheFirstResolversAnswerIsFinal) {
  test::DnsZone zone;
  zone.add("example.com", "TXT", {test::txt("v=spf1 -all")});
  dns_->answer_from_both(zone);
  auto r = lookup_txt(make_http_agent(), "example.com");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::vector<std::string>{"v=spf1 -all"});
  // Status 0 from the first resolver ends the lookup, so asked(0) is 1 and the second's counter
  // stays at zero.
  EXPECT_EQ(dns_->asked(0), 1);
  EXPECT_EQ(dns_->asked(1), 0) << "the second resolver is not asked";

  // A name that does not exist is final too, and no error.
  auto none = lookup_txt(make_http_agent(), "nothing.example.com");
  // A name with no records gets status 3 from the zone, which lookup_txt turns into an empty list
  // rather than an error.
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(dns_->asked(1), 0);
}

TEST_F(DohTest, UnusableAnswersFallOverToTheSecondResolver) {
  const std::string good = R"({"Status":0,"Answer":[{"type":16,"data":"\"second\""}]})";
  struct Case {
    const char* what;
    std::pair<int, std::string> first;
  };
  // Each case is a first reply that must not count as an answer: status 2, a missing or
  // non-integer Status, a Status of 2^63 which exceeds a signed 64-bit integer, a non-JSON body,
  // an HTTP error, or a JSON object placed after kDnsBodyLimit + 1 spaces.
  const std::vector<Case> cases = {
      {"server failure", body(200, R"({"Status":2})")},
      {"no Status", body(200, R"({"Answer":[{"type":16,"data":"\"first\""}]})")},
      {"Status not an integer", body(200, R"({"Status":0.0,"Answer":[]})")},
      {"Status out of range", body(200, R"({"Status":9223372036854775808})")},
      {"not JSON", body(200, "<html>busy</html>")},
      {"HTTP 503", body(503, "busy")},
      {"a body over the limit", body(200, std::string(kDnsBodyLimit + 1, ' ') + "{}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dns_->reset_counts();
    // The handlers capture c by reference; the lookup finishes inside this iteration, so c is
    // still alive whenever the server calls them.
    dns_->set(0, [&](const std::string&, const std::string&) { return c.first; });
    dns_->set(1, [&](const std::string&, const std::string&) { return body(200, good); });
    auto r = lookup_txt(make_http_agent(), "example.com");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, std::vector<std::string>{"second"});
    EXPECT_EQ(dns_->asked(0), 1);
    // Exactly one question reached each resolver per case: one try each, with no retries.
    EXPECT_EQ(dns_->asked(1), 1);
  }
}

TEST_F(DohTest, WhenBothFailTheLastUsableFailureIsTold) {
  dns_->set(0, [](const std::string&, const std::string&) { return body(200, R"({"Status":2})"); });
  dns_->set(1, [](const std::string&, const std::string&) { return body(200, R"({"Status":5})"); });
  // Status 2 from the first and 5 from the second are both usable replies, so the error names the
  // later one, status 5.
  auto both = doh_query(make_http_agent(), "example.com", "TXT");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "DNS tidak bisa dicek (DNS status 5)");

  // The second now returns an object without Status, which is unusable, so the error falls back to
  // the first resolver's status 2.
  dns_->set(1, [](const std::string&, const std::string&) { return body(200, R"({})"); });
  EXPECT_EQ(doh_query(make_http_agent(), "example.com", "TXT").error(),
            "DNS tidak bisa dicek (DNS status 2)");

  // Neither body is JSON: nothing usable was said.
  dns_->set(0, [](const std::string&, const std::string&) { return body(200, "nope"); });
  dns_->set(1, [](const std::string&, const std::string&) { return body(200, "nope"); });
  // When neither reply is usable, the error carries the no-reply text instead of a status, and
  // lookup_txt passes the same text on.
  EXPECT_EQ(doh_query(make_http_agent(), "example.com", "TXT").error(),
            "DNS tidak bisa dicek (tidak ada respons)");
  EXPECT_EQ(lookup_txt(make_http_agent(), "example.com").error(),
            "DNS tidak bisa dicek (tidak ada respons)");
}

TEST_F(DohTest, AFirstResolverOutOfReachLeavesItsFailureText) {
  // refusing is built from routes that point the first resolver's host at a closed loopback port,
  // so connecting to it fails.
  test::HttpRoutes refusing(dns_->routes_first_refusing());
  dns_->set(1, [](const std::string&, const std::string&) { return body(200, "not json"); });
  auto r = doh_query(make_http_agent(), "example.com", "TXT");
  ASSERT_FALSE(r);
  // The second's non-JSON body says nothing usable, so the error keeps the first's connection
  // failure text; matching "onnect" accepts it in either capitalisation.
  EXPECT_EQ(r.error().rfind("DNS tidak bisa dicek (", 0), 0u) << r.error();
  EXPECT_NE(r.error().find("onnect"), std::string::npos) << r.error();
  EXPECT_EQ(dns_->asked(1), 1);
}

TEST_F(DohTest, QuestionsCarryTheNameAndTypeAsQueryValues) {
  // The fixture records each question as the decoded name and type query values joined by a space.
  dns_->clear_questions();
  (void)doh_query(make_http_agent(), "s1._domainkey.ex-ample.com", "TXT");
  (void)doh_query(make_http_agent(), "a b&c=d", "MX");
  EXPECT_EQ(dns_->questions(),
            (std::vector<std::string>{"s1._domainkey.ex-ample.com TXT", "a b&c=d MX"}));
  // doh_url leaves letters, digits, dots, hyphens and underscores as they are and percent-encodes
  // a space as %20 and an ampersand as %26.
  EXPECT_EQ(doh_url("https://dns.google", "/resolve", "_dmarc.x-y.com", "TXT"),
            "https://dns.google/resolve?name=_dmarc.x-y.com&type=TXT");
  EXPECT_EQ(doh_url("https://dns.google", "/resolve", "a b&c", "MX"),
            "https://dns.google/resolve?name=a%20b%26c&type=MX");
}

TEST_F(DohTest, TxtAnswersBecomeRecordTexts) {
  test::DnsZone zone;
  // Type 5 is a CNAME and is skipped; type 16 pieces in quotes are joined with nothing between
  // them, so the two SPF pieces become one string with a single space.
  zone.add("example.com", "TXT",
           {{5, "alias.example.net."},
            {16, R"("v=spf1 include:_spf.google.com " "~all")"},
            {16, R"( "a \"quoted\" \\ word" )"},
            {16, "unquoted text"},
            {16, ""}});
  zone.add("mail.example.com", "MX",
           {{15, "10 MX1.Example.COM."}, {15, "20 mx2.example.com"}, {16, "ignored"}, {15, ""}});
  dns_->answer_from_both(zone);
  auto r = lookup_txt(make_http_agent(), "example.com");
  ASSERT_TRUE(r) << r.error();
  // Escaped quotes and backslashes lose their backslash, blanks around the quoted text go,
  // unquoted data passes as it is, and empty data gives an empty text.
  EXPECT_EQ(*r, (std::vector<std::string>{"v=spf1 include:_spf.google.com ~all",
                                          R"(a "quoted" \ word)", "unquoted text", ""}));
  // MX answers lose their preference number and trailing dot and come out in lower case; the type
  // 16 answer is dropped, and empty MX data stays as an empty host.
  EXPECT_EQ(lookup_mx_hosts(make_http_agent(), "mail.example.com"),
            (std::vector<std::string>{"mx1.example.com", "mx2.example.com", ""}));

  // Status 3 gives nothing, whatever answers come with it.
  dns_->set(0, [](const std::string&, const std::string&) {
    // Only the first resolver changes; the second still serves the zone's TXT records, so an empty
    // result shows that status 3 ended the lookup without falling over.
    return body(200, R"({"Status":3,"Answer":[{"type":16,"data":"\"x\""}]})");
  });
  EXPECT_TRUE(lookup_txt(make_http_agent(), "example.com")->empty());
  // A failed MX lookup is an empty list.
  dns_->set(0, [](const std::string&, const std::string&) { return body(500, ""); });
  dns_->set(1, [](const std::string&, const std::string&) { return body(500, ""); });
  // Both resolvers failing with HTTP 500 gives an empty host list, the same as a name without MX
  // records.
  EXPECT_TRUE(lookup_mx_hosts(make_http_agent(), "mail.example.com").empty());
}

TEST(MailProviders, HostNamesTellTheProvider) {
  struct Case {
    const char* host;
    std::optional<MailProvider> provider;
  };
  // Matching ignores case; googlemail, outlook.de and zoho.eu hosts are recognised, while
  // zohomail.com is not.
  const std::vector<Case> cases = {
      {"smtp.gmail.com", MailProvider::google},
      {"ASPMX.L.GOOGLE.COM", MailProvider::google},
      {"smtp.googlemail.com", MailProvider::google},
      {"smtp.office365.com", MailProvider::microsoft},
      {"smtp-mail.outlook.com", MailProvider::microsoft},
      {"example-com.mail.protection.outlook.de", MailProvider::microsoft},
      {"smtp.zoho.com", MailProvider::zoho},
      {"mx.zoho.eu", MailProvider::zoho},
      {"smtp.zohomail.com", std::nullopt},  // "zoho." only
      {"mail.niagahoster.co.id", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_mail_provider(c.host), c.provider) << c.host;

  EXPECT_EQ(provider_info(MailProvider::google).display_name, "Google Workspace");
  EXPECT_EQ(provider_info(MailProvider::microsoft).display_name, "Microsoft 365");
  EXPECT_EQ(provider_info(MailProvider::zoho).display_name, "Zoho Mail");
  EXPECT_EQ(provider_info(MailProvider::hosting).display_name, "Hosting / server lain");
  // hosting suggests "a mx" for SPF and has no spf_match value, while zoho's match text is "zoho".
  EXPECT_EQ(provider_info(MailProvider::hosting).spf_suggestion, "a mx");
  EXPECT_FALSE(provider_info(MailProvider::hosting).spf_match);
  EXPECT_EQ(provider_info(MailProvider::zoho).spf_match, "zoho");
}

TEST(MailProviders, ProbeListsPutTheProvidersOwnSelectorsFirst) {
  // Both lists are one 15-name order with the provider's own selectors moved to the front; zoho is
  // the one name outside that order, so the zoho list has 16.
  EXPECT_EQ(dkim_probe_list(MailProvider::zoho),
            (std::vector<std::string>{"zmail", "zoho", "default", "mail", "dkim", "k1", "k2", "s1",
                                      "s2", "selector1", "selector2", "google", "email", "smtp",
                                      "hostingermail1", "x"}));
  EXPECT_EQ(dkim_probe_list(MailProvider::microsoft),
            (std::vector<std::string>{"selector1", "selector2", "default", "mail", "dkim", "k1",
                                      "k2", "s1", "s2", "google", "zmail", "email", "smtp",
                                      "hostingermail1", "x"}));
  // Google's list keeps 15 names with google first, and the hosting list also has 15.
  EXPECT_EQ(dkim_probe_list(MailProvider::google).size(), 15u);
  EXPECT_EQ(dkim_probe_list(MailProvider::google).front(), "google");
  EXPECT_EQ(dkim_probe_list(MailProvider::hosting).size(), 15u);
}

TEST(RecordTests, SpfDmarcAndDkimRecordsAreRecognised) {
  // SPF detection skips leading blanks and ignores case but needs the whole v=spf1 tag at the
  // start: v=spf is too short, and the tag after other text does not count.
  EXPECT_TRUE(is_spf_record("  V=SPF1 -all"));
  EXPECT_TRUE(is_spf_record("v=spf1"));
  EXPECT_FALSE(is_spf_record("v=spf"));
  EXPECT_FALSE(is_spf_record("x v=spf1"));
  EXPECT_TRUE(is_dmarc_record("v=DMARC1; p=none"));
  EXPECT_FALSE(is_dmarc_record("v=spf1 -all"));

  struct Case {
    const char* text;
    bool key;
  };
  // A DKIM record counts as holding a key when a p tag has a non-blank value; the tag may be upper
  // case, blanks may surround the equals sign, and no v=DKIM1 is needed.
  const std::vector<Case> cases = {
      {"v=DKIM1; k=rsa; p=MIIBIjANBgkq", true},
      {"v=DKIM1; k=rsa; p=", false},
      {"v=DKIM1; k=rsa; p=   ", false},
      {"v=DKIM1; k=rsa; P=MIIB", true},
      {"k=ed25519; p = abc", true},
      {"v=DKIM1; k=rsa", false},
      {"google-site-verification=abc", false},
      {"p=abc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(inspect_dkim_record(c.text), c.key) << c.text;

  // A Result built from a plain vector holds a success.
  Result<std::vector<std::string>> found = std::vector<std::string>{"  ", "v=DKIM1; p=x "};
  // The first text is blank, so the second is picked, kept with its trailing space, and tagged
  // with the selector passed in.
  auto f = first_dkim_record("s1", found);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->selector, "s1");
  EXPECT_EQ(f->record, "v=DKIM1; p=x ");
  // A failed lookup and a list of only blank texts both give no record.
  EXPECT_FALSE(first_dkim_record("s1", Result<std::vector<std::string>>(fail("x"))));
  EXPECT_FALSE(first_dkim_record("s1", std::vector<std::string>{" "}));
}
