// POST /platform/<op> through the real bridge: its checks, the recording of
// the test build, the dialogs answered later from another thread, and the
// ops that need no desktop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/core_commands.h"
#include "platform/bridge.h"
#include "platform/platform_ops.h"
#include "support/test_support.h"

namespace tv {
namespace {

// Remembers what reached the desktop; dialogs answer from another thread.
class FakeDesktop : public Desktop {
 public:
  // window_ is what has_window reports, and PlatformOps reads that before it opens any dialog.
  explicit FakeDesktop(bool window) : window_(window) {}
  // Joining here lets every pending answer thread finish before the object goes; destroying a
  // joinable std::thread would terminate the program.
  ~FakeDesktop() override {
    for (auto& t : threads_) t.join();
  }
  // A missing sound is logged as "-", so a null sound can be told apart in the expected call
  // lists.
  void notify(NotifyRequest r) override { log("notify " + r.title + "|" + r.body + "|" + r.sound.value_or("-")); }
  Status open_url(const std::string& url) override {
    log("open_url " + url);
    return {};
  }
  Status reveal_file(const std::string& path) override {
    log("reveal_file " + path);
    // reveal_file always fails with this text, so the tests can see how a desktop failure reaches
    // the client as {"error":...}.
    return fail("File tidak ditemukan.");
  }
  bool has_window() const override { return window_; }
  void open_dialog(OpenDialogRequest r, DialogDone done) override {
    log("open_dialog " + r.title + (r.multiple ? " multiple" : "") + (r.directory ? " directory" : "") +
        " filters=" + std::to_string(r.filters.size()));
    // done is not called here; the answer arrives on another thread, so the bridge has to keep the
    // HTTP request open until then.
    answer_later(std::move(done));
  }
  void save_dialog(SaveDialogRequest r, DialogDone done) override {
    log("save_dialog " + r.default_path);
    answer_later(std::move(done));
  }
  void focus_window() override { log("focus"); }

  // The log is returned as a copy taken under the mutex, because calls may be logged from bridge
  // threads while a test reads them.
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Read when a dialog is requested and copied into its answer thread, so changing it afterwards
  // does not alter answers already pending; null stands for a cancelled dialog.
  ojson next_answer = nullptr;

 private:
  void log(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  void answer_later(DialogDone done) {
    threads_.emplace_back([done = std::move(done), a = next_answer] {
      // The 300 ms delay is what the dialog test measures to prove the request really waited.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      done(a);
    });
  }
  bool window_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::thread> threads_;
};

class PlatformOpsBridge : public ::testing::Test {
 protected:
  // Builds everything in order: app state, a dispatcher with the core commands, the fake desktop,
  // then PlatformOps with an autostart folder under the temp dir and version "0.9.4". With record
  // set, ops writes to record_file and answers every dialog with the given list.
  void start(bool window, bool record) {
    state = test::open_app_state_for_testing(dir.path() / "data");
    dispatcher = std::make_shared<Dispatcher>(state);
    ASSERT_TRUE(register_core_commands(*dispatcher));
    desktop = std::make_shared<FakeDesktop>(window);
    ops = std::make_shared<PlatformOps>(desktop, Autostart(dir.path() / "autostart", "/opt/tarvelo"),
                                        "0.9.4");
    if (record) ops->record_to(record_file(), ojson::parse(R"(["/home/u/a.pdf"])"));
    bridge = std::make_unique<Bridge>(dispatcher, state->events, state->data_dir);
    // The handler holds its own shared_ptr to ops, so ops lives as long as the bridge can still
    // call it.
    bridge->set_platform_handler([o = ops](const std::string& op, const std::string& body,
                                           const Reply& reply) { o->handle(op, body, reply); });
    auto st = bridge->start();
    ASSERT_TRUE(st) << st.error();
  }
  void TearDown() override { bridge.reset(); }

  std::filesystem::path record_file() const { return dir.path() / "record.jsonl"; }

  httplib::Result post(const std::string& op, const std::string& body,
                       httplib::Headers headers = {}, const char* type = "application/json") {
    httplib::Client c("127.0.0.1", bridge->port());
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    // Only empty headers get the valid bearer token; any headers passed replace it entirely, so
    // the refusal cases choose exactly what is sent.
    if (headers.empty()) headers = {{"Authorization", "Bearer " + bridge->token()}};
    return c.Post(("/platform/" + op).c_str(), headers, body, type);
  }
  // The body of a 200 answer.
  std::string call(const std::string& op, const std::string& body = "{}") {
    auto r = post(op, body);
    EXPECT_TRUE(r) << op;
    if (!r) return {};
    EXPECT_EQ(r->status, 200) << op << ": " << r->body;
    return r->body;
  }
  // The record file holds one JSON object per line, one for each recorded op.
  std::vector<json> recorded() {
    std::vector<json> out;
    std::ifstream f(record_file());
    for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<FakeDesktop> desktop;
  std::shared_ptr<PlatformOps> ops;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(PlatformOpsBridge, RefusedLikeInvokeWithoutTokenOrFromAForeignOrigin) {
  start(true, false);
  const std::string token = "Bearer " + bridge->token();
  struct Case {
    const char* what;
    httplib::Headers headers;
    const char* type;
    int status;
  };
  // The longer-port case appends "0" to the bridge's own port, so an origin check matching only by
  // prefix would let it through; it has to be refused too.
  const Case cases[] = {
      {"no token", {{"X-None", "1"}}, "application/json", 403},
      {"wrong token", {{"Authorization", "Bearer 00"}}, "application/json", 403},
      {"foreign origin", {{"Authorization", token}, {"Origin", "http://evil.example"}}, "application/json", 403},
      {"origin with a longer port",
       {{"Authorization", token}, {"Origin", "http://127.0.0.1:" + std::to_string(bridge->port()) + "0"}},
       "application/json", 403},
      {"foreign host", {{"Authorization", token}, {"Host", "evil.example"}}, "application/json", 403},
      {"form post", {{"Authorization", token}}, "text/plain", 415},
  };
  for (const auto& c : cases) {
    auto r = post("window_focus", "{}", c.headers, c.type);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    // rfind with position 0 finds the prefix only at the start, so no refused reply may carry any
    // Access-Control- header.
    for (const auto& [k, v] : r->headers) EXPECT_NE(k.rfind("Access-Control-", 0), 0u) << c.what;
  }
  // An empty log shows every refusal happened before the platform handler.
  EXPECT_TRUE(desktop->calls().empty()) << "nothing refused reached the desktop";
}

TEST_F(PlatformOpsBridge, PlainOpsAndArgumentRefusals) {
  start(true, false);
  EXPECT_EQ(call("version"), R"({"ok":"0.9.4"})");
  EXPECT_EQ(call("notify_permission"), R"({"ok":"granted"})");
  EXPECT_EQ(call("window_focus"), R"({"ok":null})");
  // The body's markup is passed to the desktop unchanged, as the expected log shows.
  EXPECT_EQ(call("notify", R"({"title":"Budi","body":"<b>Halo</b>","sound":"Mail"})"), R"({"ok":null})");
  EXPECT_EQ(call("notify", R"({"title":"Tarvelo","body":"x","sound":null})"), R"({"ok":null})");
  EXPECT_EQ(call("open_url", R"({"url":"https://example.com/x"})"), R"({"ok":null})");
  EXPECT_EQ(call("reveal_file", R"({"path":"/nope/x.pdf"})"), R"({"error":"File tidak ditemukan."})");

  struct Case {
    const char* op;
    const char* body;
    const char* error;
  };
  // Covers scheme refusals, missing, mistyped and duplicated arguments, bodies that are not a JSON
  // object, and an unknown op. The relative path gets the missing-file text without reaching the
  // desktop, since the log below holds only /nope/x.pdf.
  const Case cases[] = {
      {"open_url", R"j({"url":"javascript:alert(1)"})j",
       "Alamat tidak dapat dibuka: hanya http, https, mailto, dan tel yang diizinkan."},
      {"open_url", R"({"url":"file:///etc/passwd"})",
       "Alamat tidak dapat dibuka: hanya http, https, mailto, dan tel yang diizinkan."},
      {"open_url", "{}", "Argumen `url` tidak valid: wajib diisi"},
      {"open_url", R"({"url":1})", "Argumen `url` tidak valid: harus teks"},
      {"open_url", R"({"url":"https://a.test","url":"https://b.test"})",
       "Argumen `url` tidak valid: diberikan dua kali"},
      {"reveal_file", R"({"path":"relative/x.pdf"})", "File tidak ditemukan."},
      {"notify", R"({"body":"x"})", "Argumen `title` tidak valid: wajib diisi"},
      {"autostart_set", R"({"enabled":"yes"})", "Argumen `enabled` tidak valid: harus boolean"},
      {"open_dialog", R"({"filters":[{"name":"x","extensions":["p df"]}]})",
       "Argumen `filters` tidak valid: ekstensi \"p df\""},
      {"open_dialog", R"({"multiple":1})", "Argumen `multiple` tidak valid: harus boolean"},
      {"version", "[1]", "Permintaan tidak valid: isi harus objek JSON."},
      {"version", "{", "Permintaan tidak valid: isi harus objek JSON."},
      {"shutdown", "{}", "Operasi platform shutdown tidak dikenal."},
  };
  // Compared as parsed JSON, so key order and spacing in the answer do not matter.
  for (const auto& c : cases)
    EXPECT_EQ(json::parse(call(c.op, c.body)), json({{"error", c.error}})) << c.op << " " << c.body;

  // Only the five accepted calls reach the desktop, in the order they were made; none of the
  // refused cases adds an entry.
  const std::vector<std::string> want = {"focus", "notify Budi|<b>Halo</b>|Mail", "notify Tarvelo|x|-",
                                         "open_url https://example.com/x", "reveal_file /nope/x.pdf"};
  EXPECT_EQ(desktop->calls(), want);
}

TEST_F(PlatformOpsBridge, DialogsWaitForTheirAnswerFromAnotherThread) {
  start(true, false);
  desktop->next_answer = ojson::parse(R"(["/home/u/a.pdf","/home/u/b.pdf"])");
  auto t0 = std::chrono::steady_clock::now();
  // Two extensions under one name count as one filter, as filters=1 in the log shows.
  EXPECT_EQ(call("open_dialog", R"({"multiple":true,"title":"Lampiran","filters":[{"name":"PDF","extensions":["pdf",".PDF"]}]})"),
            R"({"ok":["/home/u/a.pdf","/home/u/b.pdf"]})");
  // 250 ms rather than the full 300 ms leaves room for timer slack while still proving the call
  // waited for the other thread.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  desktop->next_answer = nullptr;
  EXPECT_EQ(call("save_dialog", R"({"defaultPath":"/home/u/laporan.xlsx"})"), R"({"ok":null})")
      << "a cancelled dialog answers null";
  const std::vector<std::string> want = {"open_dialog Lampiran multiple filters=1",
                                         "save_dialog /home/u/laporan.xlsx"};
  EXPECT_EQ(desktop->calls(), want);
}

TEST_F(PlatformOpsBridge, WithoutAWindowDialogsAnswerTheirErrorText) {
  start(false, false);
  // Without a window both dialogs answer the error text, while ops that need no desktop, such as
  // version, still work.
  EXPECT_EQ(call("open_dialog"), R"({"error":"Dialog tidak tersedia tanpa jendela."})");
  EXPECT_EQ(call("save_dialog", R"({"defaultPath":"x.csv"})"),
            R"({"error":"Dialog tidak tersedia tanpa jendela."})");
  EXPECT_EQ(call("version"), R"({"ok":"0.9.4"})");
}

TEST_F(PlatformOpsBridge, AutostartWritesAndRemovesTheHiddenEntry) {
  start(true, false);
  EXPECT_EQ(call("autostart_get"), R"({"ok":false})");
  EXPECT_EQ(call("autostart_set", R"({"enabled":true})"), R"({"ok":null})");
  EXPECT_EQ(call("autostart_get"), R"({"ok":true})");
  std::ifstream f(dir.path() / "autostart" / "com.quenmark.tarvelo.desktop");
  std::stringstream ss;
  ss << f.rdbuf();
  // The entry must run the install path given to Autostart with --hidden, as a whole line of the
  // file.
  EXPECT_NE(ss.str().find("\nExec=/opt/tarvelo --hidden\n"), std::string::npos) << ss.str();
  EXPECT_EQ(call("autostart_set", R"({"enabled":false})"), R"({"ok":null})");
  EXPECT_EQ(call("autostart_get"), R"({"ok":false})");
}

TEST_F(PlatformOpsBridge, TheTestBuildRecordsInsteadOfCallingTheDesktop) {
  // No window, yet the dialogs below still answer because recording supplies their answer.
  start(false, true);
  EXPECT_EQ(call("notify", R"({"title":"Budi","body":"Halo","sound":"Mail"})"), R"({"ok":null})");
  EXPECT_EQ(call("open_url", R"({"url":"mailto:a@example.test"})"), R"({"ok":null})");
  // The refused URL never reaches the record file, which is why the expected list below has no
  // entry for it.
  EXPECT_EQ(json::parse(call("open_url", R"({"url":"javascript:x"})")).contains("error"), true)
      << "refused before recording";
  EXPECT_EQ(call("reveal_file", R"({"path":"/home/u/a.pdf"})"), R"({"ok":null})");
  EXPECT_EQ(call("autostart_set", R"({"enabled":true})"), R"({"ok":null})");
  EXPECT_EQ(call("autostart_get"), R"({"ok":true})");
  EXPECT_EQ(call("open_dialog", R"({"multiple":false})"), R"({"ok":["/home/u/a.pdf"]})")
      << "dialogs answer the recorded answer, also without a window";
  EXPECT_EQ(call("save_dialog", R"({"defaultPath":"r.xlsx","title":"Simpan"})"), R"({"ok":["/home/u/a.pdf"]})");
  EXPECT_EQ(call("version"), R"({"ok":"0.9.4"})");

  // Each entry is the op name plus the arguments as sent; autostart_get and version add nothing,
  // and open_dialog has no title because its body had none.
  const std::vector<json> want = {
      {{"op", "notify"}, {"title", "Budi"}, {"body", "Halo"}, {"sound", "Mail"}},
      {{"op", "open_url"}, {"url", "mailto:a@example.test"}},
      {{"op", "reveal_file"}, {"path", "/home/u/a.pdf"}},
      {{"op", "autostart_set"}, {"enabled", true}},
      {{"op", "open_dialog"}, {"multiple", false}},
      {{"op", "save_dialog"}, {"defaultPath", "r.xlsx"}, {"title", "Simpan"}},
  };
  EXPECT_EQ(recorded(), want);
  EXPECT_TRUE(desktop->calls().empty());
  // Recording autostart_set never creates the autostart folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "autostart")) << "no real autostart entry";
}

}  // namespace
}  // namespace tv
