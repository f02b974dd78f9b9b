// Message actions against the harness's Dovecot (MOVE and UIDPLUS offered),
// on bob's folders, emptied before each test; and against a scripted server
// that offers neither, for the copy-and-expunge path and folder creation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts.h"
#include "mail/actions.h"
#include "mail/imap/session.h"
#include "mail/store.h"
#include "mail/sync.h"
#include "support/peers.h"
#include "support/peers_fixture.h"
#include "support/test_support.h"
#include "support/loopback.h"

extern char** environ;

using namespace tv;
using namespace std::chrono_literals;

namespace {

// The harness mailbox that every ActionsDovecot test starts from empty, and whose INBOX, Archive
// and Trash the counts below read.
constexpr const char* kUser = "bob@example.test";

// Joins the process id, the steady-clock tick count and a per-process counter, so subjects and
// Message-IDs stay distinct across runs and across calls in one run; id_of and seen_on_server look
// mail up by subject and need exactly one match.
std::string token() {
  static int n = 0;
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(++n);
}

Status doveadm(std::vector<std::string> args) { return test::run_doveadm(std::move(args)); }

class ActionsDovecot : public test::PeersTest {
 protected:
  // The server folders are emptied before the account is added, so count() starts at zero for each
  // test; the first failing expunge aborts setup.
  void SetUpPeers() override {
    open_state();
    for (const char* folder : {"INBOX", "Archive", "Trash"}) {
      auto r = doveadm({"expunge", "-u", kUser, "mailbox", folder, "all"});
      ASSERT_TRUE(r) << folder << ": " << r.error();
    }
    account_ = add_account({.email = kUser, .name = "Bob", .smtp_port = 1});
  }

  // Delivers a mail to bob's INBOX; an empty id leaves the header out.
  void deliver(const std::string& subject, const std::string& message_id) {
    // Lines end in CRLF as in a real message; leaving out Message-ID is what makes a moved row
    // impossible to match again after a move.
    std::string raw = "From: Pengirim <sender@example.test>\r\nTo: bob@example.test\r\nSubject: " +
                      subject + "\r\n" +
                      (message_id.empty() ? "" : "Message-ID: <" + message_id + ">\r\n") +
                      "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n\r\nIsi.\r\n";
    ASSERT_TRUE(test::deliver_mail(kUser, raw));
  }
  // Synchronises the default folders plus any named in `further`; the tests call it after a move
  // so the target folder's rows get their UIDs back.
  void sync(const std::vector<std::string>& further = {}) {
    auto r = sync_account(*state_->db, account_, p_->password(kUser), further);
    ASSERT_TRUE(r) << r.error();
  }
  // Returns the id of the first row with this subject, or 0 when there is none, which the tests
  // reject with ASSERT_GT.
  int64_t id_of(const std::string& subject) {
    auto c = state_->db->lock();
    auto st = c->prepare("SELECT id FROM messages WHERE subject=?1");
    st->bind(1, subject);
    auto row = st->step();
    // The step result must both succeed and report a row; an error and an empty result both give
    // 0.
    return row && *row ? RowReader(*st).loose_i64() : 0;
  }
  struct Row {
    std::string mailbox, folder;
    std::optional<int64_t> uid;
    bool seen = false;
  };
  // Gives nullopt once the row is gone, which the tests use to see that a message was removed
  // locally.
  std::optional<Row> row(int64_t id) {
    auto c = state_->db->lock();
    auto st = c->prepare("SELECT mailbox, folder, uid, seen FROM messages WHERE id=?1");
    st->bind(1, id);
    auto r = st->step();
    if (!r || !*r) return std::nullopt;
    RowReader row(*st);  // a braced list reads its elements in order
    // The reader is positional, so the fields follow the SELECT's column order; a NULL uid comes
    // back as an empty optional.
    return Row{row.loose_text(), row.loose_text(), row.loose_opt_i64(), row.loose_i64() != 0};
  }
  // \Seen on the server for the message with this subject in INBOX.
  bool seen_on_server(const std::string& subject) {
    // A fresh session each call reads the server's current flags; EXAMINE opens the folder
    // read-only, so the check itself changes no flag.
    auto s = open_imap_session(account_, p_->password(kUser));
    EXPECT_TRUE(s);
    EXPECT_TRUE(s->examine("INBOX"));
    imap::Command c;
    c.raw("HEADER Subject").arg_string(subject);
    auto uids = s->uid_search(c);
    // EXPECT rather than ASSERT because the function returns a value, and ASSERT macros only work
    // in functions returning void.
    EXPECT_TRUE(uids && uids->size() == 1);
    auto items = s->uid_fetch(format_uid_set(*uids), "(UID FLAGS)");
    EXPECT_TRUE(items && items->size() == 1);
    (void)s->logout();
    // A fetch item without a FLAGS list counts as having no flags, so the answer is false.
    const auto& flags = (*items)[0].flags.value_or(std::vector<std::string>{});
    return std::find(flags.begin(), flags.end(), "\\Seen") != flags.end();
  }
  // Counts the message files in the maildir directly rather than through IMAP; an error gives -1,
  // which no expected count matches.
  int count(const std::string& folder) {
    auto n = test::maildir_count(kUser, folder);
    EXPECT_TRUE(n) << n.error();
    return n.value_or(-1);
  }

  // Filled in by SetUpPeers; its id and credentials drive every sync and session here.
  Account account_;
};

TEST_F(ActionsDovecot, ReadAndUnreadOnServerAndLocallyRowsWithoutUidSkipped) {
  const std::string t = token();
  deliver("Satu " + t, "satu-" + t + "@example.test");
  deliver("Dua " + t, "dua-" + t + "@example.test");
  sync();
  const int64_t a = id_of("Satu " + t), b = id_of("Dua " + t);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // This row is stored only in the database, with no uid, so the action has no server message to
  // change for it.
  ParsedMessage local;
  local.account_id = account_.id;
  local.folder = "inbox";
  local.mailbox = "INBOX";
  local.thread_key = "lokal-" + t;
  local.subject = "Lokal " + t;
  local.date = 1;
  {
    auto c = state_->db->lock();
    ASSERT_TRUE(store_message(*c, local));
  }
  const int64_t no_uid = id_of("Lokal " + t);

  // The UID-less row sits between the other two, so skipping it must not stop the action before b:
  // 2 done, 1 skipped.
  auto r = apply_message_action(*state_->db, {a, no_uid, b}, "read", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->done, 2);
  EXPECT_EQ(r->skipped, 1);
  EXPECT_TRUE(seen_on_server("Satu " + t));
  EXPECT_TRUE(seen_on_server("Dua " + t));
  EXPECT_TRUE(row(a)->seen);
  // A skipped row keeps its local seen flag too; only rows changed on the server are updated
  // locally.
  EXPECT_FALSE(row(no_uid)->seen);

  // Clearing b must leave a's \Seen on the server untouched: the STORE names only b's UID.
  r = apply_message_action(*state_->db, {b}, "unread", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->done, 1);
  EXPECT_FALSE(seen_on_server("Dua " + t));
  EXPECT_TRUE(seen_on_server("Satu " + t));
  EXPECT_FALSE(row(b)->seen);
}

TEST_F(ActionsDovecot, ArchiveMoveTrashAndDeleteForGood) {
  const std::string t = token();
  deliver("A " + t, "a-" + t + "@example.test");
  deliver("B " + t, "b-" + t + "@example.test");
  deliver("C " + t, "c-" + t + "@example.test");
  deliver("D " + t, "");  // no Message-ID
  sync();
  const int64_t a = id_of("A " + t), b = id_of("B " + t), c = id_of("C " + t), d = id_of("D " + t);
  ASSERT_TRUE(a && b && c && d);

  // After the archive, Archive holds A and B and INBOX still holds C and D, so both counts are 2.
  auto r = apply_message_action(*state_->db, {a, b}, "archive", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->done, 2);
  EXPECT_EQ(count("Archive"), 2);
  EXPECT_EQ(count("INBOX"), 2);
  auto ra = row(a);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->mailbox, "Archive");
  EXPECT_EQ(ra->folder, "archive");
  // The row takes the target's mailbox and folder kind but loses its UID until the target is
  // synchronised.
  EXPECT_FALSE(ra->uid);

  // The target's synchronisation finds the rows by Message-ID.
  sync({"Archive"});
  ASSERT_TRUE(row(a)->uid);
  EXPECT_EQ(row(a)->mailbox, "Archive");

  // Into its own folder: nothing happens and nothing is counted.
  r = apply_message_action(*state_->db, {a}, "move", std::string("Archive"));
  ASSERT_TRUE(r) << r.error();
  // Moving a row to the mailbox it is already in is neither done nor skipped.
  EXPECT_EQ(r->done + r->skipped, 0);
  // No target folder is an error of its own, returned before any server work.
  auto missing = apply_message_action(*state_->db, {a}, "move", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Folder tujuan belum dipilih.");
  auto unknown = apply_message_action(*state_->db, {a}, "move", "Tidak-Ada-" + t);
  ASSERT_FALSE(unknown);
  // rfind with position 0 is a prefix test; the server's own reason follows the fixed text.
  EXPECT_EQ(unknown.error().rfind("Gagal memindahkan email: ", 0), 0u) << unknown.error();

  // A moved row without Message-ID cannot be matched again: it goes until
  // the target is synchronised.
  r = apply_message_action(*state_->db, {c, d}, "move", std::string("Archive"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->done, 2);
  // C and D both left INBOX; C's row follows it to Archive, while D's row, having no Message-ID,
  // is deleted.
  EXPECT_EQ(count("INBOX"), 0);
  EXPECT_EQ(row(c)->mailbox, "Archive");
  EXPECT_FALSE(row(d));

  // Trashing a message that is not yet in the trash moves it there, as archive does, and the row
  // becomes folder "trash".
  r = apply_message_action(*state_->db, {a}, "trash", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count("Trash"), 1);
  EXPECT_EQ(row(a)->folder, "trash");
  // Syncing Trash gives a its UID there, so the next "trash" acts on the server copy.
  sync({"Trash"});
  ASSERT_TRUE(row(a)->uid);

  // In the trash, "trash" deletes for good; with UIDPLUS the expunge spares
  // another message flagged \Deleted by some other client.
  {
    auto s = open_imap_session(account_, p_->password(kUser));
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->append("Trash", {"\\Deleted"},
                          "Subject: Lain " + t + "\r\nMessage-ID: <lain-" + t + "@x>\r\n\r\nx\r\n"));
    (void)s->logout();
  }
  // Trash still counts 1 afterwards: a is gone and the other \Deleted message survives, because
  // the UID EXPUNGE names only a's UID.
  r = apply_message_action(*state_->db, {a}, "trash", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->done, 1);
  EXPECT_EQ(count("Trash"), 1);
  EXPECT_FALSE(row(a));

  // An unknown action name is refused with the name in the message.
  auto bogus = apply_message_action(*state_->db, {b}, "lempar", std::nullopt);
  ASSERT_FALSE(bogus);
  EXPECT_EQ(bogus.error(), "Aksi tidak dikenal: lempar");
}

// A scripted IMAP server that offers neither MOVE nor UIDPLUS; it records the
// commands it is sent (without tags) and answers every one with OK.
class PlainImap {
 public:
  // The serving thread starts only after the listening socket exists.
  PlainImap() {
    fd_ = test::listen_on_loopback(8, port_);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is checked in every 50 ms poll slice, so serve and converse return soon and join ends;
  // the socket closes only after the thread is joined.
  ~PlainImap() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Returns a copy taken under the mutex, since the server thread keeps appending.
  std::vector<std::string> commands() {
    std::lock_guard lk(mu_);
    return commands_;
  }

 private:
  // Polls in 50 ms slices until the limit, so a stop request is noticed within one slice; false on
  // time-out or stop, and a poll error just retries.
  bool readable(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  // MSG_NOSIGNAL turns a write to a closed client into an error instead of a SIGPIPE that would
  // kill the test process; the result is ignored.
  void say(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Serves one client at a time: the next accept waits until converse returns.
  void serve() {
    while (!stop_) {
      if (!readable(fd_, 100ms)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      converse(c);
      ::close(c);
    }
  }
  // Reads CRLF-terminated lines, up to 100 commands per connection; a silence of 5 s, a closed
  // connection or a recv error ends it. For "A3 UID COPY 5,6 \"Trash\"" the tag is "A3" and the
  // recorded command "UID COPY 5,6 \"Trash\""; a line without a space is recorded whole, as find
  // gives npos and npos + 1 wraps to 0.
  void converse(int c) {
    say(c, "* OK plain server ready\r\n");
    std::string buf;
    for (int i = 0; i < 100; ++i) {
      size_t nl;
      while ((nl = buf.find("\r\n")) == std::string::npos) {
        if (!readable(c, 5s)) return;
        char tmp[2048];
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      const std::string tag = line.substr(0, line.find(' '));
      const std::string cmd = line.substr(line.find(' ') + 1);
      {
        std::lock_guard lk(mu_);
        commands_.push_back(cmd);
      }
      // The capability list names neither MOVE nor UIDPLUS, which forces the client onto copy,
      // store and plain expunge.
      if (cmd.rfind("CAPABILITY", 0) == 0) {
        say(c, "* CAPABILITY IMAP4rev1 IDLE\r\n" + tag + " OK done\r\n");
      } else if (cmd.rfind("SELECT", 0) == 0) {
        // Every SELECT gets the same answer: 2 messages, UIDVALIDITY 9.
        say(c, "* 2 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 9] v\r\n" + tag + " OK [READ-WRITE] done\r\n");
      } else if (cmd.rfind("LIST", 0) == 0) {
        say(c, "* LIST (\\HasNoChildren) \"/\" INBOX\r\n* LIST (\\HasNoChildren \\Trash) \"/\" Trash\r\n" +
                   tag + " OK done\r\n");
      } else if (cmd.rfind("LOGOUT", 0) == 0) {
        // LOGOUT ends the conversation, and serve then closes the socket.
        say(c, "* BYE bye\r\n" + tag + " OK done\r\n");
        return;
      } else {
        // Everything else, including CREATE, COPY, STORE and EXPUNGE, gets a bare tagged OK.
        say(c, tag + " OK done\r\n");
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor writes it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards commands_ between the server thread and commands().
  std::mutex mu_;
  std::vector<std::string> commands_;
};

TEST(ActionsWithoutMove, TrashCreatesTheFolderThenCopiesFlagsAndExpunges) {
  // Passwords go to an in-memory credential store for this test.
  set_credential_store(std::make_shared<MemoryCredentialStore>());
  PlainImap server;
  test::TempDir dir;
  auto state = test::open_app_state_for_testing(dir.path());
  int64_t account = 0;
  std::vector<int64_t> ids;
  {
    auto c = state->db->lock();
    // The account points at the scripted server over plain TCP ('none'), on the port it listens
    // on.
    ASSERT_TRUE(c->execute(
        "INSERT INTO accounts(name, email, imap_host, imap_port, imap_security, smtp_host, smtp_port, "
        "smtp_security, username, created_at) VALUES ('P', 'p@contoh.test', '127.0.0.1', ?1, 'none', "
        "'127.0.0.1', 1, 'none', 'p', 0)",
        {int64_t{server.port()}}));
    account = c->last_insert_rowid();
    // Two INBOX rows with UIDs 5 and 6, each with its own Message-ID.
    for (int uid : {5, 6}) {
      ParsedMessage m;
      m.account_id = account;
      m.folder = "inbox";
      m.mailbox = "INBOX";
      m.uid = static_cast<uint32_t>(uid);
      m.message_id = "m" + std::to_string(uid) + "@contoh.test";
      m.thread_key = m.message_id;
      m.date = uid;
      ASSERT_TRUE(store_message(*c, m));
      ids.push_back(c->last_insert_rowid());
    }
  }
  ASSERT_TRUE(store_password(account, "rahasia"));

  auto r = apply_message_action(*state->db, ids, "trash", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->done, 2);
  auto cmds = server.commands();
  // Gives the position of a command, or cmds.size() when it was never sent, so a missing command
  // fails the ordering checks below.
  auto at = [&](const std::string& c) { return std::find(cmds.begin(), cmds.end(), c) - cmds.begin(); };
  const long end = static_cast<long>(cmds.size());
  // The folder is created before the list is read, and both come before the copy; the two UIDs
  // travel in one set, "5,6".
  EXPECT_LT(at("CREATE \"Trash\""), at("LIST \"\" *"));
  EXPECT_LT(at("LIST \"\" *"), at("UID COPY 5,6 \"Trash\""));
  EXPECT_LT(at("UID COPY 5,6 \"Trash\""), at("UID STORE 5,6 +FLAGS.SILENT (\\Deleted)"));
  EXPECT_LT(at("UID STORE 5,6 +FLAGS.SILENT (\\Deleted)"), at("EXPUNGE"));
  // Makes sure EXPUNGE was sent at all, since a missing one would give at() == end.
  EXPECT_LT(at("EXPUNGE"), end);
  for (const auto& c : cmds) {
    EXPECT_EQ(c.rfind("UID MOVE", 0), std::string::npos) << c;
    EXPECT_EQ(c.rfind("UID EXPUNGE", 0), std::string::npos) << c;
  }
  {
    auto c = state->db->lock();
    // After the copy both rows sit in Trash as folder "trash", with no UID until that folder is
    // synchronised.
    auto st = c->prepare("SELECT COUNT(*) FROM messages WHERE mailbox='Trash' AND folder='trash' AND uid IS NULL");
    ASSERT_TRUE(st->step());
    EXPECT_EQ(RowReader(*st).loose_i64(), 2);
    // As if the Trash had been synchronised: the rows have UIDs there.
    ASSERT_TRUE(c->execute("UPDATE messages SET uid=id+6"));
  }

  // In the trash: deleted for good, expunged without UIDPLUS.
  r = apply_message_action(*state->db, ids, "trash", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->done, 2);
  cmds = server.commands();
  const std::string store_cmd = "UID STORE " + std::to_string(ids[0] + 6) + "," +
                                std::to_string(ids[1] + 6) + " +FLAGS.SILENT (\\Deleted)";
  // The last three commands are the \Deleted STORE, a plain EXPUNGE and LOGOUT.
  EXPECT_EQ(cmds.back(), "LOGOUT");
  EXPECT_EQ(cmds[cmds.size() - 2], "EXPUNGE");
  EXPECT_EQ(cmds[cmds.size() - 3], store_cmd);
  auto c = state->db->lock();
  auto st = c->prepare("SELECT COUNT(*) FROM messages");
  ASSERT_TRUE(st->step());
  // Both rows are deleted locally once the server has expunged them.
  EXPECT_EQ(RowReader(*st).loose_i64(), 0);
}

}  // namespace
