// How command arguments travel: quoting, literals, refusals, UID sets and
// the Message-ID search.
#include <gtest/gtest.h>

#include <string>

#include "mail/imap/command.h"
#include "mail/imap/session.h"

using namespace tv;
using tv::imap::Command;

namespace {

TEST(ImapCommand, StringArgumentsTable) {
  struct Case {
    std::string value;
    std::string wire;  // empty: refused
  };
  // Plain text is quoted, with '"' and '\' escaped by a backslash. Text with 8-bit bytes, or text
  // as long as 2000 bytes, goes as a literal with its byte count. For example, "kata-sandi-" is 11
  // bytes plus 2 for the last character, which gives {13}. CR, LF and NUL make the whole command
  // fail.
  const std::vector<Case> cases = {
      {"INBOX", "X \"INBOX\""},
      {"", "X \"\""},
      {"a\"b\\c", "X \"a\\\"b\\\\c\""},
      {"Sent Items", "X \"Sent Items\""},
      {"x%*(){}", "X \"x%*(){}\""},
      {"kata-sandi-\xC3\xA9", "X {13}\r\nkata-sandi-\xC3\xA9"},  // 8-bit goes as a literal
      {std::string(2000, 'a'), "X {2000}\r\n" + std::string(2000, 'a')},
      {"a\r\nb", ""},
      {"a\nX2 DELETE INBOX", ""},
      {"carriage\r", ""},
      {std::string("nul\0byte", 8), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 40));
    Command cmd;
    cmd.raw("X").arg_string(c.value);
    if (c.wire.empty()) {
      // A refused argument shows up as an error in status(). Any wire_form is not checked then.
      EXPECT_FALSE(cmd.status().has_value());
    } else {
      ASSERT_TRUE(cmd.status().has_value()) << cmd.status().error();
      EXPECT_EQ(cmd.wire_form(), c.wire);
    }
  }
}

TEST(ImapCommand, LiteralsSplitTheCommandIntoPieces) {
  Command cmd;
  cmd.raw("LOGIN").arg_string("alice@example.test").arg_string("p\xC3\xA4ss");
  ASSERT_TRUE(cmd.status().has_value());
  // The literal splits the command in two. Piece 0 carries the text before the literal and the
  // literal itself, and piece 1 carries what follows it, which is nothing here.
  ASSERT_EQ(cmd.pieces().size(), 2u);
  EXPECT_EQ(cmd.pieces()[0].text, "LOGIN \"alice@example.test\" ");
  EXPECT_TRUE(cmd.pieces()[0].has_literal);
  EXPECT_EQ(cmd.pieces()[0].literal, "p\xC3\xA4ss");
  EXPECT_EQ(cmd.pieces()[1].text, "");

  // A message body is always a literal, its line breaks are content.
  Command app;
  // arg_raw passes "(\\Seen)" without quotes. arg_literal always sends a literal: 12 bytes of
  // "Subject: x\r\n", plus 2 for the blank line, plus 6 for "body\r\n", gives the count of 20.
  app.raw("APPEND").arg_string("Sent").arg_raw("(\\Seen)").arg_literal("Subject: x\r\n\r\nbody\r\n");
  ASSERT_TRUE(app.status().has_value());
  EXPECT_EQ(app.wire_form(), "APPEND \"Sent\" (\\Seen) {20}\r\nSubject: x\r\n\r\nbody\r\n");

  // Protocol text with a line break is refused as well.
  Command bad;
  // raw() text is checked for line breaks just like arguments.
  bad.raw("UID SEARCH ").raw("ALL\r\nA9 LOGOUT");
  EXPECT_FALSE(bad.status().has_value());
}

TEST(ImapCommand, MessageIdSearchTable) {
  struct Case {
    std::string id;
    std::string wire;
  };
  // Any run of leading '<' or '>' and any run of trailing ones is stripped. Inner brackets are
  // kept, and one pair is put around the result. An empty id becomes "<>", and quotes and
  // backslashes are escaped as in other strings.
  const std::vector<Case> cases = {
      {"x.1", "UID SEARCH HEADER Message-ID \"<x.1>\""},
      {"<x.1>", "UID SEARCH HEADER Message-ID \"<x.1>\""},
      {"<<x.1>>", "UID SEARCH HEADER Message-ID \"<x.1>\""},
      {"><x<y>.1<", "UID SEARCH HEADER Message-ID \"<x<y>.1>\""},
      {"<a\"b\\c@d>", "UID SEARCH HEADER Message-ID \"<a\\\"b\\\\c@d>\""},
      {"", "UID SEARCH HEADER Message-ID \"<>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Command cmd;
    cmd.raw("UID SEARCH ").append(message_id_criteria(c.id));
    ASSERT_TRUE(cmd.status().has_value());
    EXPECT_EQ(cmd.wire_form(), c.wire);
  }
  Command injected;
  // A line break inside the id makes the command fail, just as with other arguments.
  injected.raw("UID SEARCH ").append(message_id_criteria("<a@b>\r\nA2 EXPUNGE"));
  EXPECT_FALSE(injected.status().has_value());
}

TEST(ImapCommand, UidSetText) {
  // The set keeps the given order and duplicates and never folds values into ranges, so 1,2,3 does
  // not become 1:3. 4294967295 is the top of the unsigned 32-bit range.
  EXPECT_EQ(format_uid_set({}), "");
  EXPECT_EQ(format_uid_set({42}), "42");
  EXPECT_EQ(format_uid_set({7, 3, 7}), "7,3,7");
  EXPECT_EQ(format_uid_set({1, 2, 3, 4294967295u}), "1,2,3,4294967295");
}

TEST(ImapCommand, CapabilityNamesCompareWithoutCase) {
  std::vector<std::string> caps = {"IMAP4rev1", "idle", "UIDPLUS"};
  EXPECT_TRUE(has_capability(caps, "IDLE"));
  EXPECT_TRUE(has_capability(caps, "uidplus"));
  EXPECT_FALSE(has_capability(caps, "MOVE"));
  // Only whole names match, so "UID" does not match "UIDPLUS".
  EXPECT_FALSE(has_capability(caps, "UID"));
}

}  // namespace
