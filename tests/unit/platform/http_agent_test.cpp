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
    s.Get("/to-plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://site.test/hello");
    });
    s.Get("/to-outside", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://192.0.2.1/hello");  // TEST-NET-1: never reachable
    });
    s.Get("/stalls", [](const httplib::Request&, httplib::Response& res) {
      // A first byte, then nothing for 8 s.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("x", 1);
        std::this_thread::sleep_for(8s);
        sink.done();
        return true;
      });
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("type=" + req.get_header_value("Content-Type") + "\nbody=" + req.body,
                      "text/plain");
    });
    s.Post("/post-moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo", 307);  // 307 keeps the method and the body
    });
    s.Post("/post-to-plain", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://site.test/echo", 307);
    });
    s.Post("/post-to-other", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://other.test/echo", 307);
    });
    s.Post("/rejects", [](const httplib::Request&, httplib::Response& res) {
      res.status = 422;
      res.set_content(R"({"error":"bad"})", "application/json");
    });
    s.Get("/ua", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.has_header("User-Agent") ? "ua=" + req.get_header_value("User-Agent")
                                                   : std::string("no user agent"),
                      "text/plain");
    });
    s.Get("/forbidden", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(R"({"error":"Tim tidak aktif."})", "application/json");
    });
    s.Get("/forbidden-cut", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      cut_off_body(res, R"({"error":"Tim tidak aktif."})");
    });
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      cut_off_body(res, "0123456789abcdef");
    });
    s.Get("/to-late-head", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/late-head");
    });
    s.Get("/late-head", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    s.Get("/auth", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("auth=" + req.get_header_value("Authorization"), "text/plain");
    });
    s.Get("/to-auth-here", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/auth");
    });
    s.Get("/to-auth-other", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("https://other.test/auth");
    });
    server_->start();
  }
  // The head promises the whole body; half of it is sent, then the
  // connection ends.
  static void cut_off_body(httplib::Response& res, std::string body) {
    const size_t size = body.size();
    res.set_content_provider(size, "application/json",
                             [body = std::move(body)](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body.data(), body.size() / 2);
                               return false;
                             });
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  test::HttpRoutes routes_{{server_->route("site.test"), server_->route("other.test")}};
  static test::FixtureHttpsServer* server_;
};
test::FixtureHttpsServer* HttpAgentTest::server_ = nullptr;

HttpRequest https_only(std::string url) {
  HttpRequest g;
  g.url = std::move(url);
  g.https_only = true;
  return g;
}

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

TEST_F(HttpAgentTest, HttpsOnlyHoldsForTheRequestAndEveryRedirect) {
  auto agent = make_http_agent();
  const std::string refused = "Protocol \"http\" not supported or disabled in libcurl";
  auto plain = agent.send(https_only("http://site.test/hello"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), refused);
  auto down = agent.send(https_only("https://site.test/to-plain"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), refused);

  auto across = agent.send(https_only("https://site.test/to-other"));
  ASSERT_TRUE(across) << across.error();
  EXPECT_EQ(across->final_url, "https://other.test/hello");
}

TEST_F(HttpAgentTest, TheTestingBuildConnectsToLoopbackOnly) {
  auto agent = make_http_agent();
  // A host no route sends to loopback is refused before it is looked up.
  auto unrouted = agent.send(get_of("https://elsewhere.test/hello"));
  ASSERT_FALSE(unrouted);
  EXPECT_EQ(unrouted.error(), "the testing build reaches loopback hosts only");
  auto address = agent.send(get_of("https://192.0.2.1/hello"));
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error(), "the testing build reaches loopback hosts only");
  // A redirect cannot lead outside either: no connection is opened there.
  const auto t0 = std::chrono::steady_clock::now();
  auto redirected = agent.send(get_of("https://site.test/to-outside"));
  ASSERT_FALSE(redirected);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << redirected.error();
  EXPECT_TRUE(agent.send(get_of("https://site.test/hello")));
}

TEST_F(HttpAgentTest, ASinkTakesTheBodyPieceByPieceWithinItsLimit) {
  auto agent = make_http_agent();
  HttpRequest g = get_of("https://site.test/big");
  std::string got;
  int pieces = 0;
  g.sink = [&](std::string_view p) -> Status {
    got.append(p);
    ++pieces;
    return {};
  };
  g.max_body = 300 * 1024;
  auto whole = agent.send(g);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(got, std::string(300 * 1024, 'x'));
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(whole->body_bytes, 300u * 1024);
  EXPECT_EQ(whole->body, "") << "the sink took it";

  // Over the limit, announced (a length) or not (chunked): nothing more
  // reaches the sink than the limit.
  for (const char* path : {"/big", "/slow"}) {
    SCOPED_TRACE(path);
    got.clear();
    g.url = std::string("https://site.test") + path;
    g.max_body = 10;
    auto over = agent.send(g);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "the response is larger than 10 bytes");
    EXPECT_LE(got.size(), 10u);
  }

  // The sink's refusal ends the transfer with its own text.
  g.url = "https://site.test/big";
  g.max_body = 1024 * 1024;
  int calls = 0;
  g.sink = [&](std::string_view) -> Status {
    ++calls;
    return fail("disk full");
  };
  auto stopped = agent.send(g);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "disk full");
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpAgentTest, AnErrorStatusCanBeAReplyWhoseBodyIsNotRead) {
  HttpRequest g = get_of("https://site.test/missing");
  g.error_status = ErrorStatus::reply;
  bool sunk = false;
  g.sink = [&](std::string_view) -> Status {
    sunk = true;
    return {};
  };
  auto r = make_http_agent().send(g);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body_bytes, 0u);
  EXPECT_FALSE(sunk) << "an error page is not read";
}

TEST_F(HttpAgentTest, AStalledBodyEndsTheRequestWithinItsOwnBound) {
  auto agent = make_http_agent();
  HttpRequest g = get_of("https://site.test/stalls");
  g.timeout = 0ms;  // no bound on the whole: only the stall ends it
  g.stall = 1s;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = agent.send(g);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("too slow"), std::string::npos) << r.error();
  // Well before the body would have ended by itself (8 s), with room for a
  // loaded machine.
  EXPECT_LT(took, 6s);

  // A body that keeps arriving is no stall; the request's own time-out,
  // longer than the agent's, lets it finish.
  HttpAgentSettings s;
  s.request_timeout = 700ms;
  HttpRequest slow = get_of("https://site.test/slow");
  slow.stall = 3s;  // a byte every 100 ms; the margin is for a loaded machine
  slow.timeout = 10s;
  auto done = make_http_agent(s).send(slow);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->body, std::string(40, 'x'));
}

TEST_F(HttpAgentTest, PostSendsItsBodyAndTypeAndFollowsRedirectsOverHttpsOnly) {
  auto agent = make_http_agent();
  HttpRequest p = https_only("https://site.test/echo");
  p.method = HttpMethod::post;
  p.body = R"({"name":"Budi"})";
  p.content_type = "application/json";
  p.headers = {{"Accept", "application/json"}};
  auto r = agent.send(p);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "type=application/json\nbody={\"name\":\"Budi\"}");

  p.url = "https://site.test/post-moved";
  auto moved = agent.send(p);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->final_url, "https://site.test/echo");
  EXPECT_EQ(moved->body, "type=application/json\nbody={\"name\":\"Budi\"}");

  // A pooled handle that sent a POST goes back to GET.
  auto after = agent.send(get_of("https://site.test/hello"));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->status, 200);

  struct Refused {
    const char* what;
    std::string url;
    size_t max_body;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {"plain http", "http://site.test/echo", 1024,
       "Protocol \"http\" not supported or disabled in libcurl"},
      {"redirected to plain http", "https://site.test/post-to-plain", 1024,
       "Protocol \"http\" not supported or disabled in libcurl"},
      {"redirected to another host", "https://site.test/post-to-other", 1024,
       "a POST is not sent on to another host (other.test)"},
      {"a reply over its cap", "https://site.test/echo", 8, "the response is larger than 8 bytes"},
      {"an error status", "https://site.test/rejects", 1024, "HTTP status 422"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    HttpRequest q = p;
    q.url = c.url;
    q.max_body = c.max_body;
    auto res = agent.send(q);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), c.error);
  }

  HttpRequest bad = p;
  bad.content_type = "application/json\r\nX-Evil: 1";
  EXPECT_FALSE(agent.send(bad));
}

TEST_F(HttpAgentTest, AnErrorStatusCanBeAReplyWithItsBodyWithinTheLimit) {
  HttpRequest g = https_only("https://site.test/forbidden");
  g.error_status = ErrorStatus::reply_with_body;
  auto agent = make_http_agent();
  auto r = agent.send(g);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"error":"Tim tidak aktif."})");
  EXPECT_TRUE(r->complete);

  // The limit holds for an error body as for any other.
  g.max_body = 8;
  auto big = agent.send(g);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "the response is larger than 8 bytes");
  g.overflow = BodyOverflow::truncate;
  auto cut = agent.send(g);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(cut->status, 403);
  EXPECT_EQ(cut->body, R"({"error")");
  EXPECT_TRUE(cut->truncated);
}

TEST_F(HttpAgentTest, ABodyThatBreaksOffIsAnIncompleteResponseOnlyWhenTheRequestKeepsIt) {
  auto agent = make_http_agent();
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::chrono::milliseconds> timeout, stall;
    long status;  // 0: the request fails, kept or not
    std::string body;
  };
  const std::vector<Case> cases = {
      {"the connection ends", "/cut", {}, {}, 200, "01234567"},
      {"an error reply read with its body", "/forbidden-cut", {}, {}, 403, R"({"error":"Tim )"},
      {"the body stalls", "/stalls", 0ms, 1s, 200, "x"},
      {"the time-out in the body", "/stalls", 800ms, {}, 200, "x"},
      {"the time-out before the head of a redirect's target", "/to-late-head", 600ms, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest g = https_only("https://site.test" + c.path);
    g.error_status = ErrorStatus::reply_with_body;
    g.timeout = c.timeout;
    g.stall = c.stall;
    auto failing = agent.send(g);
    EXPECT_FALSE(failing) << "not kept: the request fails as a whole";
    g.keep_cut_off = true;
    auto r = agent.send(g);
    if (c.status == 0) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_FALSE(r->complete);
  }

  HttpRequest whole = https_only("https://site.test/hello");
  whole.keep_cut_off = true;
  auto r = agent.send(whole);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->complete);
}

TEST_F(HttpAgentTest, AnEmptyUserAgentSendsNoUserAgentHeader) {
  HttpAgentSettings s;
  s.user_agent.clear();
  auto none = make_http_agent(s);
  auto usual = make_http_agent();
  // Twice each: a pooled handle must not keep the other kind's setting.
  for (int i = 0; i < 2; ++i) {
    auto r = none.send(get_of("https://site.test/ua"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "no user agent");
    auto u = usual.send(get_of("https://site.test/ua"));
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->body, "ua=" + std::string(kHttpUserAgent));
  }
}

TEST_F(HttpAgentTest, AnAuthorizationHeaderFollowsRedirectsOnTheSameHostOnly) {
  auto agent = make_http_agent();
  HttpRequest g = https_only("https://site.test/to-auth-here");
  g.headers = {{"Authorization", "Bearer rahasia"}};
  auto here = agent.send(g);
  ASSERT_TRUE(here) << here.error();
  EXPECT_EQ(here->body, "auth=Bearer rahasia");
  g.url = "https://site.test/to-auth-other";
  auto other = agent.send(g);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->final_url, "https://other.test/auth");
  EXPECT_EQ(other->body, "auth=") << "the token stays with the host it was meant for";
}
