/*
 * Checks the outgoing-mail building blocks: address splitting and recipient parsing, strict
 * Base64, inline data-URI extraction, extension-based MIME types, and build_mime_message itself.
 * Each built message is first checked for CRLF-only line ends and then read back through
 * parse_mail. Assertions therefore describe what a receiving client decodes rather than the raw
 * text. The helpers below return a fresh sender and a minimal plain mail on each call, and every
 * test edits its own copy, so tests share no mutable state. Error strings are compared verbatim,
 * so changing any user-facing message in the builder means updating these expectations.
 */
#include <gtest/gtest.h>

#include <regex>

#include "send/mime.h"
#include "unit/send/parsed_mail.h"

using namespace tv;
using tv::test::parse_mail;

namespace {

// Returns a valid sending account; RecipientRules copies it and changes only the email to reach
// the sender-address check.
Account sender() {
  Account a;
  a.id = 1;
  a.name = "Siti Rahayu";
  a.email = "siti@contoh.test";
  return a;
}

// Returns the smallest valid mail: one To entry in display-name form, with no Cc, HTML or
// attachments; each test modifies its own copy.
OutgoingMail plain_mail() {
  OutgoingMail m;
  m.to = {"Budi <budi@prospek.test>"};
  m.subject = "Kerja sama";
  m.text = "Halo Budi,\nsalam.\n";
  return m;
}

// A PNG-ish payload and its data URI.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\x01\x02\xff", 12);
// The tests expect extracting this URI to yield exactly kPng; kPng is built with an explicit
// length because its bytes include a NUL, where construction from a plain C string would stop.
std::string png_uri() { return "data:image/png;base64,iVBORw0KGgoAAQL/"; }

// Returns false on any bare LF or bare CR, including a CR as the very last byte; for example
// "a\r\nb" passes, while "a\nb" fails at the LF because the byte before it is not CR.
bool only_crlf(const std::string& raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\n' && (i == 0 || raw[i - 1] != '\r')) return false;
    if (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')) return false;
  }
  return true;
}

}  // namespace

// Commas and semicolons both separate addresses, whitespace is trimmed, and empty entries vanish.
// For reference_ids, folded whitespace separates ids and surrounding brackets are stripped even
// when doubled. An empty <> yields nothing, and a bare token with brackets inside is kept whole.
TEST(AddressLists, SplitAndReferenceIds) {
  EXPECT_EQ(split_address_list(" a@x.test , ;  b@y.test;"),
            (std::vector<std::string>{"a@x.test", "b@y.test"}));
  EXPECT_TRUE(split_address_list(" ,; ,\t").empty());
  EXPECT_EQ(split_address_list("Budi <b@x.test>"), (std::vector<std::string>{"Budi <b@x.test>"}));
  EXPECT_EQ(reference_ids("<a@x>  <b@y>\r\n\t<<c@z>>"),
            (std::vector<std::string>{"a@x", "b@y", "c@z"}));
  EXPECT_EQ(reference_ids(" <> x<y>z "), (std::vector<std::string>{"x<y>z"}));
  EXPECT_TRUE(reference_ids("").empty());
}

// Accepted forms include a quoted display name containing a comma, a bracketed bare address, a
// quoted local part and a bracketed IP domain. Refusals cover missing parts, spaces, doubled dots,
// a hyphen starting a domain label, unbalanced brackets, non-ASCII and a newline in the name.
TEST(AddressLists, ParseRecipient) {
  struct Case {
    std::string in;
    bool ok;
    std::string name, addr;
  };
  const std::vector<Case> cases = {
      {"budi@prospek.test", true, "", "budi@prospek.test"},
      {"  Budi Santoso <budi@prospek.test> ", true, "Budi Santoso", "budi@prospek.test"},
      {"\"Santoso, Budi\" <budi@prospek.test>", true, "Santoso, Budi", "budi@prospek.test"},
      {"<budi@prospek.test>", true, "", "budi@prospek.test"},
      {"first.last+tag@sub.prospek.test", true, "", "first.last+tag@sub.prospek.test"},
      {"\"a b\"@prospek.test", true, "", "\"a b\"@prospek.test"},
      {"x@[192.0.2.1]", true, "", "x@[192.0.2.1]"},
      {"budi", false, "", ""},
      {"budi@", false, "", ""},
      {"@prospek.test", false, "", ""},
      {"bu di@prospek.test", false, "", ""},
      {"budi..x@prospek.test", false, "", ""},
      {"budi@prospek..test", false, "", ""},
      {"budi@-prospek.test", false, "", ""},
      {"budi@prospek.test>", false, "", ""},
      {"Budi <budi@prospek.test", false, "", ""},
      {"bü@prospek.test", false, "", ""},
      {"Bu\ndi <budi@prospek.test>", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_recipient(c.in);
    // ASSERT stops the loop on a mismatch, so r is never dereferenced when empty; streaming c.in
    // identifies the failing row.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (c.ok) {
      // name is optional, and value_or("") lets the table write an empty string for "no display
      // name".
      EXPECT_EQ(r->name.value_or(""), c.name) << c.in;
      EXPECT_EQ(r->address, c.addr) << c.in;
    }
  }
  // The refusal names the entry trimmed.
  EXPECT_EQ(parse_recipient("  tanpa-at  ").error(), "Alamat email tidak valid: tanpa-at");
}

// Only canonical Base64 passes: the length is a multiple of four, padding appears only at the end
// and only as needed, and spaces or URL-safe symbols are refused. Unused low bits of the last
// symbol must also be zero, which is why aB== and aGj= fail while aA== and aGk= decode.
TEST(InlineImages, StrictBase64) {
  EXPECT_EQ(decode_base64_strict("aGVsbG8="), "hello");
  EXPECT_EQ(decode_base64_strict("aGVsbG8h"), "hello!");
  EXPECT_EQ(decode_base64_strict("aGk="), "hi");
  EXPECT_EQ(decode_base64_strict("aA=="), "h");
  // Empty input is valid and decodes to an empty string, not to an error.
  EXPECT_EQ(decode_base64_strict(""), "");
  for (const char* bad : {"aGVsbG8", "aGVsbG8==", "aG=sbG8=", "aGVs bG8=", "aGVsbG8-", "aGVs_G8=",
                          "aB==", "aGj=", "a===", "====", "aGVsbG8=aGVs"})
    EXPECT_FALSE(decode_base64_strict(bad)) << bad;
}

// Only a data URI given as a quoted src value becomes a part; either quote mark works and the
// attribute name matches in any case. An unquoted value, spaces around =, a background attribute
// and invalid Base64 all leave the text untouched.
TEST(InlineImages, WhichDataUrisBecomeParts) {
  const std::string gif = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
  std::string html = "<p><img src=\"" + png_uri() + "\" alt=x></p><img SRC='" + gif + "'>" +
                     "<img src=" + png_uri() + "><img src = \"" + png_uri() + "\">" +
                     "<td background=\"" + png_uri() + "\">" +
                     "<img src=\"data:image/png;base64,@@notbase64@@\">";
  auto r = extract_inline_images(html);
  // Two of the six URIs are extracted, in document order.
  ASSERT_EQ(r.images.size(), 2u);
  EXPECT_EQ(r.images[0].content_type, "image/png");
  EXPECT_EQ(r.images[0].data, kPng);
  EXPECT_EQ(r.images[1].content_type, "image/gif");
  // A Content-ID is a version-4 UUID followed by @ and a lowercase dotted domain; the domain
  // itself is not pinned here.
  std::regex cid_re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}@[a-z.]+$");
  for (const auto& img : r.images) EXPECT_TRUE(std::regex_match(img.content_id, cid_re)) << img.content_id;
  // The rewritten HTML differs from the input only in the two extracted values, which become cid:
  // references to the matching Content-IDs.
  std::string expected = "<p><img src=\"cid:" + r.images[0].content_id + "\" alt=x></p><img SRC='cid:" +
                         r.images[1].content_id + "'>" + "<img src=" + png_uri() +
                         "><img src = \"" + png_uri() + "\">" + "<td background=\"" + png_uri() +
                         "\">" + "<img src=\"data:image/png;base64,@@notbase64@@\">";
  EXPECT_EQ(r.html, expected);

  // Two identical pictures: two parts, two Content-IDs.
  auto twice = extract_inline_images("<img src=\"" + png_uri() + "\"><img src=\"" + png_uri() + "\">");
  ASSERT_EQ(twice.images.size(), 2u);
  // Identical data is not merged: each occurrence gets its own part and its own id.
  EXPECT_NE(twice.images[0].content_id, twice.images[1].content_id);

  // A URI at the very start has no src attribute before it; an unterminated
  // one runs to the end and stays.
  auto start = extract_inline_images(png_uri());
  EXPECT_TRUE(start.images.empty());
  EXPECT_EQ(start.html, png_uri());
  auto open_end = extract_inline_images("<img src=\"" + png_uri());
  ASSERT_EQ(open_end.images.size(), 1u);  // the URI runs to the end of the text
}

TEST(MimeTypes, ByExtension) {
  EXPECT_EQ(mime_type_for_name("Proposal.PDF"), "application/pdf");
  EXPECT_EQ(mime_type_for_name("foto.jpeg"), "image/jpeg");
  EXPECT_EQ(mime_type_for_name("arsip.tar.gz"), "application/gzip");
  EXPECT_EQ(mime_type_for_name("laporan.xlsx"),
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(mime_type_for_name("README"), kOctetStream);
  EXPECT_EQ(mime_type_for_name(".profile"), kOctetStream);
  EXPECT_EQ(mime_type_for_name("x."), kOctetStream);
  EXPECT_EQ(mime_type_for_name("data.unknownext"), kOctetStream);
}

// Every row of the body table, built and read back.
TEST(BuildMime, BodyStructures) {
  // The PDF bytes contain a NUL, a bare LF and a bare CR, and the text file has LF-only lines, so
  // any line-end rewriting of attachments would show. Both names are non-ASCII to exercise
  // filename encoding.
  AttachmentPart pdf{"Penawaran Ü — 2024.pdf", "application/pdf", std::string("%PDF-\0\n\r\x01", 9)};
  AttachmentPart txt{"catatan ü.txt", "text/plain", "baris1\nbaris2\n"};  // bytes must survive
  const std::string html_in = "<p>Halo <b>Budi</b></p><img src=\"" + png_uri() + "\">";
  // shape is the expected ParsedPart::shape() text: mixed wraps alternative, which wraps related,
  // and text/plain is always the first leaf.
  struct Row {
    const char* name;
    std::optional<std::string> html;
    std::vector<AttachmentPart> atts;
    std::string shape;
  };
  const std::vector<Row> rows = {
      {"plain", std::nullopt, {}, "text/plain"},
      {"plain+att", std::nullopt, {pdf, txt}, "multipart/mixed[text/plain,application/pdf,text/plain]"},
      {"html", "<p>Halo</p>", {}, "multipart/alternative[text/plain,text/html]"},
      {"html+img", html_in, {},
       "multipart/alternative[text/plain,multipart/related[text/html,image/png]]"},
      {"html+att", "<p>Halo</p>", {pdf},
       "multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf]"},
      {"html+img+att", html_in, {pdf},
       "multipart/mixed[multipart/alternative[text/plain,multipart/related[text/html,image/png]],"
       "application/pdf]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    OutgoingMail m = plain_mail();
    // LF line ends and non-ASCII characters let the checks below confirm CRLF conversion and the
    // UTF-8 charset.
    m.text = "Halo Budi — apa kabar?\nBaris dua: café\n";
    m.html = row.html;
    m.attachments = row.atts;
    // The true argument marks a real send, which needs a To recipient; RecipientRules passes false
    // for a draft copy.
    auto built = build_mime_message(sender(), m, true);
    ASSERT_TRUE(built) << built.error();
    // Every line end in the whole message, headers and encoded bodies included, must be CRLF.
    EXPECT_TRUE(only_crlf(built->raw));
    auto p = parse_mail(built->raw);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->root.shape(), row.shape);
    EXPECT_EQ(p->mime_version, "1.0");

    auto leaves = p->leaves();
    ASSERT_FALSE(leaves.empty());
    // The text part: UTF-8 named outright, text unchanged but for CRLF.
    EXPECT_EQ(leaves[0]->type, "text/plain");
    EXPECT_EQ(leaves[0]->charset, "utf-8");
    EXPECT_EQ(leaves[0]->data, "Halo Budi — apa kabar?\r\nBaris dua: café\r\n");

    // next walks the leaves in document order: text, then HTML, then the inline image if present,
    // then attachments in input order. The final check requires that no extra leaf is left over.
    size_t next = 1;
    if (row.html) {
      const auto* h = leaves[next++];
      EXPECT_EQ(h->type, "text/html");
      EXPECT_EQ(h->charset, "utf-8");
      // rfind at position 0 checks the prefix: the user's fragment must be wrapped in a full
      // document with a UTF-8 meta tag and a styled body.
      EXPECT_EQ(h->data.rfind("<!doctype html><html><head><meta charset=\"utf-8\"></head><body "
                              "style=\"font-family:Arial,Helvetica,sans-serif;font-size:14px;"
                              "line-height:1.5;color:#1b1f2a\">",
                              0),
                0u);
      EXPECT_TRUE(h->data.ends_with("</body></html>"));
      if (row.html == html_in) {
        const auto* img = leaves[next++];
        EXPECT_EQ(img->disposition, "inline");
        EXPECT_EQ(img->data, kPng);
        // The HTML must point at the image by cid, the raw headers must carry the same id in angle
        // brackets, and no data URI may remain.
        EXPECT_NE(h->data.find("src=\"cid:" + img->content_id + "\""), std::string::npos);
        EXPECT_NE(built->raw.find("\r\nContent-ID: <" + img->content_id + ">\r\n"),
                  std::string::npos);
        EXPECT_EQ(h->data.find("data:image"), std::string::npos);
      }
    }
    for (const auto& a : row.atts) {
      ASSERT_LT(next, leaves.size());
      const auto* part = leaves[next++];
      EXPECT_EQ(part->type, a.content_type);
      EXPECT_EQ(part->disposition, "attachment");
      EXPECT_EQ(part->filename, a.name);  // non-ASCII name decodes back
      EXPECT_EQ(part->data, a.data);      // exact bytes, line ends included
    }
    EXPECT_EQ(next, leaves.size());
    // Names go in UTF-8, also where a narrower charset would hold them.
    if (!row.atts.empty()) {
      EXPECT_NE(built->raw.find("filename*=UTF-8''Penawaran%20%C3%9C%20%E2%80%94%202024.pdf"),
                std::string::npos);
    }
    if (row.atts.size() > 1) {
      EXPECT_NE(built->raw.find("filename*=UTF-8''catatan%20%C3%BC.txt"), std::string::npos);
    }
    // multipart/related names its root part's type.
    if (row.html == html_in) {
      // With attachments, the alternative part is the first child of mixed; otherwise it is the
      // root. Its second child is the related part, whose type parameter must name text/html.
      const auto& alt = row.atts.empty() ? p->root : p->root.children[0];
      EXPECT_EQ(alt.children[1].type_param, "text/html");
    }
  }
}

// The envelope holds bare addresses, To then Cc in input order, while the headers keep display
// names; a quoted name containing a comma must survive as one mailbox.
TEST(BuildMime, HeadersAndEnvelope) {
  OutgoingMail m = plain_mail();
  m.to = {"Budi <budi@prospek.test>", "ani@prospek.test"};
  m.cc = {"\"Tim, Sales\" <tim@contoh.test>"};
  m.subject = "Penawaran — kerja sama ü";
  auto built = build_mime_message(sender(), m, true);
  ASSERT_TRUE(built) << built.error();
  // The Message-ID domain must equal the domain of the sender's address.
  std::regex id_re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}@contoh\\.test$");
  EXPECT_TRUE(std::regex_match(built->message_id, id_re)) << built->message_id;
  EXPECT_NE(built->raw.find("\r\nMessage-ID: <" + built->message_id + ">\r\n"), std::string::npos);
  EXPECT_EQ(built->envelope.from, "siti@contoh.test");
  EXPECT_EQ(built->envelope.to,
            (std::vector<std::string>{"budi@prospek.test", "ani@prospek.test", "tim@contoh.test"}));

  auto p = parse_mail(built->raw);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->subject, m.subject);
  EXPECT_EQ(p->message_id, built->message_id);
  EXPECT_EQ(p->user_agent, "Tarvelo");
  // A Date header must exist, and a mail with no reply fields gets neither In-Reply-To nor
  // References.
  EXPECT_TRUE(p->date);
  EXPECT_FALSE(p->in_reply_to);
  EXPECT_FALSE(p->references);
  using MB = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(p->from, (MB{{"Siti Rahayu", "siti@contoh.test"}}));
  EXPECT_EQ(p->to, (MB{{"Budi", "budi@prospek.test"}, {"", "ani@prospek.test"}}));
  EXPECT_EQ(p->cc, (MB{{"Tim, Sales", "tim@contoh.test"}}));
  // Header order: From, Subject, Message-ID, User-Agent, To, Cc first.
  ASSERT_GE(p->header_names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(p->header_names.begin(), p->header_names.begin() + 6),
            (std::vector<std::string>{"From", "Subject", "Message-ID", "User-Agent", "To", "Cc"}));

  // An empty subject still has its header.
  m.subject = "";
  auto empty = build_mime_message(sender(), m, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(parse_mail(empty->raw)->has_subject_header);
}

// Reply fields hold bare ids; the builder adds the angle brackets and writes References
// space-separated in the given order.
TEST(BuildMime, ReplyHeaders) {
  OutgoingMail m = plain_mail();
  m.references = reference_ids("<a@x.test> <b@x.test>");
  m.references.push_back("c@x.test");
  m.in_reply_to = "c@x.test";
  auto built = build_mime_message(sender(), m, true);
  ASSERT_TRUE(built);
  EXPECT_NE(built->raw.find("\r\nIn-Reply-To: <c@x.test>\r\n"), std::string::npos);
  EXPECT_NE(built->raw.find("\r\nReferences: <a@x.test> <b@x.test> <c@x.test>\r\n"),
            std::string::npos);

  // Ids come from received mail: one that could break the header is left out.
  m.references = {"ok@x.test", "bad\r\nBcc: evil@x.test", "sp ace@x"};
  m.in_reply_to = "x@y>\r\nBcc: evil@x.test";
  auto hostile = build_mime_message(sender(), m, true);
  ASSERT_TRUE(hostile);
  // Ids containing CR, LF or a space are dropped one by one, and an unusable In-Reply-To is
  // omitted entirely rather than written empty.
  EXPECT_EQ(hostile->raw.find("Bcc"), std::string::npos);
  EXPECT_EQ(hostile->raw.find("In-Reply-To"), std::string::npos);
  EXPECT_NE(hostile->raw.find("\r\nReferences: <ok@x.test>\r\n"), std::string::npos);
}

// CRLF inside the subject or the sender's display name must be encoded so that it adds no header;
// the subject must still read back byte for byte.
TEST(BuildMime, SubjectAndNamesCannotAddHeaders) {
  OutgoingMail m = plain_mail();
  m.subject = "Halo\r\nBcc: evil@x.test\r\n\r\nbody";
  Account a = sender();
  a.name = "Siti\r\nBcc: evil2@x.test";
  auto built = build_mime_message(a, m, true);
  ASSERT_TRUE(built) << built.error();
  auto p = parse_mail(built->raw);
  ASSERT_TRUE(p);
  for (const auto& h : p->header_names) EXPECT_NE(h, "Bcc");
  EXPECT_EQ(p->subject, m.subject);
}

// A real send needs at least one To entry, and Cc alone does not count. The first invalid entry is
// reported trimmed, To before Cc. Any malformed sender address, empty included, gets one fixed
// message.
TEST(BuildMime, RecipientRules) {
  OutgoingMail m = plain_mail();
  m.to = split_address_list(" ;, ");
  m.cc = {"cc@prospek.test"};  // Cc does not count
  EXPECT_EQ(build_mime_message(sender(), m, true).error(), "Isi minimal satu penerima.");

  // A draft copy may have no recipient: no To header, envelope to the sender.
  m.cc.clear();
  auto draft = build_mime_message(sender(), m, false);
  ASSERT_TRUE(draft) << draft.error();
  // With no To in a draft, the envelope falls back to the sender's own address, so the copy still
  // has a recipient.
  EXPECT_EQ(draft->envelope.to, std::vector<std::string>{"siti@contoh.test"});
  EXPECT_TRUE(parse_mail(draft->raw)->to.empty());

  m.to = {"ok@prospek.test", "  rusak  ", "juga rusak"};
  EXPECT_EQ(build_mime_message(sender(), m, true).error(), "Alamat email tidak valid: rusak");
  m.to = {"ok@prospek.test"};
  m.cc = {"cc-rusak"};
  EXPECT_EQ(build_mime_message(sender(), m, true).error(), "Alamat email tidak valid: cc-rusak");

  Account bad = sender();
  for (const char* email : {"siti", "siti@", "si ti@contoh.test", ""}) {
    bad.email = email;
    EXPECT_EQ(build_mime_message(bad, plain_mail(), true).error(), "Alamat pengirim tidak valid")
        << email;
  }
}

// The signature block must reach the HTML part unchanged, right before the closing body tag;
// exactly two leaves means only text and HTML were built.
TEST(BuildMime, HtmlKeepsTheSignatureBlock) {
  OutgoingMail m = plain_mail();
  m.html = "<p>Halo</p><p><br></p><div class=\"tv-sig\"><b>Siti</b><br>Contoh</div>";
  auto built = build_mime_message(sender(), m, true);
  ASSERT_TRUE(built);
  const auto p = parse_mail(built->raw);
  ASSERT_TRUE(p);
  auto leaves = p->leaves();
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_NE(leaves[1]->data.find("<div class=\"tv-sig\"><b>Siti</b><br>Contoh</div></body>"),
            std::string::npos);
}

// The limit counts decoded bytes of attachments plus inline images, not the encoded message.
// Exactly kMaxAttachmentBytes passes and one byte more fails, although the encoded output already
// exceeds the limit.
TEST(BuildMime, SizeLimitBeforeEncoding) {
  OutgoingMail m = plain_mail();
  // 18 MiB exactly, split over an attachment and an inline picture.
  const size_t img = 3;  // "AAAA" decodes to three bytes
  m.html = "<img src=\"data:image/png;base64,AAAA\">";
  m.attachments = {{"besar.bin", "application/octet-stream",
                    std::string(kMaxAttachmentBytes - img, 'x')}};
  auto at_limit = build_mime_message(sender(), m, true);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_GT(at_limit->raw.size(), kMaxAttachmentBytes);  // the encoded message is larger

  m.attachments[0].data.push_back('x');
  auto over = build_mime_message(sender(), m, true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "Total lampiran dan gambar 18.0 MB melebihi batas aman 18 MB (setelah di-encode jadi "
            "±25 MB, batas Gmail). Kirim lewat link Google Drive.");

  // A picture that is not valid Base64 stays in the HTML and weighs nothing.
  m.attachments[0].data.pop_back();
  // The second URI fails strict Base64, so it is not extracted and adds nothing to a total that
  // sits exactly at the limit.
  m.html = "<img src=\"data:image/png;base64,AAAA\"><img src=\"data:image/png;base64,!!!!\">";
  EXPECT_TRUE(build_mime_message(sender(), m, true));

  // size_limit_text shows megabytes with one decimal: 25 MiB plus half a MiB prints as 25.5.
  EXPECT_EQ(size_limit_text(25 * 1048576 + 1048576 / 2).substr(0, 31), "Total lampiran dan gambar 25.5 ");
}
