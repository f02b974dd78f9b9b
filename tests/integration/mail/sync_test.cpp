// Synchronisation, classification, the sync commands and the IDLE watcher
// against the harness's real Dovecot and SMTP server.  The synced account is
// dewi's; her INBOX and Sent are emptied before each test, and prospects'
// answers come from carol (through SMTP) or are delivered as dovecot-lda does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts.h"
#include "core/dispatcher.h"
#include "core/events.h"
#include "core/settings.h"
#include "core/task_group.h"
#include "mail/actions.h"
#include "mail/imap/session.h"
#include "mail/mail_commands.h"
#include "mail/original.h"
#include "mail/push.h"
#include "mail/reader.h"
#include "mail/sync.h"
#include "mail/sync_commands.h"
#include "send/mime.h"
#include "send/smtp.h"
#include "support/peers.h"
#include "support/loopback.h"
#include "support/peers_fixture.h"
#include "support/test_support.h"

extern char** environ;

using namespace tv;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "dewi@example.test";
constexpr const char* kProspect = "carol@example.test";

std::string unique_token() {
  static int n = 0;
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" + std::to_string(++n);
}

std::string make_mail(const std::string& from, const std::string& subject, const std::string& message_id,
                      const std::string& extra_headers = "", const std::string& body = "Halo, apa kabar?\r\n") {
  return "From: " + from + "\r\nTo: " + kUser + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + message_id +
         ">\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n" + extra_headers + "\r\n" + body;
}

// Asks `done` every 100 ms for at most `limit`; its last answer.
template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Runs Dovecot's own admin tool on the harness configuration; bounded.
Status doveadm(std::vector<std::string> args) { return test::run_doveadm(std::move(args)); }

// A loopback relay to the IMAP server that the test can hold or cut, as a
// server slow to answer or a lost network does to a client.  Held, it
// accepts connections and lets them wait, passing nothing on (no greeting,
// no login), until it is mended; cut, it closes every relayed or waiting
// connection and refuses new ones (accepted and closed at once) until it is
// mended.
class ImapRelay {
 public:
  explicit ImapRelay(uint16_t target) : target_(target) {
    listen_fd_ = test::listen_on_loopback(64, port_);
    if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~ImapRelay() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [a, b] : pairs_) close_pair(a, b);
    for (int fd : waiting_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  bool listening() const { return listen_fd_ >= 0; }
  void hold() { mode_ = Mode::held; }
  void cut() { mode_ = Mode::cut; }
  // The waiting connections go through, and later ones at once.
  void mend() { mode_ = Mode::open; }
  // Connections accepted and waiting now.
  size_t waiting() const { return waiting_count_; }

 private:
  enum class Mode { open, held, cut };

  static void close_pair(int a, int b) {
    ::close(a);
    ::close(b);
  }
  int connect_target() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Pairs the client with a new connection to the server, or closes it.
  void relay(int client) {
    int server = connect_target();
    if (server < 0) {
      ::close(client);
    } else {
      pairs_.emplace_back(client, server);
    }
  }
  static bool pass(int from, int to) {
    char buf[65536];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
      if (w <= 0) return false;
      off += w;
    }
    return true;
  }
  // One thread polls everything; every wait is bounded so done_ is seen.
  void run() {
    while (!done_) {
      const Mode mode = mode_;
      if (mode == Mode::cut) {
        for (auto& [a, b] : pairs_) close_pair(a, b);
        pairs_.clear();
        for (int fd : waiting_) ::close(fd);
        waiting_.clear();
      } else if (mode == Mode::open) {
        for (int fd : waiting_) relay(fd);
        waiting_.clear();
      }
      waiting_count_ = waiting_.size();
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (auto& [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      // A pair made below was not polled this round.
      const size_t polled = pairs_.size();
      if (fds[0].revents & POLLIN) {
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The mode as it is now: it may have changed during the poll.
        const Mode now = mode_;
        if (client >= 0) {
          if (now == Mode::cut) {
            ::close(client);
          } else if (now == Mode::held) {
            waiting_.push_back(client);
          } else {
            relay(client);
          }
        }
      }
      std::vector<std::pair<int, int>> kept;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        const auto [a, b] = pairs_[i];
        bool alive = true;
        if (i < polled && fds[1 + 2 * i].revents) alive = pass(a, b);
        if (alive && i < polled && fds[2 + 2 * i].revents) alive = pass(b, a);
        if (alive) {
          kept.emplace_back(a, b);
        } else {
          close_pair(a, b);
        }
      }
      pairs_ = std::move(kept);
    }
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<Mode> mode_{Mode::open};
  std::atomic<bool> done_{false};
  std::atomic<size_t> waiting_count_{0};
  std::vector<std::pair<int, int>> pairs_;  // (client, server); the relay thread's own
  std::vector<int> waiting_;                // held clients; the relay thread's own
  std::thread thread_;
};

class SyncDovecot : public test::PeersTest {
 protected:
  void SetUpPeers() override {
    shorten_imap_timeouts();
    open_state();
    for (const char* folder : {"INBOX", "Sent"}) {
      auto r = doveadm({"expunge", "-u", kUser, "mailbox", folder, "all"});
      ASSERT_TRUE(r) << r.error();
    }
    account_ = add_account({.email = kUser});
  }

  Result<AccountSyncOutcome> sync(const std::vector<std::string>& further = {}) {
    return sync_account(*state_->db, account_, p_->password(kUser), further);
  }

  // Another client of the same mailbox, straight to the server.
  ImapSession other_client() {
    Account direct = account_;
    direct.imap_port = static_cast<uint16_t>(p_->imaps_port);
    auto s = open_imap_session(direct, p_->password(kUser));
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
  }

  void append(const std::string& folder, int n, const std::string& prefix) {
    auto s = other_client();
    for (int i = 1; i <= n; ++i) {
      auto r = s.append(folder, {}, make_mail("Pengirim <sender@example.test>", prefix + " " + std::to_string(i),
                                             prefix + "-" + std::to_string(i) + "@" + unique_token()));
      ASSERT_TRUE(r) << r.error();
    }
    (void)s.logout();
  }

  int64_t count(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto c = state_->db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    st->bind_all(params);
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return RowReader(*st).loose_i64();
  }
  std::string text(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto c = state_->db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error();
    st->bind_all(params);
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return RowReader(*st).loose_text();
  }
  void exec(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto c = state_->db->lock();
    auto r = c->execute(sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error();
  }

  int64_t id_of(const std::string& subject) { return count("SELECT id FROM messages WHERE subject=?1", {subject}); }
  uint32_t uid_of(const std::string& subject) {
    return static_cast<uint32_t>(count("SELECT uid FROM messages WHERE subject=?1", {subject}));
  }
  bool stored_seen(const std::string& subject) {
    return count("SELECT seen FROM messages WHERE subject=?1", {subject}) != 0;
  }
  // Synchronises INBOX as it is, then with the message with this subject
  // read by another client.
  void sync_with_one_read(const std::string& subject) {
    ASSERT_TRUE(sync());
    flag_on_server(subject, "+FLAGS.SILENT (\\Seen)");
    ASSERT_TRUE(sync());
    ASSERT_TRUE(stored_seen(subject));
  }
  // Another client flags the INBOX message with this subject.
  void flag_on_server(const std::string& subject, const char* change) {
    auto s = other_client();
    ASSERT_TRUE(s.select("INBOX"));
    ASSERT_TRUE(s.uid_store(std::to_string(uid_of(subject)), change));
    (void)s.logout();
  }
  // The INBOX UIDs with \Seen on the server, or (`seen` false) without it,
  // ascending.
  std::vector<uint32_t> server_uids(bool seen) {
    auto s = other_client();
    EXPECT_TRUE(s.examine("INBOX"));
    auto found = s.uid_search(seen ? "SEEN" : "UNSEEN");
    (void)s.logout();
    EXPECT_TRUE(found) << found.error();
    auto out = found.value_or(std::vector<uint32_t>{});
    std::sort(out.begin(), out.end());
    return out;
  }
  // A relay in front of the server, through which every later connection
  // of the account goes (the program's own too: the stored row says so).
  ImapRelay& relay_in_front() {
    relay_ = std::make_unique<ImapRelay>(static_cast<uint16_t>(p_->imaps_port));
    EXPECT_TRUE(relay_->listening());
    account_.imap_port = relay_->port();
    exec("UPDATE accounts SET imap_port=?2 WHERE id=?1", {account_.id, int64_t{relay_->port()}});
    return *relay_;
  }
  // Opens the message as the reader does (marking it read).
  void open_message(const std::string& subject) {
    auto opened = get_message(*state_, id_of(subject), std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ((*opened)["message"]["seen"], true) << subject;
  }

  // An outreach mail of dewi's in her Sent folder, synchronised; returns the
  // thread key the store gave it.
  std::string tracked_thread(const std::string& contact, const std::string& message_id,
                             const std::string& status = "terkirim") {
    auto s = other_client();
    auto r = s.append("Sent", {"\\Seen"},
                      "From: Dewi <dewi@example.test>\r\nTo: " + contact + "\r\nSubject: Kerja sama\r\nMessage-ID: <" +
                          message_id + ">\r\nDate: Mon, 01 Jan 2024 09:00:00 +0000\r\n\r\nHalo, mau kerja sama?\r\n");
    EXPECT_TRUE(r) << r.error();
    (void)s.logout();
    auto synced = sync();
    EXPECT_TRUE(synced) << synced.error();
    std::string key = text("SELECT thread_key FROM messages WHERE message_id=?1 AND folder='sent'", {message_id});
    add_outreach(key, account_.id, contact, status);
    return key;
  }
  void add_outreach(const std::string& key, int64_t account, const std::string& contact, const std::string& status) {
    exec("INSERT INTO outreach(thread_key, account_id, contact_email, status, created_at, updated_at, auto_followup) "
         "VALUES (?1, ?2, ?3, ?4, 0, 0, 1)",
         {key, account, contact, status});
    exec("INSERT INTO followups(thread_key, account_id, step, status, due_at, created_at, updated_at) "
         "VALUES (?1, ?2, 1, 'queued', 99999999999, 0, 0)",
         {key, account});
  }

  // The "background-mail" events from its making on: the subjects announced
  // and how many events came.
  struct Announcements {
    std::shared_ptr<EventSubscription> events;
    std::vector<std::string> subjects;
    int count = 0;
    // Collects for `window`, or until `until_subject` was announced.
    void collect(std::chrono::steady_clock::duration window, const std::string& until_subject = "") {
      const auto end = std::chrono::steady_clock::now() + window;
      while (std::chrono::steady_clock::now() < end) {
        auto e = events->next(200);
        if (!e || e->name != "background-mail") continue;
        ++count;
        for (const auto& m : json::parse(e->payload_json)) subjects.push_back(m["subject"].get<std::string>());
        if (!until_subject.empty() && std::find(subjects.begin(), subjects.end(), until_subject) != subjects.end())
          return;
      }
    }
  };
  Announcements announcements() { return {state_->events->subscribe()}; }
  // `subject` was announced in one event and nothing else was, it is stored
  // once, and the guard is free again.
  void expect_announced_once(const Announcements& a, const std::string& subject) {
    EXPECT_EQ(a.subjects, std::vector<std::string>{subject});
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE subject=?1", {subject}), 1);
    EXPECT_FALSE(state_->sync_busy->load());
  }

  Account account_;
  std::unique_ptr<ImapRelay> relay_;
};

TEST_F(SyncDovecot, FirstSyncCapsAtNewestAndLaterSyncsFetchOnlyNew) {
  append("INBOX", 230, "Pesan");
  append("Sent", 3, "Terkirim");

  auto first = sync();
  ASSERT_TRUE(first) << first.error();
  // INBOX: only the 200 newest, reported in ascending UID order.
  ASSERT_EQ(first->inbox.size(), 200u);
  EXPECT_EQ(first->inbox.front().subject, "Pesan 31");
  EXPECT_EQ(first->inbox.back().subject, "Pesan 230");
  EXPECT_EQ(first->inbox.front().from, "Pengirim");
  EXPECT_EQ(first->others, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox='INBOX' AND folder='inbox'"), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE subject='Pesan 30'"), 0);
  // Sent: stored as read, whatever the server's flags.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox='Sent' AND folder='sent' AND seen=1"), 3);
  EXPECT_EQ(count("SELECT last_uid FROM mailboxes WHERE account_id=?1 AND name='INBOX'", {account_.id}),
            count("SELECT MAX(uid) FROM messages WHERE mailbox='INBOX'"));

  // Nothing new: nothing fetched.
  auto idle = sync();
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_TRUE(idle->inbox.empty());

  append("INBOX", 2, "Baru");
  auto second = sync();
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->inbox.size(), 2u);
  EXPECT_EQ(second->inbox[0].subject, "Baru 1");
  EXPECT_EQ(second->inbox[1].subject, "Baru 2");
  EXPECT_GT(second->inbox[0].id, first->inbox.back().id);
  // The older 30 never arrive.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox='INBOX'"), 202);
}

TEST_F(SyncDovecot, ExpungeAndSeenFollowTheServer) {
  append("INBOX", 3, "Flag");
  ASSERT_TRUE(sync());
  auto uid_of = [&](const std::string& subject) {
    return count("SELECT uid FROM messages WHERE subject=?1", {subject});
  };
  const auto u1 = std::to_string(uid_of("Flag 1"));
  const auto u2 = std::to_string(uid_of("Flag 2"));
  // A local row without a server copy (as after a local move).
  exec("INSERT INTO messages(account_id, folder, mailbox, uid, message_id, thread_key, date) "
       "VALUES (?1, 'inbox', 'INBOX', NULL, 'lokal@x', 'lokal@x', 0)",
       {account_.id});

  {
    auto s = other_client();
    ASSERT_TRUE(s.select("INBOX"));
    ASSERT_TRUE(s.uid_store(u1, "+FLAGS.SILENT (\\Seen)"));
    ASSERT_TRUE(s.uid_store(u2, "+FLAGS.SILENT (\\Deleted)"));
    ASSERT_TRUE(s.uid_expunge(u2));
    (void)s.logout();
  }
  ASSERT_TRUE(sync());
  EXPECT_EQ(count("SELECT seen FROM messages WHERE subject='Flag 1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE subject='Flag 2'"), 0);
  EXPECT_EQ(count("SELECT seen FROM messages WHERE subject='Flag 3'"), 0);

  {
    auto s = other_client();
    ASSERT_TRUE(s.select("INBOX"));
    ASSERT_TRUE(s.uid_store(u1, "-FLAGS.SILENT (\\Seen)"));
    (void)s.logout();
  }
  ASSERT_TRUE(sync());
  EXPECT_EQ(count("SELECT seen FROM messages WHERE subject='Flag 1'"), 0);

  // An emptied folder loses every row with a UID; the local row stays.
  ASSERT_TRUE(doveadm({"expunge", "-u", kUser, "mailbox", "INBOX", "all"}));
  ASSERT_TRUE(sync());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox='INBOX' AND uid IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE message_id='lokal@x'"), 1);
}

TEST_F(SyncDovecot, UidValidityChangeStartsOver) {
  append("INBOX", 3, "Validitas");
  auto first = sync();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->inbox.size(), 3u);
  const int64_t old_validity =
      count("SELECT uid_validity FROM mailboxes WHERE account_id=?1 AND name='INBOX'", {account_.id});

  // Marks the stored copies, to tell them from copies fetched again.
  exec("UPDATE messages SET snippet='lama' WHERE mailbox='INBOX'");

  const auto fresh = std::to_string(old_validity + 1000);
  ASSERT_TRUE(doveadm({"mailbox", "update", "-u", kUser, "--uid-validity", fresh, "INBOX"}));
  auto second = sync();
  ASSERT_TRUE(second) << second.error();
  // The stored copies were dropped and the messages fetched again as new rows.
  ASSERT_EQ(second->inbox.size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox='INBOX'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE snippet='lama'"), 0);
  EXPECT_EQ(text("SELECT uid_validity FROM mailboxes WHERE account_id=?1 AND name='INBOX'", {account_.id}), fresh);
}

TEST_F(SyncDovecot, ProspectReplyThroughSmtpMarksRepliedAndCancelsFollowups) {
  const std::string original = "tawar-" + unique_token() + "@example.test";
  const std::string key = tracked_thread(kProspect, original);
  exec("INSERT INTO followups(thread_key, account_id, step, status, due_at, created_at, updated_at) "
       "VALUES (?1, ?2, 2, 'failed', 0, 0, 0)",
       {key, account_.id});

  // carol answers through the SMTP server, which delivers into dewi's INBOX.
  Account carol = add_account({.email = kProspect, .with_password = false});
  OutgoingMail reply;
  reply.to = {kUser};
  reply.subject = "Re: Kerja sama";
  reply.text = "Boleh, mari kita bicarakan.";
  reply.in_reply_to = original;
  reply.references = {original};
  auto built = build_mime_message(carol, reply, true);
  ASSERT_TRUE(built) << built.error();
  auto transport = make_smtp_transport(carol, p_->password(kProspect));
  ASSERT_TRUE(transport) << transport.error();
  auto sent = smtp_send(*transport, *built);
  ASSERT_TRUE(sent) << sent.error();
  auto delivered = test::wait_maildir_count(kUser, "INBOX", 1);
  ASSERT_TRUE(delivered && *delivered == 1);

  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->inbox.size(), 1u);
  EXPECT_EQ(r->inbox[0].subject, "Re: Kerja sama");
  EXPECT_EQ(text("SELECT thread_key FROM messages WHERE id=?1", {r->inbox[0].id}), key);
  EXPECT_EQ(text("SELECT inbound_kind FROM messages WHERE id=?1", {r->inbox[0].id}), "");
  EXPECT_EQ(text("SELECT status FROM outreach WHERE thread_key=?1", {key}), "dibalas");
  EXPECT_EQ(count("SELECT COUNT(*) FROM followups WHERE thread_key=?1 AND status='cancelled' AND reason=?2",
                  {key, std::string("Prospek membalas.")}),
            2);
}

TEST_F(SyncDovecot, BounceMarksOnlyTheProspectItNames) {
  const std::string tok = unique_token();
  const std::string hit = tracked_thread("jimbo@acme.test", "b1-" + tok + "@example.test");
  const std::string shorter = tracked_thread("bo@acme.test", "b2-" + tok + "@example.test");
  const std::string replied = tracked_thread("jimbo@acme.test", "b3-" + tok + "@example.test", "dibalas");
  const std::string encoded = tracked_thread("hidden@acme.test", "b4-" + tok + "@example.test");
  Account other = add_account({.email = kProspect, .with_password = false});
  add_outreach("lain-" + tok, other.id, "jimbo@acme.test", "terkirim");

  const std::string bounce = make_mail(
      "Mail Delivery System <MAILER-DAEMON@mx.example.test>", "Undelivered Mail Returned to Sender",
      "bounce-" + tok + "@mx.example.test",
      "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=delivery-status;\r\n\tboundary=\"BND\"\r\n",
      "--BND\r\nContent-Type: text/plain\r\n\r\nYour message to <jimbo@acme.test> could not be delivered.\r\n"
      "--BND\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example.test\r\n\r\n"
      "Final-Recipient: rfc822; jimbo@acme.test\r\nAction: failed\r\nStatus: 5.1.1\r\n"
      "--BND\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "QWxzbyB0cmllZCBoaWRkZW5AYWNtZS50ZXN0IGFuZCBpdCBmYWlsZWQgdG9vLg0K\r\n--BND--\r\n");
  ASSERT_TRUE(test::deliver_mail(kUser, bounce));

  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  // Read at once (auto_read_auto is on by default), so no new-mail notice.
  EXPECT_TRUE(r->inbox.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE inbound_kind='bounce' AND seen=1 AND mailbox='INBOX'"), 1);

  EXPECT_EQ(count("SELECT bounced_at IS NOT NULL FROM outreach WHERE thread_key=?1", {hit}), 1);
  EXPECT_EQ(text("SELECT status || '|' || reason FROM followups WHERE thread_key=?1", {hit}),
            "cancelled|Email bounce: alamat prospek tidak menerima email.");
  for (const auto& untouched : {shorter, replied, encoded, "lain-" + tok}) {
    SCOPED_TRACE(untouched);
    EXPECT_EQ(count("SELECT bounced_at IS NULL FROM outreach WHERE thread_key=?1", {untouched}), 1);
    EXPECT_EQ(text("SELECT status FROM followups WHERE thread_key=?1", {untouched}), "queued");
  }

  // The server copy was marked read as well.
  auto s = other_client();
  ASSERT_TRUE(s.select("INBOX"));
  auto seen = s.uid_search("SEEN");
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->size(), 1u);
}

TEST_F(SyncDovecot, AutoReplyIsStoredAsAutoAndKeepsTheSequence) {
  const std::string original = "auto-" + unique_token() + "@example.test";
  const std::string key = tracked_thread(kProspect, original);
  const std::string headers = "In-Reply-To: <" + original + ">\r\nAuto-Submitted: auto-replied\r\n";
  ASSERT_TRUE(test::deliver_mail(kUser, make_mail("Carol <carol@example.test>", "Automatic reply: Kerja sama",
                                                  "ar1-" + unique_token() + "@example.test", headers)));
  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->inbox.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE inbound_kind='auto' AND seen=1 AND thread_key=?1", {key}), 1);
  EXPECT_EQ(text("SELECT status FROM outreach WHERE thread_key=?1", {key}), "terkirim");
  EXPECT_EQ(text("SELECT status FROM followups WHERE thread_key=?1", {key}), "queued");

  // With automatic reading off it stays unread and is announced.
  {
    auto c = state_->db->lock();
    ASSERT_TRUE(write_setting(*c, "auto_read_auto", "0"));
  }
  ASSERT_TRUE(test::deliver_mail(kUser, make_mail("Carol <carol@example.test>", "Out of office",
                                                  "ar2-" + unique_token() + "@example.test", headers)));
  r = sync();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->inbox.size(), 1u);
  EXPECT_EQ(r->inbox[0].from, "Carol");
  EXPECT_EQ(count("SELECT seen FROM messages WHERE id=?1", {r->inbox[0].id}), 0);
  EXPECT_EQ(text("SELECT status FROM followups WHERE thread_key=?1", {key}), "queued");
}

TEST_F(SyncDovecot, SyncCommandsAndTheGuard) {
  Dispatcher d(state_, 4);
  ASSERT_TRUE(register_mail_commands(d));
  Account no_password = add_account({.email = kProspect, .with_password = false});
  append("INBOX", 2, "Perintah");

  // Held by someone else: [] at once, and the holder keeps the guard.
  state_->sync_busy->store(true);
  auto busy = d.call("sync_all", "{}");
  ASSERT_TRUE(busy.ok) << busy.error;
  EXPECT_EQ(busy.value_json, "[]");
  EXPECT_TRUE(state_->sync_busy->load());
  state_->sync_busy->store(false);

  auto all = d.call("sync_all", fmt::format("{{\"openMailbox\":[{},\"Archive\"]}}", account_.id));
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_FALSE(state_->sync_busy->load());
  auto v = json::parse(all.value_json);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["account_id"], account_.id);
  EXPECT_EQ(v[0]["new_messages"], 2);
  EXPECT_EQ(v[0]["new_inbox"].size(), 2u);
  EXPECT_TRUE(v[0]["error"].is_null());
  EXPECT_EQ(std::vector<std::string>({"account_id", "email", "new_messages", "new_inbox", "error"}),
            ([&] {
              std::vector<std::string> keys;
              auto ordered = ojson::parse(all.value_json);
              for (auto& [k, _] : ordered[0].items()) keys.push_back(k);
              return keys;
            }()));
  // The open folder of that account was synchronised as well.
  EXPECT_NE(count("SELECT uid_validity FROM mailboxes WHERE account_id=?1 AND name='Archive'", {account_.id}), 0);
  // A missing password fails only its own account.
  EXPECT_EQ(v[1]["email"], kProspect);
  EXPECT_EQ(v[1]["new_messages"], 0);
  EXPECT_TRUE(v[1]["new_inbox"].empty());
  EXPECT_TRUE(v[1]["error"].get<std::string>().starts_with("Password akun tidak ditemukan di keyring sistem ("));
  (void)no_password;

  append("INBOX", 1, "Satu lagi");
  auto one = d.call("sync_mailbox", fmt::format("{{\"accountId\":{},\"mailbox\":\"INBOX\"}}", account_.id));
  ASSERT_TRUE(one.ok) << one.error;
  EXPECT_EQ(one.value_json, "1");

  // More new mail than sync_all lists: every message counted, the first listed.
  append("INBOX", static_cast<int>(kListedNewMail) + 5, "Banyak");
  auto many = d.call("sync_all", "{}");
  ASSERT_TRUE(many.ok) << many.error;
  v = json::parse(many.value_json);
  EXPECT_EQ(v[0]["new_messages"], kListedNewMail + 5);
  ASSERT_EQ(v[0]["new_inbox"].size(), kListedNewMail);
  EXPECT_EQ(v[0]["new_inbox"].front()["subject"], "Banyak 1");
  EXPECT_EQ(v[0]["new_inbox"].back()["subject"], "Banyak " + std::to_string(kListedNewMail));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE subject LIKE 'Banyak %'"),
            static_cast<int64_t>(kListedNewMail) + 5);

  auto missing = d.call("sync_mailbox", "{\"accountId\":9999,\"mailbox\":\"INBOX\"}");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "Query returned no rows");
}

TEST_F(SyncDovecot, WatcherSyncsNewMailAndEmitsBackgroundMail) {
  auto events = state_->events->subscribe();
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  PushOptions o;
  o.idle_renew = 2s;  // so the stop request is seen soon
  std::thread watcher([&] { push_watcher(state_, account_, stop, o); });
  std::this_thread::sleep_for(1500ms);  // connected and idling

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::deliver_mail(kUser, make_mail("Budi <budi@example.test>", "Kabar baru",
                                                  "push-" + unique_token() + "@example.test")));
  std::optional<Event> e;
  while (!e && std::chrono::steady_clock::now() - t0 < 15s) {
    auto next = events->next(500);
    if (next && next->name == "background-mail") e = next;
  }
  const auto delay = std::chrono::steady_clock::now() - t0;
  stop->store(true);
  watcher.join();

  ASSERT_TRUE(e) << "no background-mail event";
  RecordProperty("delay_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
  EXPECT_LT(delay, 6s);
  auto payload = json::parse(e->payload_json);
  ASSERT_EQ(payload.size(), 1u);
  EXPECT_EQ(payload[0]["from"], "Budi");
  EXPECT_EQ(payload[0]["subject"], "Kabar baru");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id=?1", {payload[0]["id"].get<int64_t>()}), 1);
  EXPECT_FALSE(state_->sync_busy->load());
}

TEST_F(SyncDovecot, MessageTooLargeToFetchIsStoredFromItsHeaderAndTheFolderMovesOn) {
  const std::string tok = unique_token();
  ASSERT_TRUE(test::deliver_mail(kUser, make_mail("Kecil <kecil@example.test>", "Kecil 1", "k1-" + tok + "@x")));
  // 70 MiB of base64-like lines: beyond the 64 MiB a literal may have.
  std::string body;
  const std::string line = std::string(76, 'A') + "\r\n";
  body.reserve((70u << 20) + line.size());
  while (body.size() < (70u << 20)) body += line;
  const std::string big = make_mail("Besar <besar@example.test>", "Video presentasi", "big-" + tok + "@x",
                                    "MIME-Version: 1.0\r\nContent-Type: application/octet-stream\r\n"
                                    "Content-Transfer-Encoding: base64\r\n",
                                    body);
  body = std::string();
  ASSERT_TRUE(test::deliver_mail(kUser, big));
  ASSERT_TRUE(test::deliver_mail(kUser, make_mail("Kecil <kecil@example.test>", "Kecil 2", "k2-" + tok + "@x")));

  auto first = sync();
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->inbox.size(), 3u);
  EXPECT_EQ(first->inbox[0].subject, "Kecil 1");
  EXPECT_EQ(first->inbox[1].subject, "Video presentasi");
  EXPECT_EQ(first->inbox[1].from, "Besar");
  EXPECT_EQ(first->inbox[2].subject, "Kecil 2");
  const int64_t big_id = first->inbox[1].id;
  EXPECT_EQ(text("SELECT body_text FROM messages WHERE id=?1", {big_id}),
            too_large_message_note(big.size()));
  EXPECT_TRUE(text("SELECT body_text FROM messages WHERE id=?1", {big_id})
                  .starts_with("Email ini terlalu besar untuk diunduh (70,0 MB, batasnya 64 MB)."));
  EXPECT_EQ(text("SELECT body_html || attachments FROM messages WHERE id=?1", {big_id}), "[]");
  EXPECT_EQ(text("SELECT message_id FROM messages WHERE id=?1", {big_id}), "big-" + tok + "@x");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE subject LIKE 'Kecil %' AND body_text LIKE 'Halo%'"), 2);
  const int64_t big_uid = count("SELECT uid FROM messages WHERE id=?1", {big_id});
  const int64_t last = count("SELECT last_uid FROM mailboxes WHERE account_id=?1 AND name='INBOX'", {account_.id});
  EXPECT_GT(last, big_uid);
  EXPECT_EQ(last, count("SELECT MAX(uid) FROM messages WHERE mailbox='INBOX'"));

  // Later passes: nothing fetched again, new mail arrives as before.
  auto idle = sync();
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_TRUE(idle->inbox.empty());
  ASSERT_TRUE(test::deliver_mail(kUser, make_mail("Kecil <kecil@example.test>", "Kecil 3", "k3-" + tok + "@x")));
  auto later = sync();
  ASSERT_TRUE(later) << later.error();
  ASSERT_EQ(later->inbox.size(), 1u);
  EXPECT_EQ(later->inbox[0].subject, "Kecil 3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox='INBOX'"), 4);

  // Forwarding it or saving its attachments asks for the original: refused
  // with a clear text, not a broken session.
  auto original = fetch_original_message(*state_->db, big_id, read_password);
  ASSERT_FALSE(original);
  EXPECT_EQ(original.error(),
            "Email ini terlalu besar untuk diunduh dari server (lebih dari 64 MB). Buka lewat webmail.");
  auto small = fetch_original_message(*state_->db, later->inbox[0].id, read_password);
  ASSERT_TRUE(small) << small.error();
  EXPECT_NE(small->raw.find("Subject: Kecil 3"), std::string::npos);
}

TEST_F(SyncDovecot, WatcherAnnouncesMailThatCameDuringAnOutageOnceAfterReconnecting) {
  append("INBOX", 1, "Sebelum");
  ASSERT_TRUE(sync());
  ImapRelay relay(static_cast<uint16_t>(p_->imaps_port));
  ASSERT_TRUE(relay.listening());
  Account through_relay = account_;
  through_relay.imap_port = relay.port();

  auto announced = announcements();
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  PushOptions o;
  o.idle_renew = 2s;  // so the stop request is seen soon
  o.backoff_first_s = 0.2;
  o.backoff_max_s = 0.5;
  std::thread watcher([&] { push_watcher(state_, through_relay, stop, o); });
  std::this_thread::sleep_for(1500ms);  // connected and idling

  relay.cut();
  ASSERT_TRUE(test::deliver_mail(kUser, make_mail("Budi <budi@example.test>", "Selama terputus",
                                                  "outage-" + unique_token() + "@example.test")));
  std::this_thread::sleep_for(2s);  // several refused reconnections
  relay.mend();
  const auto mended = std::chrono::steady_clock::now();
  announced.collect(15s, "Selama terputus");
  const auto delay = std::chrono::steady_clock::now() - mended;
  // Announced once: nothing more comes for it, nor from a reconnection
  // that finds nothing new.
  announced.collect(3s);
  relay.cut();
  std::this_thread::sleep_for(1s);
  relay.mend();
  announced.collect(4s);
  stop->store(true);
  watcher.join();

  expect_announced_once(announced, "Selama terputus");
  EXPECT_LT(delay, 10s);
}

// A new account's first sync, then mail delivered before its watcher's
// first IDLE (the supervisor starts the watcher on its next pass): the first
// connection starts from what the sync stored, so the mail is stored and
// announced within seconds, once.
TEST_F(SyncDovecot, WatcherAnnouncesMailThatCameBetweenTheFirstSyncAndItsStart) {
  append("INBOX", 2, "Lama");
  auto announced = announcements();
  auto first = sync_all_accounts(*state_, std::nullopt);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*first)[0]["new_messages"], 2);
  ASSERT_TRUE(test::deliver_mail(kUser, make_mail("Budi <budi@example.test>", "Sesudah sinkron pertama",
                                                  "gap-" + unique_token() + "@example.test")));

  Flag stop = std::make_shared<std::atomic<bool>>(false);
  PushOptions o;
  o.idle_renew = 2s;  // so the stop request is seen soon
  const auto t0 = std::chrono::steady_clock::now();
  std::thread watcher([&] { push_watcher(state_, account_, stop, o); });
  announced.collect(10s, "Sesudah sinkron pertama");
  const auto delay = std::chrono::steady_clock::now() - t0;
  announced.collect(3s);
  stop->store(true);
  watcher.join();

  expect_announced_once(announced, "Sesudah sinkron pertama");
  EXPECT_LT(delay, 6s);
}

TEST_F(SyncDovecot, WatcherBacksOffAfterRefusedLogin) {
  ASSERT_TRUE(store_password(account_.id, "salah"));
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<double> waits;
  PushOptions o;
  o.sleep = [&](const std::atomic<bool>*, double s) {
    waits.push_back(s);
    if (waits.size() == 8) stop->store(true);
  };
  EXPECT_EQ(push_watcher(state_, account_, stop, o), WatcherEnd::stopped);
  EXPECT_EQ(waits, (std::vector<double>{15, 30, 60, 120, 240, 300, 300, 300}));
}

// What the user marks reaches the server whatever it does meanwhile: 40
// messages opened in a burst while the server holds its logins (each update
// waits, and more of them than the background group takes at once), then
// 10 more while it refuses every connection.  Once it is back, the next
// synchronisation leaves all 50 read, and \Seen on the server; what another
// client changed on messages with no mark waiting still arrives, both ways.
TEST_F(SyncDovecot, ReadMarksOutlastHeldLoginsAnOutageAndTheNextSync) {
  append("INBOX", 50, "Buka");
  append("INBOX", 2, "Lain");
  sync_with_one_read("Lain 1");
  ImapRelay& relay = relay_in_front();

  relay.hold();
  for (int i = 1; i <= 40; ++i) open_message("Buka " + std::to_string(i));
  ASSERT_TRUE(within(5s, [&] { return relay.waiting() > 0; })) << "no update reached the server";
  std::this_thread::sleep_for(500ms);  // every update that starts has reached it
  relay.cut();
  for (int i = 41; i <= 50; ++i) open_message("Buka " + std::to_string(i));
  ASSERT_TRUE(background_tasks().wait_idle(30s));
  relay.mend();

  flag_on_server("Lain 1", "-FLAGS.SILENT (\\Seen)");
  flag_on_server("Lain 2", "+FLAGS.SILENT (\\Seen)");
  auto synced = sync();
  ASSERT_TRUE(synced) << synced.error();

  const int64_t read_here = count("SELECT COUNT(*) FROM messages WHERE subject LIKE 'Buka %' AND seen=1");
  const std::vector<uint32_t> seen_there = server_uids(true);
  int seen_on_server = 0;
  for (int i = 1; i <= 50; ++i)
    seen_on_server += std::binary_search(seen_there.begin(), seen_there.end(), uid_of("Buka " + std::to_string(i)));
  RecordProperty("read_after_sync", static_cast<int>(read_here));
  RecordProperty("seen_on_server", seen_on_server);
  EXPECT_EQ(read_here, 50);
  EXPECT_EQ(seen_on_server, 50);
  EXPECT_EQ(server_uids(false), std::vector<uint32_t>{uid_of("Lain 1")}) << "only Lain 1 unread on the server";
  EXPECT_FALSE(stored_seen("Lain 1"));
  EXPECT_TRUE(stored_seen("Lain 2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen_changes"), 0);
}

// Marks waiting for an unreachable server are kept in the store: after a
// restart the IDLE watcher's connection sends them, an unread mark as well
// as a read one, and the synchronisation after it keeps both.
TEST_F(SyncDovecot, MarksWaitingForTheServerOutlastARestartAndTheWatcherSendsThem) {
  append("INBOX", 2, "Tunggu");
  sync_with_one_read("Tunggu 2");
  ImapRelay& relay = relay_in_front();

  relay.cut();
  open_message("Tunggu 1");
  auto unread = apply_message_action(*state_->db, {id_of("Tunggu 2")}, "unread", std::nullopt);
  ASSERT_TRUE(unread) << unread.error();
  EXPECT_EQ(unread->done, 1);
  EXPECT_FALSE(stored_seen("Tunggu 2"));
  ASSERT_TRUE(background_tasks().wait_idle(30s));

  state_.reset();
  state_ = test::open_app_state_for_testing(dir_.path());
  relay.mend();
  Flag stop = std::make_shared<std::atomic<bool>>(false);
  PushOptions o;
  o.idle_renew = 2s;  // so the stop request is seen soon
  std::thread watcher([&] { push_watcher(state_, account_, stop, o); });
  const std::vector<uint32_t> expected{uid_of("Tunggu 1")};
  const bool sent = within(10s, [&] { return server_uids(true) == expected; });
  stop->store(true);
  watcher.join();
  EXPECT_TRUE(sent) << "the watcher did not send the waiting marks";

  ASSERT_TRUE(sync());
  EXPECT_TRUE(stored_seen("Tunggu 1"));
  EXPECT_FALSE(stored_seen("Tunggu 2"));
  EXPECT_EQ(server_uids(true), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM seen_changes"), 0);
}

}  // namespace
