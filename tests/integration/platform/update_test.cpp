// Update check and installation against a local HTTPS update host: the
// built-in endpoint names are routed to it and its CA trusted through the
// testing build's seam, and its builds are signed with a key the test makes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "app/setup.h"
#include "core/settings.h"
#include "platform/http_agent.h"
#include "platform/platform_commands.h"
#include "platform/update_commands.h"
#include "platform/update_signature.h"
#include "platform/updater.h"
#include "support/served_program.h"
#include "support/test_support.h"
#include "support/update_host.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// The two built-in update hosts: the check asks the first and turns to the second only when the
// first fails. SetUp routes both to the local host.
constexpr const char* kPrimaryHost = "update.quenmark.com";
constexpr const char* kFallbackHost = "quenmark.github.io";
// The host of an update address the user sets.  A name routed to the local
// host: the updater connects to public addresses only, and the testing
// build exempts only the names it routes.
constexpr const char* kOwnHost = "pembaruan.contoh.test";
// Manifest paths on the two built-in hosts. Until a test puts a file at a path, the local host
// answers 404 there, which is how the first test makes the primary endpoint fail.
constexpr const char* kPrimaryPath = "tarvelo/latest.json";
constexpr const char* kFallbackPath = "tarvelo-update/latest.json";
// Where builds are served. The manifest's default build URL points here on the primary host, so
// the download also goes to the local host.
constexpr const char* kBuildPath = "builds/tarvelo-0.9.5";
// The program's bytes before any installation. expect_untouched and the rollback test compare the
// file on disk against these bytes.
const std::string kOldProgram = "#!/bin/false\nthe program as it runs now\n";

// Builds a manifest with exactly one platform entry. Its notes and pub_date come back from
// check_update as "notes" and "date", with the version and the running version beside them.
std::string manifest(const std::string& version, const std::string& signature,
                     const std::string& platform = kUpdatePlatform,
                     const std::string& url = std::string("https://") + kPrimaryHost + "/" + kBuildPath) {
  ojson m;
  m["version"] = version;
  m["notes"] = "Perbaikan sinkron.\nBaris kedua.";
  m["pub_date"] = "2026-03-01T08:00:00Z";
  m["platforms"][platform] = {{"url", url}, {"signature", signature}};
  return dump_json(m);
}

// The files of a folder, by name.
std::vector<std::string> names_in(const fs::path& dir) {
  // Sorted, so a comparison with a literal list does not depend on directory order. Dot-files such
  // as ".tarvelo.old" are listed too.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each test gets a fresh temporary folder, a local HTTPS host and a signing key. It also gets a
// database and a dispatcher with the platform commands, whose installation target is a small file
// in the temporary bin folder rather than the running test binary.
class UpdateAgainstLocalHost : public ::testing::Test {
 protected:
  // Order matters here. The routes and the public key must be in place before any command runs,
  // and the hooks must be complete before they are passed to register_platform_commands.
  void SetUp() override {
    ASSERT_TRUE(host.ok()) << host.problem();
    // The three names resolve to the local host, and its CA is trusted only for this test, as
    // TearDown clears both.
    set_http_test_routes({host.route(kPrimaryHost), host.route(kFallbackHost), host.route(kOwnHost)},
                         host.ca_file());
    // Builds signed by `key` verify, and so do only those, which is what lets the wrong-key case
    // fail.
    set_update_public_key_for_testing(key.public_key());
    state = test::open_app_state_for_testing(dir.path() / "data");
    fs::create_directories(bin_dir());
    std::ofstream(program(), std::ios::binary) << kOldProgram;
    // owner_all makes the file executable, as a real installed program would be.
    fs::permissions(program(), fs::perms::owner_all);
    // The running version is 0.9.4, so a manifest naming 0.9.5 is newer and one naming 0.9.4 is
    // not.
    hooks = app_update_hooks("0.9.4");
    hooks.sleep = [](double) {};
    // around_restart counts every restart attempt and lets a test inspect the folder
    // mid-installation through during_restart. It then performs the restart only when
    // restart_allowed is set.
    hooks.target = [this](AppState&) -> Result<InstallTarget> {
      InstallTarget t;
      t.exe = program();
      t.args = {program().string(), "--serve"};
      t.around_restart = [this](const std::function<void()>& restart) {
        ++restarts;
        if (during_restart) during_restart();
        if (restart_allowed) restart();
      };
      return t;
    };
    d = std::make_shared<Dispatcher>(state);
    ASSERT_TRUE(register_platform_commands(*d, hooks));
  }
  // Clears the process-wide test routes and key so that no later test inherits them.
  void TearDown() override {
    set_http_test_routes({}, "");
    set_update_public_key_for_testing("");
  }

  fs::path bin_dir() const { return dir.path() / "bin"; }
  fs::path program() const { return bin_dir() / "tarvelo"; }
  // Every command here takes no arguments, so the argument object is always empty.
  Answer call(const std::string& name) { return d->call(name, "{}"); }
  std::string error_of(const std::string& name) {
    auto a = call(name);
    EXPECT_FALSE(a.ok) << name << ": " << a.value_json;
    return a.error;
  }
  std::string value_of(const std::string& name) {
    auto a = call(name);
    EXPECT_TRUE(a.ok) << name << ": " << a.error;
    return a.value_json;
  }
  // Settings are written under the database lock, as the commands read them.
  void set(const std::string& name, const std::string& value) {
    auto c = state->db->lock();
    ASSERT_TRUE(write_setting(*c, name, value));
  }
  // pending_update is the release a check remembered. install_update refuses when it is null.
  bool holds_update() {
    std::lock_guard lk(state->pending_update_mu);
    return state->pending_update != nullptr;
  }
  // After a refused installation: the program and its folder as they were.
  void expect_untouched(const std::string& what) {
    EXPECT_EQ(test::read_file_bytes(program()), kOldProgram) << what;
    EXPECT_EQ(names_in(bin_dir()), std::vector<std::string>{"tarvelo"}) << what;
    EXPECT_FALSE(state->updating->load()) << what;
    EXPECT_EQ(restarts, 0) << what;
  }

  test::TempDir dir;
  // The certificate names all three hosts, so TLS hostname checks pass for each routed name.
  test::LocalHttpsHost host{dir.path() / "host", {std::string("DNS:") + kPrimaryHost,
                                                 std::string("DNS:") + kFallbackHost,
                                                 std::string("DNS:") + kOwnHost}};
  test::TestUpdateKey key;
  std::shared_ptr<AppState> state;
  UpdateHooks hooks;
  std::shared_ptr<Dispatcher> d;
  int restarts = 0;
  std::function<void()> during_restart;
  // Off where no build may get through: one that did would otherwise
  // replace this test's process.
  bool restart_allowed = true;
};

TEST_F(UpdateAgainstLocalHost, TheCheckTriesTheBuiltInEndpointsInOrderAndRemembersTheRelease) {
  host.put(kFallbackPath, manifest("0.9.5", key.sign("build")));
  EXPECT_EQ(value_of("check_update"),
            R"({"version":"0.9.5","current":"0.9.4","notes":"Perbaikan sinkron.\nBaris kedua.",)"
            R"("date":"2026-03-01T08:00:00Z"})");
  // The host records every request in arrival order. Here they are the primary (404) and then the
  // fallback.
  auto asked = host.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].path, std::string("/") + kPrimaryPath) << "the maker's host first (404 here)";
  EXPECT_EQ(asked[1].path, std::string("/") + kFallbackPath);
  EXPECT_EQ(asked[1].accept, "application/json");
  EXPECT_TRUE(holds_update());

  // A check that finds the running version forgets the release.
  host.put(kPrimaryPath, manifest("0.9.4", key.sign("build")));
  EXPECT_EQ(value_of("check_update"), "null");
  EXPECT_FALSE(holds_update());
  EXPECT_EQ(error_of("install_update"), "Tidak ada update yang siap. Cek update dulu.");
}

// A user-set https address replaces both built-in endpoints: exactly one request goes out, to the
// user's path.
TEST_F(UpdateAgainstLocalHost, AnHttpsUpdateUrlIsAskedAloneAndAFailedCheckKeepsTheRelease) {
  host.put("feed/current.json", manifest("1.10.0", key.sign("build")));
  set("update_url", fmt::format("  https://{}/feed/current.json \n", kOwnHost));
  EXPECT_NE(value_of("check_update").find(R"("version":"1.10.0")"), std::string::npos);
  auto asked = host.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/feed/current.json");

  // A check that fails, by status or by parse, leaves the remembered release in place.
  host.remove("feed/current.json");
  EXPECT_EQ(error_of("check_update"), "Gagal cek update: the update server answered with status 404");
  EXPECT_TRUE(holds_update()) << "the earlier release stays installable";

  host.put("feed/current.json", "{\"version\": ");
  // rfind(prefix, 0) == 0 tests "starts with", because the parser's own message follows the
  // prefix.
  EXPECT_EQ(error_of("check_update").rfind("Gagal cek update: the manifest is not valid: ", 0), 0u);
  EXPECT_TRUE(holds_update());
}

TEST_F(UpdateAgainstLocalHost, ABuildForAnotherPlatformIsNoUpdate) {
  host.put(kPrimaryPath, manifest("0.9.5", key.sign("build"), "windows-x86_64"));
  EXPECT_EQ(error_of("check_update"), "Gagal cek update: the release 0.9.5 has no build for linux-x86_64");
  EXPECT_FALSE(holds_update());
  EXPECT_EQ(error_of("install_update"), "Tidak ada update yang siap. Cek update dulu.");
  expect_untouched("another platform");
}

TEST_F(UpdateAgainstLocalHost, RefusedBuildsReplaceNothing) {
  // Off, so that a build slipping through would not replace this test process.
  restart_allowed = false;
  const std::string build = "#!/bin/sh\necho the next version\n";
  test::TestUpdateKey other;
  auto other_id = parse_update_public_key(other.public_key());
  auto our_id = parse_update_public_key(key.public_key());
  ASSERT_TRUE(other_id && our_id);
  struct Case {
    std::string what, served, signature, error;
    std::string version = "0.9.5";  // the manifest's
  };
  std::string tampered = build;
  // One byte of the served copy changes after signing: index 12 is the 'h' of "echo", making
  // "ecEo". The signature still covers the original.
  tampered[12] = 'E';
  // An older release, correctly signed as what it is, offered again under a
  // newer version's name.
  const std::string older = "#!/bin/sh\necho an older version\n";
  const std::vector<Case> cases = {
      {"tampered file", tampered, key.sign(build),
       "Update gagal dipasang: the signature does not match the downloaded file"},
      {"wrong key id", build, other.sign(build),
       fmt::format("Update gagal dipasang: the signature was made with key {}, not with the program's "
                   "key {}",
                   key_id_text(other_id->key_id), key_id_text(our_id->key_id))},
      {"trusted comment changed", build, key.sign_with_forged_comment(build),
       "Update gagal dipasang: the trusted comment of the signature does not verify"},
      {"older build replayed", older, key.sign(older, true, "tarvelo 0.9.0 linux-x86_64"),
       "Update gagal dipasang: tanda tangannya bukan untuk Tarvelo 9.9.9 linux-x86_64.", "9.9.9"},
      {"404", "", key.sign(build), "Update gagal dipasang: Download request failed with status: 404"},
  };
  // Each case re-serves the build and the manifest and checks again, so the pending release is the
  // one the case describes.
  for (const auto& c : cases) {
    if (c.served.empty())
      host.remove(kBuildPath);
    else
      host.put(kBuildPath, c.served);
    host.put(kPrimaryPath, manifest(c.version, c.signature));
    ASSERT_EQ(value_of("check_update").find(R"({"version":")" + c.version + "\""), 0u) << c.what;
    EXPECT_EQ(error_of("install_update"), c.error) << c.what;
    expect_untouched(c.what);
    EXPECT_TRUE(holds_update()) << c.what << ": a failed installation can be tried again";
  }
  // The builds that were downloaded were asked for as bytes.
  int downloads = 0;
  for (const auto& r : host.requests()) {
    if (r.path != std::string("/") + kBuildPath) continue;
    ++downloads;
    EXPECT_EQ(r.accept, "application/octet-stream");
  }
  // Only the tampered build and the 404 reach the download. The other three are rejected from the
  // signature alone.
  EXPECT_EQ(downloads, 2) << "a build whose signature is by another key, has a changed trusted "
                             "comment or names another release is not even downloaded";
}

TEST_F(UpdateAgainstLocalHost, ANewProgramThatCannotStartIsTakenBackOut) {
  // Signed, but not a program the system can start.
  const std::string build = "not an executable format\n";
  host.put(kBuildPath, build);
  host.put(kPrimaryPath, manifest("0.9.5", key.sign(build)));
  ASSERT_EQ(value_of("check_update").find(R"({"version":"0.9.5")"), 0u);
  // Runs at the restart: the new build is in place and executable, and the old program is kept as
  // ".tarvelo.old" for rollback.
  during_restart = [this, &build] {
    // In place, executable, and the old program kept beside it.
    EXPECT_EQ(test::read_file_bytes(program()), build);
    EXPECT_EQ(access(program().c_str(), X_OK), 0);
    EXPECT_EQ(test::read_file_bytes(previous_program_path(program())), kOldProgram);
    EXPECT_EQ(names_in(bin_dir()), (std::vector<std::string>{".tarvelo.old", "tarvelo"}));
  };
  // The failed start is reported, and afterwards the old program is back, with no backup left and
  // no installation marked running.
  EXPECT_EQ(error_of("install_update"),
            "Update gagal dipasang: the new version cannot be started: Exec format error");
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(test::read_file_bytes(program()), kOldProgram);
  EXPECT_EQ(names_in(bin_dir()), std::vector<std::string>{"tarvelo"});
  EXPECT_FALSE(state->updating->load());
}

// ---- the program itself ------------------------------------------------------

// The bridge of a running copy, from its address line.
struct BridgeClient {
  // If the address line does not parse, port stays 0 and token empty, so every later request
  // fails.
  explicit BridgeClient(const std::string& url) {
    auto a = test::parse_bridge_url(url);
    if (!a) return;
    port = a->port;
    token = a->token;
  }
  // Each request carries the copy's bearer token. install_update uses a 60-second read timeout
  // because it downloads.
  httplib::Result post(const std::string& path, int read_timeout_s = 10) const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(read_timeout_s);
    return c.Post(path.c_str(), {{"Authorization", "Bearer " + token}}, "{}", "application/json");
  }
  std::string body(const std::string& path) const {
    auto r = post(path);
    // Gives a readable text instead of an empty body, so a failed expectation shows why.
    return r ? r->body : "no answer: " + httplib::to_string(r.error());
  }
  int port = 0;
  std::string token;
};

TEST_F(UpdateAgainstLocalHost, TheInstalledBuildReplacesTheProgramAndTheRestartedCopyIsTheNewVersion) {
  // A copy of the program in a folder of its own, and the next version
  // (the same program built as 0.9.5) signed on the update host.
  fs::remove(program());
  // Installation replaces a copy of the real program in the temporary folder, never the built
  // binary itself.
  fs::copy_file(TARVELO_BINARY, program());
  fs::permissions(program(), fs::perms::owner_all);
  // The same program built as 0.9.5: it must differ from the copy, or the replacement could not be
  // told apart.
  const std::string next = test::read_file_bytes(TARVELO_NEXT_BINARY);
  ASSERT_FALSE(next.empty());
  ASSERT_NE(next, test::read_file_bytes(program()));
  host.put(kBuildPath, next);
  host.put(kPrimaryPath, manifest("0.9.5", key.sign(next)));

  // The download of an earlier installation that was cut off.
  const fs::path leftover = bin_dir() / ".tarvelo.update-3f2a9c1e-5b7d-4e11-9a0c-2d6f8e4b1a77";
  std::ofstream(leftover, std::ios::binary) << "half a download";

  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  // The copy gets its routes, CA and key through the environment, the process-level form of what
  // SetUp sets in this process.
  test::ServedProgram copy(program(), home,
                  {"TARVELO_TEST_HTTPS_ROUTES=" + host.route(kPrimaryHost) + "," + host.route(kFallbackHost),
                   "TARVELO_TEST_HTTPS_CA=" + host.ca_file(),
                   "TARVELO_TEST_UPDATE_KEY=" + key.public_key()});
  // Each start of the copy prints a new address line, and next_url waits for the next one.
  const std::string first = copy.next_url();
  ASSERT_FALSE(first.empty()) << copy.error_output();
  BridgeClient before(first);
  EXPECT_EQ(names_in(bin_dir()), std::vector<std::string>{"tarvelo"}) << "the leftover is removed at start";
  EXPECT_EQ(before.body("/platform/version"), R"({"ok":"0.9.4"})");
  EXPECT_EQ(before.body("/invoke/check_update"),
            R"({"ok":{"version":"0.9.5","current":"0.9.4","notes":"Perbaikan sinkron.\nBaris kedua.",)"
            R"("date":"2026-03-01T08:00:00Z"}})");

  // The process is replaced before it answers.
  auto installing = before.post("/invoke/install_update", 60);
  EXPECT_FALSE(installing) << "answered: " << installing->body;

  const std::string second = copy.next_url();
  ASSERT_FALSE(second.empty()) << copy.error_output();
  // Signal 0 only checks that the pid still exists: the new version runs in the same process.
  EXPECT_EQ(kill(copy.pid(), 0), 0) << "restarted in the same process";
  BridgeClient after(second);
  EXPECT_NE(after.token, before.token) << "a new start";
  EXPECT_EQ(after.body("/platform/version"), R"({"ok":"0.9.5"})");
  EXPECT_EQ(after.body("/invoke/check_update"), R"({"ok":null})");
  EXPECT_EQ(test::read_file_bytes(program()), next);
  EXPECT_EQ(names_in(bin_dir()), std::vector<std::string>{"tarvelo"})
      << "the old program is removed once the new one runs";
  // stop returns the wait status, and the copy must exit normally with status 0.
  const int status = copy.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tv
