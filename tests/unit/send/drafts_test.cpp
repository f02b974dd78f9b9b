// Drafts and their status machine, templates, the compose helpers, and the
// registration of the send commands, on a real database without servers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/dispatcher.h"
#include "core/settings.h"
#include "mail/mail_commands.h"
#include "send/compose_support.h"
#include "send/drafts.h"
#include "send/send_commands.h"
#include "send/sent_copy.h"
#include "send/server_drafts.h"
#include "core/task_group.h"
#include "send/templates.h"
#include "support/test_support.h"

using namespace tv;
using namespace std::chrono_literals;

namespace {

// Fixed clock value that SetUp installs, so every timestamp the draft code writes, and every "now"
// it checks a schedule against, equals this number.
constexpr int64_t kNow = 1'717'000'000;

// Each test gets a temporary directory holding a full app state on a real database, plus one
// account row so drafts can reference an account_id that exists.
class DraftsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is replaced before anything else runs, so updated_at and the scheduling checks
    // read kNow; TearDown restores the default by passing an empty function.
    set_clock_for_testing([] { return kNow; });
    state_ = test::open_app_state_for_testing(dir_.path());
    auto c = state_->db->lock();
    auto r = c->execute(
        "INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, smtp_port, "
        "smtp_security, username, created_at) VALUES ('A', 'a@contoh.test', '127.0.0.1', 1, 'none', "
        "'127.0.0.1', 1, 'none', 'a', 0)");
    // A fatal failure here makes gtest skip the test body, so tests never run with account_ still
    // zero.
    ASSERT_TRUE(r) << r.error();
    account_ = c->last_insert_rowid();
  }
  void TearDown() override {
    // Waits up to ten seconds for background work to drain before the clock is reset and the
    // members are destroyed, so no task still uses the state or the fixed clock afterwards.
    EXPECT_TRUE(background_tasks().wait_idle(10s));
    set_clock_for_testing({});
  }

  // Builds the JSON text a draft is saved from. fmt turns doubled braces into literal ones, and to
  // and subject are pasted in unescaped, so they must not contain quotes or backslashes.
  std::string payload(const std::string& to, const std::string& subject = "Penawaran") {
    return fmt::format(
        R"({{"req":{{"account_id":{},"to":"{}","cc":"","subject":"{}","body":"Halo"}},"mode":"plain","is_reply":false}})",
        account_, to, subject);
  }
  // With no id save_draft creates a row; with an id it updates that row. On failure it records a
  // non-fatal failure and returns 0, so the test can go on.
  int64_t save(const std::string& to, std::optional<int64_t> id = std::nullopt) {
    auto r = save_draft(*state_->db, id, payload(to));
    EXPECT_TRUE(r) << r.error();
    return r.value_or(0);
  }
  // load_draft returns an expected holding an optional, so both levels must be set. If either is
  // empty, a default Draft comes back so the calling test can continue.
  Draft draft(int64_t id) {
    auto c = state_->db->lock();
    auto d = load_draft(*c, id);
    EXPECT_TRUE(d && *d);
    return d && *d ? **d : Draft{};
  }
  // Raw SQL with ?1, ?2 parameters forces row states that the public functions don't produce
  // directly, such as sending or failed.
  void exec(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto c = state_->db->lock();
    auto r = c->execute(sql, params);
    ASSERT_TRUE(r) << r.error();
  }

  // dir_ is declared before state_, so it is destroyed after it: the directory outlives the
  // database opened inside it.
  test::TempDir dir_;
  std::shared_ptr<AppState> state_;
  int64_t account_ = 0;
};

TEST_F(DraftsTest, SaveStoresPayloadUnchangedAndReusesOrRenewsIds) {
  const int64_t id = save("budi@prospek.test");
  Draft d = draft(id);
  EXPECT_EQ(d.payload, payload("budi@prospek.test"));  // is_reply kept in the text
  EXPECT_EQ(d.subject, "Penawaran");
  EXPECT_EQ(d.to_addrs, "budi@prospek.test");
  EXPECT_EQ(d.status, "draft");
  EXPECT_EQ(d.updated_at, kNow);

  // Saving again under the same id returns that id and replaces the stored recipients.
  EXPECT_EQ(save("ani@prospek.test", id), id);
  EXPECT_EQ(draft(id).to_addrs, "ani@prospek.test");

  // A row deleted meanwhile comes back under a new id.
  const int64_t fresh = save("ani@prospek.test", 9999);
  // 9999 was never created, so the save inserts a new row rather than failing.
  EXPECT_NE(fresh, 9999);
  EXPECT_EQ(draft(fresh).to_addrs, "ani@prospek.test");

  // A payload without req is refused; the parser's own message follows the fixed prefix.
  auto bad = save_draft(*state_->db, std::nullopt, R"({"mode":"plain"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Draf tidak valid: missing field `req`");
  // Text after the closing brace also fails. Only the prefix is checked, because the parser's
  // wording for this case isn't pinned here.
  auto trailing = save_draft(*state_->db, std::nullopt, payload("x@y.test") + " {}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().rfind("Draf tidak valid: ", 0), 0u);

  // An account_id with no matching account row makes the save fail.
  auto no_account = save_draft(*state_->db, std::nullopt,
                               R"({"req":{"account_id":777,"to":"","cc":"","subject":"","body":""}})");
  EXPECT_FALSE(no_account);

  // Two rows exist: the first id, reused by the second save, and the fresh one. None of the three
  // failed saves left a row.
  auto listed = list_drafts(*state_->db);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(DraftsTest, SendingRowIsLeftAloneByEveryUserCommand) {
  const int64_t id = save("budi@prospek.test");
  // Marks the row as in flight, the way a running send would, with a server copy id attached.
  exec("UPDATE drafts SET status='sending', server_message_id='abc@contoh.test' WHERE id=?1", {id});

  // Saving a sending row still reports the same id but leaves its content untouched, as the next
  // check shows.
  EXPECT_EQ(save("lain@prospek.test", id), id);
  EXPECT_EQ(draft(id).to_addrs, "budi@prospek.test");

  // Deleting reports success yet keeps the row. Scheduling is the only user call that answers a
  // sending row with an error.
  ASSERT_TRUE(delete_draft(state_->db, id));
  EXPECT_EQ(draft(id).status, "sending");

  auto sch = schedule_draft(state_->db, id, kNow + 600);
  ASSERT_FALSE(sch);
  EXPECT_EQ(sch.error(), "Draf sedang dikirim, tidak bisa dijadwalkan ulang.");
  // Unscheduling succeeds but changes neither the status nor the server copy id.
  ASSERT_TRUE(unschedule_draft(*state_->db, id));
  EXPECT_EQ(draft(id).status, "sending");
  EXPECT_EQ(draft(id).server_message_id, "abc@contoh.test");
}

TEST_F(DraftsTest, ScheduleRulesAndTransitions) {
  const int64_t id = save("budi@prospek.test");
  // Gives the draft a server copy id so the test can see scheduling clear it.
  exec("UPDATE drafts SET server_message_id='copy@contoh.test' WHERE id=?1", {id});

  // 61 seconds in the past is refused, but 30 seconds in the past is accepted further down. The
  // tolerated lag lies somewhere between those two values.
  auto late = schedule_draft(state_->db, id, kNow - 61);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Waktu kirim sudah lewat. Pilih waktu di masa depan.");
  // An unknown id with a valid future time reports not-found.
  auto missing = schedule_draft(state_->db, 4242, kNow + 60);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Draf tidak ditemukan.");

  ASSERT_TRUE(schedule_draft(state_->db, id, kNow - 30));
  Draft d = draft(id);
  EXPECT_EQ(d.status, "scheduled");
  EXPECT_EQ(d.scheduled_at, kNow - 30);
  EXPECT_EQ(d.server_message_id, "");  // the server copy goes with scheduling

  // Editing a scheduled mail unschedules it.
  save("budi@prospek.test", id);
  d = draft(id);
  EXPECT_EQ(d.status, "draft");
  // scheduled_at is optional and is emptied again when the draft returns to the draft status.
  EXPECT_FALSE(d.scheduled_at);

  // A failed draft can be scheduled again; its error is cleared.
  exec("UPDATE drafts SET status='failed', last_error='x' WHERE id=?1", {id});
  // Scheduling is allowed from failed as well as from draft.
  ASSERT_TRUE(schedule_draft(state_->db, id, kNow + 3600));
  EXPECT_EQ(draft(id).last_error, "");

  // Sets updated_at to a marker value of 5 so the test can prove that unscheduling does not
  // restamp it.
  exec("UPDATE drafts SET updated_at=5 WHERE id=?1", {id});
  ASSERT_TRUE(unschedule_draft(*state_->db, id));
  d = draft(id);
  EXPECT_EQ(d.status, "draft");
  EXPECT_FALSE(d.scheduled_at);
  EXPECT_EQ(d.updated_at, 5);  // untouched by unscheduling

  // The recipient string holds only spaces, commas and semicolons. Saving accepts it, but
  // scheduling treats it as having no recipient.
  const int64_t nobody = save(" ,; ;,");
  auto empty = schedule_draft(state_->db, nobody, kNow + 60);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Isi penerima dulu sebelum menjadwalkan.");

  // Stores a single "{" so the payload can no longer be parsed.
  exec("UPDATE drafts SET payload='{' WHERE id=?1", {nobody});
  // Unlike save_draft, scheduling passes the parser's error through without the prefix.
  auto broken = schedule_draft(state_->db, nobody, kNow + 60);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Draf", 0), std::string::npos);  // the reader's text alone
}

TEST_F(DraftsTest, ListOrderGetAndDelete) {
  const int64_t plain = save("a@prospek.test");
  const int64_t scheduled = save("b@prospek.test");
  const int64_t failed = save("c@prospek.test");
  // The three rows end up with updated_at 1, kNow and kNow+999999. The expected order (failed,
  // scheduled, plain) matches newest updated_at first.
  exec("UPDATE drafts SET updated_at=1 WHERE id=?1", {plain});
  exec("UPDATE drafts SET status='scheduled', scheduled_at=?2 WHERE id=?1", {scheduled, kNow + 99999});
  exec("UPDATE drafts SET status='failed', updated_at=?2 WHERE id=?1", {failed, kNow + 999999});

  auto listed = list_drafts(*state_->db);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["id"], failed);
  EXPECT_EQ((*listed)[1]["id"], scheduled);
  EXPECT_EQ((*listed)[2]["id"], plain);
  // Collects the key order of one listed object. The comparison needs the JSON objects to keep
  // insertion order and every column to appear in this order.
  std::vector<std::string> keys;
  for (auto it = (*listed)[1].begin(); it != (*listed)[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "account_id", "payload", "subject", "to_addrs",
                                            "status", "scheduled_at", "last_error",
                                            "server_message_id", "updated_at"}));

  // After deletion get_draft succeeds with a JSON null rather than an error. Deleting the same id
  // again also succeeds.
  ASSERT_TRUE(delete_draft(state_->db, plain));
  auto gone = get_draft(*state_->db, plain);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->is_null());
  EXPECT_TRUE(delete_draft(state_->db, plain));  // a missing row is no error
}

TEST_F(DraftsTest, ImportServerDraftBuildsPayloadAndLinksCopy) {
  // Runs once with no HTML, expecting plain mode, and once with HTML, expecting rich mode.
  struct Case {
    std::string html;
    std::string mode;
  };
  for (const Case& c : {Case{"", "plain"}, Case{"<p>Halo</p>", "rich"}}) {
    int64_t message = 0;
    {
      auto db = state_->db->lock();
      // A message in the drafts folder with a NULL uid stands in for a draft found on the server.
      // Its message_id differs per case.
      auto r = db->execute(
          "INSERT INTO messages(account_id, folder, mailbox, uid, message_id, thread_key, to_addrs, "
          "cc_addrs, subject, date, body_text, body_html) VALUES (?1, 'drafts', 'Drafts', NULL, "
          "?2, 'k', 'budi@prospek.test', 'cc@prospek.test', 'Sub', 1, 'Halo', ?3)",
          {account_, "srv-" + c.mode + "@contoh.test", c.html});
      ASSERT_TRUE(r) << r.error();
      message = db->last_insert_rowid();
    }
    auto id = import_server_draft(*state_->db, message);
    ASSERT_TRUE(id) << id.error();
    Draft d = draft(*id);
    // The imported draft keeps the message's message_id as its server copy link.
    EXPECT_EQ(d.server_message_id, "srv-" + c.mode + "@contoh.test");
    EXPECT_EQ(d.status, "draft");
    auto p = read_draft_payload(d.payload);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->mode, c.mode);
    EXPECT_EQ(p->req.to, "budi@prospek.test");
    EXPECT_EQ(p->req.cc, "cc@prospek.test");
    // The payload carries html only when the message had HTML.
    EXPECT_EQ(p->req.html.has_value(), !c.html.empty());
    // The payload text must start with req and then account_id, the same key order save_draft's
    // payloads use.
    EXPECT_EQ(d.payload.find(R"({"req":{"account_id":)"), 0u);
  }
  auto none = import_server_draft(*state_->db, 99999);
  ASSERT_FALSE(none);
  // A message id that doesn't exist surfaces kNoRows unchanged.
  EXPECT_EQ(none.error(), kNoRows);
}

TEST_F(DraftsTest, SyncToServerCopiesOnlyPlainDraftsWithADraftsFolder) {
  // A draft with an empty recipient is enough here, since no copy is expected.
  const int64_t id = save("");
  // No Drafts folder known for the account: nothing to copy.
  auto r = sync_draft_to_server(state_->db, id);
  ASSERT_TRUE(r) << r.error();
  // Success holding false means nothing was copied; this is distinct from an error.
  EXPECT_FALSE(*r);
  // Both a scheduled row and the unknown id 31337 also give success with false.
  exec("UPDATE drafts SET status='scheduled' WHERE id=?1", {id});
  r = sync_draft_to_server(state_->db, id);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  r = sync_draft_to_server(state_->db, 31337);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
}

TEST_F(DraftsTest, Templates) {
  // Brace order is {id, name, subject, body}. A name of only whitespace is refused.
  auto blank = save_template(*state_->db, {0, " \t ", "s", "b"});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Nama template wajib diisi.");

  // An id of 0 and an id of -5 both insert new rows, with different ids.
  auto a = save_template(*state_->db, {0, "alpha", "Hai {nama}", "{domain} {email}"});
  auto z = save_template(*state_->db, {-5, " Zeta", "s", "b"});
  ASSERT_TRUE(a && z);
  EXPECT_NE(*a, *z);
  // An existing id updates that row in place and returns the same id.
  auto upd = save_template(*state_->db, {*a, "alpha", "Baru", "x"});
  ASSERT_TRUE(upd);
  EXPECT_EQ(*upd, *a);

  // The save that follows uses the id of the row just deleted.
  ASSERT_TRUE(delete_template(*state_->db, *z));
  auto ghost = save_template(*state_->db, {*z, "Hantu", "", ""});
  ASSERT_TRUE(ghost);
  EXPECT_EQ(*ghost, *z);  // the id comes back, nothing is stored
  ASSERT_TRUE(save_template(*state_->db, {0, "Zulu", "", ""}));
  // Deleting an id that never existed still succeeds.
  EXPECT_TRUE(delete_template(*state_->db, 123456));

  auto list = list_templates(*state_->db);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& t : *list) names.push_back(t["name"]);
  // Seeded templates may come first or between; check relative order only.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // pos returns names.size() when a name is absent. Zulu sorts before alpha because uppercase Z
  // (0x5A) has a lower byte value than lowercase a (0x61).
  EXPECT_LT(pos("Zulu"), pos("alpha"));  // capitals before small letters
  // Hantu was never stored, because the save aimed at a deleted id.
  EXPECT_EQ(pos("Hantu"), static_cast<long>(names.size()));
  // " Zeta" is absent because it was deleted, not because its name was trimmed.
  EXPECT_EQ(pos(" Zeta"), static_cast<long>(names.size()));
  for (const auto& t : *list)
    if (t["name"] == "alpha") { EXPECT_EQ(t["subject"], "Baru"); }

  // A name with leading spaces is kept exactly as typed, even though an all-blank name is refused.
  auto saved_leading = save_template(*state_->db, {0, "  spasi", "", ""});
  ASSERT_TRUE(saved_leading);
  list = list_templates(*state_->db);
  bool found = false;
  for (const auto& t : *list) found |= t["name"] == "  spasi";
  EXPECT_TRUE(found);
}

// Writes head, then pads with 'x' up to size bytes. If head is longer than size, all of head is
// written. For example, size 10 with "GIF89a" gives 6 header bytes plus 4 x.
std::string write_file(const std::filesystem::path& p, size_t size, const std::string& head = "") {
  std::string data = head;
  data.resize(std::max(size, head.size()), 'x');
  std::ofstream(p, std::ios::binary) << data;
  return p.string();
}

TEST(ComposeSupport, ImageDataUri) {
  test::TempDir dir;
  // The PNG signature bytes; every file in these cases starts with them.
  const std::string png_head = "\x89PNG\r\n\x1a\n";
  // 307200 bytes is exactly 300 × 1024 and is accepted. Since 307200 is divisible by 3, the base64
  // length is 307200 / 3 × 4 = 409600 with no padding.
  auto exact = image_data_uri(write_file(dir.path() / "logo.png", 307200, png_head));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->rfind("data:image/png;base64,iVBORw0KGg", 0), 0u);
  EXPECT_EQ(exact->size(), std::string("data:image/png;base64,").size() + 409600);

  const std::string too_big =
      "Gambar terlalu besar untuk tanda tangan (maks 300 KB). Kecilkan dulu, idealnya lebar "
      "300\u2013600 px.";
  struct Case {
    std::string name;
    size_t size;
    std::string error;
  };
  // A PNG header does not make a .pdf an image, so the type follows the extension. A 5 MiB .pdf
  // gets the size error, so size is checked before type.
  for (const Case& c : {Case{"besar.png", 307201, too_big},
                        Case{"besar.pdf", 5 * 1024 * 1024, too_big},
                        Case{"kecil.pdf", 100, "File yang dipilih bukan gambar."},
                        Case{"gambar.xyzq", 100, "File yang dipilih bukan gambar."}}) {
    auto r = image_data_uri(write_file(dir.path() / c.name, c.size, png_head));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The uppercase extension is still accepted and gives the gif MIME type.
  auto gif = image_data_uri(write_file(dir.path() / "a.GIF", 10, "GIF89a"));
  ASSERT_TRUE(gif) << gif.error();
  EXPECT_EQ(gif->rfind("data:image/gif;base64,", 0), 0u);

  auto missing = image_data_uri((dir.path() / "tidak-ada.png").string());
  ASSERT_FALSE(missing);
  // The missing-file error appends the system error text after the prefix.
  EXPECT_EQ(missing.error(), "Gagal membaca gambar: No such file or directory");
  // Passing a directory fails with the same prefix.
  auto folder = image_data_uri(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().rfind("Gagal membaca gambar: ", 0), 0u);

  // A named pipe is refused at once instead of blocking the main thread.
  const auto fifo = dir.path() / "pipa.png";
  // Nothing ever opens this pipe for writing, so reading it would wait forever. The test returning
  // at all shows the file kind is checked before any read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = image_data_uri(fifo.string());
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().rfind("Gagal membaca gambar: ", 0), 0u);
}

TEST(ComposeSupport, FileInfo) {
  test::TempDir dir;
  // An empty path list gives an empty result, not an error.
  auto none = file_info({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::string a = write_file(dir.path() / "proposal.pdf", 1234);
  // A zero-byte file is valid and reports size 0.
  const std::string b = write_file(dir.path() / "harga.xlsx", 0);
  auto two = file_info({a, b});
  ASSERT_TRUE(two) << two.error();
  // Each entry has path, name (the last path component) and size, in that key order and in input
  // order.
  EXPECT_EQ(dump_json(file_info_to_json(*two)),
            fmt::format(R"([{{"path":"{}","name":"proposal.pdf","size":1234}},{{"path":"{}","name":"harga.xlsx","size":0}}])",
                        a, b));

  const std::string gone = (dir.path() / "hilang.doc").string();
  // One missing path fails the whole call. The error names that path, and no partial list is
  // returned.
  auto partial = file_info({a, gone, b});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), gone + ": No such file or directory");

  // A directory gets its own error, naming the path.
  auto folder = file_info({dir.path().string()});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Bukan file: " + dir.path().string());
}

TEST(SentCopy, ProvidersThatFileSentMailThemselvesGetNoAppend) {
  // Matching ignores case. A provider name followed by more labels still counts, while the
  // shortened name, other hosts and the empty string do not.
  for (const char* host : {"smtp.gmail.com", "SMTP.GoogleMail.COM", "smtp.office365.com",
                           "smtp-mail.outlook.com", "relay.gmail.com.example"})
    EXPECT_TRUE(provider_keeps_sent_copy(host)) << host;
  for (const char* host : {"mail.contoh.test", "smtp.gmail.co", "outlook.example", "127.0.0.1", ""})
    EXPECT_FALSE(provider_keeps_sent_copy(host)) << host;
}

TEST(SendCommands, RegisterWithTheTableAndAnswerThroughTheDispatcher) {
  test::TempDir dir;
  auto state = test::open_app_state_for_testing(dir.path());
  Dispatcher d(state, 2);
  // Mail commands are registered on the same dispatcher, so it also answers save_attachment and
  // message_action.
  auto s = register_send_commands(d);
  ASSERT_TRUE(s) << s.error();
  auto m = register_mail_commands(d);
  ASSERT_TRUE(m) << m.error();

  // Answers carry ok, error and value_json; on a fresh database the draft list is the JSON text
  // [].
  Answer list = d.call("list_drafts", "{}");
  ASSERT_TRUE(list.ok) << list.error;
  EXPECT_EQ(list.value_json, "[]");
  // An unknown draft id comes back as JSON null, the same as get_draft.
  Answer got = d.call("get_draft", R"({"id":5})");
  ASSERT_TRUE(got.ok) << got.error;
  EXPECT_EQ(got.value_json, "null");
  Answer files = d.call("file_info", R"({"paths":[]})");
  ASSERT_TRUE(files.ok) << files.error;
  EXPECT_EQ(files.value_json, "[]");
  // A negative index fails while the arguments are parsed. The error names both the argument and
  // the command.
  Answer bad = d.call("save_attachment", R"({"messageId":1,"index":-1,"dest":"/tmp/x"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.rfind("invalid args `index` for command `save_attachment`: ", 0), 0u);
  // An empty id list succeeds with zero done and zero skipped.
  Answer none = d.call("message_action", R"({"ids":[],"action":"read"})");
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.value_json, R"({"done":0,"skipped":0})");
  // The template fields are nested under a "template" key.
  Answer tmpl = d.call("save_template", R"({"template":{"id":0,"name":"Baru","subject":"","body":""}})");
  ASSERT_TRUE(tmpl.ok) << tmpl.error;
}

}  // namespace
