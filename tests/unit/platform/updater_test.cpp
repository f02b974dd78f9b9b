// The updater's pieces that need no server: versions, manifests, the
// signature check, the choice of endpoints, and the wait of the installation
// for sends in progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "app/setup.h"
#include "core/settings.h"
#include "platform/update_commands.h"
#include "platform/update_signature.h"
#include "platform/updater.h"
#include "support/https_fixture.h"
#include "support/test_support.h"
#include "support/update_host.h"

namespace tv {
namespace {

TEST(UpdateVersions, SemanticOrder) {
  // Each is older than the next.
  const std::vector<std::string> ordered = {
      "0.9.4",        "0.9.5",      "0.10.0",          "1.0.0-alpha",  "1.0.0-alpha.1",
      "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",        "1.9.9",      "1.10.0",          "2.0.0"};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    auto c = compare_versions(ordered[i], ordered[i + 1]);
    ASSERT_TRUE(c) << c.error();
    EXPECT_LT(*c, 0) << ordered[i] << " < " << ordered[i + 1];
    auto r = compare_versions(ordered[i + 1], ordered[i]);
    EXPECT_GT(r.value_or(0), 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(compare_versions("1.2.3+build.7", "1.2.3").value_or(9), 0) << "build data is ignored";
  for (const char* bad : {"1.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1..0", "1.0.0 ", "",
                          "1.0.0+", "99999999999999999999.0.0"}) {
    auto c = compare_versions(bad, "1.0.0");
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error(), fmt::format("`{}` is not a semantic version", bad));
  }
}

TEST(UpdateManifest, ReadsTheReleaseForThisPlatformOnlyWhenNewer) {
  const std::string entry = R"("linux-x86_64":{"url":"https://dl.test/t","signature":"c2ln"})";
  auto newer = read_manifest(
      R"({"version":"1.10.0","notes":"Baru","pub_date":"2026-01-02T03:04:05Z","platforms":{)" + entry +
          "}}",
      "1.9.9");
  ASSERT_TRUE(newer) << newer.error();
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->info.version, "1.10.0");
  EXPECT_EQ((*newer)->info.current, "1.9.9");
  EXPECT_EQ((*newer)->info.notes, "Baru");
  EXPECT_EQ((*newer)->info.date, "2026-01-02T03:04:05Z");
  EXPECT_EQ((*newer)->url, "https://dl.test/t");
  EXPECT_EQ((*newer)->signature, "c2ln");
  EXPECT_EQ(dump_json(update_info_to_json((*newer)->info)),
            R"({"version":"1.10.0","current":"1.9.9","notes":"Baru","date":"2026-01-02T03:04:05Z"})");

  auto bare = read_manifest(R"({"version":"1.0.0","platforms":{)" + entry + "}}", "0.9.4");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->info.notes, "");
  EXPECT_EQ((*bare)->info.date, std::nullopt);
  EXPECT_EQ(dump_json(update_info_to_json((*bare)->info)),
            R"({"version":"1.0.0","current":"0.9.4","notes":"","date":null})");

  // Not newer: no release, and the platform entry does not matter.  The
  // parts are numbers: 0.9.5 is older than 0.10.0, though not as text.
  for (const auto& [same_or_older, current] : std::vector<std::pair<std::string, std::string>>{
           {"0.9.4", "0.9.4"}, {"0.9.3", "0.9.4"}, {"0.9.5", "0.10.0"}, {"1.9.9", "1.10.0"}}) {
    auto none = read_manifest(fmt::format(R"({{"version":"{}","platforms":{{}}}})", same_or_older), current);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << same_or_older << " against " << current;
  }

  struct Bad {
    std::string text, error;
  };
  const std::vector<Bad> bad = {
      {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://a/b","signature":"x"}}})",
       "the release 1.0.0 has no build for linux-x86_64"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"http://a/b","signature":"x"}}})",
       "the manifest is not valid: the build's address is not an https address: http://a/b"},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://a/b"}}})",
       "the manifest is not valid: missing field `signature`"},
      {R"({"platforms":{}})", "the manifest is not valid: missing field `version`"},
      {R"({"version":"1.0.0"})", "the manifest is not valid: `platforms` is not an object"},
      {R"({"version":"1.0","platforms":{}})", "the manifest is not valid: `1.0` is not a semantic version"},
      {R"({"version":"1.0.0","version":"9.0.0","platforms":{}})",
       "the manifest is not valid: duplicate field `version`"},
      {R"(["1.0.0"])", "the manifest is not valid: not an object"},
  };
  for (const auto& b : bad) {
    auto r = read_manifest(b.text, "0.9.4");
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
  EXPECT_FALSE(read_manifest("<html>", "0.9.4"));
}

TEST(UpdateManifest, EndpointPlaceholders) {
  EXPECT_EQ(fill_endpoint("https://u.test/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}/"
                          "{{target}}",
                          "0.9.4"),
            "https://u.test/linux/x86_64/0.9.4/bin/linux");
  for (const auto& e : builtin_update_endpoints()) {
    EXPECT_EQ(e.rfind("https://", 0), 0u) << e;
    EXPECT_TRUE(e.ends_with("/latest.json")) << e;
  }
  EXPECT_EQ(builtin_update_endpoints().size(), 2u);
}

class UpdateSignatureCheck : public ::testing::Test {
 protected:
  // The file's descriptor, open for reading.
  int file_with(const std::string& bytes) {
    const auto p = dir.path() / ("f" + std::to_string(files++));
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    fds.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
  }
  Status verify(const std::string& key_text, const std::string& sig_text, const std::string& bytes) {
    TV_ASSIGN(auto key, parse_update_public_key(key_text));
    TV_ASSIGN(auto sig, parse_update_signature(sig_text));
    return verify_update_file(file_with(bytes), bytes.size(), sig, key);
  }
  test::TempDir dir;
  int files = 0;
  std::vector<int> fds;
};

TEST_F(UpdateSignatureCheck, AcceptsOnlyTheSignedBytesFromTheKeyWithItsTrustedComment) {
  test::TestUpdateKey key, other;
  const std::string build(300'000, 'b');
  std::string tampered = build;
  tampered[123'456] ^= 1;
  // A build read in three pieces, each different from the others, and the
  // same with one bit changed in its second piece.
  std::string large(2 * kUpdateReadPiece + 4096, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string large_tampered = large;
  large_tampered[kUpdateReadPiece + 12'345] ^= 4;

  EXPECT_TRUE(verify(key.public_key(), key.sign(build, true), build));
  EXPECT_TRUE(verify(key.public_key(), key.sign(build, false), build)) << "unhashed form";
  EXPECT_TRUE(verify(key.public_key(), key.sign(""), "")) << "an empty file is a file";
  EXPECT_TRUE(verify(key.public_key(), key.sign(large), large)) << "read piece by piece";

  struct Case {
    const char* what;
    std::string sig, bytes, error;
  };
  auto pk = parse_update_public_key(key.public_key());
  auto opk = parse_update_public_key(other.public_key());
  ASSERT_TRUE(pk && opk);
  const std::vector<Case> cases = {
      {"one bit changed", key.sign(build), tampered, "the signature does not match the downloaded file"},
      {"one bit changed, unhashed", key.sign(build, false), tampered,
       "the signature does not match the downloaded file"},
      {"one bit changed in the second piece", key.sign(large), large_tampered,
       "the signature does not match the downloaded file"},
      {"a byte cut off", key.sign(build), build.substr(1), "the signature does not match the downloaded file"},
      {"another key", other.sign(build), build,
       fmt::format("the signature was made with key {}, not with the program's key {}",
                   key_id_text(opk->key_id), key_id_text(pk->key_id))},
      {"trusted comment changed", key.sign_with_forged_comment(build), build,
       "the trusted comment of the signature does not verify"},
      {"not base64", "%%%", build, "the signature is not valid base64"},
      {"no lines", "", build, "the signature does not have its four lines"},
  };
  for (const auto& c : cases) {
    auto r = verify(key.public_key(), c.sig, c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST_F(UpdateSignatureCheck, KeyTexts) {
  // The built-in key: 152 base64 characters of the two-line form.
  EXPECT_EQ(update_public_key().size(), 152u);
  auto builtin = parse_update_public_key(update_public_key());
  ASSERT_TRUE(builtin) << builtin.error();

  const std::string one_line = "dW50cnVzdGVkIGNvbW1lbnQ6IHgK";  // "untrusted comment: x\n"
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {"", "the public key is not a comment line followed by a key line"},
           {one_line, "the public key is not a comment line followed by a key line"},
           {"not*base64", "the public key is not valid base64"},
       }) {
    auto r = parse_update_public_key(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error);
  }
}

// ---- the installation's refusals before any download -------------------------

TEST(UpdateInstall, OnlyANewerReleaseSignedAsThatReleaseForThisPlatformIsDownloaded) {
  test::TempDir dir;
  const auto program = dir.path() / "tarvelo";
  const std::string running = "#!/bin/false\nthe program as it runs now\n";
  std::ofstream(program, std::ios::binary) << running;
  InstallTarget target;
  target.exe = program;
  target.args = {program.string()};
  target.around_restart = [](const std::function<void()>&) { ADD_FAILURE() << "restarted"; };
  test::TestUpdateKey key;

  struct Case {
    const char* what;
    std::string version, comment, error;
    std::string current = "0.9.4";
  };
  const std::vector<Case> cases = {
      {"an older build offered as a newer one", "9.9.9", "tarvelo 0.9.0 linux-x86_64",
       "tanda tangannya bukan untuk Tarvelo 9.9.9 linux-x86_64."},
      {"another platform's build", "0.9.5", "tarvelo 0.9.5 windows-x86_64",
       "tanda tangannya bukan untuk Tarvelo 0.9.5 linux-x86_64."},
      {"a comment naming no release", "0.9.5", "timestamp:1700000000\tfile:tarvelo",
       "tanda tangannya bukan untuk Tarvelo 0.9.5 linux-x86_64."},
      {"the comment with more after it", "0.9.5", "tarvelo 0.9.5 linux-x86_64 ",
       "tanda tangannya bukan untuk Tarvelo 0.9.5 linux-x86_64."},
      {"the running version", "0.9.4", "tarvelo 0.9.4 linux-x86_64",
       "versi 0.9.4 tidak lebih baru dari versi yang terpasang (0.9.4)."},
      {"an older version", "0.9.0", "tarvelo 0.9.0 linux-x86_64",
       "versi 0.9.0 tidak lebih baru dari versi yang terpasang (0.9.4)."},
      // Versions are compared part by part as numbers, not as text: these
      // pass the version check (and fail on the comment) or do not.
      {"a newer version with a longer part", "0.10.0", "tarvelo 0.10.0 windows-x86_64",
       "tanda tangannya bukan untuk Tarvelo 0.10.0 linux-x86_64."},
      {"an older version with a shorter part", "0.9.5", "tarvelo 0.9.5 linux-x86_64",
       "versi 0.9.5 tidak lebih baru dari versi yang terpasang (0.10.0).", "0.10.0"},
  };
  for (const auto& c : cases) {
    auto updater = Updater::prepare({{}, key.public_key(), c.current});
    ASSERT_TRUE(updater) << updater.error();
    PendingUpdate release;
    release.info = {c.version, c.current, "", std::nullopt};
    // Never asked: the testing build would refuse this host anyway.
    release.url = "https://update.test/tarvelo";
    release.signature = key.sign("the build", true, c.comment);
    auto r = updater->install(release, target);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(test::read_file_bytes(program), running) << c.what;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << c.what;
  }
}

// An update host that sends the manifest's or the build's request on to
// this machine, by address or by name, and an address of this machine set
// as the update address: neither the check nor the download connects there.
TEST(UpdateRedirects, NeitherTheCheckNorTheDownloadConnectsToThisMachine) {
  test::Victims victims;
  const std::string port = std::to_string(victims.secure_port());
  test::FixtureHttpsServer host;
  std::atomic<int> asked{0};
  host.server().Get(R"(/(address|name)/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    ++asked;
    res.set_redirect((req.matches[1] == "address" ? "https://127.0.0.1:" : "https://localhost:") + port + "/x",
                     302);
  });
  host.start();
  test::HttpRoutes routes({host.route("update.quenmark.com")});

  test::TempDir dir;
  const auto program = dir.path() / "tarvelo";
  std::ofstream(program, std::ios::binary) << "the program as it runs now";
  InstallTarget target;
  target.exe = program;
  target.args = {program.string()};
  target.around_restart = [](const std::function<void()>&) { ADD_FAILURE() << "restarted"; };
  test::TestUpdateKey key;
  for (const std::string way : {"address", "name"}) {
    SCOPED_TRACE(way);
    const std::string base = "https://update.quenmark.com/" + way;
    auto updater = Updater::prepare({{base + "/latest.json", "https://127.0.0.1:" + port + "/latest.json"},
                                     key.public_key(), "0.9.4"});
    ASSERT_TRUE(updater) << updater.error();
    EXPECT_FALSE(updater->check());
    PendingUpdate release;
    release.info = {"0.9.5", "0.9.4", "", std::nullopt};
    release.url = base + "/tarvelo";
    release.signature = key.sign("the build");
    EXPECT_FALSE(updater->install(release, target));
  }
  EXPECT_EQ(asked.load(), 4) << "the host was asked and redirected each time";
  EXPECT_EQ(victims.connections(), 0);
  EXPECT_EQ(test::read_file_bytes(program), "the program as it runs now");
}

TEST(UpdateLeftovers, OnlyThisUsersUnheldDownloadsBesideTheProgramAreRemoved) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "tarvelo";
  auto make = [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "isi"; };
  make(program);
  const std::string prefix = update_download_prefix(program);
  ASSERT_EQ(prefix, ".tarvelo.update-");

  make(bin / (prefix + "cut-off"));
  make(dir.path() / "elsewhere");
  fs::create_symlink(dir.path() / "elsewhere", bin / (prefix + "link"));
  fs::create_directory(bin / (prefix + "folder"));
  make(bin / (prefix + "held"));
  const int held = ::open((bin / (prefix + "held")).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0) << "as an installation in progress holds it";
  std::vector<std::string> kept = {".other.update-x", ".tarvelo.old", prefix + "folder", prefix + "held",
                                   prefix + "link", "tarvelo", "tarvelo.update-x"};
  for (const char* name : {".other.update-x", ".tarvelo.old", "tarvelo.update-x"}) make(bin / name);
  if (::geteuid() == 0) {
    // Another user's file of the same name.
    make(bin / (prefix + "theirs"));
    ASSERT_EQ(::chown((bin / (prefix + "theirs")).c_str(), 65534, 65534), 0);
    kept.push_back(prefix + "theirs");
  }
  std::sort(kept.begin(), kept.end());

  remove_update_leftovers(program);
  ::close(held);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(bin)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, kept);
  EXPECT_EQ(test::read_file_bytes(dir.path() / "elsewhere"), "isi") << "a link is not followed";
}

// ---- the commands without a server -----------------------------------------

class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state = test::open_app_state_for_testing(dir.path());
    hooks = app_update_hooks("0.9.4");
    hooks.sleep = [this](double s) {
      EXPECT_EQ(s, 1.0);
      ++pauses;
      if (on_pause) on_pause(pauses);
    };
    // The installation stops where the download would begin.
    hooks.target = [this](AppState&) -> Result<InstallTarget> {
      reached_install = true;
      EXPECT_TRUE(state->updating->load()) << "raised while installing";
      return fail("stopped before the download");
    };
  }
  void hold_pending() {
    PendingUpdate p;
    p.info = {"0.9.5", "0.9.4", "", std::nullopt};
    p.url = "https://update.test/t";
    std::lock_guard lk(state->pending_update_mu);
    state->pending_update = std::make_shared<const PendingUpdate>(p);
  }
  void sql(const std::string& text) {
    auto c = state->db->lock();
    auto r = c->execute(text);
    ASSERT_TRUE(r) << r.error();
  }
  void account() {
    sql("INSERT INTO accounts(id, name, email, imap_host, imap_port, imap_security, smtp_host, "
        "smtp_port, smtp_security, username, created_at) VALUES (1, 'A', 'a@contoh.test', "
        "'127.0.0.1', 1, 'none', '127.0.0.1', 1, 'none', 'a', 0)");
  }
  // One draft in "sending" (as `send_email` or the outbox worker claim it).
  void draft_sending() {
    account();
    sql("INSERT INTO drafts(account_id, payload, status, created_at, updated_at) "
        "VALUES (1, '{}', 'sending', 0, 0)");
  }
  // One automatic follow-up in "sending".
  void followup_sending() {
    account();
    sql("INSERT INTO outreach(thread_key, account_id, created_at, updated_at) VALUES ('t1', 1, 0, 0)");
    sql("INSERT INTO followups(thread_key, account_id, step, status, due_at, created_at, updated_at) "
        "VALUES ('t1', 1, 1, 'sending', 0, 0, 0)");
  }
  void set(const std::string& key, const std::string& value) {
    auto c = state->db->lock();
    ASSERT_TRUE(write_setting(*c, key, value));
  }

  test::TempDir dir;
  std::shared_ptr<AppState> state;
  UpdateHooks hooks;
  int pauses = 0;
  std::function<void(int)> on_pause;
  bool reached_install = false;
};

TEST_F(UpdateCommands, EndpointsComeFromAnHttpsUpdateUrlOnly) {
  const auto builtin = builtin_update_endpoints();
  EXPECT_EQ(update_endpoints(*state), builtin) << "no setting";
  struct Case {
    std::string value;
    std::vector<std::string> endpoints;
  };
  const std::vector<Case> cases = {
      {"  https://u.test/feed.json \n", {"https://u.test/feed.json"}},
      {"https://u.test", {"https://u.test"}},
      {"HTTPS://u.test/latest.json", builtin},
      {"http://u.test/latest.json", builtin},
      {"", builtin},
      {"u.test", builtin},
  };
  for (const auto& c : cases) {
    set("update_url", c.value);
    EXPECT_EQ(update_endpoints(*state), c.endpoints) << c.value;
  }
}

TEST_F(UpdateCommands, AnUnparsableAddressIsRefusedBeforeAnyRequest) {
  set("update_url", "https://");
  hold_pending();
  auto r = check_update(*state, "0.9.4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Alamat update tidak valid: No host part in the URL");
  std::lock_guard lk(state->pending_update_mu);
  EXPECT_TRUE(state->pending_update) << "a failed check keeps what an earlier one found";
}

TEST_F(UpdateCommands, TheTestingBuildNeverAsksTheMakersHosts) {
  // No test host routed: the built-in endpoints are refused before any
  // look-up, so no test run reaches outside the machine.
  auto r = check_update(*state, "0.9.4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Gagal cek update: the testing build reaches loopback hosts only");
}

TEST_F(UpdateCommands, InstallWithoutAFoundUpdate) {
  auto r = install_update(*state, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kNoPendingUpdateText);
  EXPECT_FALSE(state->updating->load());
  EXPECT_EQ(pauses, 0);
}

TEST_F(UpdateCommands, AStuckDraftMakesTheInstallationFailAfterTheWait) {
  hold_pending();
  draft_sending();
  std::atomic<bool> raised_during_wait{true};
  on_pause = [&](int) {
    if (!state->updating->load()) raised_during_wait = false;
  };
  auto r = install_update(*state, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kStillSendingText);
  EXPECT_EQ(pauses, 90);
  EXPECT_TRUE(raised_during_wait);
  EXPECT_FALSE(state->updating->load()) << "lowered again";
  EXPECT_FALSE(reached_install);
  std::lock_guard lk(state->pending_update_mu);
  EXPECT_TRUE(state->pending_update) << "kept for another try";
}

TEST_F(UpdateCommands, AStuckFollowUpCountsAsWell) {
  hold_pending();
  followup_sending();
  auto r = install_update(*state, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kStillSendingText);
  EXPECT_EQ(pauses, 90);
  EXPECT_FALSE(state->updating->load());
}

TEST_F(UpdateCommands, TheInstallationGoesOnOnceTheSendEnds) {
  hold_pending();
  draft_sending();
  on_pause = [&](int n) {
    if (n == 5) sql("UPDATE drafts SET status='draft'");
  };
  auto r = install_update(*state, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Update gagal dipasang: stopped before the download");
  EXPECT_EQ(pauses, 5);
  EXPECT_TRUE(reached_install);
  EXPECT_FALSE(state->updating->load()) << "lowered after the failed installation";
}

TEST_F(UpdateCommands, ADatabaseErrorWhileCountingLetsTheInstallationGoOn) {
  hold_pending();
  followup_sending();
  sql("ALTER TABLE followups RENAME TO followups_away");
  auto r = install_update(*state, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Update gagal dipasang: stopped before the download");
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(reached_install);
}

}  // namespace
}  // namespace tv
