// Classification of incoming mail: the rules in their order, the header
// reader, and the whole-address match of a bounce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/classify.h"
#include "mail/sync.h"

using namespace tv;

namespace {

// Builds a raw message from a fixed Message-ID header, the given headers, a blank line and the
// body. A non-empty headers argument must end in its own CRLF so that the blank line closes the
// header block.
std::string mail_with(const std::string& headers, const std::string& body = "Isi.\r\n") {
  return "Message-ID: <x@example.test>\r\n" + headers + "\r\n" + body;
}

TEST(Classify, RulesInOrder) {
  // An empty expected string means the message gets no class at all.
  struct Case {
    const char* name;
    std::string raw;
    std::string from;
    std::string subject;
    std::string expected;
  };
  const std::string me = "Me@Example.test";
  // In "bounce beats own address", a bounce marker on mail from the own address still gives
  // "bounce", so the bounce checks run before the self check. "Precedence bulk" and
  // "Auto-Submitted: No" show that only certain values count as auto. "RE: Out of office" shows
  // the subject phrase must come first, after leading blanks only.
  const std::vector<Case> cases = {
      {"mailer-daemon in any case", mail_with(""), "MAILER-DAEMON@mx.example.test", "Halo", "bounce"},
      {"postmaster", mail_with(""), "Postmaster@example.test", "Apa saja", "bounce"},
      {"delivery report, folded",
       mail_with("Content-Type: multipart/report;\r\n\treport-type=delivery-status; boundary=\"b\"\r\n"),
       "someone@example.test", "Undelivered", "bounce"},
      {"read receipt is no bounce",
       mail_with("Content-Type: multipart/report; report-type=disposition-notification\r\n"),
       "someone@example.test", "Read: Halo", ""},
      {"X-Failed-Recipients, empty value", mail_with("X-Failed-Recipients:\r\n"), "a@example.test", "x", "bounce"},
      {"own address", mail_with(""), "me@example.TEST", "Catatan", "self"},
      {"bounce beats own address", mail_with("X-Failed-Recipients: x@y\r\n"), "me@example.test", "x", "bounce"},
      {"Auto-Submitted: No", mail_with("Auto-Submitted:  No \r\n"), "p@example.test", "Halo", ""},
      {"Auto-Submitted: auto-replied", mail_with("Auto-Submitted: auto-replied\r\n"), "p@example.test", "Halo", "auto"},
      {"X-Autoreply", mail_with("X-Autoreply: yes\r\n"), "p@example.test", "Halo", "auto"},
      {"X-Autorespond", mail_with("X-Autorespond: 1\r\n"), "p@example.test", "Halo", "auto"},
      {"Precedence auto_reply", mail_with("Precedence:  AUTO_REPLY\r\n"), "p@example.test", "Halo", "auto"},
      {"Precedence bulk", mail_with("Precedence: bulk\r\n"), "p@example.test", "Halo", ""},
      {"subject with blanks first", mail_with(""), "p@example.test", "   Automatic Reply: Away", "auto"},
      {"subject after RE:", mail_with(""), "p@example.test", "RE: Out of office", ""},
      {"subject lower-cased beyond ASCII", mail_with(""), "p@example.test", "R\xC3\x89PONSE AUTOMATIQUE : absent",
       "auto"},
      {"Indonesian phrase", mail_with(""), "p@example.test", "Balasan otomatis: cuti", "auto"},
      {"header of an embedded message is not read",
       mail_with("Content-Type: multipart/mixed; boundary=\"b\"\r\n",
                 "--b\r\nContent-Type: message/rfc822\r\n\r\nAuto-Submitted: auto-replied\r\n\r\nx\r\n--b--\r\n"),
       "p@example.test", "Halo", ""},
      {"real reply", mail_with("In-Reply-To: <a@b>\r\n"), "p@example.test", "Re: Kerja sama", ""},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the case name to any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_inbound(c.raw, c.from, c.subject, me), c.expected);
  }
  // Without an account address nothing is "self".
  EXPECT_EQ(classify_inbound(mail_with(""), "", "Halo", ""), "");
}

TEST(Classify, HeaderReader) {
  // X-Empty has no value. x-long is folded over three lines. A second X-Long follows later. The
  // blank line ends the header block, so X-Body counts as body text.
  const std::string raw =
      "X-Empty:\r\n"
      "x-long: satu\r\n"
      "\t dua  \r\n"
      " tiga\r\n"
      "X-Other: b\r\n"
      "X-Long: kedua\r\n"
      "\r\n"
      "X-Body: tidak\r\n";
  // The first occurrence wins over the later "kedua", and the name is matched without regard to
  // case. The folded lines are joined with single spaces and trimmed, even with the tab and the
  // extra blanks.
  EXPECT_EQ(find_header_value(raw, "X-Long"), "satu dua tiga");
  // A header that is present but empty gives an empty string, not nullopt, so callers can tell
  // "present" from "absent".
  EXPECT_EQ(find_header_value(raw, "x-empty"), "");
  EXPECT_EQ(find_header_value(raw, "X-Body"), std::nullopt);
  EXPECT_EQ(find_header_value(raw, "X-Missing"), std::nullopt);
  // Bare line feeds separate the header block as well.
  EXPECT_EQ(find_header_value("A: 1\nB: 2\n\nC: 3\n", "B"), "2");
  EXPECT_EQ(find_header_value("A: 1\nB: 2\n\nC: 3\n", "C"), std::nullopt);
  // The value is trimmed before it is compared, so the surrounding blanks do not matter.
  EXPECT_TRUE(is_precedence_auto_reply(std::string(" auto_reply ")));
  EXPECT_FALSE(is_precedence_auto_reply(std::nullopt));
}

// An address matches only as a whole. The characters on either side must not extend the local part
// or the domain.
TEST(Classify, BounceMatchesWholeAddresses) {
  struct Case {
    std::string text;
    bool expected;
  };
  // The cases that expect false each add a character before the local part, or extend the domain
  // with a dot, letters or a hyphen.
  const std::string addr = "bo@acme.com";
  const std::vector<Case> cases = {
      {"to: <bo@acme.com>", true},
      {"final-recipient: rfc822;bo@acme.com\r\n", true},
      {"mail to bo@acme.com. failed", true},
      {"bo@acme.com", true},
      {"jimbo@acme.com", false},
      {"x.bo@acme.com", false},
      {"bo@acme.com.au", false},
      {"bo@acme.community", false},
      {"bo@acme.com-mail.net", false},
      {"jimbo@acme.com, later <bo@acme.com>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mentions_address(c.text, addr), c.expected);
  }
  // An empty address never matches any text.
  EXPECT_FALSE(mentions_address("anything", ""));
  // Matching works on the lower-cased raw text, never on decoded content.
  EXPECT_TRUE(mentions_address(bounce_search_text("To: <BO@Acme.COM>"), addr));
}

TEST(InternalDate, ReadWithZoneWhateverTheLocale) {
  // 09:05 at +0700 is 02:05 UTC on 14 Dec, which is 1734141900. That is 864000 s (ten days) after
  // the 4 Dec value on the next line.
  EXPECT_EQ(parse_internal_date("14-Dec-2024 09:05:00 +0700"), 1734141900);
  EXPECT_EQ(parse_internal_date(" 4-Dec-2024 02:05:00 +0000"), 1733277900);
  // 01:05 at -0100 is also 02:05 UTC, and the lower-case month is accepted, so this gives the same
  // value as the line above.
  EXPECT_EQ(parse_internal_date("04-dec-2024 01:05:00 -0100"), 1733277900);
  // These are refused: an empty string, an unknown month name, a missing zone, a one-digit hour
  // and trailing text.
  for (const char* bad : {"", "14-Des-2024 09:05:00 +0700", "14-Dec-2024 09:05:00", "14-Dec-2024 9:05:00 +0700",
                          "14-Dec-2024 09:05:00 +0700x"})
    EXPECT_EQ(parse_internal_date(bad), std::nullopt) << bad;
}

}  // namespace
