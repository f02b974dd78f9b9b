/*
 * Exercises prepare_outgoing_mail, which turns a SendRequest into an OutgoingMail. It splits the
 * recipient strings, reads attachment files from disk and enforces the size limit before reading.
 * Forwarded parts and reply context come through injected MailSources callbacks. The helpers give
 * a request with messy separators, empty sources and a password provider that always fails; tests
 * that need more install their own callbacks. The final argument separates a real send from a
 * draft copy, and one test runs against a real store in a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "send/prepare.h"
#include "support/test_support.h"

using namespace tv;

namespace {

// Writes in binary mode so the bytes on disk match data exactly, and returns the path in the
// string form the request uses.
std::string write_file(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
  return p.string();
}

// To mixes semicolon, comma and a trailing separator, and Cc has surrounding spaces, so splitting
// and trimming are both checked.
SendRequest request() {
  SendRequest r;
  r.account_id = 1;
  r.to = "Budi <budi@prospek.test>; ani@prospek.test ,";
  r.cc = " tim@contoh.test ";
  r.subject = "Hal";
  r.body = "Isi";
  return r;
}

// Default-constructed sources; tests using them set neither reply_to_id nor forward_from.
MailSources no_sources() { return {}; }

// Fails on every call; ForwardedPartsComeFirst uses that to confirm this very provider was passed
// along.
PasswordProvider no_passwords() {
  return [](int64_t) -> Result<std::string> { return fail("no password here"); };
}

}  // namespace

// Each attachment is named after its file, and its type comes from the extension, with none or
// unknown giving octet-stream. A file name that is not valid UTF-8 is replaced by a fixed
// fallback.
TEST(PrepareMail, FilesNamesAndTypes) {
  test::TempDir dir;
  SendRequest r = request();
  r.attachments = {write_file(dir.path() / "Proposal Ü.PDF", "%PDF-1\n"),
                   write_file(dir.path() / "README", "x"),
                   write_file(dir.path() / std::string("bad\xff\xfe.txt"), "y")};
  auto p = prepare_outgoing_mail(r, no_sources(), no_passwords(), true);
  ASSERT_TRUE(p) << p.error();
  const auto& a = p->mail.attachments;
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].name, "Proposal Ü.PDF");
  EXPECT_EQ(a[0].content_type, "application/pdf");
  EXPECT_EQ(a[0].data, "%PDF-1\n");
  EXPECT_EQ(a[1].name, "README");
  EXPECT_EQ(a[1].content_type, "application/octet-stream");
  EXPECT_EQ(a[2].name, "lampiran");  // not valid UTF-8
  EXPECT_EQ(a[2].content_type, "application/octet-stream");

  EXPECT_EQ(p->mail.to, (std::vector<std::string>{"Budi <budi@prospek.test>", "ani@prospek.test"}));
  EXPECT_EQ(p->mail.cc, std::vector<std::string>{"tim@contoh.test"});
  EXPECT_EQ(p->mail.subject, "Hal");
  EXPECT_EQ(p->mail.text, "Isi");
  EXPECT_FALSE(p->mail.html);
  EXPECT_FALSE(p->answered);
}

// Each case puts a readable file first, so the error must come from the bad path. The message
// names only the base name, and the time bound shows that a FIFO or device is refused without
// being read.
TEST(PrepareMail, FilesThatCannotBeRead) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder");
  // A FIFO with no writer: a plain open-and-read on it would block.
  ASSERT_EQ(mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {(dir.path() / "hilang.pdf").string(), "Gagal membaca hilang.pdf: No such file or directory"},
      {(dir.path() / "folder").string(), "Gagal membaca folder: Is a directory"},
      // A named pipe with no writer would block a plain read for ever.
      {(dir.path() / "pipe").string(), "Gagal membaca pipe: not a regular file"},
      {"/dev/zero", "Gagal membaca zero: not a regular file"},
  };
  for (const auto& c : cases) {
    SendRequest r = request();
    r.attachments = {write_file(dir.path() / "ok.txt", "ok"), c.path};
    auto t0 = std::chrono::steady_clock::now();
    auto p = prepare_outgoing_mail(r, no_sources(), no_passwords(), true);
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error(), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  }
}

// Sizes are taken from the file system before any content is loaded. 10 MiB plus 8 MiB equals the
// limit and passes, while one byte more fails with the text size_limit_text gives for that total.
TEST(PrepareMail, SizeCheckedBeforeReading) {
  test::TempDir dir;
  // Sparse files: their size is known without their bytes.
  auto sized = [&](const char* name, off_t size) {
    auto p = (dir.path() / name).string();
    std::ofstream(p).close();
    EXPECT_EQ(truncate(p.c_str(), size), 0);
    return p;
  };
  SendRequest r = request();
  r.attachments = {sized("a.bin", 10 * 1048576), sized("b.bin", 8 * 1048576)};
  auto exact = prepare_outgoing_mail(r, no_sources(), no_passwords(), true);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->mail.attachments[0].data.size() + exact->mail.attachments[1].data.size(),
            kMaxAttachmentBytes);

  r.attachments.push_back(sized("c.bin", 1));
  auto over = prepare_outgoing_mail(r, no_sources(), no_passwords(), true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), size_limit_text(kMaxAttachmentBytes + 1));

  // A huge file is refused without being read.
  r.attachments = {sized("huge.bin", off_t{1} << 40)};
  auto t0 = std::chrono::steady_clock::now();
  auto huge = prepare_outgoing_mail(r, no_sources(), no_passwords(), true);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().rfind("Total lampiran dan gambar 1048576.0 MB", 0), 0u) << huge.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// References are the stored References ids followed by the answered message's own id, which also
// becomes In-Reply-To; a folded CRLF in the stored header still splits cleanly.
TEST(PrepareMail, ReplyContext) {
  int calls = 0;
  auto stored = [](int64_t id, std::string mid, std::string refs, std::string key) {
    Message m;
    m.id = id;
    m.message_id = std::move(mid);
    m.references_hdr = std::move(refs);
    m.thread_key = std::move(key);
    return m;
  };
  MailSources src;
  src.load_answered = [&](int64_t id) -> Result<Message> {
    ++calls;
    if (id == 42) return stored(42, "c@x.test", "<a@x.test>\r\n <b@x.test>", "a@x.test");
    if (id == 43) return stored(43, "", "<z@x.test>", "local-1");
    // A missing row is treated as no reply context, not as an error, so the mail is still
    // prepared.
    return fail(kNoRows);
  };
  SendRequest r = request();
  r.reply_to_id = 42;
  auto p = prepare_outgoing_mail(r, src, no_passwords(), true);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->mail.references, (std::vector<std::string>{"a@x.test", "b@x.test", "c@x.test"}));
  EXPECT_EQ(p->mail.in_reply_to, "c@x.test");
  ASSERT_TRUE(p->answered);
  EXPECT_EQ(p->answered->thread_key, "a@x.test");

  // Stored without a Message-ID: no reply headers, but the message comes back.
  r.reply_to_id = 43;
  p = prepare_outgoing_mail(r, src, no_passwords(), true);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->mail.references.empty());
  EXPECT_FALSE(p->mail.in_reply_to);
  ASSERT_TRUE(p->answered);
  EXPECT_EQ(p->answered->thread_key, "local-1");

  // Gone: the mail still goes, without reply headers.
  r.reply_to_id = 44;
  p = prepare_outgoing_mail(r, src, no_passwords(), true);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->answered);
  EXPECT_TRUE(p->mail.references.empty());
  // Each prepare call looks up the answered message exactly once.
  EXPECT_EQ(calls, 3);
}

// Forwarded parts come before newly attached files, and the caller's password provider is passed
// to the fetch. A failed fetch fails the whole preparation with the source's own message.
TEST(PrepareMail, ForwardedPartsComeFirst) {
  test::TempDir dir;
  int fetched = 0;
  MailSources src;
  src.forwarded_attachments = [&](int64_t id, const PasswordProvider& pw)
      -> Result<std::vector<AttachmentPart>> {
    ++fetched;
    if (id == 9) return fail("Email sudah tidak ada di server (mungkin dihapus atau dipindah).");
    EXPECT_FALSE(pw(1));  // the caller's provider is handed through
    return std::vector<AttachmentPart>{{"asli.pdf", "application/pdf", "PDF"}};
  };
  SendRequest r = request();
  r.forward_from = 5;
  r.attachments = {write_file(dir.path() / "baru.txt", "baru")};
  auto p = prepare_outgoing_mail(r, src, no_passwords(), true);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->mail.attachments.size(), 2u);
  EXPECT_EQ(p->mail.attachments[0].name, "asli.pdf");
  EXPECT_EQ(p->mail.attachments[1].name, "baru.txt");

  // The draft copy leaves them out and does not reach the server.
  p = prepare_outgoing_mail(r, src, no_passwords(), false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mail.attachments.size(), 1u);
  // fetched is still 1 after the draft call, so the draft never called forwarded_attachments.
  EXPECT_EQ(fetched, 1);

  r.forward_from = 9;
  EXPECT_EQ(prepare_outgoing_mail(r, src, no_passwords(), true).error(),
            "Email sudah tidak ada di server (mungkin dihapus atau dipindah).");
}

// HTML made only of whitespace counts as no HTML, so the mail stays plain text; any other HTML is
// kept as given, untrimmed.
TEST(PrepareMail, BlankHtmlIsNone) {
  SendRequest r = request();
  r.html = " \n\t\r\n ";
  auto p = prepare_outgoing_mail(r, no_sources(), no_passwords(), true);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->mail.html);
  r.html = " <p>x</p> ";
  p = prepare_outgoing_mail(r, no_sources(), no_passwords(), true);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mail.html, " <p>x</p> ");
}

// Applies the same reply rules as ReplyContext, but stored_mail_sources reads a real database.
// This covers the message_id, references_hdr and thread_key columns.
TEST(PrepareMail, ReplyContextFromTheStore) {
  test::TempDir dir;
  auto state = test::open_app_state_for_testing(dir.path());
  {
    auto db = state->db->lock();
    ASSERT_TRUE(db->execute(
        "INSERT INTO accounts(id, name, email, imap_host, imap_port, imap_security, smtp_host, "
        "smtp_port, smtp_security, username, signature, created_at) VALUES "
        "(1, 'n', 'n@x.test', 'h', 993, 'ssl', 'h', 465, 'ssl', 'n', '', 1)"));
    ASSERT_TRUE(db->execute(
        "INSERT INTO messages(id, account_id, folder, mailbox, message_id, references_hdr, "
        "thread_key, date) VALUES (7, 1, 'inbox', 'INBOX', 'c@x.test', '<a@x.test> <b@x.test>', "
        "'a@x.test', 1)"));
  }
  auto src = stored_mail_sources(state->db, nullptr);
  SendRequest r = request();
  r.reply_to_id = 7;
  auto p = prepare_outgoing_mail(r, src, no_passwords(), true);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->mail.references, (std::vector<std::string>{"a@x.test", "b@x.test", "c@x.test"}));
  EXPECT_EQ(p->mail.in_reply_to, "c@x.test");
  ASSERT_TRUE(p->answered);
  EXPECT_EQ(p->answered->thread_key, "a@x.test");

  // An id with no row behaves like the stubbed missing case: the mail is prepared without answered
  // data or reply headers.
  r.reply_to_id = 8;  // no such row: sent without reply headers
  p = prepare_outgoing_mail(r, src, no_passwords(), true);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->answered);
  EXPECT_FALSE(p->mail.in_reply_to);
}
