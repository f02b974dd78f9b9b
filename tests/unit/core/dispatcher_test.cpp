#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/setup.h"
#include "core/core_commands.h"
#include <set>
#include "core/accounts.h"
#include "core/dispatcher.h"
#include "outreach/outreach.h"
#include "outreach/sequence_settings.h"
#include "send/send_request.h"
#include "core/task_group.h"
#include "send/templates.h"
#include "support/loopback.h"
#include "support/test_support.h"

using namespace tv;

namespace {

struct Fixture {
  test::TempDir dir;
  std::shared_ptr<AppState> state = test::open_app_state_for_testing(dir.path());
  std::shared_ptr<Dispatcher> d = std::make_shared<Dispatcher>(state);
};

// A record reader in the style of the subsystems' own.
Result<std::any> read_account_any(const json& v) {
  TV_ASSIGN(Account a, account_from_json(v));
  return std::any(std::move(a));
}

}  // namespace

// Commands of the table whose subsystems are not built yet: they answer
// "Command … not found" until their issue lands and takes them off here.
const std::set<std::string> kNotBuiltYet = {
};

TEST(CommandTable, EveryEntryIsRegisteredOnceWithItsArgumentsAndMode) {
  Fixture f;
  auto all = register_all_commands(*f.d);
  ASSERT_TRUE(all) << all.error();

  std::multiset<std::string> registered;
  for (const auto& s : f.d->registered_specs()) {
    registered.insert(s.name);
    const CommandSpec* t = find_command_spec(s.name);
    ASSERT_NE(t, nullptr) << s.name;
    EXPECT_EQ(t->mode, s.mode) << s.name;
    ASSERT_EQ(t->args.size(), s.args.size()) << s.name;
    for (size_t i = 0; i < s.args.size(); ++i) {
      EXPECT_EQ(t->args[i].key, s.args[i].key) << s.name;
      EXPECT_EQ(t->args[i].kind, s.args[i].kind) << s.name;
      EXPECT_EQ(t->args[i].optional, s.args[i].optional) << s.name;
      EXPECT_EQ(t->args[i].record, s.args[i].record) << s.name;
    }
  }
  for (const auto& c : command_table()) {
    const size_t expected = kNotBuiltYet.count(c.name) ? 0 : 1;
    EXPECT_EQ(registered.count(c.name), expected) << c.name;
  }
  for (const auto& name : kNotBuiltYet) EXPECT_NE(find_command_spec(name), nullptr) << name;
}

// Each body reads its arguments again by name and type; a body that reads
// one the table does not declare (or as another kind) compiles and fails
// only when it runs.  So every entry is called once with only its required
// arguments and once with all of them, built from the declared kinds,
// against the bodies as the program registers them.  Before each call the
// store holds account 1, whose servers refuse every connection, and its
// message 1 (a call before may have deleted them).  No answer may be an
// internal error, nor a refusal of the arguments (each body must run);
// anything else, a lookup that cannot reach the network included, is the
// command's own answer.  The table has no command that opens a window or
// touches the desktop (those are the bridge's platform operations).
TEST(CommandTable, EveryCommandRunsWithoutAnInternalError) {
  Fixture f;
  ASSERT_TRUE(register_all_commands(*f.d));
  set_credential_store(std::make_shared<MemoryCredentialStore>());
  uint16_t port = 0;
  const int fd = test::listen_on_loopback(1, port);
  ASSERT_GE(fd, 0);
  ::close(fd);  // nothing listens there now
  const Account account{.name = "Uji", .email = "me@example.test", .imap_host = "127.0.0.1",
                        .imap_port = port, .imap_security = "none", .smtp_host = "127.0.0.1",
                        .smtp_port = port, .smtp_security = "none", .username = "me"};
  auto seed = [&] {
    {
      auto db = f.state->db->lock();
      ASSERT_TRUE(db->execute(
          "INSERT OR IGNORE INTO accounts(id, name, email, imap_host, imap_port, imap_security, "
          "smtp_host, smtp_port, smtp_security, username, created_at) "
          "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0)",
          {account.name, account.email, account.imap_host, int64_t{port}, account.imap_security,
           account.smtp_host, int64_t{port}, account.smtp_security, account.username}));
      ASSERT_TRUE(db->execute(
          "INSERT OR IGNORE INTO messages(id, account_id, folder, mailbox, uid, message_id, thread_key, "
          "from_addr, subject, date) VALUES (1, 1, 'inbox', 'INBOX', 1, '<m1@contoh.co.id>', "
          "'<m1@contoh.co.id>', 'budi@contoh.co.id', 'Halo', 1700000000)"));
    }
    ASSERT_TRUE(store_password(1, "pw"));
  };
  const std::string folder = f.dir.path().string();
  // A record argument: its type's own writer where there is one, on a
  // value that names the account.
  const std::map<std::string, ojson> records = {
      {"Account", account_to_json(account)},
      {"SendRequest", send_request_to_json({.account_id = 1, .to = "budi@contoh.co.id", .subject = "x"})},
      {"Template", template_to_json({.name = "x"})},
      {"Outreach", outreach_to_json({.thread_key = "<m1@contoh.co.id>", .account_id = 1})},
      {"Settings", sequence_settings_to_json(Settings{})},
      {"OptinForm", ojson::parse(R"({"email":"budi@contoh.co.id","name":"Budi","role":"","volume":"",)"
                                 R"("company":"","consent":true})")},
  };
  // A text is "x", but a path lies in the test's folder and a domain is one
  // (its lookups then fail for want of the network).
  auto text_for = [&](const std::string& key) -> std::string {
    if (key == "path" || key == "dest" || key == "paths") return folder + "/x";
    if (key.starts_with("domain")) return "contoh.co.id";
    return "x";
  };
  auto value_of = [&](const ArgSpec& a) -> ojson {
    switch (a.kind) {
      case ArgKind::integer: return 1;
      case ArgKind::nonneg_integer: return 0;
      case ArgKind::text: return text_for(a.key);
      case ArgKind::flag: return false;
      case ArgKind::list_integer: return ojson::array({1});
      case ArgKind::list_text: return ojson::array({text_for(a.key)});
      case ArgKind::pair: return ojson::array({1, "INBOX"});
      case ArgKind::record: return records.at(a.record);
    }
    return nullptr;
  };
  testing::internal::CaptureStderr();
  for (const auto& c : command_table()) {
    for (const bool with_optional : {false, true}) {
      ojson args = ojson::object();
      for (const auto& a : c.args)
        if (with_optional || !a.optional) args[a.key] = value_of(a);
      const std::string sent = dump_json(args);
      seed();
      Answer r = f.d->call(c.name, sent);
      EXPECT_FALSE(r.error.starts_with("internal error")) << c.name << " " << sent << ": " << r.error;
      EXPECT_FALSE(r.error.starts_with("invalid args")) << c.name << " " << sent << ": " << r.error;
      EXPECT_NE(r.error, "Command " + c.name + " not found");
    }
  }
  // Effects left to run on their own threads may not fail inside either.
  EXPECT_TRUE(background_tasks().wait_idle(std::chrono::seconds(20)));
  flush_credential_queue();
  const std::string log = testing::internal::GetCapturedStderr();
  set_credential_store(nullptr);
  EXPECT_EQ(log.find("internal error"), std::string::npos) << log;
}

// Every command that reads or writes a file the user chose refuses a path
// outside the one path rule before it reads or writes anything.  A NUL byte
// would cut the path where the system sees it (an export's forced ".xlsx"
// lost after it), an empty path or a folder (a trailing "/", "." or "..")
// would become a hidden file, a relative one would land in the working
// folder.
TEST(CommandPaths, EachPathTakingCommandRefusesABadPathAndWritesNothing) {
  namespace fs = std::filesystem;
  Fixture f;
  ASSERT_TRUE(register_all_commands(*f.d));
  // The working folder holds a picture that each bad path could reach.
  test::TempDir work;
  const fs::path logo = work.path() / "logo.png";
  std::ofstream(logo, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "gambar";
  const fs::path before_cwd = fs::current_path();
  fs::current_path(work.path());
  struct RestoreCwd {
    fs::path p;
    ~RestoreCwd() { fs::current_path(p); }
  } restore{before_cwd};
  // Every file under the working folder with the size and hash of its bytes.
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(work.path())) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes(std::istreambuf_iterator<char>(in), {});
      files[e.path().string()] =
          fmt::format("{} bytes, hash {:x}", bytes.size(), std::hash<std::string>{}(bytes));
    }
    return files;
  };
  const auto original = snapshot();

  struct BadPath {
    const char* what;
    std::string path, error;
  };
  const std::vector<BadPath> paths = {
      {"NUL", logo.string() + std::string(1, '\0') + ".txt", "Lokasi file tidak valid: berisi karakter NUL."},
      {"empty", "", "Lokasi file tidak valid: kosong."},
      {"trailing slash", work.path().string() + "/", "Lokasi file tidak valid: menunjuk ke folder, bukan ke file."},
      {"ending in /.", work.path().string() + "/.", "Lokasi file tidak valid: menunjuk ke folder, bukan ke file."},
      {"ending in /..", work.path().string() + "/..", "Lokasi file tidak valid: menunjuk ke folder, bukan ke file."},
      {"relative", "logo.png", "Lokasi file tidak valid: harus lokasi lengkap yang diawali \"/\"."},
  };
  // Each command with the path in its place.
  const std::vector<std::pair<std::string, std::function<ojson(const std::string&)>>> commands = {
      {"export_report", [](const std::string& p) { return ojson{{"path", p}, {"periodLabel", "Semua waktu"}}; }},
      {"save_attachment", [](const std::string& p) { return ojson{{"messageId", 1}, {"index", 0}, {"dest", p}}; }},
      {"image_data_uri", [](const std::string& p) { return ojson{{"path", p}}; }},
      {"file_info", [](const std::string& p) { return ojson{{"paths", ojson::array({p})}}; }},
      {"send_email",
       [](const std::string& p) {
         return ojson{{"req",
                       {{"account_id", 1}, {"to", "budi@prospek.test"}, {"cc", ""}, {"subject", "Halo"},
                        {"body", "Isi"}, {"attachments", ojson::array({p})}}}};
       }},
  };
  for (const auto& [name, args] : commands) {
    for (const auto& bad : paths) {
      SCOPED_TRACE(name + ", " + bad.what);
      Answer a = f.d->call(name, args(bad.path).dump());
      EXPECT_FALSE(a.ok) << a.value_json;
      EXPECT_EQ(a.error, bad.error);
      EXPECT_EQ(snapshot(), original) << "nothing written";
    }
  }
}

TEST(CommandTable, NamesAreUnique) {
  std::set<std::string> names;
  for (const auto& c : command_table()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
}

TEST(CommandTable, RegistrationIsRefusedOutsideTheTableTwiceOrWithoutARecordReader) {
  Fixture f;
  auto body = [](AppState&, const Args&) -> Result<ojson> { return ojson(nullptr); };
  EXPECT_FALSE(f.d->add({"no_such_command", body}));
  EXPECT_FALSE(f.d->add({"save_account", body})) << "a record argument needs its reader";
  EXPECT_FALSE(f.d->add({"counts", Body()})) << "a body is required";
  EXPECT_TRUE(f.d->add({"counts", body}));
  EXPECT_FALSE(f.d->add({"counts", body})) << "registered twice";
  const auto specs = f.d->registered_specs();
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_EQ(specs[0].name, "counts");
  EXPECT_EQ(specs[0].mode, Mode::main) << "the mode comes from the table";
}

TEST(Dispatcher, RefusalTexts) {
  Fixture f;
  auto echo = [](AppState&, const Args& a) -> Result<ojson> {
    ojson o;
    o["index"] = a.i64("index");
    return o;
  };
  ASSERT_TRUE(register_core_commands(*f.d));
  ASSERT_TRUE(f.d->add({"save_attachment", echo}));
  ASSERT_TRUE(f.d->add({"save_account",
                        [](AppState&, const Args& a) -> Result<ojson> {
                          return ojson(a.record<Account>("account").email);
                        },
                        {{"account", read_account_any}}}));
  struct Case {
    std::string name, args, error;
  };
  const std::string acc_no_email =
      R"({"id":0,"name":"n","imap_host":"h","imap_port":993,"imap_security":"ssl","smtp_host":"h","smtp_port":465,"smtp_security":"ssl","username":"u","signature":""})";
  const std::vector<Case> cases = {
      {"Delete_account", "{}", "Command Delete_account not found"},
      {"delete_account", "{}",
       "invalid args `id` for command `delete_account`: command delete_account missing required key id"},
      {"delete_account", R"({"id":"5"})",
       "invalid args `id` for command `delete_account`: invalid type: string \"5\", expected i64"},
      {"delete_account", R"({"id":1.5})",
       "invalid args `id` for command `delete_account`: invalid type: floating point `1.5`, expected i64"},
      {"delete_account", R"({"id":18446744073709551615})",
       "invalid args `id` for command `delete_account`: invalid value: integer `18446744073709551615`, expected i64"},
      {"delete_account", R"({"id":null})",
       "invalid args `id` for command `delete_account`: invalid type: null, expected i64"},
      {"delete_account", R"({"id":1,"id":2})",
       "invalid args `id` for command `delete_account`: duplicate field `id`"},
      {"delete_account", R"({"id":)" + std::string(100000, '[') + "}",
       "invalid args `id` for command `delete_account`: nested deeper than 64 levels"},
      {"get_setting", R"({"key":5})",
       "invalid args `key` for command `get_setting`: invalid type: integer `5`, expected a string"},
      {"set_setting", R"({"key":"a"})",
       "invalid args `value` for command `set_setting`: command set_setting missing required key value"},
      {"save_attachment", R"({"messageId":1,"index":-1,"dest":"/tmp/x"})",
       "invalid args `index` for command `save_attachment`: invalid value: integer `-1`, expected usize"},
      {"save_account", R"({"account":)" + acc_no_email + "}",
       "invalid args `account` for command `save_account`: missing field `email`"},
      {"save_account",
       R"({"account":{"id":0,"id":1,"name":"n","email":"e","imap_host":"h","imap_port":993,"imap_security":"ssl","smtp_host":"h","smtp_port":465,"smtp_security":"ssl","username":"u","signature":""}})",
       "invalid args `account` for command `save_account`: duplicate field `id`"},
      {"save_account",
       R"({"account":{"id":0,"name":"n","email":"e","imap_host":"h","imap_port":70000,"imap_security":"ssl","smtp_host":"h","smtp_port":465,"smtp_security":"ssl","username":"u","signature":""}})",
       "invalid args `account` for command `save_account`: invalid value: integer `70000`, expected at most 65535"},
  };
  for (const auto& c : cases) {
    Answer a = f.d->call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name << " " << c.args;
    EXPECT_EQ(a.error, c.error) << c.args;
  }
  // Accepted forms: extra keys ignored, optional absent, record extra keys ignored.
  Answer ok = f.d->call("save_attachment", R"({"messageId":1,"index":0,"dest":"x","extra":[1]})");
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.value_json, R"({"index":0})");
  Answer acc = f.d->call(
      "save_account",
      R"({"account":{"id":0,"name":"n","email":"e@x","imap_host":"h","imap_port":993,"imap_security":"ssl","smtp_host":"h","smtp_port":465,"smtp_security":"ssl","username":"u","signature":"","password":"p","created_at":1}})");
  ASSERT_TRUE(acc.ok) << acc.error;
  EXPECT_EQ(acc.value_json, R"("e@x")");
}

TEST(Dispatcher, BodyFailuresPassUnchangedAndThrowsAreAnsweredOnce) {
  Fixture f;
  ASSERT_TRUE(f.d->add({"counts", [](AppState&, const Args&) -> Result<ojson> {
                          return fail("App Password wajib diisi.");
                        }}));
  ASSERT_TRUE(f.d->add({"list_drafts", [](AppState&, const Args&) -> Result<ojson> {
                          throw std::runtime_error("boom");
                        }}));
  Answer a = f.d->call("counts", "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "App Password wajib diisi.");
  std::atomic<int> replies{0};
  std::promise<Answer> p;
  ASSERT_TRUE(f.d->dispatch("list_drafts", "{}", [&](Answer x) {
    if (replies++ == 0) p.set_value(x);
  }));
  Answer b = p.get_future().get();
  EXPECT_FALSE(b.ok);
  EXPECT_NE(b.error.find("boom"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(replies.load(), 1);
}

TEST(Dispatcher, InvalidUtf8IsReplacedInAnswers) {
  Fixture f;
  ASSERT_TRUE(register_core_commands(*f.d));
  {
    auto db = f.state->db->lock();
    ASSERT_TRUE(db->execute("INSERT INTO settings(key, value) VALUES ('k', CAST(X'61FF62' AS TEXT))"));
  }
  Answer a = f.d->call("get_setting", R"({"key":"k"})");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value_json, "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Dispatcher, PoolCallsRunConcurrentlyAndMainCallsOneAtATime) {
  Fixture f;
  std::atomic<int> in_pool{0}, max_pool{0}, in_main{0}, max_main{0};
  auto track = [](std::atomic<int>& in, std::atomic<int>& mx) {
    int now = ++in;
    int seen = mx.load();
    while (now > seen && !mx.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --in;
  };
  ASSERT_TRUE(f.d->add({"sync_mailbox", [&](AppState&, const Args& a) -> Result<ojson> {
                          track(in_pool, max_pool);
                          return ojson(a.i64("accountId"));
                        }}));
  ASSERT_TRUE(f.d->add({"counts", [&](AppState&, const Args&) -> Result<ojson> {
                          track(in_main, max_main);
                          return ojson(1);
                        }}));
  std::vector<std::future<Answer>> fs;
  for (int i = 0; i < 4; ++i) {
    fs.push_back(std::async(std::launch::async, [&, i] {
      return f.d->call("sync_mailbox", fmt::format(R"({{"accountId":{},"mailbox":"INBOX"}})", i));
    }));
    fs.push_back(std::async(std::launch::async, [&] { return f.d->call("counts", "{}"); }));
  }
  int i = 0;
  for (auto& fut : fs) {
    Answer a = fut.get();
    ASSERT_TRUE(a.ok) << a.error;
    if (i % 2 == 0) { EXPECT_EQ(a.value_json, std::to_string(i / 2)); }
    ++i;
  }
  EXPECT_GE(max_pool.load(), 2) << "pool calls overlap";
  EXPECT_EQ(max_main.load(), 1) << "main-mode calls never overlap";
}

TEST(Dispatcher, RunBlockingReturnsTheBodyResult) {
  Fixture f;
  auto r = f.d->run_blocking([]() -> Result<ojson> { return ojson("done"); });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, ojson("done"));
  auto e = f.d->run_blocking([]() -> Result<ojson> { return fail("gagal"); });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "gagal");
}

TEST(ThreadPool, StartsEmptyAndGrowsForBlockedTasksUpToItsSize) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  // Each task waits until all of `n` have started: they finish only when
  // that many threads run them at once.
  auto gathering = [&](int n) {
    return [&, n] {
      std::unique_lock lk(mu);
      ++arrived;
      cv.notify_all();
      cv.wait_for(lk, std::chrono::seconds(10), [&] { return release || arrived >= n; });
    };
  };
  {
    ThreadPool pool(6);
    EXPECT_EQ(pool.started_threads(), 0u);
    // One task after another needs one thread (given the moment it takes
    // to wait again after a task; one submitted before that gets a new one).
    for (int i = 0; i < 5; ++i) {
      std::promise<void> done;
      pool.submit([&] { done.set_value(); });
      ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
      // The task has answered; its thread goes back to waiting just after.
      for (int spin = 0; spin < 1000 && pool.waiting_threads() < pool.started_threads(); ++spin)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(pool.started_threads(), 1u);
    // Six tasks that block until all six run: six threads, none waits behind another.
    std::atomic<int> finished{0};
    for (int i = 0; i < 6; ++i)
      pool.submit([&, g = gathering(6)] {
        g();
        ++finished;
      });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived == 6; }));
    }
    for (int i = 0; i < 100 && finished < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(finished.load(), 6);
    EXPECT_EQ(pool.started_threads(), 6u);

    // At its size the pool queues: a seventh task waits while six block.
    {
      std::lock_guard lk(mu);
      arrived = 0;
    }
    std::atomic<bool> seventh_ran{false};
    for (int i = 0; i < 6; ++i) pool.submit(gathering(7));
    pool.submit([&] { seventh_ran = true; });
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return arrived == 6; }));
    }
    EXPECT_EQ(pool.started_threads(), 6u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(seventh_ran.load());
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  }
}
