#include "support/https_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "platform/http_agent.h"

using namespace tv;
using namespace std::chrono_literals;

namespace {

class HttpAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::clear_proxy_environment();
    ::unsetenv("SSL_CERT_FILE");
    server_ = new test::FixtureHttpsServer();
    auto& s = server_->server();
    s.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      // Echo what the agent presented, so the test can see it.
      res.set_content("ua=" + req.get_header_value("User-Agent") +
                          "\naccept=" + req.get_header_value("Accept"),
                      "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300 * 1024, 'x'), "text/plain");
    });
    s.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0)
        res.set_content("end", "text/plain");
      else
        res.set_redirect("/chain/" + std::to_string(n - 1));
    });
    s.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/passwd");
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://site.test/pub/file.txt");
    });
    s.Get("/to-other", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://other.test/hello");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // Headers at once, then a byte every 100 ms for up to 4 s.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 40) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(100ms);
        return sink.write("x", 1);
      });
    });
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  test::HttpRoutes routes_{{server_->route("site.test"), server_->route("other.test")}};
  static test::FixtureHttpsServer* server_;
};
test::FixtureHttpsServer* HttpAgentTest::server_ = nullptr;

HttpRequest get_of(std::string url) {
  HttpRequest g;
  g.url = std::move(url);
  return g;
}

}  // namespace

TEST_F(HttpAgentTest, PresentsTheBrowserUserAgentAndTheCallersHeaders) {
  auto agent = make_http_agent();
  HttpRequest g = get_of("https://site.test/hello");
  g.headers = {{"Accept", "application/dns-json"}};
  auto r = agent.send(g);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->final_url, "https://site.test/hello");
  EXPECT_EQ(r->body, "ua=Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
                     "like Gecko) Chrome/124.0 Safari/537.36 Tarvelo/0.4\naccept=application/dns-json");
  EXPECT_EQ(agent.settings().connect_timeout, 8s);
  EXPECT_EQ(agent.settings().request_timeout, 15s);
  EXPECT_EQ(agent.settings().max_redirects, 6);

  // A header that would smuggle a second line is refused before sending.
  g.headers = {{"Accept", "a\r\nX-Evil: 1"}};
  EXPECT_FALSE(agent.send(g));
}

TEST_F(HttpAgentTest, BodiesAreCappedWhileTheyArrive) {
  auto agent = make_http_agent();
  HttpRequest g = get_of("https://site.test/big");
  g.max_body = 100 * 1024;
  auto refused = agent.send(g);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the response is larger than 102400 bytes");

  g.overflow = BodyOverflow::truncate;
  auto cut = agent.send(g);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body.size(), 100u * 1024);
  EXPECT_EQ(cut->status, 200);

  g.max_body = 300 * 1024;  // exactly the body: no overflow
  auto whole = agent.send(g);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->body.size(), 300u * 1024);
}

TEST_F(HttpAgentTest, RedirectsOnlyToHttpOrHttpsAndAtMostSix) {
  auto agent = make_http_agent();
  for (const char* path : {"/to-file", "/to-ftp"}) {
    SCOPED_TRACE(path);
    auto r = agent.send(get_of(std::string("https://site.test") + path));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("not supported"), std::string::npos) << r.error();
  }
  // Nor is a request started with another scheme.
  EXPECT_FALSE(agent.send(get_of("file:///etc/passwd")));
  EXPECT_FALSE(agent.send(get_of("ftp://site.test/x")));

  auto across = agent.send(get_of("https://site.test/to-other"));
  ASSERT_TRUE(across) << across.error();
  EXPECT_EQ(across->final_url, "https://other.test/hello");

  auto six = agent.send(get_of("https://site.test/chain/6"));
  ASSERT_TRUE(six) << six.error();
  EXPECT_EQ(six->body, "end");
  EXPECT_EQ(six->final_url, "https://site.test/chain/0");
  auto seven = agent.send(get_of("https://site.test/chain/7"));
  ASSERT_FALSE(seven);
  EXPECT_NE(seven.error().find("redirect"), std::string::npos) << seven.error();
}

TEST_F(HttpAgentTest, StatusOf400OrAboveIsAFailureWithTheStatus) {
  auto r = make_http_agent().send(get_of("https://site.test/missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "HTTP status 404");
}

TEST_F(HttpAgentTest, TheWholeRequestIsBoundedEvenWhileBytesStillArrive) {
  HttpAgentSettings s;
  s.request_timeout = 700ms;
  auto agent = make_http_agent(s);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = agent.send(get_of("https://site.test/slow"));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();
  EXPECT_LT(took, 3s);
}

TEST_F(HttpAgentTest, CertificatesAreVerified) {
  // With the system's roots in place of the fixture CA the same server is
  // not trusted.
  set_http_test_routes({server_->route("site.test")}, "");
  auto r = make_http_agent().send(get_of("https://site.test/hello"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
}

TEST_F(HttpAgentTest, CopiesServeManyThreadsAtOnce) {
  auto agent = make_http_agent();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([agent, &ok] {
      for (int k = 0; k < 4; ++k)
        if (agent.send(get_of("https://site.test/chain/1"))) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 48);
}

TEST(HttpAgentProxy, TheFirstValidVariableOfTheEnvironmentServes) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Env env;
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"https only", {{"HTTPS_PROXY", "http://127.0.0.1:3128"}}, "http://127.0.0.1:3128"},
      {"all first",
       {{"ALL_PROXY", "socks5://10.0.0.1:1080"}, {"HTTPS_PROXY", "http://127.0.0.1:3128"}},
       "socks5://10.0.0.1:1080"},
      {"lower case after upper",
       {{"https_proxy", "http://b:1"}, {"HTTP_PROXY", "http://c:1"}},
       "http://b:1"},
      {"an invalid one is passed over",
       {{"ALL_PROXY", "ftp://a:21"}, {"all_proxy", "http://"}, {"HTTPS_PROXY", ""},
        {"http_proxy", "proxy.local:8080"}},
       "proxy.local:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = proxy_from_environment([&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.proxy);
  }
}

TEST_F(HttpAgentTest, WithHttpsProxySetEveryRequestGoesThroughIt) {
  // The proxy listens nowhere: a request that went direct would succeed.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  auto agent = make_http_agent();
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(agent.settings().proxy, proxy);
  auto r = agent.send(get_of("https://site.test/hello"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(make_http_agent().send(get_of("https://site.test/hello")));
}
