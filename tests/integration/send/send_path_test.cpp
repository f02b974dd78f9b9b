// The send path against the harness's real SMTP server and Dovecot: alice
// sends, bob receives. Mails are told apart by a token in their subject, so
// the tests need no emptied folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/accounts.h"
#include "core/settings.h"
#include "mail/attachments_save.h"
#include "mail/folders.h"
#include "mail/imap/session.h"
#include "mail/parse.h"
#include "mail/reader.h"
#include "mail/sync.h"
#include "outreach/followups.h"
#include "outreach/outreach.h"
#include "outreach/sequence_settings.h"
#include "send/drafts.h"
#include "send/pipeline.h"
#include "send/send_email.h"
#include "send/server_drafts.h"
#include "core/task_group.h"
#include "send_fixture.h"
#include "support/peers.h"
#include "support/peers_fixture.h"
#include "support/test_support.h"

using namespace tv;
using namespace std::chrono_literals;

namespace {

// Alice is the account added in SetUpPeers and sends every mail. Bob is the default recipient and
// the inbox that delivered() polls.
constexpr const char* kSender = "alice@example.test";
constexpr const char* kProspect = "bob@example.test";

// Joins the process id, the clock's tick count modulo 1e9 and a per-process counter. For example,
// pid 4321, ticks ending 123456789, third call gives "4321x123456789x3". Runs sharing the harness
// mailboxes, and calls within one run, get different subjects. The token holds only digits and
// 'x', so it is also harmless inside the SQL LIKE pattern built further down.
std::string token() {
  static int n = 0;
  return std::to_string(::getpid()) + "x" +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 1000000000) +
         "x" + std::to_string(++n);
}

// A password store whose reads can be held at a gate, so a test can act
// while a send or a copy waits between its local claim and its server work.
class GatedStore : public CredentialStore {
 public:
  // Writes pass straight through to the in-memory store; only reads are gated.
  Status set_password(const std::string& u, const std::string& p) override {
    return inner_.set_password(u, p);
  }
  // An armed read clears armed_ before it waits, so exactly one read per arm() is held. The reader
  // flags reached_, wakes wait_reached(), then sleeps until release() or 30 s. It then reads the
  // inner store outside the lock.
  Result<std::string> get_password(const std::string& u) override {
    std::unique_lock lk(mu_);
    if (armed_) {
      armed_ = false;
      reached_ = true;
      cv_.notify_all();
      // The 30 s bound lets a held read go on by itself if the test never releases it, instead of
      // hanging the run.
      cv_.wait_for(lk, 30s, [&] { return released_; });
    }
    lk.unlock();
    return inner_.get_password(u);
  }
  Status delete_password(const std::string& u) override { return inner_.delete_password(u); }

  // The next read stops at the gate.
  void arm() {
    // Resetting reached_ and released_ keeps an earlier release() from letting the new gate
    // through at once.
    std::lock_guard lk(mu_);
    armed_ = true;
    reached_ = released_ = false;
  }
  bool wait_reached() {
    // Returns false if no read reached the gate within 30 s; the tests assert on it.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return reached_; });
  }
  void release() {
    // Called unconditionally in TearDown, so a read left at the gate never outlives its test.
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  MemoryCredentialStore inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // All three flags are read and written only under mu_.
  bool armed_ = false, reached_ = false, released_ = false;
};

class SendPath : public test::PeersTest {
 protected:
  void SetUpPeers() override {
    // The gated store is made before open_state so that the program's state reads passwords
    // through it.
    shorten_imap_timeouts();
    store_ = std::make_shared<GatedStore>();
    open_state(store_);
    account_ = add_account({.email = kSender, .name = "Alice"});
  }
  void TearDown() override {
    // The held read is released and background work drained before the base teardown. Queued
    // server jobs, such as Sent appends or draft-copy removals, then finish while the harness is
    // still up.
    if (store_) {
      store_->release();
      EXPECT_TRUE(background_tasks().wait_idle(30s));
    }
    PeersTest::TearDown();
  }

  SendRequest request(const std::string& subject, const std::string& to = kProspect) {
    // Each request is sent from alice's account; only subject and recipient vary per test.
    SendRequest r;
    r.account_id = account_.id;
    r.to = to;
    r.subject = subject;
    r.body = "Halo, kami menawarkan kerja sama.";
    return r;
  }
  std::string draft_payload(const SendRequest& r) {
    // The JSON shape save_draft takes here: the request under "req" plus mode "plain".
    ojson o = ojson::object();
    o["req"] = send_request_to_json(r);
    o["mode"] = "plain";
    return dump_json(o);
  }
  // The folder list of the account, so Drafts and Sent are known.
  void learn_folders() {
    // Tests that touch Drafts call this first; the first send test skips it on purpose so the send
    // has to refresh the list itself.
    auto s = refresh_folder_list(*state_->db, account_, p_->password(kSender));
    ASSERT_TRUE(s) << s.error();
  }

  // UIDs in `folder` of `user` whose header `name` contains `value`.
  std::vector<uint32_t> search(const std::string& user, const std::string& folder,
                               const std::string& name, const std::string& value) {
    // Opens a fresh session as `user` and EXAMINEs the folder read-only, so searching sets no
    // flags. It runs UID SEARCH HEADER, which matches a substring of the header. Any failure is
    // recorded as a non-fatal test failure and yields an empty list, so callers then see a count
    // of zero.
    auto s = open_imap_session(tvsend::harness_account(user, "ssl"), p_->password(user));
    EXPECT_TRUE(s) << s.error();
    if (!s) return {};
    EXPECT_TRUE(s->examine(folder));
    imap::Command c;
    c.raw("HEADER").arg_string(name).arg_string(value);
    auto uids = s->uid_search(c);
    EXPECT_TRUE(uids) << uids.error();
    (void)s->logout();
    return uids.value_or(std::vector<uint32_t>{});
  }
  // Waits for the SMTP sink's delivery to bob.
  size_t delivered(const std::string& subject_token, size_t at_least = 1) {
    // Polls up to 100 times at 100 ms, about 10 s, stopping as soon as at_least matches exist. The
    // last count is returned and may exceed at_least.
    size_t n = 0;
    for (int i = 0; i < 100 && n < at_least; ++i) {
      n = search(kProspect, "INBOX", "Subject", subject_token).size();
      if (n < at_least) std::this_thread::sleep_for(100ms);
    }
    return n;
  }

  template <class F>
  auto with_db(F&& f) {
    // The database lock is held for the whole call, and f's result is returned through it.
    auto db = state_->db->lock();
    return f(*db);
  }
  Message sent_copy(const std::string& thread_key) {
    return with_db([&](Conn& c) {
      // ORDER BY id DESC picks the newest filed copy, so after a reply on the same thread this
      // returns the reply's copy.
      auto st = c.prepare("SELECT id FROM messages WHERE folder='sent' AND thread_key=?1 "
                          "ORDER BY id DESC LIMIT 1");
      EXPECT_TRUE(st);
      st->bind(1, thread_key);
      auto row = st->step();
      EXPECT_TRUE(row && *row);
      auto m = load_message(c, RowReader(*st).loose_i64());
      EXPECT_TRUE(m) << m.error();
      return m.value_or(Message{});
    });
  }
  std::optional<Outreach> outreach(const std::string& key) {
    // A read error and a missing record both come back as nullopt.
    return with_db([&](Conn& c) { return read_outreach(c, key).value_or(std::nullopt); });
  }
  std::optional<Draft> draft(int64_t id) {
    return with_db([&](Conn& c) { return load_draft(c, id).value_or(std::nullopt); });
  }

  std::shared_ptr<GatedStore> store_;
  Account account_;
};

TEST_F(SendPath, TrackedSendArrivesIsFiledTrackedAndCopiedToSent) {
  const std::string tok = token();
  // The recipient carries a display name; contact_email is checked bare below and contact_name
  // comes from the track.
  SendRequest r = request("Kerja sama " + tok, "Bob Prospek <bob@example.test>");
  // Track's second field is given 0 here; the record below reads followup_days back as 1.
  r.track = Track{"Kampanye Q3", 0, "Bob", true};

  // No folder list is known yet: the send refreshes it to find Sent.
  auto key = send_email(*state_, r, std::nullopt);
  ASSERT_TRUE(key) << key.error();

  Message copy = sent_copy(*key);
  EXPECT_EQ(copy.folder, "sent");
  EXPECT_EQ(copy.mailbox, "Sent");
  // The copy is filed locally right after sending, before any sync, so it has no UID yet.
  EXPECT_FALSE(copy.uid);
  EXPECT_TRUE(copy.seen);
  auto raw = tvsend::fetch_over_imap(kProspect, copy.message_id);
  ASSERT_TRUE(raw) << raw.error();
  // The prospect's copy parses to the same thread key as the filed one.
  auto theirs = parse_raw_message(*raw, 1, "inbox", "INBOX", 1, false, 0);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->thread_key, *key);

  auto o = outreach(*key);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, "terkirim");
  EXPECT_EQ(o->contact_email, "bob@example.test");
  EXPECT_EQ(o->contact_name, "Bob");
  EXPECT_EQ(o->campaign, "Kampanye Q3");
  EXPECT_EQ(o->followup_days, 1);
  EXPECT_TRUE(o->auto_followup);

  auto fus = with_db([&](Conn& c) {
    return query_followups(c, " WHERE f.thread_key=?1", {*key}).value_or(std::vector<FollowupRow>{});
  });
  ASSERT_EQ(fus.size(), 1u);
  EXPECT_EQ(fus[0].step, 1);
  EXPECT_EQ(fus[0].status, "queued");
  Settings seq = with_db([](Conn& c) { return read_sequence_settings(c); });
  // The first follow-up is due at least fu1_days days after the sent copy's date; for fu1_days 2
  // that is 172800 s. It may be later, and it must fall inside the send window.
  EXPECT_GE(fus[0].due_at, copy.date + seq.fu1_days * 86400);
  EXPECT_TRUE(in_send_window(fus[0].due_at, seq));

  // The server append to Sent runs as background work, so it is waited for before searching.
  ASSERT_TRUE(background_tasks().wait_idle(30s));
  EXPECT_EQ(search(kSender, "Sent", "Message-ID", copy.message_id).size(), 1u);
}

TEST_F(SendPath, ReplyKeepsTheThreadAndAdvancesTheStatus) {
  const std::string tok = token();
  SendRequest first = request("Tawaran " + tok);
  first.track = Track{"Awal", 3, "Bob", false};
  auto key = send_email(*state_, first, std::nullopt);
  ASSERT_TRUE(key) << key.error();
  const Message first_copy = sent_copy(*key);

  SendRequest reply = request("Re: Tawaran " + tok);
  reply.reply_to_id = first_copy.id;
  reply.track = Track{"Lain", 9, "Orang lain", true};  // ignored: the thread is tracked
  auto key2 = send_email(*state_, reply, std::nullopt);
  ASSERT_TRUE(key2) << key2.error();
  EXPECT_EQ(*key2, *key);

  auto o = outreach(*key);
  ASSERT_TRUE(o);
  // The reply moves the record from "terkirim" to "followup1". The campaign and days stay those of
  // the first track.
  EXPECT_EQ(o->status, "followup1");
  EXPECT_EQ(o->campaign, "Awal");
  EXPECT_EQ(o->followup_days, 3);

  const Message reply_copy = sent_copy(*key);
  auto raw = tvsend::fetch_over_imap(kProspect, reply_copy.message_id);
  ASSERT_TRUE(raw) << raw.error();
  // The reply's In-Reply-To names the first copy's Message-ID, which is how bob's side links it.
  EXPECT_NE(raw->find("In-Reply-To: <" + first_copy.message_id + ">"), std::string::npos);

  // A mail without tracking starts no record and no follow-ups.
  auto plain = send_email(*state_, request("Info " + tok), std::nullopt);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_NE(*plain, *key);
  EXPECT_FALSE(outreach(*plain));
  EXPECT_EQ(with_db([&](Conn& c) {
              return query_followups(c, " WHERE f.thread_key=?1", {*plain})->size();
            }),
            0u);
}

TEST_F(SendPath, ForwardAndSaveAttachmentUseTheServerOriginal) {
  const std::string tok = token();
  // Because 7 is odd, i*7 % 256 runs through all 256 byte values, NUL, CR and LF included. A save
  // or forward that alters binary bytes therefore shows up as a mismatch.
  std::string pdf = "%PDF-1.4\n";
  for (int i = 0; i < 3000; ++i) pdf += static_cast<char>(i * 7 % 256);
  const std::string csv = "nama;harga\nbudi;100\n";
  // A plain base64 encoder with no line wrapping: 3 bytes become 4 characters. One leftover byte
  // gives 2 characters plus "==", two give 3 plus "=". The 20-byte CSV leaves 2 bytes and ends in
  // one '='; the 3009-byte PDF divides evenly.
  auto b64 = [](const std::string& s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < s.size(); i += 3) {
      uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8) | uint8_t(s[i + 2]);
      for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
    }
    if (i + 1 == s.size()) {
      uint32_t v = uint8_t(s[i]) << 16;
      out += t[(v >> 18) & 63];
      out += t[(v >> 12) & 63];
      out += "==";
    } else if (i + 2 == s.size()) {
      uint32_t v = (uint8_t(s[i]) << 16) | (uint8_t(s[i + 1]) << 8);
      out += t[(v >> 18) & 63];
      out += t[(v >> 12) & 63];
      out += t[(v >> 6) & 63];
      out += '=';
    }
    return out;
  };
  // The HTML with its cid-linked inline PNG sits in a multipart/related part. The PDF and CSV are
  // the two listed attachments, at indexes 0 and 1.
  const std::string original =
      "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: Berkas " + tok +
      "\r\nMessage-ID: <orig-" + tok + "@example.test>\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"M\"\r\n\r\n"
      "--M\r\nContent-Type: multipart/related; boundary=\"R\"\r\n\r\n"
      "--R\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Logo <img src=\"cid:logo@x\"></p>\r\n"
      "--R\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      b64("\x89PNG fake") + "\r\n--R--\r\n"
      "--M\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"proposal.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" + b64(pdf) + "\r\n"
      "--M\r\nContent-Type: text/csv\r\nContent-Disposition: attachment; filename=\"harga.csv\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" + b64(csv) + "\r\n--M--\r\n";
  // The mail is delivered into alice's INBOX, then synced so it has a local row with a server UID.
  ASSERT_TRUE(test::deliver_mail(kSender, original));
  auto synced = sync_account(*state_->db, account_, p_->password(kSender), {});
  ASSERT_TRUE(synced) << synced.error();
  // Message-IDs are stored without angle brackets; 0 means no row was found.
  int64_t id = with_db([&](Conn& c) -> int64_t {
    auto st = c.prepare("SELECT id FROM messages WHERE message_id=?1");
    st->bind(1, "orig-" + tok + "@example.test");
    auto row = st->step();
    return row && *row ? RowReader(*st).loose_i64() : 0;
  });
  ASSERT_GT(id, 0);

  // Saving: the bytes of the listed attachment, whatever the file is called.
  const auto dest = dir_.path() / "simpan.bin";
  // Index 0 is the first listed attachment. The destination's .bin name does not matter, and the
  // path written is returned.
  auto saved = save_attachment(*state_->db, id, 0, dest.string(), read_password);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, dest.string());
  auto file = [&] {
    std::ifstream in(dest, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(file(), pdf);
  ASSERT_TRUE(save_attachment(*state_->db, id, 1, dest.string(), read_password));
  EXPECT_EQ(file(), csv);  // the second save replaces the first
  // Only two attachments are listed, so index 2 is refused.
  auto beyond = save_attachment(*state_->db, id, 2, dest.string(), read_password);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "Lampiran tidak ditemukan di email ini.");

  // Forwarding carries the listed attachments, not the inline logo.
  SendRequest fwd = request("Fwd: Berkas " + tok);
  fwd.forward_from = id;
  auto key = send_email(*state_, fwd, std::nullopt);
  ASSERT_TRUE(key) << key.error();
  const Message fwd_copy = sent_copy(*key);
  auto raw = tvsend::fetch_over_imap(kProspect, fwd_copy.message_id);
  ASSERT_TRUE(raw) << raw.error();
  // Only the two listed attachments come back; the inline logo is not forwarded.
  auto parts = extract_listed_attachments(*raw);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "proposal.pdf");
  EXPECT_EQ((*parts)[0].data, pdf);
  EXPECT_EQ((*parts)[1].name, "harga.csv");
  EXPECT_EQ((*parts)[1].data, csv);

  // The filed copy has no UID yet; a message gone from the server is said so.
  auto unsynced = save_attachment(*state_->db, fwd_copy.id, 0, dest.string(), read_password);
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(unsynced.error(),
            "Email ini belum tersinkron dari server. Klik sinkron dulu, lalu coba lagi.");
  {
    // The original is deleted on the server while its local row and UID remain.
    auto s = open_imap_session(account_, p_->password(kSender));
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(s->select("INBOX"));
    auto uids = find_uids_by_message_id(*s, "orig-" + tok + "@example.test");
    ASSERT_TRUE(uids && uids->size() == 1u);
    ASSERT_TRUE(delete_uids(*s, *uids, true));
    (void)s->logout();
  }
  auto gone = save_attachment(*state_->db, id, 0, dest.string(), read_password);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "Email sudah tidak ada di server (mungkin dihapus atau dipindah).");
  // The earlier CSV is still in the file because the failed save did not touch it.
  EXPECT_EQ(file(), csv);  // a failed save leaves the file alone
}

TEST_F(SendPath, DraftCopiesAreReplacedAndRemovedWithTheDraftsStates) {
  learn_folders();
  const std::string tok = token();
  SendRequest r = request("Draf " + tok, "");  // a draft without recipients still copies
  auto id = save_draft(*state_->db, std::nullopt, draft_payload(r));
  ASSERT_TRUE(id) << id.error();

  auto copies = [&] { return search(kSender, "Drafts", "Subject", tok).size(); };
  // True means a server copy was written, and its Message-ID is stored on the draft.
  auto synced = sync_draft_to_server(state_->db, *id);
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_TRUE(*synced);
  const std::string first = draft(*id)->server_message_id;
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(search(kSender, "Drafts", "Message-ID", first).size(), 1u);

  r.to = kProspect;
  // Resaving the changed draft and syncing again writes a copy with a new Message-ID.
  ASSERT_TRUE(save_draft(*state_->db, *id, draft_payload(r)));
  synced = sync_draft_to_server(state_->db, *id);
  ASSERT_TRUE(synced && *synced);
  const std::string second = draft(*id)->server_message_id;
  EXPECT_NE(second, first);
  EXPECT_EQ(copies(), 1u);  // the old copy went before the new one came
  EXPECT_EQ(search(kSender, "Drafts", "Message-ID", second).size(), 1u);

  // Scheduling removes the server copy in the background; once that work is done the stored
  // Message-ID is empty.
  ASSERT_TRUE(schedule_draft(state_->db, *id, now_unix() + 3600));
  ASSERT_TRUE(background_tasks().wait_idle(30s));
  EXPECT_EQ(copies(), 0u);
  EXPECT_EQ(draft(*id)->server_message_id, "");
  synced = sync_draft_to_server(state_->db, *id);
  ASSERT_TRUE(synced);
  EXPECT_FALSE(*synced);  // a scheduled draft gets no copy
  EXPECT_EQ(copies(), 0u);

  // Unscheduling returns the draft to "draft", so syncing writes a copy again.
  ASSERT_TRUE(unschedule_draft(*state_->db, *id));
  EXPECT_EQ(draft(*id)->status, "draft");
  synced = sync_draft_to_server(state_->db, *id);
  ASSERT_TRUE(synced && *synced);
  EXPECT_EQ(copies(), 1u);
  // Deleting the draft removes its server copy in the background as well as the local row.
  ASSERT_TRUE(delete_draft(state_->db, *id));
  ASSERT_TRUE(background_tasks().wait_idle(30s));
  EXPECT_EQ(copies(), 0u);
  EXPECT_FALSE(draft(*id));
}

TEST_F(SendPath, CopyWrittenWhileTheDraftIsScheduledIsRemoved) {
  learn_folders();
  const std::string tok = token();
  SendRequest r = request("Balapan " + tok);
  auto id = save_draft(*state_->db, std::nullopt, draft_payload(r));
  ASSERT_TRUE(id) << id.error();

  // The copy is held after its status check, before its server work.
  store_->arm();
  auto sync = std::async(std::launch::async, [&] { return sync_draft_to_server(state_->db, *id); });
  ASSERT_TRUE(store_->wait_reached());
  ASSERT_TRUE(schedule_draft(state_->db, *id, now_unix() + 3600));
  store_->release();
  auto synced = sync.get();
  ASSERT_TRUE(synced) << synced.error();
  // After the hold the sync reports false. The test then checks that no copy stays on the server,
  // the Message-ID is empty and the status is still "scheduled".
  EXPECT_FALSE(*synced);

  ASSERT_TRUE(background_tasks().wait_idle(30s));
  EXPECT_EQ(search(kSender, "Drafts", "Subject", tok).size(), 0u);
  EXPECT_EQ(draft(*id)->server_message_id, "");
  EXPECT_EQ(draft(*id)->status, "scheduled");
}

TEST_F(SendPath, SendNowRacingTheWorkerSendsOnce) {
  const std::string tok = token();
  SendRequest r = request("Sekali " + tok);
  auto id = save_draft(*state_->db, std::nullopt, draft_payload(r));
  ASSERT_TRUE(id) << id.error();
  // Due now, so the scheduled-send worker could pick it up at any moment.
  ASSERT_TRUE(schedule_draft(state_->db, *id, now_unix()));

  // The first send has claimed the draft and waits for its password.
  store_->arm();
  // The send has already marked the draft "sending" when it stops at the password read.
  auto first = std::async(std::launch::async, [&] { return send_email(*state_, r, *id); });
  ASSERT_TRUE(store_->wait_reached());
  EXPECT_EQ(draft(*id)->status, "sending");

  // A second "send now" is refused, and the worker's claim finds nothing.
  auto second = send_email(*state_, r, *id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kDraftAlreadySending);
  // The same conditional UPDATE a worker would use to claim the draft; it changes no row because
  // the status is no longer "scheduled".
  auto worker_claim = with_db([&](Conn& c) {
    return c.execute("UPDATE drafts SET status='sending' WHERE id=?1 AND status='scheduled'", {*id});
  });
  ASSERT_TRUE(worker_claim);
  EXPECT_EQ(*worker_claim, 0);

  store_->release();
  auto sent = first.get();
  ASSERT_TRUE(sent) << sent.error();
  // A successful send removes the draft row.
  EXPECT_FALSE(draft(*id));
  EXPECT_EQ(delivered(tok), 1u);
  // The count is checked again after a pause, so a late duplicate delivery would also be caught.
  std::this_thread::sleep_for(300ms);  // a second delivery would have landed by now
  EXPECT_EQ(delivered(tok), 1u);
}

TEST_F(SendPath, ScheduledDraftWhoseMailLeftButFailedAfterwardsIsNotRescheduled) {
  learn_folders();
  const std::string tok = token();
  SendRequest r = request("Terkirim lalu gagal " + tok);
  auto id = save_draft(*state_->db, std::nullopt, draft_payload(r));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(schedule_draft(state_->db, *id, now_unix() + 3600));
  // The server accepts the mail; storing the local copy fails afterwards.
  ASSERT_TRUE(with_db([&](Conn& c) {
    // The trigger aborts only inserts whose subject contains this token. SMTP accepts the mail,
    // but filing the local Sent row fails.
    return c.execute("CREATE TRIGGER refuse_copy BEFORE INSERT ON messages WHEN NEW.subject LIKE '%" + tok +
                     "%' BEGIN SELECT RAISE(ABORT, 'disk penuh'); END");
  }));

  auto sent = send_email(*state_, r, *id);
  ASSERT_FALSE(sent);
  EXPECT_EQ(delivered(tok), 1u);
  // Back to "scheduled", the worker would send it a second time.
  auto d = draft(*id);
  ASSERT_TRUE(d);
  // "failed", not "scheduled", keeps the worker from sending the mail a second time.
  EXPECT_EQ(d->status, "failed");
  // The trigger is dropped before the test ends so that later inserts are not refused.
  ASSERT_TRUE(with_db([](Conn& c) { return c.execute("DROP TRIGGER refuse_copy"); }));
}

TEST_F(SendPath, FailedSendKeepsTheDraftAsItWas) {
  learn_folders();
  const std::string tok = token();
  // The sink refuses unknown users of the test domain.
  SendRequest r = request("Gagal " + tok, "tidak-ada@example.test");
  auto id = save_draft(*state_->db, std::nullopt, draft_payload(r));
  ASSERT_TRUE(id) << id.error();
  // A server copy is written first, so the test can check it survives the failed send.
  ASSERT_TRUE(sync_draft_to_server(state_->db, *id));
  const std::string copy = draft(*id)->server_message_id;
  ASSERT_FALSE(copy.empty());

  auto sent = send_email(*state_, r, *id);
  ASSERT_FALSE(sent);
  // The error starts with the fixed prefix followed by the server's words.
  EXPECT_EQ(sent.error().rfind("Pengiriman gagal: ", 0), 0u) << sent.error();
  auto d = draft(*id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, "draft");
  EXPECT_EQ(d->server_message_id, copy);
  // After background work settles, the server copy is still there and the draft keeps its
  // Message-ID.
  ASSERT_TRUE(background_tasks().wait_idle(30s));
  EXPECT_EQ(search(kSender, "Drafts", "Message-ID", copy).size(), 1u);

  // Sent for real, the draft and its server copy go.
  r.to = kProspect;
  // With a known recipient the same draft sends; the draft row goes and, in the background, its
  // server copy.
  auto ok = send_email(*state_, r, *id);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(draft(*id));
  ASSERT_TRUE(background_tasks().wait_idle(30s));
  EXPECT_EQ(search(kSender, "Drafts", "Message-ID", copy).size(), 0u);
}

}  // namespace
