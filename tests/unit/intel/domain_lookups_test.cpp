// The mail-exchanger and registration-age lookups against loopback
// resolvers and services, the date reader they share, and the host-name
// check that comes before any address is built.
#include "domain_fixture.h"

#include <gtest/gtest.h>

#include "core/domain_rules.h"
#include "intel/date_text.h"
#include "intel/domain_lookups.h"
#include "intel/list_rank.h"

using namespace tv;

// Most expectations are 1709600400, which is 5 March 2024 01:00 UTC; 1709596800 is midnight UTC of
// that day.
TEST(ParseDateText, TheThreeFormsAndWhatIsNoDate) {
  const std::optional<int64_t> kNone;
  // In the mail form the weekday must match and a zone is needed, a trailing "(UTC)" note is
  // allowed, "24" reads as 2024, and 03:00 EST, five hours behind UTC, gives 08:00 UTC or
  // 1709625600. In the ISO form a lower-case t or a space may separate date and time, and
  // fractions and Z are accepted; a time without a zone yields midnight. Dates must be zero-padded
  // year-month-day and real: 2024-02-30 is refused, while the leap day gives 1709164800, five days
  // before that midnight.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"Tue, 05 Mar 2024 08:00:00 +0700", 1709600400},
      {"  Tue, 5 Mar 2024 01:00:00 GMT\n", 1709600400},
      {"5 March 2024 01:00 +0000", 1709600400},
      {"Tue, 05 Mar 2024 01:00:00 -0000 (UTC)", 1709600400},
      {"Tue, 05 Mar 24 03:00:00 EST", 1709625600},
      {"Wed, 05 Mar 2024 08:00:00 +0700", kNone},  // the weekday does not fit the date
      {"Tue, 05 Mar 2024 08:00:00", kNone},
      {"2024-03-05T01:00:00+00:00", 1709600400},
      {"2024-03-05 01:00:00Z", 1709600400},
      {"2024-03-05t08:00:00.123456+07:00", 1709600400},
      {"2024-03-04T23:00:00-02:00", 1709600400},
      {"2024-03-05T01:00:00+24:00", 1709596800},  // offset too large: midnight of the date
      {"2024-03-05T01:00", 1709596800},
      {"2024-03-05", 1709596800},
      {"2024-02-30", kNone},
      {"2024-02-29", 1709164800},
      {"05/03/2024", kNone},
      {"2024-3-5", kNone},
      {"", kNone},
      {"garbage", kNone},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_date_text(text), want) << text;
}

TEST(HostName, OnlyNamesThatCannotChangeAnAddress) {
  // Accepted: a punycode label, a raw UTF-8 label, a name of digits and a single label.
  for (const char* ok : {"example.com", "a-b.co.id", "xn--mnchen-3ya.de", "münchen.de", "1.2", "x"})
    EXPECT_TRUE(is_host_name(ok)) << ok;
  // Rejected: empty labels, a trailing dot, anything that could add a path, query, fragment, user,
  // port or escape to a URL, an underscore, and any white space or invalid byte.
  for (const char* bad : {"", "a..com", ".a.com", "a.com.", "a b.com", "a/b.com", "a.com/x", "a?.com",
                          "a#b.com", "user@a.com", "a.com:80", "a%2f.com", "a_b.com", "a\tb.com",
                          "a\xc2\xa0" "b.com", "\xff.com"})
    EXPECT_FALSE(is_host_name(bad)) << bad;
  // A label may hold 63 characters but not 64.
  EXPECT_TRUE(is_host_name(std::string(63, 'a') + ".com"));
  EXPECT_FALSE(is_host_name(std::string(64, 'a') + ".com"));
  std::string long_name;
  while (long_name.size() < 250) long_name += "abcdefgh.";
  // Nine-character pieces are added until the name reaches 252 characters, so with "com" it is 255
  // long and refused overall though every label is short.
  EXPECT_FALSE(is_host_name(long_name + "com"));
}

class DomainLookupsTest : public test::DomainServicesSuite {
 protected:
  // The services and resolvers are shared by the suite, so each test clears their replies,
  // counters, recorded requests and questions, and empties the zone.
  void SetUp() override {
    services_->reset();
    dns_->reset_counts();
    dns_->clear_questions();
    dns_->answer_from_both(test::DnsZone());
  }
  // Wraps a JSON value as an HTTP 200 resolver body.
  static std::pair<int, std::string> reply(const json& j) { return {200, j.dump()}; }

  test::HttpRoutes routes_{services_->routes(*dns_, "example.com")};
  HttpAgent agent_ = make_http_agent();
};

TEST_F(DomainLookupsTest, MailExchangerAnswers) {
  using R = std::pair<int, std::string>;
  const json mx = {{"Status", 0}, {"Answer", {{{"type", 15}, {"data", "10 mx.example.com."}}}}};
  struct Case {
    const char* what;
    test::Resolve first, second;
    // want is true when an MX record comes back, false when the resolver finally says there is
    // none, and empty when nothing usable came; second_asked shows whether the fallback ran.
    std::optional<bool> want;
    int second_asked;
  };
  // Turns a fixed status and body into a resolver handler that ignores the question.
  auto fixed = [](R r) { return [r](const std::string&, const std::string&) { return r; }; };
  // Status 0 or 3 is final even with no MX in it, so the second is not asked; status 2, a Status
  // of 0.0 and a missing Status are unusable, and the second's reply decides.
  const std::vector<Case> cases = {
      {"no Answer under status 0", fixed(reply({{"Status", 0}})), fixed(reply(mx)), false, 0},
      {"server failure, then MX", fixed(reply({{"Status", 2}})), fixed(reply(mx)), true, 1},
      {"only a CNAME",
       fixed(reply({{"Status", 0}, {"Answer", {{{"type", 5}, {"data", "x.example.net."}}}}})),
       fixed(reply(mx)), false, 0},
      {"status 0.0 is no answer", fixed(reply({{"Status", 0.0}, {"Answer", mx["Answer"]}})),
       fixed(reply({{"Status", 3}})), false, 1},
      {"no such name", fixed(reply({{"Status", 3}})), fixed(reply(mx)), false, 0},
      {"not JSON, then HTTP 500", fixed(R{200, "<html>"}), fixed(R{500, ""}), std::nullopt, 1},
      {"missing Status", fixed(reply({{"Answer", mx["Answer"]}})), fixed(reply(mx)), true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dns_->reset_counts();
    dns_->set(0, c.first);
    dns_->set(1, c.second);
    EXPECT_EQ(check_mx(agent_, "example.com"), c.want);
    EXPECT_EQ(dns_->asked(0), 1);
    EXPECT_EQ(dns_->asked(1), c.second_asked);
  }
  dns_->clear_questions();
  dns_->reset_counts();
  // "a b.com" fails the host-name check, so check_mx gives no answer before either resolver is
  // asked.
  EXPECT_EQ(check_mx(agent_, "a b.com"), std::nullopt);
  EXPECT_EQ(dns_->asked(0) + dns_->asked(1), 0) << "no address is built from a non-host";
}

TEST_F(DomainLookupsTest, BothResolversUnreachableGiveNoAnswer) {
  // Both resolver names go to a closed loopback port, so no reply, usable or not, ever arrives.
  test::HttpRoutes refusing{{"cloudflare-dns.com:443:127.0.0.1:" + std::to_string(test::closed_loopback_port()),
                             "dns.google:443:127.0.0.1:" + std::to_string(test::closed_loopback_port())}};
  EXPECT_EQ(check_mx(make_http_agent(), "example.com"), std::nullopt);
}

TEST_F(DomainLookupsTest, RegistrationAgeFromRdapElseTheArchive) {
  const json other = {{"eventAction", "last changed"}, {"eventDate", "2020-01-01T00:00:00Z"}};
  const json reg = {{"eventAction", "registration"}, {"eventDate", "2010-06-01T12:00:00Z"}};
  const json unreadable = {{"eventAction", "registration"}, {"eventDate", 20100601}};
  // The archive's JSON form is a header row then one row per capture; 20120304050607 reads as
  // 2012-03-04 05:06:07 UTC, which is 1330837567.
  const std::string capture = json::array({{"timestamp"}, {"20120304050607"}}).dump();
  struct Case {
    const char* what;
    test::Reply rdap, archive;
    std::optional<DomainAge> want;
  };
  // RDAP's 2010-06-01T12:00:00Z gives 1275393600 with source "rdap". The archive is used when the
  // first registration event's date is not a string, even if a later one is readable, when
  // eventAction differs in case, on a 404, or when events is no array. With no readable capture
  // stamp, or the archive down, no age results.
  const std::vector<Case> cases = {
      {"registration after another event", {200, json{{"events", {other, reg}}}.dump()},
       {200, capture}, DomainAge{1275393600, "rdap"}},
      {"unreadable first registration", {200, json{{"events", {unreadable, reg}}}.dump()},
       {200, capture}, DomainAge{1330837567, "wayback"}},
      {"Registration is not registration",
       {200, json{{"events", {{{"eventAction", "Registration"}, {"eventDate", "2010-06-01"}}}}}.dump()},
       {200, capture}, DomainAge{1330837567, "wayback"}},
      {"RDAP 404", {404, ""}, {200, capture}, DomainAge{1330837567, "wayback"}},
      {"no events array", {200, R"({"events":{}})"}, {200, capture}, DomainAge{1330837567, "wayback"}},
      {"never captured", {404, ""}, {200, R"([["timestamp"]])"}, std::nullopt},
      {"capture stamp unreadable", {404, ""}, {200, R"([["timestamp"],["2012-03-04"]])"}, std::nullopt},
      {"archive down", {404, ""}, {503, ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    services_->reset();
    services_->set_rdap("example.com", c.rdap);
    services_->set_archive("example.com", c.archive);
    EXPECT_EQ(lookup_domain_age(agent_, "example.com"), c.want);
  }
  services_->reset();
  services_->set_rdap("example.com", {404, ""});
  services_->set_archive("example.com", {200, capture});
  (void)lookup_domain_age(agent_, "example.com");
  // RDAP is asked first, accepting rdap+json then json; the archive query asks for one capture,
  // JSON output and only the timestamp field.
  EXPECT_EQ(services_->requests(),
            (std::vector<std::string>{"rdap example.com application/rdap+json, application/json",
                                      "cdx example.com 1 json timestamp"}));
  services_->reset();
  // A name with a slash fails the host check, so neither service gets a request.
  EXPECT_EQ(lookup_domain_age(agent_, "a/b.com"), std::nullopt);
  EXPECT_TRUE(services_->requests().empty());
}

// The services and the resolvers redirect to servers on this machine, over
// plain http or to an address that is not public: the lookups fail and
// those servers get no connection.  A plain-http name the testing build
// routes is exempt from the address rule, so https alone refuses it; an
// https loopback address or name is refused by the address rule alone.
TEST_F(DomainLookupsTest, RedirectsNeverLeaveHttpsNorReachPrivateAddresses) {
  // Victims are servers nothing may reach; their connection and hit counts must stay zero.
  test::Victims victims;
  auto routes = services_->routes(*dns_, "example.com");
  // registry.test is routed to the victims' plain port, so only the https rule stops a redirect to
  // it.
  routes.push_back("registry.test:80:127.0.0.1:" + std::to_string(victims.plain_port()));
  test::HttpRoutes routed(routes);
  const HttpAgent agent = make_http_agent();
  const std::string secure = std::to_string(victims.secure_port());
  const std::vector<std::pair<const char*, std::string>> targets = {
      {"plain http on a loopback address", "http://127.0.0.1:" + std::to_string(victims.plain_port()) + "/x"},
      {"plain http on a routed name", "http://registry.test/x"},
      {"https on a loopback address", "https://127.0.0.1:" + secure + "/x"},
      {"https on the loopback name", "https://localhost:" + secure + "/x"},
  };
  for (const auto& [what, url] : targets) {
    SCOPED_TRACE(what);
    services_->reset();
    dns_->reset_counts();
    for (int status : {302, 307, 308}) {
      services_->set_rdap("example.com", {status, "", url});
      services_->set_archive("example.com", {status, "", url});
      EXPECT_EQ(lookup_domain_age(agent, "example.com"), std::nullopt);
      services_->set_list({status, "", url});
      test::TempDir data;
      // A fresh data directory each time, so the rank comes from a new fetch of the redirected
      // list.
      EXPECT_EQ(fetch_list_rank(data.path(), "example.com"), ListRank::unavailable());
      // The fixture turns a 3xx resolver result into a redirect to the body, here url.
      auto moved = [status, url](const std::string&, const std::string&) { return std::pair{status, url}; };
      dns_->set(0, moved);
      dns_->set(1, moved);
      EXPECT_EQ(check_mx(agent, "example.com"), std::nullopt);
    }
    // Three statuses give three requests per service and per resolver, so each was asked exactly
    // once per status.
    EXPECT_EQ(services_->rdap_asked(), 3);
    EXPECT_EQ(services_->archive_asked(), 3);
    EXPECT_EQ(services_->list_asked(), 3);
    EXPECT_EQ(dns_->asked(0), 3);
    EXPECT_EQ(dns_->asked(1), 3);
    // No redirect target got even a connection.
    EXPECT_EQ(victims.connections(), 0);
    EXPECT_EQ(victims.hits(), 0);
  }
}
