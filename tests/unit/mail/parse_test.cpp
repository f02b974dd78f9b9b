// Parsing raw mail into what the store keeps: bodies, attachments, inline
// pictures, addresses, thread keys, file names and the HTML/text conversions.
#include <gtest/gtest.h>
#include <glib.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mail/html_text.h"
#include "mail/parse.h"

using namespace tv;

namespace {

// Base64-encodes the bytes with GLib and breaks the result into 76-character lines, each ending in
// "\n", so a following "--R--" or "--M" boundary always starts on its own line.
std::string b64(const std::string& data) {
  gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string out(enc);
  g_free(enc);
  // Wrapped at 76 characters as mailers do.
  std::string wrapped;
  for (size_t i = 0; i < out.size(); i += 76) wrapped += out.substr(i, 76) + "\n";
  return wrapped;
}

// Makes n deterministic bytes, each (seed + i*7) masked to 0..255, so the fixtures hold binary
// content whose decoded size is known exactly; e.g. bytes(3) with seed 'a' (97) gives 97, 104,
// 111, i.e. "aho".
std::string bytes(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed + i * 7) & 0xFF);
  return s;
}

// Parses with fixed metadata (account 7, folder "inbox", mailbox "INBOX", uid 42, seen, fallback
// date 1000) that later checks compare against; a failed parse is recorded and an empty
// ParsedMessage is returned, so the following expectations fail instead of reading an empty
// optional.
ParsedMessage parse_ok(const std::string& raw) {
  auto p = parse_raw_message(raw, 7, "inbox", "INBOX", 42u, true, 1000);
  EXPECT_TRUE(p.has_value());
  return p.value_or(ParsedMessage{});
}

// Shared top-level headers; cases append their own Content-Type line and a blank line after it.
const std::string kHead =
    "From: Budi <budi@example.test>\n"
    "To: me@example.test\n"
    "Subject: Tes\n"
    "Message-ID: <m1@example.test>\n"
    "MIME-Version: 1.0\n";

// Builds a related body whose HTML points at "cid:logo" and whose PNG part carries that id, with
// picture_size decoded bytes, so the embedding cap can be probed from either side.
std::string related_with_picture(size_t picture_size) {
  return kHead +
         "Content-Type: multipart/related; boundary=\"R\"\n\n"
         "--R\nContent-Type: text/html; charset=utf-8\n\n"
         "<p>Logo: <img src=\"cid:logo\"></p>\n"
         "--R\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n"
         "Content-ID: <logo>\n\n" +
         b64(bytes(picture_size)) + "--R--\n";
}

// The embedded message of the bounce fixture, written as GMime writes it back.
const std::string kReturned =
    "From: me@example.test\nTo: nobody@example.test\nSubject: Penawaran\n"
    "Message-ID: <orig@example.test>\n\nIsi asli.\n";

// Runs whole raw messages through parse_raw_message and compares every derived field, including
// the JSON attachment list, which holds a name and decoded size for each listed part.
TEST(ParseRawMessage, MimeFixtureTable) {
  const std::string pdf = bytes(1234);
  const std::string png = bytes(3000, 'p');
  struct Case {
    const char* name;
    std::string raw;
    std::string subject;
    std::string from_name;
    std::string from_addr;
    std::string to;
    std::string cc;
    std::string body_text;
    std::string body_html;  // exact, or a required part when html_contains
    bool html_contains;
    std::string attachments;
  };
  // In multipart cases the line end before a boundary belongs to the boundary, so text bodies lose
  // their last "\n" ("Teks biasa"), while single-part bodies keep it. By the same rule the
  // signature part counts 29+1+3+1+27 = 61 bytes, "Footer milis" counts 12, and the
  // delivery-status part counts 33+1+45+15+14 = 108. Unnamed parts become "lampiran-N" with N
  // counting listed parts from 1 and the subtype as extension, "eml" for message/rfc822. Repeated
  // headers keep the last, and addresses are lower-cased without display names.
  const std::vector<Case> cases = {
      {"html only",
       kHead + "Content-Type: text/html; charset=utf-8\n\n"
               "<html><head><title>T</title><style>p{color:red}</style></head><body>"
               "<p>Halo&nbsp;<b>Bu</b>di,</p><!-- x --><p>Apa &amp; kabar?<br>Salam</p>"
               "<script>var a = '<p>';</script></body></html>\n",
       "Tes", "Budi", "budi@example.test", "me@example.test", "",
       "Halo Budi,\nApa & kabar?\nSalam\n",
       "<html><head><title>T</title><style>p{color:red}</style></head><body>"
       "<p>Halo&nbsp;<b>Bu</b>di,</p><!-- x --><p>Apa &amp; kabar?<br>Salam</p>"
       "<script>var a = '<p>';</script></body></html>\n",
       false, "[]"},
      {"text only, CRLF",
       "From: budi@example.test\r\nTo: me@example.test\r\nSubject: Tes\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nBaris satu\r\nBaris <dua> & tiga\r\n",
       "Tes", "", "budi@example.test", "me@example.test", "",
       "Baris satu\r\nBaris <dua> & tiga\r\n",
       "<html><body>Baris satu<br/>Baris &lt;dua> & tiga<br/></body></html>", false, "[]"},
      {"text and html alternatives",
       kHead + "Content-Type: multipart/alternative; boundary=\"A\"\n\n"
               "--A\nContent-Type: text/plain; charset=utf-8\n\nTeks biasa\n"
               "--A\nContent-Type: text/html; charset=utf-8\n\n<p>Versi <i>HTML</i></p>\n"
               "--A--\n",
       "Tes", "Budi", "budi@example.test", "me@example.test", "", "Teks biasa",
       "<p>Versi <i>HTML</i></p>", false, "[]"},
      {"latin-1 with encoded words",
       "From: =?iso-8859-1?q?Andr=E9?= <ANDRE@Example.COM>\n"
       "To: me@example.test\nSubject: =?iso-8859-1?q?R=E9sum=E9?=\n"
       "Content-Type: text/plain; charset=iso-8859-1\n"
       "Content-Transfer-Encoding: quoted-printable\n\nCaf=E9 Jos=E9\n",
       "R\xC3\xA9sum\xC3\xA9", "Andr\xC3\xA9", "andre@example.com", "me@example.test", "",
       "Caf\xC3\xA9 Jos\xC3\xA9\n", "<html><body>Caf\xC3\xA9 Jos\xC3\xA9<br/></body></html>",
       false, "[]"},
      {"unlabelled 8-bit text",
       kHead + "Content-Type: text/plain\nContent-Transfer-Encoding: 8bit\n\nCaf\xE9\n", "Tes",
       "Budi", "budi@example.test", "me@example.test", "", "Caf\xC3\xA9\n",
       "Caf\xC3\xA9", true, "[]"},
      {"encoded file names",
       kHead + "Content-Type: multipart/mixed; boundary=\"M\"\n\n"
               "--M\nContent-Type: text/plain\n\nLihat lampiran.\n"
               "--M\nContent-Type: application/pdf\n"
               "Content-Disposition: attachment; filename*=UTF-8''laporan%20%C3%BCber.pdf\n"
               "Content-Transfer-Encoding: base64\n\n" +
           b64(pdf) +
           "--M\nContent-Type: application/pdf; name=\"=?UTF-8?B?w7xiZXIucGRm?=\"\n"
           "Content-Disposition: attachment\nContent-Transfer-Encoding: base64\n\n" +
           b64(pdf) +
           "--M\nContent-Type: application/octet-stream\n"
           "Content-Disposition: attachment;\n filename*0*=UTF-8''bagian%20;\n"
           " filename*1=satu.txt\n\nabc\n--M--\n",
       "Tes", "Budi", "budi@example.test", "me@example.test", "", "Lihat lampiran.",
       "<html><body>Lihat lampiran.</body></html>", false,
       "[{\"name\":\"laporan \xC3\xBC" "ber.pdf\",\"size\":1234},"
       "{\"name\":\"\xC3\xBC" "ber.pdf\",\"size\":1234},"
       "{\"name\":\"bagian satu.txt\",\"size\":3}]"},
      {"repeated To and Subject: the last one counts",
       "From: budi@example.test\nTo: first@example.test\nTo: Second <SECOND@Example.test>\n"
       "Subject: satu\nSubject: dua\nCc: c1@example.test\nCc: C2@example.test\n\nx\n",
       "dua", "", "budi@example.test", "second@example.test", "c2@example.test", "x\n", "x",
       true, "[]"},
      {"groups count by their members",
       "From: Tim: Ani <ANI@example.test>, bob@example.test;\n"
       "To: Tim: satu@x.test, Dua <DUA@x.test>;, tiga@y.test\n"
       "Cc: undisclosed-recipients:;\n\nx\n",
       "", "Ani", "ani@example.test", "satu@x.test, dua@x.test, tiga@y.test", "", "x\n", "x",
       true, "[]"},
      {"unicode address is lower-cased fully",
       "From: \xC3\x9Cmit <\xC3\x9CMIT@\xC3\x96RNEK.test>\nTo: \xC3\x84nne@x.test\n\nx\n", "",
       "\xC3\x9Cmit", "\xC3\xBCmit@\xC3\xB6rnek.test", "\xC3\xA4nne@x.test", "", "x\n", "x",
       true, "[]"},
      {"picture at the cap is embedded", related_with_picture(409600), "Tes", "Budi",
       "budi@example.test", "me@example.test", "", "Logo:\n",
       "<img src=\"data:image/png;base64,", true, "[]"},
      {"picture over the cap keeps its cid and stays unlisted", related_with_picture(409601),
       "Tes", "Budi", "budi@example.test", "me@example.test", "", "Logo:\n",
       "<p>Logo: <img src=\"cid:logo\"></p>", false, "[]"},
      {"unreferenced picture of a related body is listed",
       kHead + "Content-Type: multipart/related; boundary=\"R\"\n\n"
               "--R\nContent-Type: text/html\n\n<p>Tanpa gambar</p>\n"
               "--R\nContent-Type: image/png\nContent-ID: <other>\n"
               "Content-Transfer-Encoding: base64\n\n" +
           b64(png) + "--R--\n",
       "Tes", "Budi", "budi@example.test", "me@example.test", "", "Tanpa gambar\n",
       "<p>Tanpa gambar</p>", false, "[{\"name\":\"lampiran-1.png\",\"size\":3000}]"},
      {"html with pictures inside an alternative",
       kHead + "Content-Type: multipart/alternative; boundary=\"A\"\n\n"
               "--A\nContent-Type: text/plain\n\nTeks\n"
               "--A\nContent-Type: multipart/related; boundary=\"R\"\n\n"
               "--R\nContent-Type: text/html\n\n<img src=\"cid:pic@x\">\n"
               "--R\nContent-Type: image/gif\nContent-ID: <pic@x>\n"
               "Content-Transfer-Encoding: base64\n\n" +
           b64("GIF89a") + "--R--\n--A--\n",
       "Tes", "Budi", "budi@example.test", "me@example.test", "", "Teks",
       "<img src=\"data:image/gif;base64,R0lGODlh\">", false, "[]"},
      {"named PDF then unnamed PNG",
       kHead + "Content-Type: multipart/mixed; boundary=\"M\"\n\n"
               "--M\nContent-Type: text/plain\n\nHalo\n"
               "--M\nContent-Type: application/pdf; name=\"report.pdf\"\n"
               "Content-Transfer-Encoding: base64\n\n" +
           b64(pdf) + "--M\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\n" +
           b64(png) + "--M--\n",
       "Tes", "Budi", "budi@example.test", "me@example.test", "", "Halo",
       "<html><body>Halo</body></html>", false,
       "[{\"name\":\"report.pdf\",\"size\":1234},{\"name\":\"lampiran-2.png\",\"size\":3000}]"},
      {"signed: the signature is an attachment",
       kHead + "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; "
               "micalg=pgp-sha256; boundary=\"S\"\n\n"
               "--S\nContent-Type: text/plain\n\nDitandatangani.\n"
               "--S\nContent-Type: application/pgp-signature; name=\"signature.asc\"\n\n"
               "-----BEGIN PGP SIGNATURE-----\nabc\n-----END PGP SIGNATURE-----\n--S--\n",
       "Tes", "Budi", "budi@example.test", "me@example.test", "", "Ditandatangani.",
       "<html><body>Ditandatangani.</body></html>", false,
       "[{\"name\":\"signature.asc\",\"size\":61}]"},
      {"bounce report: human part is the body",
       "From: MAILER-DAEMON@example.test\nTo: me@example.test\nSubject: Undelivered\n"
       "Content-Type: multipart/report; report-type=delivery-status; boundary=\"B\"\n\n"
       "--B\nContent-Type: text/plain\n\nPesan tidak terkirim.\n"
       "--B\nContent-Type: message/delivery-status\n\n"
       "Reporting-MTA: dns; example.test\n\nFinal-Recipient: rfc822; nobody@example.test\n"
       "Action: failed\nStatus: 5.1.1\n\n"
       "--B\nContent-Type: message/rfc822\n\n" +
           kReturned + "\n--B--\n",
       "Undelivered", "", "mailer-daemon@example.test", "me@example.test", "",
       "Pesan tidak terkirim.", "<html><body>Pesan tidak terkirim.</body></html>", false,
       "[{\"name\":\"lampiran-1.delivery-status\",\"size\":108},"
       "{\"name\":\"lampiran-2.eml\",\"size\":" +
           std::to_string(kReturned.size()) + "}]"},
      {"forwarded message as the only attachment",
       kHead + "Content-Type: multipart/mixed; boundary=\"M\"\n\n"
               "--M\nContent-Type: message/rfc822\n\n" +
           kReturned + "\n--M--\n",
       "Tes", "Budi", "budi@example.test", "me@example.test", "", "", "", false,
       "[{\"name\":\"lampiran-1.eml\",\"size\":" + std::to_string(kReturned.size()) + "}]"},
      {"inline text after the body is kept as an attachment",
       kHead + "Content-Type: multipart/mixed; boundary=\"M\"\n\n"
               "--M\nContent-Type: text/plain\n\nBadan\n"
               "--M\nContent-Type: text/plain\n\nFooter milis\n--M--\n",
       "Tes", "Budi", "budi@example.test", "me@example.test", "", "Badan",
       "<html><body>Badan</body></html>", false,
       "[{\"name\":\"lampiran-1.plain\",\"size\":12}]"},
      {"text part marked as attachment is not the body",
       kHead + "Content-Type: multipart/mixed; boundary=\"M\"\n\n"
               "--M\nContent-Type: text/plain\nContent-Disposition: attachment; "
               "filename=\"catatan.txt\"\n\nisi\n"
               "--M\nContent-Type: text/html\n\n<b>Badan</b>\n--M--\n",
       "Tes", "Budi", "budi@example.test", "me@example.test", "", "Badan", "<b>Badan</b>",
       false, "[{\"name\":\"catatan.txt\",\"size\":3}]"},
  };
  // SCOPED_TRACE labels any failure with the case name, since all cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedMessage p = parse_ok(c.raw);
    EXPECT_EQ(p.subject, c.subject);
    EXPECT_EQ(p.from_name, c.from_name);
    EXPECT_EQ(p.from_addr, c.from_addr);
    EXPECT_EQ(p.to_addrs, c.to);
    EXPECT_EQ(p.cc_addrs, c.cc);
    EXPECT_EQ(p.body_text, c.body_text);
    if (c.html_contains) {
      // The first 200 characters are printed on failure because embedded pictures make body_html
      // very long.
      EXPECT_NE(p.body_html.find(c.body_html), std::string::npos) << p.body_html.substr(0, 200);
    } else {
      EXPECT_EQ(p.body_html, c.body_html);
    }
    EXPECT_EQ(p.attachments, c.attachments);
    // Whatever the source charset, including unlabelled 8-bit bytes, body_text must come out as
    // valid UTF-8.
    EXPECT_TRUE(g_utf8_validate(p.body_text.data(), static_cast<gssize>(p.body_text.size()),
                                nullptr));
    // These fields only echo the arguments given in parse_ok; they are checked for every case so
    // no MIME shape loses them.
    EXPECT_EQ(p.account_id, 7);
    EXPECT_EQ(p.folder, "inbox");
    EXPECT_EQ(p.mailbox, "INBOX");
    EXPECT_EQ(p.uid, std::optional<uint32_t>(42));
    EXPECT_TRUE(p.seen);
  }
}

// The data URI must hold the picture re-encoded as one unwrapped base64 run followed by the
// closing quote, not the part's 76-column wrapped text, and no "cid:logo" reference may be left.
TEST(ParseRawMessage, EmbeddedPictureDataIsTheDecodedContent) {
  const ParsedMessage p = parse_ok(related_with_picture(100000));
  // The expected URI is built here with plain g_base64_encode rather than b64, because b64 adds
  // line breaks.
  const std::string want = "data:image/png;base64," + [] {
    const std::string d = bytes(100000);
    gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(d.data()), d.size());
    std::string s(enc);
    g_free(enc);
    return s;
  }() + "\"";
  EXPECT_NE(p.body_html.find(want), std::string::npos);
  EXPECT_EQ(p.body_html.find("cid:logo"), std::string::npos);
}

// Eight referenced pictures of 400000 bytes each are below the per-picture cap, but their sum is
// not: the first seven (2,800,000 bytes) are embedded, and the eighth, which would bring the sum
// to 3,200,000, keeps its cid reference.
TEST(ParseRawMessage, InlinePicturesStopAtTheMessageTotal) {
  std::string raw = kHead + "Content-Type: multipart/related; boundary=\"R\"\n\n"
                            "--R\nContent-Type: text/html\n\n";
  for (int i = 1; i <= 8; ++i) raw += "<img src=\"cid:p" + std::to_string(i) + "@x\">";
  raw += "\n";
  for (int i = 1; i <= 8; ++i) {
    raw += "--R\nContent-Type: image/jpeg\nContent-Transfer-Encoding: base64\nContent-ID: <p" +
           std::to_string(i) + "@x>\n\n" + b64(bytes(400000, static_cast<char>(i)));
  }
  raw += "--R--\n";
  const ParsedMessage p = parse_ok(raw);
  // Pictures 1 to 7 must have been replaced, so their quoted cid references are gone.
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(p.body_html.find("cid:p" + std::to_string(i) + "@x\""), std::string::npos) << i;
  }
  EXPECT_NE(p.body_html.find("cid:p8@x\""), std::string::npos);
  // A picture left out for the total is referenced, so it is not listed as an attachment either.
  EXPECT_EQ(p.attachments, "[]");
}

// Ids where one is the start of the other: each picture lands in its own place.
TEST(ParseRawMessage, PrefixContentIdsAreKeptApart) {
  // "cid:img1" must not match the start of "cid:img10". The part with id <img> is referenced by
  // neither, so it is listed as lampiran-1.png with its 3 raw bytes, there being no transfer
  // encoding.
  std::string raw = kHead + "Content-Type: multipart/related; boundary=\"R\"\n\n"
                            "--R\nContent-Type: text/html\n\n"
                            "<img src=\"cid:img1\"><img src=\"cid:img10\">\n"
                            "--R\nContent-Type: image/png\nContent-ID: <img1>\n\nAAA\n"
                            "--R\nContent-Type: image/gif\nContent-ID: <img10>\n\nBBB\n"
                            "--R\nContent-Type: image/png\nContent-ID: <img>\n\nCCC\n--R--\n";
  const ParsedMessage p = parse_ok(raw);
  // Each data URI holds the base64 of its own part's body with its own image type, which proves
  // every picture was placed against its exact id.
  EXPECT_EQ(p.body_html, "<img src=\"data:image/png;base64,QUFB\"><img src=\"data:image/gif;base64,QkJC\">");
  EXPECT_EQ(p.attachments, "[{\"name\":\"lampiran-1.png\",\"size\":3}]");
}

// The picture part's Content-Type holds a quote followed by attribute text; such a type is not
// copied into a data URI, so the reference is left exactly as written.
TEST(ParseRawMessage, UnsafeContentTypeIsNotWrittenIntoTheHtml) {
  std::string raw = kHead + "Content-Type: multipart/related; boundary=\"R\"\n\n"
                            "--R\nContent-Type: text/html\n\n<img src=\"cid:x\">\n"
                            "--R\nContent-Type: image/png\"onerror=\"x\nContent-ID: <x>\n\nabc\n"
                            "--R--\n";
  const ParsedMessage p = parse_ok(raw);
  EXPECT_EQ(p.body_html, "<img src=\"cid:x\">");
}

// Builds each message from "From: a@x", the case headers and a short body, then checks the thread
// key, the stored References text and the Message-ID with its angle brackets removed.
TEST(ParseRawMessage, ThreadKeyAndReferences) {
  struct Case {
    const char* name;
    const char* headers;
    const char* key;  // nullptr: a fresh "local-" key
    const char* refs;
    const char* message_id;
  };
  // The order of preference is the first id of the last References header, then In-Reply-To, then
  // Message-ID. Folded References lines are joined with single spaces.
  const Case cases[] = {
      {"first reference wins", "References: <a@x> <b@x>\nIn-Reply-To: <b@x>\nMessage-ID: <c@x>\n",
       "a@x", "<a@x> <b@x>", "c@x"},
      {"folded references", "References: <a@x>\n\t<b@x>\n <c@x>\n", "a@x", "<a@x> <b@x> <c@x>",
       ""},
      {"in-reply-to only", "In-Reply-To: <x@y>\n", "x@y", "", ""},
      {"message id only", "Message-ID: <only@z>\n", "only@z", "", "only@z"},
      {"last References header counts", "References: <old@x>\nReferences: <new@x>\n", "new@x",
       "<new@x>", ""},
      {"empty message id", "Message-ID: \n", nullptr, "", ""},
      {"no ids at all", "Subject: hi\n", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raw = std::string("From: a@x\n") + c.headers + "\nbody\n";
    const ParsedMessage p = parse_ok(raw);
    EXPECT_EQ(p.references_hdr, c.refs);
    EXPECT_EQ(p.message_id, c.message_id);
    if (c.key) {
      EXPECT_EQ(p.thread_key, c.key);
    } else {
      // Without any id the key is "local-" and then a 36-character lower-case hex UUID whose
      // character at index 14 is '4', i.e. a random (version 4) UUID.
      ASSERT_EQ(p.thread_key.rfind("local-", 0), 0u) << p.thread_key;
      const std::string uuid = p.thread_key.substr(6);
      ASSERT_EQ(uuid.size(), 36u);
      EXPECT_EQ(uuid[14], '4');
      for (char ch : uuid) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || ch == '-');
      // A second parse of the same bytes gives a different key, so the key is drawn fresh each
      // time rather than derived from the content.
      EXPECT_NE(parse_ok(raw).thread_key, p.thread_key);
    }
  }
}

// +0200 at 10:52:37 and GMT at 08:52:37 are the same instant, so both give 1057049557. A Date
// header that cannot be parsed, or no Date header at all, yields the fallback 1000 passed by
// parse_ok.
TEST(ParseRawMessage, DateOrFallback) {
  struct Case {
    const char* header;
    int64_t want;
  };
  const Case cases[] = {
      {"Date: Tue, 1 Jul 2003 10:52:37 +0200\n", 1057049557},
      {"Date: Tue, 1 Jul 2003 08:52:37 GMT\n", 1057049557},
      {"Date: gibberish\n", 1000},
      {"", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(parse_ok(std::string("From: a@x\n") + c.header + "\nx\n").date, c.want);
  }
}

// Empty input, a first line with no header colon, and raw binary bytes all give no message. Here
// uid is nullopt and seen is false, unlike parse_ok.
TEST(ParseRawMessage, UnreadableBytesGiveNone) {
  for (const std::string& raw : {std::string(), std::string("no header here\n\nbody"),
                                std::string("\x01\x02\xff\xfe", 4)}) {
    EXPECT_FALSE(parse_raw_message(raw, 1, "inbox", "INBOX", std::nullopt, false, 0).has_value());
  }
}

// The inline picture referenced by cid inside the related body is not listed, so only the PDF is
// returned. It is numbered lampiran-1, and its data is the decoded bytes, matching the name and
// size in the stored JSON.
TEST(ListedAttachments, SameListAsTheStoredOne) {
  const std::string pdf = bytes(1234);
  const std::string raw =
      kHead + "Content-Type: multipart/mixed; boundary=\"M\"\n\n"
              "--M\nContent-Type: multipart/related; boundary=\"R\"\n\n"
              "--R\nContent-Type: text/html\n\n<img src=\"cid:in\">\n"
              "--R\nContent-Type: image/png\nContent-ID: <in>\n\npng\n--R--\n"
              "--M\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\n" +
      b64(pdf) + "--M--\n";
  const auto list = extract_listed_attachments(raw);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "lampiran-1.pdf");
  EXPECT_EQ((*list)[0].content_type, "application/pdf");
  EXPECT_EQ((*list)[0].data, pdf);
  EXPECT_EQ(parse_ok(raw).attachments, "[{\"name\":\"lampiran-1.pdf\",\"size\":1234}]");
  EXPECT_FALSE(extract_listed_attachments("").has_value());
}

// The size of a base64 attachment comes from the length of its text when the
// text is plain base64, and from decoding otherwise: both give what the
// decoder writes, whatever the line length, line ends, padding or stray text.
TEST(ListedAttachments, SizeIsTheDecodedLengthForEveryBase64Text) {
  // Base64-encodes the data and either leaves it on one line (line == 0) or wraps it every `line`
  // characters, ending every line with eol.
  auto encoded = [](const std::string& data, size_t line, const char* eol) {
    gchar* enc = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
    const std::string flat(enc);
    g_free(enc);
    if (!line) return flat + eol;
    std::string out;
    for (size_t i = 0; i < flat.size(); i += line) out += flat.substr(i, line) + eol;
    return out;
  };
  std::vector<std::string> texts;
  // Lengths on either side of 3072, 4096 and 65536 and a large 200001, crossed with unwrapped, 64,
  // 76 and 77-column wrapping and both line ends, cover the ways plain base64 is laid out.
  for (size_t n : {0, 1, 2, 3, 4, 5, 3071, 3072, 3073, 4095, 4096, 4097, 65535, 65536, 65537, 200001})
    for (size_t line : {0, 64, 76, 77})
      for (const char* eol : {"\n", "\r\n"}) texts.push_back(encoded(bytes(n, 'b'), line, eol));
  // Not plain: these are decoded to learn their size.
  texts.insert(texts.end(), {"QUJD\nRA\n", "QUJDRA=\n", "QUJD=RA==\n", "QU!JD\n", "QUJD\nRA===\n",
                             "QUJD-RA==\n", "=QUJD\n", "QUJDRA==\nQUJD\n", " Q U J D \t\n", "QUJDRA=  =\n",
                             "QQ\n" + encoded(bytes(5000), 76, "\n"), encoded(bytes(5000), 76, "\n") + "!!\n"});
  // The expected size is whatever extract_listed_attachments decodes, so the size in the stored
  // list must agree with the decoder for plain and irregular text alike.
  for (const std::string& text : texts) {
    const std::string raw = kHead +
                            "Content-Type: multipart/mixed; boundary=\"M\"\n\n"
                            "--M\nContent-Type: text/plain\n\nIsi.\n"
                            "--M\nContent-Type: application/octet-stream\n"
                            "Content-Transfer-Encoding: base64\n\n" +
                            text + "--M--\n";
    const auto list = extract_listed_attachments(raw);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(parse_ok(raw).attachments,
              "[{\"name\":\"lampiran-1.octet-stream\",\"size\":" + std::to_string((*list)[0].data.size()) + "}]")
        << text.substr(0, 40);
  }
  // The plain texts decode to the bytes they were made from.
  const std::string raw = kHead + "Content-Type: application/pdf\nContent-Transfer-Encoding: BASE64\n\n" +
                          encoded(bytes(4097), 76, "\r\n");
  // The encoding name is matched whatever its case ("BASE64"). A single-part non-text message is
  // itself listed as an attachment, with CRLF-wrapped lines decoding to all 4097 bytes.
  EXPECT_EQ(parse_ok(raw).attachments, "[{\"name\":\"lampiran-1.pdf\",\"size\":4097}]");
}

// Here n is the zero-based position of the part, so the fallback name uses n + 1 (n = 2 gives
// "lampiran-3"). A name is taken from the disposition filename before the Content-Type name. Path,
// reserved and control characters, including the two-byte C1 control, become '_'. Leading and
// trailing white space, which includes the ideographic space, is trimmed along with dots. A name
// left empty falls back to "lampiran-N" with no extension, and an unnamed part uses its subtype or
// "bin".
TEST(AttachmentFileName, RulesTable) {
  struct Case {
    const char* name;
    PartHeaders h;
    size_t n;
    const char* want;
  };
  // Returns headers with a content type and no names, so the fallback name comes from type and
  // subtype.
  auto with_type = [](const char* type, const char* sub) {
    PartHeaders h;
    h.has_content_type = true;
    h.type = type;
    h.subtype = sub;
    return h;
  };
  // Wraps an application/pdf part carrying the given disposition filename and Content-Type name,
  // either of which may be absent.
  auto named = [&](std::optional<std::string> filename, std::optional<std::string> name) {
    PartHeaders h = with_type("application", "pdf");
    h.disposition_filename = std::move(filename);
    h.content_type_name = std::move(name);
    return h;
  };
  const Case cases[] = {
      {"unsafe characters", named("../x:y?.txt", std::nullopt), 0, "_x_y_.txt"},
      {"dots only", named("...", std::nullopt), 2, "lampiran-3"},
      {"filename before name", named("a.pdf", "b.pdf"), 0, "a.pdf"},
      {"name when no filename", named(std::nullopt, "b.pdf"), 0, "b.pdf"},
      {"control characters", named(std::string("a\tb\x7f" "c\xC2\x85" "d.pdf"), std::nullopt), 0,
       "a_b_c_d.pdf"},
      {"reserved characters", named("\"*<>|\\.pdf", std::nullopt), 0, "______.pdf"},
      {"white space and dots trimmed", named(" \xE3\x80\x80..report.pdf.  ", std::nullopt), 0,
       "report.pdf"},
      {"nothing left", named(" . ", std::nullopt), 0, "lampiran-1"},
      {"unnamed png", with_type("image", "png"), 1, "lampiran-2.png"},
      {"unnamed message", with_type("message", "rfc822"), 0, "lampiran-1.eml"},
      {"no content type", PartHeaders{}, 4, "lampiran-5.bin"},
      {"type without subtype", with_type("image", ""), 0, "lampiran-1.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(attachment_file_name(c.h, c.n), c.want);
  }
}

// A part with no Content-Type is treated as application/octet-stream; a type without a subtype is
// returned alone, with no slash.
TEST(PartRules, ContentTypeAndCidReference) {
  PartHeaders none;
  EXPECT_EQ(part_content_type(none), "application/octet-stream");
  PartHeaders image;
  image.has_content_type = true;
  image.type = "image";
  EXPECT_EQ(part_content_type(image), "image");
  image.subtype = "png";
  EXPECT_EQ(part_content_type(image), "image/png");

  struct Case {
    std::optional<std::string> cid;
    const char* html;
    bool want;
  };
  // A missing or empty id never matches, and the angle brackets around an id are optional. The
  // match is case-sensitive and needs the "cid:" prefix. The id must end where the reference ends,
  // so img1 does not match img10, yet a later exact "cid:img1" is still found. Unquoted attributes
  // and CSS url() count too.
  const Case cases[] = {
      {std::nullopt, "cid:", false},
      {"<>", "cid:", false},
      {"<logo>", "<img src=\"cid:logo\">", true},
      {"logo", "<img src=\"cid:logo\">", true},
      {"<Logo>", "<img src=\"cid:logo\">", false},
      {"<logo>", "<img src=\"logo\">", false},
      {"<img1>", "<img src=\"cid:img10\">", false},
      {"<img1>", "<img src=cid:img1>", true},
      {"<img1>", "cid:img10 cid:img1", true},
      {"<a@b>", "url(cid:a@b)", true},
  };
  for (const auto& c : cases) {
    PartHeaders h;
    h.content_id = c.cid;
    EXPECT_EQ(is_cid_referenced(h, c.html), c.want) << c.cid.value_or("(none)") << " " << c.html;
  }
}

// An absent header or text that holds no address gives an empty string. Group members are listed
// in order without the group name, and an empty group adds nothing.
TEST(JoinAddresses, Table) {
  EXPECT_EQ(join_addresses(std::nullopt), "");
  EXPECT_EQ(join_addresses(std::string("not an address list")), "");
  EXPECT_EQ(join_addresses(std::string("A <a@x>, G: b@x, C <c@x>;, d@y")), "a@x, b@x, c@x, d@y");
  EXPECT_EQ(join_addresses(std::string("Empty:;, e@x")), "e@x");
}

TEST(HtmlToText, ConversionTable) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Runs of white space collapse to one space and are trimmed at the ends. <br> in any case or
  // form, and the end of a <p>, give a line break with the spaces around it dropped. head, style,
  // script and template content and comments are dropped. Named and numeric references are
  // decoded, while unknown ones and a lone '&' stay. A quoted '>' inside an attribute does not end
  // the tag, and a bare '<' or '>' followed by a space is kept as text.
  const Case cases[] = {
      {"  Hello   <b>big</b>\n\t world  ", "Hello big world"},
      {"foo<b>bar</b>", "foobar"},
      {"a<br>b<BR/>c<br />d</Br>", "a\nb\nc\nd\n"},
      {"<p>one</p>  <P>two</P>", "one\ntwo\n"},
      {"line <br> next", "line\nnext"},
      {"<HEAD><TITLE>x</TITLE></HEAD>body", "body"},
      {"<head><meta charset=utf-8><body>kept", "kept"},
      {"<STYLE>p { }</STYLE><Script>if (a<b) x();</Script><template><p>t</p></template>ok",
       "ok"},
      {"a<!-- <p>hidden</p> -->b", "ab"},
      {"&lt;tag&gt; &amp;&quot;&#39;&#x41;&#66;&eacute;&unknown; &", "<tag> &\"'AB\xC3\xA9&unknown; &"},
      {"<a href=\"x>y\" title='a>b'>link</a>", "link"},
      {"5 < 6 and 7 > 3", "5 < 6 and 7 > 3"},
      {"x&nbsp;&nbsp;y", "x y"},
      {"<p>\n  indented\n</p>\n<p>next</p>", "indented\nnext\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

// The store's rules and a follow-up quote's, side by side on input where
// they part: what counts as a tag, which tags break lines, which elements
// are hidden, which references are decoded, and what happens to white space.
TEST(HtmlToText, StoreAndQuoteRulesPartWays) {
  // Each row gives one input, what html_to_text gives with its default rules, and what it gives
  // with kQuoteTextRules.
  struct Case {
    std::string_view html, store, quote;
  };
  using namespace std::string_view_literals;
  // Under the quote rules nbsp stays as spaces, <li> and a bare <br> break lines but <br> with
  // attributes does not, and one blank line is kept. Text between '<' and '>' is a tag even with
  // spaces around it, a tag ends at the first '>' even inside quotes, and comments are not hidden.
  // Only &amp; is decoded, and only after tags are removed. Elements whose names merely start with
  // "head" are not hidden, and bytes pass through unchanged. The default rules replace a bad UTF-8
  // sequence with U+FFFD and drop NUL.
  const Case cases[] = {
      {"<p>Satu&nbsp;&nbsp;dua</p><div>Tiga</div>", "Satu dua\nTiga", "Satu  dua\nTiga"},
      {"<li>satu</li><li>dua</li>", "satudua", "satu\ndua"},
      {"x<br clear=all>y</br>z", "x\ny\nz", "xyz"},
      {"baris 1\n\n\n\nbaris 2  \n", "baris 1 baris 2", "baris 1\n\nbaris 2"},
      {"a < b > c", "a < b > c", "a  c"},
      {"<a title='x>y'>link</a>", "link", "y'>link"},
      {"<a <br> b>c", "b>c", "c"},
      {"<!-- <p>x</p> -->z", "z", "x\n -->z"},
      {"&#65;&eacute;&amp;lt;&#39;", "A\xC3\xA9&lt;'", "&#65;&eacute;&lt;'"},
      {"&<b>amp;", "&amp;", "&"},
      {"<header>kop</header>isi</head>x", "kopisix", "x"},
      {"<head><title>T</title><body>isi", "isi", "Tisi"},
      {"<script>a</style>b</script>c", "c", "bc"},
      {"a<b<style>x</style>r>y", "axr>y", "a\ny"},
      {"a\xC3(b\0c"sv, "a\xEF\xBF\xBD(bc", "a\xC3(b\0c"sv},
  };
  for (const auto& c : cases) {
    // Printed through gtest because one input holds a NUL and invalid UTF-8.
    SCOPED_TRACE(testing::PrintToString(std::string(c.html)));
    EXPECT_EQ(html_to_text(c.html), c.store);
    EXPECT_EQ(html_to_text(c.html, kQuoteTextRules), c.quote);
  }
}

// Each "\r\n" or "\n" becomes <br/> and '<' becomes "&lt;", inside an html/body wrapper; empty
// text gives only the wrapper.
TEST(TextToHtml, LineBreaksAndAngles) {
  EXPECT_EQ(text_to_html("a\r\nb<c>&d\n"), "<html><body>a<br/>b&lt;c>&d<br/></body></html>");
  EXPECT_EQ(text_to_html(""), "<html><body></body></html>");
}

}  // namespace
