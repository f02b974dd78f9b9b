// A send cut off anywhere, and a Sent copy the server did not take at
// first, against the harness's real Dovecot and SMTP sink.  carol sends;
// prospects have addresses outside the test domain, which the sink records
// without delivering.  Mails are told apart by a token in their subject.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/accounts.h"
#include "core/events.h"
#include "core/settings.h"
#include "core/test_points.h"
#include "mail/folders.h"
#include "mail/imap/session.h"
#include "mail/sync.h"
#include "outreach/followups.h"
#include "outreach/outreach.h"
#include "send/drafts.h"
#include "send/journal.h"
#include "send/outbox.h"
#include "send/send_email.h"
#include "send/server_drafts.h"
#include "core/task_group.h"
#include "kill_harness.h"
#include "send_fixture.h"
#include "support/loopback.h"
#include "support/peers.h"
#include "support/peers_fixture.h"
#include "support/test_support.h"

using namespace tv;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSender = "carol@example.test";

std::string token() {
  static int n = 0;
  return std::to_string(::getpid()) + "j" +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1000000000) + "j" +
         std::to_string(++n);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class JournalTest : public test::PeersTest {
 protected:
  void SetUpPeers() override {
    shorten_imap_timeouts();
    open_state();
    events_ = state_->events->subscribe();
    account_ = add_account({.email = kSender, .name = "Carol Penjual"});
  }
  void TearDown() override {
    EXPECT_TRUE(background_tasks().wait_idle(30s));
    PeersTest::TearDown();
  }

  SendRequest request(const std::string& to, const std::string& subject) {
    SendRequest r;
    r.account_id = account_.id;
    r.to = to;
    r.subject = subject;
    r.body = "Halo, kami ingin menawarkan kerja sama konten.";
    r.track = Track{"Kampanye Jurnal", 3, "Prospek", false};
    return r;
  }

  int64_t count(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto c = state_->db->lock();
    auto n = c->query_i64(sql, params);
    EXPECT_TRUE(n) << n.error();
    return n.value_or(-1);
  }
  void exec(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    auto c = state_->db->lock();
    auto r = c->execute(sql, params);
    ASSERT_TRUE(r) << r.error();
  }
  Account account() {
    auto c = state_->db->lock();
    auto a = load_account(*c, account_.id);
    EXPECT_TRUE(a) << a.error();
    return a.value_or(Account{});
  }

  // Copies in carol's Sent folder on the server whose subject contains `subject`.
  size_t server_sent_copies(const std::string& subject) { return server_copies("Sent", subject); }
  size_t server_copies(const std::string& mailbox, const std::string& subject) {
    auto s = open_imap_session(tvsend::harness_account(kSender, "ssl"), p_->password(kSender));
    EXPECT_TRUE(s) << s.error();
    if (!s) return 0;
    EXPECT_TRUE(s->examine(mailbox));
    imap::Command c;
    c.raw("HEADER").arg_string("Subject").arg_string(subject);
    auto uids = s->uid_search(c);
    EXPECT_TRUE(uids) << uids.error();
    (void)s->logout();
    return uids ? uids->size() : 0;
  }

  void sync_sender() {
    auto r = sync_account(*state_->db, account(), p_->password(kSender), {});
    ASSERT_TRUE(r) << r.error();
  }

  // Events of that name emitted since the last look.
  std::vector<Event> take_events(const std::string& name) {
    std::vector<Event> out;
    while (auto e = events_->next(50))
      if (e->name == name) out.push_back(*e);
    return out;
  }

  std::shared_ptr<EventSubscription> events_;
  Account account_;
};

// ---- A send killed anywhere ---------------------------------------------------

// The send in a child process of this test binary (run with
// TV_JOURNAL_CHILD_DIR set) on the database of the parent's folder, killed
// with SIGKILL at the named point of the send or of the filing of its Sent
// copy that follows: "send_email" of a tracked request without a draft, or
// of the draft TV_JOURNAL_CHILD_DRAFT, or with TV_JOURNAL_CHILD_MODE=worker
// one pass of the outbox worker (a scheduled draft or a follow-up falls
// due).  "delivered" is the moment the SMTP sink has stored the mail, before
// the send path hears its 250.
TEST(JournalChild, Send) {
  const std::string dir = env_or_empty("TV_JOURNAL_CHILD_DIR");
  if (dir.empty()) GTEST_SKIP() << "runs only as the child of the interruption test";
  const auto* p = test::peers();
  ASSERT_NE(p, nullptr);
  ::setenv("SSL_CERT_FILE", p->ca_file.c_str(), 1);
  set_credential_store(std::make_shared<MemoryCredentialStore>());
  const int64_t account_id = std::atoll(env_or_empty("TV_JOURNAL_CHILD_ACCOUNT").c_str());
  ASSERT_TRUE(store_password(account_id, p->password(kSender)));
  auto state = test::open_app_state_for_testing(dir);

  const std::string kill_at = env_or_empty("TV_JOURNAL_CHILD_KILL_AT");
  set_test_point_hook([kill_at](std::string_view point) {
    if (kill_at == "delivered" && point == "send-journalled") {
      const size_t before = tvkill::sink_mail_files();
      std::thread([before] {
        for (int i = 0; i < 100000 && tvkill::sink_mail_files() == before; ++i)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        ::raise(SIGKILL);
      }).detach();
    }
    if (point == kill_at) ::raise(SIGKILL);
  });

  if (env_or_empty("TV_JOURNAL_CHILD_MODE") == "worker") {
    OutboxWorker(state).run_pass();
  } else if (const std::string draft = env_or_empty("TV_JOURNAL_CHILD_DRAFT"); !draft.empty()) {
    std::optional<Draft> d;
    {
      auto c = state->db->lock();
      auto loaded = load_draft(*c, std::atoll(draft.c_str()));
      ASSERT_TRUE(loaded && *loaded);
      d = **loaded;
    }
    auto payload = read_draft_payload(d->payload);
    ASSERT_TRUE(payload) << payload.error();
    auto sent = send_email(*state, payload->req, d->id);
    EXPECT_TRUE(sent) << sent.error();
  } else {
    SendRequest req;
    req.account_id = account_id;
    req.to = env_or_empty("TV_JOURNAL_CHILD_TO");
    req.subject = env_or_empty("TV_JOURNAL_CHILD_SUBJECT");
    req.body = "Halo, kami ingin menawarkan kerja sama konten.";
    req.track = Track{"Kampanye Jurnal", 3, "Prospek", true};
    auto sent = send_email(*state, req, std::nullopt);
    EXPECT_TRUE(sent) << sent.error();
  }
  EXPECT_TRUE(background_tasks().wait_idle(30s));
}

class JournalKilled : public JournalTest {
 protected:
  // `env` chooses what the child sends (see JournalChild.Send).
  std::string run_child(const std::string& kill_at, std::optional<std::chrono::milliseconds> kill_after,
                        std::vector<std::string> env) {
    env.push_back("TV_JOURNAL_CHILD_DIR=" + dir_.path().string());
    env.push_back("TV_JOURNAL_CHILD_ACCOUNT=" + std::to_string(account_.id));
    if (!kill_at.empty()) env.push_back("TV_JOURNAL_CHILD_KILL_AT=" + kill_at);
    return tvkill::run_test_child("JournalChild.Send", env, (dir_.path() / "child.log").string(),
                                  kill_after);
  }

  // What the next start does: the outbox worker's repair and its filing of
  // queued Sent copies, then one pass.
  void restart() {
    OutboxOptions o;
    o.pass_pause_s = 0;
    o.sleep = [](const std::atomic<bool>*, double) {};
    std::atomic<bool> stop{false};
    o.checkpoint = [&stop](std::string_view point) {
      if (point == "pass-end") stop = true;
    };
    OutboxWorker(state_, o).run(&stop);
    ASSERT_TRUE(background_tasks().wait_idle(30s));
  }
};

TEST_F(JournalKilled, EachSendIsShownOnceAsFarAsItGotWithASentCopyOnlyOfAnAcceptedMail) {
  // The folder list is known, as after any earlier use of the account.
  ASSERT_TRUE(refresh_folder_list(*state_->db, account_, p_->password(kSender)));

  struct Run {
    std::string point;  // where the child ends itself; "" for none
    std::optional<std::chrono::milliseconds> after;  // or when the test ends it
    // "not-sent" (failed with the text that it did not leave), "may-have-left"
    // (failed with the text that it may have reached the recipient), "sent"
    // (filed and tracked as a send that ran to its end) or "any".
    std::string outcome;
    int accepted;  // mails the SMTP server took: 0, 1, or -1 for either
    int copies;    // Sent copies on the server: 0, 1, or -1 for either
  };
  const std::vector<Run> runs = {
      {"send-journalled", {}, "not-sent", 0, 0},  // before SMTP
      // The whole mail handed to the client, the end of its data not yet.
      {"send-delivering", {}, "may-have-left", 0, 0},
      // The server has stored it and is about to answer 250; the kill
      // mostly comes before the send path hears it.
      {"delivered", {}, "any", 1, -1},
      {"send-accepted", {}, "sent", 1, 1},         // after SMTP accepted
      {"send-stored", {}, "sent", 1, 1},           // after the local row was stored
      {"sent-copy-append", {}, "sent", 1, 1},      // before the APPEND of the Sent copy
      {"sent-copy-appended", {}, "sent", 1, 1},    // after the APPEND
      {"", {}, "sent", 1, 1},                      // not cut off
      // Wherever the send happens to be.
      {"", 40ms, "any", -1, -1}, {"", 80ms, "any", -1, -1}, {"", 120ms, "any", -1, -1},
      {"", 160ms, "any", -1, -1}, {"", 220ms, "any", -1, -1},
  };
  const std::string tok = token();
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& r = runs[i];
    const std::string name = r.point.empty() ? std::to_string(i) : r.point;
    SCOPED_TRACE(name);
    const std::string to = "p" + std::to_string(i) + "." + tok + "@prospek-jurnal.test";
    const std::string subject = "Jurnal " + tok + " (" + name + ")";

    const std::string how =
        run_child(r.point, r.after, {"TV_JOURNAL_CHILD_TO=" + to, "TV_JOURNAL_CHILD_SUBJECT=" + subject});
    ASSERT_NE(how, "hung");
    ASSERT_NE(how, "failed");
    ASSERT_NE(how, "spawn failed");
    if (!r.point.empty()) { EXPECT_EQ(how, "killed"); }
    if (r.point.empty() && !r.after) { EXPECT_EQ(how, "finished"); }

    restart();
    const size_t accepted = tvkill::sink_count_for(to, r.accepted == 1 ? 1 : 0);
    EXPECT_LE(accepted, 1u) << "never sent twice";
    if (r.accepted >= 0) { EXPECT_EQ(accepted, static_cast<size_t>(r.accepted)); }
    const int64_t as_sent =
        count("SELECT COUNT(*) FROM messages WHERE folder='sent' AND subject=?1", {subject});
    auto failed_with = [&](const char* text) {
      return count("SELECT COUNT(*) FROM drafts WHERE subject=?1 AND status='failed' AND last_error=?2 AND "
                   "to_addrs=?3",
                   {subject, std::string(text), to});
    };
    const int64_t as_interrupted = failed_with(kInterruptedText);
    const int64_t as_may_have_left = failed_with(kCutOffMayHaveLeftText);
    const int64_t as_not_sent = failed_with(kCutOffBeforeSendingText);
    const int64_t cut_off = as_interrupted + as_may_have_left + as_not_sent;
    // The tracked prospect: one record, still at its first mail, with its
    // first follow-up planned.
    const int64_t tracked = count(
        "SELECT COUNT(*) FROM outreach WHERE contact_email=?1 AND status='terkirim'", {to});
    const int64_t planned = count(
        "SELECT COUNT(*) FROM followups f JOIN outreach o ON o.thread_key=f.thread_key "
        "WHERE o.contact_email=?1 AND f.step=1 AND f.status='queued'",
        {to});
    const auto reported = take_events("scheduled-interrupted");
    const size_t copies = server_sent_copies(subject);

    EXPECT_LE(as_sent + cut_off, 1);
    if (accepted == 1) {
      EXPECT_EQ(as_sent + as_interrupted + as_may_have_left, 1) << "an accepted mail is never lost";
    }
    if (as_not_sent == 1) { EXPECT_EQ(accepted, 0u) << "said not to have left only when it did not"; }
    EXPECT_EQ(count("SELECT COUNT(*) FROM outreach WHERE contact_email=?1", {to}), as_sent);
    EXPECT_EQ(tracked, as_sent) << "the outreach record goes with the stored copy";
    EXPECT_EQ(planned, as_sent) << "and so does its follow-up plan";
    EXPECT_EQ(reported.size(), static_cast<size_t>(cut_off));
    if (!reported.empty()) { EXPECT_EQ(reported[0].payload_json, "1"); }
    if (r.outcome == "not-sent") { EXPECT_EQ(as_not_sent, 1); }
    if (r.outcome == "may-have-left") { EXPECT_EQ(as_may_have_left, 1); }
    if (r.outcome == "sent") { EXPECT_EQ(as_sent, 1); }
    // A cut-off text sends the user to Terkirim only where a copy is filed.
    if (copies == 0) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM drafts WHERE subject=?1 AND instr(last_error, 'Terkirim') > 0",
                      {subject}),
                0);
    }

    // A Sent copy is on the server once for a mail filed as sent, filed by
    // the send or at the start; never for a mail the server did not take.
    EXPECT_LE(copies, accepted) << "no Sent copy of a mail that never left";
    if (as_sent == 1) { EXPECT_EQ(copies, 1u); }
    if (r.copies >= 0) { EXPECT_EQ(copies, static_cast<size_t>(r.copies)); }
    EXPECT_EQ(count("SELECT COUNT(*) FROM sent_copy_queue"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM send_journal"), 0);

    // Two synchronisations later: the local rows are the server's copies,
    // each with its server UID; nothing was sent again, and the start that
    // follows settles nothing twice.
    sync_sender();
    sync_sender();
    restart();
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder='sent' AND subject=?1 AND uid IS NOT NULL",
                    {subject}),
              static_cast<int64_t>(copies));
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE subject=?1", {subject}), static_cast<int64_t>(copies));
    EXPECT_EQ(server_sent_copies(subject), copies);
    EXPECT_EQ(tvkill::sink_count_for(to, accepted), accepted);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outreach WHERE contact_email=?1 AND status='terkirim'", {to}), tracked);
    EXPECT_EQ(count("SELECT COUNT(*) FROM followups f JOIN outreach o ON o.thread_key=f.thread_key "
                    "WHERE o.contact_email=?1",
                    {to}),
              planned);
  }
}

// A send that a claimed row stands for, cut off at each stage: the start
// settles that row as its sender would have, and makes no draft of its own
// for it.  A compose draft has a copy in the server's Drafts folder, which
// goes once its mail has left; a follow-up's thread moves on once.
TEST_F(JournalKilled, AClaimedDraftOrFollowupIsSettledAsItsSenderWouldHaveAndNoDraftIsMadeForIt) {
  ASSERT_TRUE(refresh_folder_list(*state_->db, account_, p_->password(kSender)));
  enum class Kind { compose, scheduled, followup };
  struct Stage {
    const char* point;
    std::string text;  // of the failed row; "" when the send is finished
  };
  const std::vector<std::pair<Kind, const char*>> kinds = {
      {Kind::compose, "draf"}, {Kind::scheduled, "terjadwal"}, {Kind::followup, "follow-up"}};
  const std::vector<Stage> stages = {{"send-journalled", kCutOffBeforeSendingText},
                                     {"send-delivering", kCutOffMayHaveLeftText},
                                     {"send-accepted", ""}};
  const std::string tok = token();
  int n = 0;
  for (const auto& [kind, kind_name] : kinds) {
    for (const Stage& stage : stages) {
      SCOPED_TRACE(std::string(kind_name) + " " + stage.point);
      const bool finished = stage.text.empty();
      const std::string to = "k" + std::to_string(++n) + "." + tok + "@prospek-jurnal.test";
      const std::string subject = "Diklaim " + tok + " (" + kind_name + " " + stage.point + ")";
      std::vector<std::string> env;
      int64_t row = 0;
      if (kind == Kind::followup) {
        SendRequest first = request(to, subject);
        first.track->auto_followup = true;
        ASSERT_TRUE(send_email(*state_, first, std::nullopt));
        auto c = state_->db->lock();
        auto id = c->query_i64("SELECT f.id FROM followups f JOIN outreach o ON o.thread_key=f.thread_key "
                               "WHERE o.contact_email=?1",
                               {to});
        ASSERT_TRUE(id) << id.error();
        row = *id;
        ASSERT_TRUE(force_followup_now(*c, row, now_unix()));
        env.push_back("TV_JOURNAL_CHILD_MODE=worker");
      } else {
        SendRequest req = request(to, subject);
        req.track.reset();
        ojson payload = ojson::object();
        payload["req"] = send_request_to_json(req);
        auto id = save_draft(*state_->db, std::nullopt, dump_json(payload));
        ASSERT_TRUE(id) << id.error();
        row = *id;
        if (kind == Kind::compose) {
          auto copied = sync_draft_to_server(state_->db, row);
          ASSERT_TRUE(copied && *copied);
          ASSERT_EQ(server_copies("Drafts", subject), 1u);
          env.push_back("TV_JOURNAL_CHILD_DRAFT=" + std::to_string(row));
        } else {
          ASSERT_TRUE(schedule_draft(state_->db, row, now_unix()));
          env.push_back("TV_JOURNAL_CHILD_MODE=worker");
        }
      }

      ASSERT_EQ(run_child(stage.point, std::nullopt, env), "killed");
      restart();

      // Mails the server took: a follow-up's thread began with one.
      const int64_t left = (kind == Kind::followup ? 1 : 0) + (finished ? 1 : 0);
      EXPECT_EQ(tvkill::sink_count_for(to, left), static_cast<size_t>(left));
      EXPECT_EQ(count("SELECT COUNT(*) FROM send_journal"), 0);
      EXPECT_EQ(take_events("scheduled-interrupted").size(), finished ? 0u : 1u);
      // No draft stands for the send but the claimed one.
      EXPECT_EQ(count("SELECT COUNT(*) FROM drafts WHERE to_addrs=?1", {to}),
                kind != Kind::followup && !finished ? 1 : 0);
      if (kind == Kind::followup) {
        auto c = state_->db->lock();
        auto f = load_followup(*c, row);
        ASSERT_TRUE(f && *f);
        EXPECT_EQ((*f)->status, finished ? "sent" : "failed");
        EXPECT_EQ((*f)->reason, stage.text);
        auto record = read_outreach(*c, (*f)->thread_key);
        ASSERT_TRUE(record && *record);
        EXPECT_EQ((*record)->status, finished ? "followup1" : "terkirim");
        auto next = c->query_i64(
            "SELECT COUNT(*) FROM followups WHERE thread_key=?1 AND step=2 AND status='queued'",
            {(*f)->thread_key});
        EXPECT_EQ(next.value_or(-1), finished ? 1 : 0);
        auto stored = c->query_i64("SELECT COUNT(*) FROM messages WHERE thread_key=?1 AND folder='sent'",
                                   {(*f)->thread_key});
        EXPECT_EQ(stored.value_or(-1), left);
      } else {
        {
          auto c = state_->db->lock();
          auto d = load_draft(*c, row);
          ASSERT_TRUE(d);
          EXPECT_EQ(d->has_value(), !finished) << "a draft whose mail left is deleted";
          if (*d) {
            EXPECT_EQ((*d)->status, "failed");
            EXPECT_EQ((*d)->last_error, stage.text);
          }
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE folder='sent' AND subject=?1", {subject}), left);
        EXPECT_EQ(server_sent_copies(subject), static_cast<size_t>(left));
        if (kind == Kind::compose) {
          EXPECT_EQ(server_copies("Drafts", subject), finished ? 0u : 1u);
        }
      }
    }
  }
}

// ---- A Sent copy the server did not take at first ------------------------------

// A scripted stand-in in front of Dovecot's plain IMAP port: it relays both
// ways, and when armed it answers the next APPEND itself with NO (a server
// over its quota), before the message is sent.  Dovecot refuses no APPEND
// on demand.  Every wait is bounded.
class RefusingImapRelay {
 public:
  RefusingImapRelay(std::string host, int upstream_port) : host_(std::move(host)), upstream_(upstream_port) {
    uint16_t port = 0;
    fd_ = test::listen_on_loopback(8, port);
    port_ = port;
    thread_ = std::thread([this] { serve(); });
  }
  ~RefusingImapRelay() {
    stop_ = true;
    thread_.join();
    for (auto& t : relays_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  void refuse_next_append() { armed_ = true; }
  int refused() const { return refused_; }

 private:
  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  int connect_upstream() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(upstream_));
    ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int u = connect_upstream();
      if (u < 0) {
        ::close(c);
        continue;
      }
      relays_.emplace_back([this, c, u] {
        relay(c, u);
        ::close(c);
        ::close(u);
      });
    }
  }
  // Client lines are looked at only while armed; the client sends an
  // APPEND's message only after the server's invitation, so an APPEND line
  // answered here is never followed by its literal.
  void relay(int client, int upstream) {
    std::string pending;
    for (int idle = 0; !stop_ && idle < 600;) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) {
        ++idle;
        continue;
      }
      idle = 0;
      char buf[65536];
      if (p[1].revents) {
        ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(client, buf, static_cast<size_t>(n))) return;
      }
      if (p[0].revents) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!armed_ && pending.empty()) {
          if (!send_all(upstream, buf, static_cast<size_t>(n))) return;
          continue;
        }
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find("\r\n")) != std::string::npos;) {
          std::string line = pending.substr(0, nl + 2);
          pending.erase(0, nl + 2);
          const size_t sp = line.find(' ');
          if (armed_ && sp != std::string::npos && line.compare(sp + 1, 7, "APPEND ") == 0) {
            armed_ = false;
            ++refused_;
            const std::string no = line.substr(0, sp) + " NO [OVERQUOTA] Quota exceeded (mailbox full)\r\n";
            if (!send_all(client, no.data(), no.size())) return;
            continue;
          }
          if (!send_all(upstream, line.data(), line.size())) return;
        }
        if (!armed_ && !pending.empty()) {
          if (!send_all(upstream, pending.data(), pending.size())) return;
          pending.clear();
        }
      }
    }
  }

  std::string host_;
  int upstream_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> armed_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
  std::vector<std::thread> relays_;
};

using SentCopyRetry = JournalTest;

TEST_F(SentCopyRetry, ACopyTheServerDidNotTakeIsFiledOnceAtTheNextSync) {
  RefusingImapRelay relay(p_->imap_host, p_->imap_port);
  exec("UPDATE accounts SET imap_security='none', imap_port=?2 WHERE id=?1",
       {account_.id, int64_t{relay.port()}});
  ASSERT_TRUE(refresh_folder_list(*state_->db, account(), p_->password(kSender)));
  // A port on which nothing listens.
  uint16_t dead_port = 0;
  ::close(test::listen_on_loopback(1, dead_port));

  struct Case {
    const char* name;
    bool unreachable;  // the IMAP server cannot be reached while the mail is sent
    bool refused;      // the server answers the APPEND with NO
  };
  const std::string tok = token();
  for (const Case& k : {Case{"unreachable", true, false}, Case{"refused", false, true}}) {
    SCOPED_TRACE(k.name);
    const std::string subject = "Salinan " + tok + " (" + k.name + ")";
    const std::string to = std::string(k.name) + "." + tok + "@prospek-jurnal.test";
    if (k.unreachable) exec("UPDATE accounts SET imap_port=?2 WHERE id=?1", {account_.id, int64_t{dead_port}});
    if (k.refused) relay.refuse_next_append();
    const int refused_before = relay.refused();

    auto sent = send_email(*state_, request(to, subject), std::nullopt);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(background_tasks().wait_idle(30s));
    EXPECT_EQ(relay.refused() - refused_before, k.refused ? 1 : 0);
    EXPECT_EQ(server_sent_copies(subject), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sent_copy_queue"), 1) << "the copy waits";
    if (k.refused) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM sent_copy_queue WHERE attempts=1 AND last_error LIKE '%Quota exceeded%'"), 1);
    }

    exec("UPDATE accounts SET imap_port=?2 WHERE id=?1", {account_.id, int64_t{relay.port()}});
    sync_sender();
    EXPECT_EQ(server_sent_copies(subject), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sent_copy_queue"), 0);
    // The sync that filed it also gave the local copy its server UID.
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE subject=?1", {subject}), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE subject=?1 AND uid IS NOT NULL", {subject}), 1);
    sync_sender();
    EXPECT_EQ(server_sent_copies(subject), 1u);
    EXPECT_EQ(tvkill::sink_count_for(to, 1), 1u);
  }
}

}  // namespace
