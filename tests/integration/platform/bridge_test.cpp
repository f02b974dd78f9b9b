// The command bridge over a real dispatcher and a migrated database, spoken
// to with an HTTP client on loopback.
#include "platform/bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/accounts.h"
#include "core/core_commands.h"
#include "core/events.h"
#include "platform/assets.h"
#include "send/send_commands.h"
#include "support/loopback.h"
#include "support/raw_http.h"
#include "support/test_support.h"

namespace tv {
namespace {

std::string gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END) << "not one complete gzip stream";
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void expect_no_cors(const httplib::Response& r) {
  for (const auto& [k, v] : r.headers)
    EXPECT_NE(k.rfind("Access-Control-", 0), 0u) << "CORS header " << k << ": " << v;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = test::open_app_state_for_testing(dir.path());
    dispatcher = std::make_shared<Dispatcher>(state);
    ASSERT_TRUE(register_core_commands(*dispatcher));
    bridge = std::make_unique<Bridge>(dispatcher, state->events, dir.path());
    auto st = bridge->start();
    ASSERT_TRUE(st) << st.error();
    ASSERT_GT(bridge->port(), 0);
  }
  void TearDown() override { bridge.reset(); }

  httplib::Client client() {
    httplib::Client c(std::string("127.0.0.1"), bridge->port());
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }
  httplib::Headers good_headers() const {
    return {{"Authorization", "Bearer " + bridge->token()}};
  }
  // POST /invoke/<name> with a valid token; returns the body (status 200 asserted).
  std::string invoke(const std::string& name, const std::string& body) {
    auto c = client();
    auto r = c.Post(("/invoke/" + name).c_str(), good_headers(), body, "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << r->body;
    return r->body;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(bridge->port()); }
  // A fresh bridge on the same folder with other connection limits.
  void restart_with(BridgeLimits limits) {
    bridge.reset();
    bridge = std::make_unique<Bridge>(dispatcher, state->events, dir.path());
    bridge->set_limits_for_testing(limits);
    auto st = bridge->start();
    ASSERT_TRUE(st) << st.error();
  }
  // Runs a command the way the page does and says how long it took.
  std::chrono::milliseconds timed_command() {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke("list_accounts", "{}"), R"({"ok":[]})");
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }

  test::TempDir dir;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Dispatcher> dispatcher;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, InvokeRefusesMissingTokenForeignHostOrOriginAndWrongType) {
  const std::string token = bridge->token();
  const std::string port = std::to_string(bridge->port());
  std::string wrong = token;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* what;
    httplib::Headers headers;
    const char* content_type;
    int status;
  };
  const Case cases[] = {
      {"no token", {}, "application/json", 403},
      {"wrong token, same length", {{"Authorization", "Bearer " + wrong}}, "application/json", 403},
      {"token prefix", {{"Authorization", "Bearer " + token.substr(0, 10)}}, "application/json", 403},
      {"token as basic", {{"Authorization", "Basic " + token}}, "application/json", 403},
      {"foreign host", {{"Authorization", "Bearer " + token}, {"Host", "evil.example:" + port}},
       "application/json", 403},
      {"host on other port", {{"Authorization", "Bearer " + token}, {"Host", "127.0.0.1:1"}},
       "application/json", 403},
      {"foreign origin", {{"Authorization", "Bearer " + token}, {"Origin", "http://evil.example"}},
       "application/json", 403},
      {"origin null", {{"Authorization", "Bearer " + token}, {"Origin", "null"}}, "application/json",
       403},
      {"origin https on own port",
       {{"Authorization", "Bearer " + token}, {"Origin", "https://127.0.0.1:" + port}},
       "application/json", 403},
      // Only the whole origin counts: one that merely starts with ours is
      // another site (a longer port, a host under our name).
      {"origin with a longer port",
       {{"Authorization", "Bearer " + token}, {"Origin", "http://127.0.0.1:" + port + "0"}},
       "application/json", 403},
      {"origin with more host",
       {{"Authorization", "Bearer " + token}, {"Origin", "http://localhost:" + port + ".evil.example"}},
       "application/json", 403},
      {"text/plain", {{"Authorization", "Bearer " + token}}, "text/plain", 415},
      {"form", {{"Authorization", "Bearer " + token}}, "application/x-www-form-urlencoded", 415},
      {"own origin", {{"Authorization", "Bearer " + token}, {"Origin", "http://127.0.0.1:" + port}},
       "application/json", 200},
      {"localhost origin and host",
       {{"Authorization", "Bearer " + token},
        {"Origin", "http://localhost:" + port},
        {"Host", "localhost:" + port}},
       "application/json", 200},
      {"json with charset", {{"Authorization", "Bearer " + token}}, "application/json; charset=utf-8",
       200},
  };
  auto c = client();
  for (const auto& k : cases) {
    auto r = c.Post("/invoke/list_accounts", k.headers, "{}", k.content_type);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, k.status) << k.what << ": " << r->body;
    if (k.status == 200) {
      EXPECT_EQ(r->body, R"({"ok":[]})") << k.what;
    }
    EXPECT_TRUE(r->has_header("Content-Security-Policy")) << k.what;
    expect_no_cors(*r);
  }

  // No Content-Type at all.
  httplib::Request req;
  req.method = "POST";
  req.path = "/invoke/list_accounts";
  req.headers = good_headers();
  req.body = "{}";
  auto r = c.send(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415);

  // A preflight is never answered with CORS permissions.
  auto pre = c.Options("/invoke/list_accounts",
                       {{"Origin", "http://evil.example"},
                        {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "authorization,content-type"}});
  ASSERT_TRUE(pre);
  EXPECT_NE(pre->status, 200);
  expect_no_cors(*pre);
}

TEST_F(BridgeTest, InvokeRoundTripsAnswersAndRefusalTexts) {
  EXPECT_EQ(invoke("set_setting", R"({"key":"read_on_open","value":"delay"})"), R"({"ok":null})");
  EXPECT_EQ(invoke("get_setting", R"({"key":"read_on_open"})"), R"({"ok":"delay"})");
  // An empty body is an empty argument object.
  EXPECT_EQ(invoke("list_accounts", ""), R"({"ok":[]})");
  EXPECT_EQ(invoke("delete_account", "{}"),
            R"({"error":"invalid args `id` for command `delete_account`: command delete_account missing required key id"})");
  EXPECT_EQ(invoke("List_accounts", "{}"), R"({"error":"Command List_accounts not found"})");
  // The setting really landed in the database behind the bridge.
  {
    auto db = state->db->lock();
    auto stmt = db->prepare("SELECT value FROM settings WHERE key='read_on_open'");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(RowReader(*stmt).loose_text(), "delay");
  }
}

TEST_F(BridgeTest, AssetsAreServedGzipWithPolicyHeaders) {
  const std::string csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: https: http:; font-src 'self' data: https:; "
      "connect-src 'self' ipc: http://127.0.0.1:" +
      std::to_string(bridge->port()) + "; frame-src 'self' about:";
  EXPECT_EQ(bridge->content_security_policy(), csp);

  const std::filesystem::path dist = std::filesystem::path(TARVELO_SOURCE_DIR) / "dist";
  struct Case {
    const char* path;
    const char* file;
    const char* type_prefix;
  };
  const Case cases[] = {
      {"/", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/app.js", "app.js", "text/javascript"},
      {"/style.css", "style.css", "text/css"},
  };
  auto c = client();
  c.set_decompress(false);  // see the bytes as sent
  for (const auto& k : cases) {
    // No token is needed for the page and its assets.
    auto r = c.Get(k.path, {{"Accept-Encoding", "gzip, deflate"}});
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 200) << k.path;
    EXPECT_EQ(r->get_header_value("Content-Encoding"), "gzip") << k.path;
    EXPECT_EQ(r->get_header_value("Content-Type").rfind(k.type_prefix, 0), 0u) << k.path;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), csp) << k.path;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << k.path;
    if (std::string(k.file) == "index.html") {
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << k.path;
    }
    // Compressed exactly once: one gunzip gives the source file.
    EXPECT_EQ(gunzip(r->body), read_file(dist / k.file)) << k.path;
    expect_no_cors(*r);
  }

  auto missing = c.Get("/secret.txt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Content-Security-Policy"), csp);
  auto nested = c.Get("/../tarvelo.db");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->status, 404);

  // The page carries no inline script (the policy would block it) and loads
  // its script from the bridge itself.
  std::string html = read_file(dist / "index.html");
  EXPECT_NE(html.find("src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
}

TEST_F(BridgeTest, EventStreamRefusesWithoutTokenOrWithForeignPeers) {
  const std::string token = bridge->token();
  struct Case {
    const char* what;
    std::string path;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no token", "/events", {}},
      {"wrong token", "/events?t=" + std::string(token.size(), '0'), {}},
      {"foreign host", "/events?t=" + token, {{"Host", "evil.example"}}},
      {"foreign origin", "/events?t=" + token, {{"Origin", "http://evil.example"}}},
      {"origin with a longer port", "/events?t=" + token,
       {{"Origin", "http://127.0.0.1:" + std::to_string(bridge->port()) + "0"}}},
  };
  auto c = client();
  for (const auto& k : cases) {
    auto r = c.Get(k.path.c_str(), k.headers);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 403) << k.what;
    expect_no_cors(*r);
  }
}

// Reads one event stream on its own thread; the stream ends when the bridge
// stops (the destructor stops it, so an early test return cannot hang).
class StreamReader {
 public:
  StreamReader(Bridge& bridge, std::string path, httplib::Headers headers) : bridge_(bridge) {
    headers.emplace("Accept-Encoding", "gzip, deflate");
    thread_ = std::thread([this, path = std::move(path), headers = std::move(headers)] {
      httplib::Client c("127.0.0.1", bridge_.port());
      c.set_read_timeout(30);
      c.Get(
          path, headers,
          [&](const httplib::Response& r) {
            std::lock_guard lk(mu_);
            open = r.status == 200;
            content_type = r.get_header_value("Content-Type");
            content_encoding = r.get_header_value("Content-Encoding");
            cv_.notify_all();
            return r.status == 200;
          },
          [&](const char* d, size_t n) {
            std::lock_guard lk(mu_);
            data.append(d, n);
            cv_.notify_all();
            return true;
          });
      std::lock_guard lk(mu_);
      finished = true;
      cv_.notify_all();
    });
  }
  ~StreamReader() {
    bridge_.stop();
    thread_.join();
  }
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return pred(); });
  }
  std::string snapshot() {
    std::lock_guard lk(mu_);
    return data;
  }

  // Guarded by mu_ once the thread runs.
  bool open = false;
  bool finished = false;
  std::string data, content_type, content_encoding;

 private:
  Bridge& bridge_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

TEST_F(BridgeTest, EventStreamDeliversEventsInOrderAndEndsOnStop) {
  StreamReader reader(*bridge, "/events?t=" + bridge->token(), {});
  ASSERT_TRUE(reader.wait_for([&] { return reader.open || reader.finished; }));
  ASSERT_TRUE(reader.open);
  EXPECT_EQ(reader.content_type.rfind("text/event-stream", 0), 0u);
  // Compressing the stream would hold events back in the compressor.
  EXPECT_EQ(reader.content_encoding, "");

  // Emitted at once after the headers arrived: the subscription is already there.
  state->events->emit(EventName::background_mail,
                      json::array({json{{"id", 7}, {"from", "a@x"}, {"subject", "Halo\nlagi"}}}));
  state->events->emit(EventName::hidden_to_tray, json(nullptr));
  const std::string expected =
      "event: background-mail\ndata: [{\"from\":\"a@x\",\"id\":7,\"subject\":\"Halo\\nlagi\"}]\n\n"
      "event: hidden-to-tray\ndata: null\n\n";
  EXPECT_TRUE(reader.wait_for([&] { return reader.data.size() >= expected.size(); }))
      << reader.snapshot();
  EXPECT_EQ(reader.snapshot(), expected);

  // Stopping the bridge ends the open stream instead of hanging on it.
  auto t0 = std::chrono::steady_clock::now();
  bridge->stop();
  EXPECT_TRUE(reader.wait_for([&] { return reader.finished; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(BridgeTest, EventStreamTakesHeaderTokenAndSendsKeepAliveComments) {
  bridge->set_keep_alive_for_testing(std::chrono::milliseconds(300));
  StreamReader reader(*bridge, "/events", good_headers());
  ASSERT_TRUE(reader.wait_for([&] { return reader.open || reader.finished; }));
  ASSERT_TRUE(reader.open);
  ASSERT_TRUE(reader.wait_for([&] { return reader.data.size() >= 2 * 14; })) << reader.snapshot();
  EXPECT_EQ(reader.snapshot().substr(0, 28), ": keep-alive\n\n: keep-alive\n\n");
}

// Requests refused by their head are answered at once, without waiting for
// (or reading) a body, and their connection ends after the answer.
TEST_F(BridgeTest, RequestsRefusedByTheirHeadAreAnsweredBeforeAnyBody) {
  const std::string token = bridge->token();
  const std::string call = "POST /invoke/list_accounts HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string head;
    const char* status;
  };
  const Case cases[] = {
      {"chunked, no token", call + "Transfer-Encoding: chunked\r\n\r\n", "403"},
      {"chunked, foreign host",
       "POST /invoke/list_accounts HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\n"
       "Authorization: Bearer " + token + "\r\nTransfer-Encoding: chunked\r\n\r\n",
       "403"},
      {"chunked, foreign origin",
       call + "Origin: http://evil.example\r\nAuthorization: Bearer " + token +
           "\r\nTransfer-Encoding: chunked\r\n\r\n",
       "403"},
      {"length, no token", call + "Content-Length: 1000000\r\n\r\n", "403"},
      {"text type, token", "POST /invoke/list_accounts HTTP/1.1\r\nHost: " + host() +
                               "\r\nContent-Type: text/plain\r\nAuthorization: Bearer " + token +
                               "\r\nContent-Length: 1000000\r\n\r\n",
       "415"},
      // Wrong in two ways at once: the peer and the token are judged first,
      // then the type, and the length last.
      {"over the limit, no token", call + "Content-Length: 1073741824\r\n\r\n", "403"},
      {"over the limit, foreign origin",
       call + "Origin: http://evil.example\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: 1073741824\r\n\r\n",
       "403"},
      {"malformed length, no token", call + "Content-Length: 12x\r\n\r\n", "403"},
      {"text type over the limit, token",
       "POST /invoke/list_accounts HTTP/1.1\r\nHost: " + host() +
           "\r\nContent-Type: text/plain\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: 1073741824\r\n\r\n",
       "415"},
      {"declared over the limit, token",
       call + "Authorization: Bearer " + token + "\r\nContent-Length: 1073741824\r\n\r\n", "413"},
      {"two lengths, token",
       call + "Authorization: Bearer " + token + "\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n",
       "400"},
      {"platform, no token",
       "POST /platform/open_url HTTP/1.1\r\nHost: " + host() +
           "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       "403"},
      {"body to a route without one",
       "POST / HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n", "404"},
      {"put with a body", "PUT /app.js HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 100000\r\n\r\n",
       "404"},
      {"waits for 100-continue, no token", call + "Expect: 100-continue\r\nContent-Length: 100000\r\n\r\n",
       "403"},
  };
  for (const auto& k : cases) {
    int fd = test::connect_loopback(bridge->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::send_all(fd, k.head)) << k.what;
    // The bridge closes after its answer: all of it arrives well within the
    // time a body would take.
    std::string answer = test::read_until_close(fd, std::chrono::seconds(3));
    close(fd);
    EXPECT_EQ(answer.substr(0, 13), std::string("HTTP/1.1 ") + k.status + " ") << k.what << ": " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << k.what << ": " << answer;
  }
}

// Bodies the bridge does read: chunked, after 100-continue, and two calls
// sent back to back on one kept-alive connection.
TEST_F(BridgeTest, CallBodiesAreReadChunkedOrAfterContinueAndConnectionsAreReused) {
  const std::string call = "POST /invoke/get_setting HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + bridge->token() +
                           "\r\n";
  const std::string args = R"({"key":"read_on_open"})";
  invoke("set_setting", R"({"key":"read_on_open","value":"delay"})");

  int fd = test::connect_loopback(bridge->port());
  ASSERT_GE(fd, 0);
  const std::string chunked = call + "Transfer-Encoding: chunked\r\n\r\n5\r\n" + args.substr(0, 5) + "\r\n" +
                              std::to_string(args.size() - 5) + "\r\n" + args.substr(5) + "\r\n0\r\n\r\n";
  // Hex of 17 is 11: the second chunk's length is written in hex.
  ASSERT_EQ(args.size() - 5, 17u);
  std::string both = chunked;
  both.replace(both.find("\r\n17\r\n"), 6, "\r\n11\r\n");
  both += call + "Content-Length: " + std::to_string(args.size()) + "\r\nConnection: close\r\n\r\n" + args;
  ASSERT_TRUE(test::send_all(fd, both));
  std::string answers = test::read_until_close(fd, std::chrono::seconds(5));
  close(fd);
  size_t first = answers.find(R"({"ok":"delay"})");
  ASSERT_NE(first, std::string::npos) << answers;
  EXPECT_NE(answers.find(R"({"ok":"delay"})", first + 1), std::string::npos) << answers;

  fd = test::connect_loopback(bridge->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::send_all(fd, call + "Expect: 100-continue\r\nContent-Length: " + std::to_string(args.size()) +
                                     "\r\nConnection: close\r\n\r\n"));
  const std::string interim = test::read_until(fd, "\r\n\r\n", std::chrono::seconds(3));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(test::send_all(fd, args));
  std::string answer = test::read_until_close(fd, std::chrono::seconds(5));
  close(fd);
  EXPECT_NE(answer.find(R"({"ok":"delay"})"), std::string::npos) << answer;
}

// 100 connections that send a request head one line every 2 s: the page's
// commands and files are served at once meanwhile, and the heads are cut
// off by their deadline although each line comes within the read time-out.
TEST_F(BridgeTest, SlowHeadsNeverDelayThePageAndAreCutOff) {
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    int fd = test::connect_loopback(bridge->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::send_all(fd, "GET / HTTP/1.1\r\n"));
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load()) {
      for (int k = 0; k < 20 && !done.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (int fd : slow) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
    EXPECT_LT(timed_command(), std::chrono::seconds(1));
    auto t0 = std::chrono::steady_clock::now();
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  done = true;
  trickle.join();
  // The heads began more than 6 s ago: every one of them is closed by now.
  int open = 0;
  for (int fd : slow) {
    if (!test::closed_by_peer(fd, std::chrono::milliseconds(200))) ++open;
    close(fd);
  }
  EXPECT_EQ(open, 0);
}

// Bodies sent with the token: a short one that comes in pieces within the
// bound without progress and a long one (an attachment) are read whole.
// Then 64 connections send short bodies a byte a second and 64 send long
// ones: the page's commands are answered at once meanwhile, and the short
// ones are closed once nothing comes for the bound without progress.
TEST_F(BridgeTest, SlowBodiesWithTheTokenNeverDelayThePage) {
  invoke("set_setting", R"({"key":"read_on_open","value":"delay"})");
  const std::string call = "POST /invoke/get_setting HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + bridge->token() +
                           "\r\nContent-Length: ";
  auto args_of = [](size_t pad) { return R"({"key":"read_on_open","pad":")" + std::string(pad, 'x') + "\"}"; };

  const std::string pieces = args_of(100);
  int fd = test::connect_loopback(bridge->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::send_all(fd, call + std::to_string(pieces.size()) + "\r\n\r\n"));
  for (size_t at = 0; at < pieces.size(); at += 50) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(test::send_all(fd, pieces.substr(at, 50)));
  }
  EXPECT_NE(test::read_until(fd, R"({"ok":"delay"})", std::chrono::seconds(3)).find(R"({"ok":"delay"})"),
            std::string::npos);
  close(fd);
  const std::string attachment = args_of(3u << 20);
  fd = test::connect_loopback(bridge->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(test::send_all(fd, call + std::to_string(attachment.size()) + "\r\n\r\n" + attachment));
  EXPECT_NE(test::read_until(fd, R"({"ok":"delay"})", std::chrono::seconds(5)).find(R"({"ok":"delay"})"),
            std::string::npos);
  close(fd);

  std::vector<int> short_bodies, long_bodies;
  for (int i = 0; i < 64 + 64; ++i) {
    int slow = test::connect_loopback(bridge->port());
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(test::send_all(slow, call + (i < 64 ? "1000" : "4000000") + "\r\n\r\n{"));
    (i < 64 ? short_bodies : long_bodies).push_back(slow);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done.load()) {
      for (int k = 0; k < 10 && !done.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (const auto* fds : {&short_bodies, &long_bodies})
        for (int slow : *fds) ::send(slow, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
    EXPECT_LT(timed_command(), std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  done = true;
  trickle.join();
  const auto stopped = std::chrono::steady_clock::now();
  int open = 0;
  for (int slow : short_bodies) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        stopped + std::chrono::seconds(7) - std::chrono::steady_clock::now());
    if (!test::closed_by_peer(slow, std::max(left, std::chrono::milliseconds(200)))) ++open;
    close(slow);
  }
  EXPECT_EQ(open, 0) << "the bound without progress is 5 s";
  for (int slow : long_bodies) close(slow);
}

// 200 connections that send nothing delay no command, and an idle
// connection (fresh or kept alive after a request) is closed after the
// idle limit.
TEST_F(BridgeTest, IdleConnectionsNeverDelayACommandAndAreClosedAfterTheLimit) {
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    int fd = test::connect_loopback(bridge->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_LT(timed_command(), std::chrono::seconds(1));

  // A kept-alive connection after one answered command.
  int kept = test::connect_loopback(bridge->port());
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(test::send_all(kept, "POST /invoke/list_accounts HTTP/1.1\r\nHost: " + host() +
                                       "\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
                                       bridge->token() + "\r\nContent-Length: 2\r\n\r\n{}"));
  const std::string answer = test::read_until(kept, R"({"ok":[]})", std::chrono::seconds(3));
  ASSERT_NE(answer.find(R"({"ok":[]})"), std::string::npos) << answer;
  const auto answered = std::chrono::steady_clock::now();

  EXPECT_TRUE(test::closed_by_peer(kept, std::chrono::seconds(7)));
  const auto kept_for = std::chrono::steady_clock::now() - answered;
  EXPECT_GT(kept_for, std::chrono::seconds(4)) << "closed before the idle limit";
  EXPECT_LT(kept_for, std::chrono::seconds(7));
  close(kept);
  int open = 0;
  for (int fd : idle) {
    if (!test::closed_by_peer(fd, std::chrono::milliseconds(200))) ++open;
    close(fd);
  }
  EXPECT_EQ(open, 0);
}

// Past the connection limit the longest-waiting connection makes room: a
// flood of idle connections never keeps the page out, nor ends a body the
// page is sending meanwhile (those are counted apart).
TEST_F(BridgeTest, ConnectionLimitMakesRoomForNewConnections) {
  BridgeLimits limits;
  limits.max_connections = 16;
  restart_with(limits);
  int sending = test::connect_loopback(bridge->port());
  ASSERT_GE(sending, 0);
  ASSERT_TRUE(test::send_all(sending, "POST /invoke/list_accounts HTTP/1.1\r\nHost: " + host() +
                                          "\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
                                          bridge->token() + "\r\nContent-Length: 2\r\n\r\n{"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its head has reached the gate
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    int fd = test::connect_loopback(bridge->port());
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  EXPECT_LT(timed_command(), std::chrono::seconds(1));
  EXPECT_TRUE(test::closed_by_peer(idle.front(), std::chrono::seconds(1))) << "the oldest stays open";
  EXPECT_FALSE(test::closed_by_peer(idle.back(), std::chrono::milliseconds(500))) << "the newest was closed";
  ASSERT_TRUE(test::send_all(sending, "}"));
  EXPECT_NE(test::read_until(sending, R"({"ok":[]})", std::chrono::seconds(3)).find(R"({"ok":[]})"),
            std::string::npos);
  close(sending);
  for (int fd : idle) close(fd);
}

// Reads a raw event stream until it has carried `event` or its chunked
// end, the peer closes or `timeout` passes; what arrived.
std::string read_stream(int fd, const std::string& event, std::chrono::milliseconds timeout) {
  return test::read_until_done(
      fd,
      [&](const std::string& out) {
        return out.find(event) != std::string::npos || out.find("\r\n0\r\n\r\n") != std::string::npos;
      },
      timeout);
}

// 64 event streams and 40 account tests against a mail server that never
// greets are held open: the page's quick commands are answered at once
// meanwhile.  The page has fewer workers here than streams are held, so a
// stream that took one of them would show too.  The streams are bounded:
// each one past the bound ends the oldest, so the page's newest stream (a
// reload) still gets the events.
TEST_F(BridgeTest, QuickCommandsAreAnsweredWhileStreamsAndLongCallsAreHeld) {
  BridgeLimits limits;
  limits.page_workers = limits.event_streams / 2;
  restart_with(limits);
  ASSERT_TRUE(register_send_commands(*dispatcher));
  // The kernel completes the connections in the listening queue and nobody
  // accepts them: the server never says a word.  Closing it resets them,
  // which ends the account tests.
  uint16_t silent_port = 0;
  const int silent = test::listen_on_loopback(128, silent_port);
  ASSERT_GE(silent, 0);
  struct CloseAtEnd {
    std::vector<int> fds;
    ~CloseAtEnd() {
      for (int fd : fds) ::close(fd);
    }
  } open_fds{{silent}};

  const std::string stream_head =
      "GET /events?t=" + bridge->token() + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  std::vector<int> streams;
  for (int i = 0; i < 64; ++i) {
    const int fd = test::connect_loopback(bridge->port());
    ASSERT_GE(fd, 0);
    open_fds.fds.push_back(fd);
    ASSERT_TRUE(test::send_all(fd, stream_head));
    streams.push_back(fd);
  }
  Account account;
  account.name = "Lambat";
  account.email = "lambat@contoh.test";
  account.imap_host = account.smtp_host = "127.0.0.1";
  account.imap_port = account.smtp_port = silent_port;
  account.imap_security = account.smtp_security = "none";
  account.username = "lambat";
  const std::string args = dump_json(ojson{{"account", account_to_json(account)}, {"password", "rahasia"}});
  std::vector<int> calls;
  for (int i = 0; i < 40; ++i) {
    const int fd = test::connect_loopback(bridge->port());
    ASSERT_GE(fd, 0);
    open_fds.fds.push_back(fd);
    calls.push_back(fd);
    ASSERT_TRUE(test::send_all(fd, "POST /invoke/test_account HTTP/1.1\r\nHost: " + host() +
                                       "\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
                                       bridge->token() + "\r\nContent-Length: " + std::to_string(args.size()) +
                                       "\r\n\r\n" + args));
  }

  std::chrono::milliseconds slowest{0};
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    slowest = std::max(slowest, timed_command());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_LT(slowest, std::chrono::seconds(1));
  std::printf("list_accounts, slowest while the streams and calls are held: %lld ms\n",
              static_cast<long long>(slowest.count()));
  int waiting = 0;
  for (int fd : calls) waiting += test::read_until(fd, "HTTP/1.1", std::chrono::milliseconds(1)).empty();
  EXPECT_EQ(waiting, 40) << "the account tests still wait for the server";

  // The page opens its stream anew; it gets the event, and so do the
  // newest streams up to the bound.  The others were ended.
  const int page = test::connect_loopback(bridge->port());
  ASSERT_GE(page, 0);
  open_fds.fds.push_back(page);
  ASSERT_TRUE(test::send_all(page, stream_head));
  EXPECT_EQ(test::read_until(page, "\r\n\r\n", std::chrono::seconds(5)).substr(0, 15), "HTTP/1.1 200 OK");
  state->events->emit(EventName::hidden_to_tray, json(nullptr));
  EXPECT_NE(read_stream(page, "event: hidden-to-tray", std::chrono::seconds(5)).find("event: hidden-to-tray"),
            std::string::npos);
  int receiving = 0, ended = 0;
  for (int fd : streams) {
    const std::string got = read_stream(fd, "event: hidden-to-tray", std::chrono::seconds(5));
    receiving += got.find("event: hidden-to-tray") != std::string::npos;
    ended += got.find("\r\n0\r\n\r\n") != std::string::npos;
  }
  const int bound = static_cast<int>(limits.event_streams);
  EXPECT_EQ(receiving, bound - 1);
  EXPECT_EQ(ended, 64 - (bound - 1));
}

// Requests without the token never wait for the page's workers: with every
// one of them held by a platform call that has not answered yet, a refusal
// and the page's files are served at once.
TEST_F(BridgeTest, RequestsWithoutTheTokenNeverWaitForThePagesWorkers) {
  BridgeLimits limits;
  limits.page_workers = 4;
  // The platform calls held unanswered, and the clients that made them; all
  // are answered and ended however the test ends.
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Reply> replies;
    std::vector<std::thread> calls;
    ~Held() {
      std::vector<Reply> all;
      {
        std::lock_guard lk(mu);
        all.swap(replies);
      }
      for (const auto& reply : all) reply(Answer{true, R"("dijawab")", ""});
      for (auto& t : calls) t.join();
    }
  } held;
  bridge.reset();
  bridge = std::make_unique<Bridge>(dispatcher, state->events, dir.path());
  bridge->set_limits_for_testing(limits);
  bridge->set_platform_handler([&](const std::string&, const std::string&, const Reply& reply) {
    std::lock_guard lk(held.mu);
    held.replies.push_back(reply);
    held.cv.notify_all();
  });
  ASSERT_TRUE(bridge->start());

  for (size_t i = 0; i < limits.page_workers; ++i)
    held.calls.emplace_back([&] {
      auto c = client();
      auto r = c.Post("/platform/version", good_headers(), "{}", "application/json");
      EXPECT_TRUE(r && r->body == R"({"ok":"dijawab"})");
    });
  {
    std::unique_lock lk(held.mu);
    ASSERT_TRUE(held.cv.wait_for(lk, std::chrono::seconds(10),
                                 [&] { return held.replies.size() == limits.page_workers; }))
        << "every worker of the page holds a call";
  }
  auto c = client();
  c.set_read_timeout(3);
  const auto t0 = std::chrono::steady_clock::now();
  auto refused = c.Post("/invoke/list_accounts", "{}", "application/json");
  ASSERT_TRUE(refused) << "no answer while the page's workers are busy";
  EXPECT_EQ(refused->status, 403);
  auto page = c.Get("/");
  ASSERT_TRUE(page) << "no answer while the page's workers are busy";
  EXPECT_EQ(page->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST(BridgePort, StoredPortIsReusedAndReplacedWhenTaken) {
  test::TempDir dir;
  auto state = test::open_app_state_for_testing(dir.path());
  auto dispatcher = std::make_shared<Dispatcher>(state);
  const auto port_file = dir.path() / Bridge::kPortFile;

  int first_port = 0;
  std::string first_token;
  {
    Bridge b(dispatcher, state->events, dir.path());
    ASSERT_TRUE(b.start());
    first_port = b.port();
    first_token = b.token();
    EXPECT_EQ(first_token.size(), 64u);
    EXPECT_EQ(b.url(), "http://127.0.0.1:" + std::to_string(first_port) + "/#t=" + first_token);
    struct stat sb{};
    ASSERT_EQ(::stat(port_file.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(std::stoi(read_file(port_file)), first_port);
  }

  // A second launch binds the same port again, with a fresh token.
  Bridge again(dispatcher, state->events, dir.path());
  ASSERT_TRUE(again.start());
  EXPECT_EQ(again.port(), first_port);
  EXPECT_NE(again.token(), first_token);

  // Another folder whose stored port is held by the running bridge gets a
  // port of its own and stores it.
  test::TempDir other;
  {
    std::ofstream f(other.path() / Bridge::kPortFile);
    f << first_port << "\n";
  }
  Bridge third(dispatcher, state->events, other.path());
  ASSERT_TRUE(third.start());
  EXPECT_NE(third.port(), first_port);
  EXPECT_EQ(std::stoi(read_file(other.path() / Bridge::kPortFile)), third.port());

  // Both answer, each with its own token only.
  for (Bridge* b : {&again, &third}) {
    httplib::Client c("127.0.0.1", b->port());
    auto ok = c.Post("/invoke/List_accounts", {{"Authorization", "Bearer " + b->token()}}, "{}",
                     "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
  httplib::Client c("127.0.0.1", third.port());
  auto cross = c.Post("/invoke/list_accounts", {{"Authorization", "Bearer " + again.token()}}, "{}",
                      "application/json");
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->status, 403);
}

}  // namespace
}  // namespace tv
