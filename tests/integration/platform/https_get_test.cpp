// The bounded HTTPS GET against a local HTTPS host: https only (redirects
// too), certificates checked, bodies cut off at their limit.
#include <gtest/gtest.h>

#include "platform/https_get.h"
#include "support/test_support.h"
#include "support/update_host.h"

namespace tv {
namespace {

class HttpsGetAgainstLocalHost : public ::testing::Test {
 protected:
  // SetUp runs before each test body, so every test starts with files.example.test routed to the
  // local host and with the host's CA trusted; the ASSERT ends the test early with the host's own
  // problem text if it did not start.
  void SetUp() override {
    ASSERT_TRUE(host.ok()) << host.problem();
    set_https_test_routes({host.route("files.example.test")}, host.ca_file());
  }
  // Clearing the routes and the CA path keeps later tests from inheriting this host's routing or
  // trust.
  void TearDown() override { set_https_test_routes({}, ""); }
  std::string url(const std::string& path) const {
    return fmt::format("https://localhost:{}/{}", host.port(), path);
  }
  // The 1024-byte default is enough for the small files here; the refusal cases pass their own
  // limits.
  Result<HttpsText> get(const std::string& u, size_t max_body = 1024) {
    HttpsRequest r;
    r.url = u;
    r.limits.max_body = max_body;
    return https_get_text(r);
  }

  test::TempDir dir;
  // dir is declared before host, so its path already exists when the host is built from it; the
  // certificate names files.example.test, which is why redirects to that name verify.
  test::LocalHttpsHost host{dir.path(), {"DNS:files.example.test"}};
};

TEST_F(HttpsGetAgainstLocalHost, BodiesStatusesAndRedirects) {
  host.put("a.txt", "hello");
  host.put("big.bin", std::string(5000, 'x'));
  // Requests for moved.txt end at the target stored here, as the final_url check below shows;
  // down.txt points back to plain http instead.
  host.put("moved.txt.redirect", "https://files.example.test/a.txt");
  host.put("down.txt.redirect", fmt::format("http://localhost:{}/a.txt", host.port()));

  auto a = get(url("a.txt"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "hello");

  auto missing = get(url("none.txt"));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  // A 404 comes back as a successful result with its status, not as an error.
  EXPECT_EQ(missing->body, "") << "an error page is not read";

  // Followed to another name of a routed host, over https.
  HttpsRequest r;
  r.url = url("moved.txt");
  std::string got;
  // The sink is handed the body in pieces in arrival order, and an empty Status lets the transfer
  // go on.
  auto moved = https_get(r, [&](std::string_view p) -> Status {
    got.append(p);
    return {};
  });
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(moved->final_url, "https://files.example.test/a.txt");

  struct Refused {
    std::string what, url;
    size_t max;
    std::string error;
  };
  // Each case pairs a URL and body limit with the exact error text; both http cases are turned
  // away by libcurl's protocol restriction, also when http is reached only through a redirect.
  const std::vector<Refused> refused = {
      {"larger than its limit", url("big.bin"), 4999, "the response is larger than 4999 bytes"},
      {"plain http", fmt::format("http://localhost:{}/a.txt", host.port()), 1024,
       "Protocol \"http\" not supported or disabled in libcurl"},
      {"redirected to plain http", url("down.txt"), 1024,
       "Protocol \"http\" not supported or disabled in libcurl"},
      {"a host that is not routed", "https://elsewhere.example.test/a.txt", 1024,
       "the testing build reaches loopback hosts only"},
  };
  for (const auto& c : refused) {
    auto res = get(c.url, c.max);
    ASSERT_FALSE(res) << c.what;
    EXPECT_EQ(res.error(), c.error) << c.what;
  }
  // With 4999 refused above and 5000 accepted here, a body of exactly max_body bytes still fits.
  EXPECT_TRUE(get(url("big.bin"), 5000)) << "exactly at its limit";

  // A sink's refusal ends the transfer with its text.
  auto stopped = https_get(r, [](std::string_view) -> Status { return fail("disk full"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "disk full");
}

TEST_F(HttpsGetAgainstLocalHost, AServerOutsideTheTrustedRootsIsRefused) {
  host.put("a.txt", "hello");
  // Clearing the routes drops the test CA as well, so the certificate check fails even though
  // localhost is still reached.
  set_https_test_routes({}, "");  // the test CA is no longer trusted
  auto r = get(url("a.txt"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace tv
