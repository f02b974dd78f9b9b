// The IMAP response framer and parser, against answers as servers send them
// and against malformed ones.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mail/imap/response.h"

using namespace tv::imap;

namespace {

// One row of the parse table. `name` labels the failure trace. `raw` is the exact bytes handed to
// parse_response, including the final CRLF. `check` runs only after a successful parse.
struct ParseCase {
  const char* name;
  std::string raw;
  std::function<void(const Response&)> check;  // null for inputs that must be refused
};

// Wraps `s` as an IMAP literal: the byte count in braces, CRLF, then the bytes themselves. For
// example, lit("A\\B") holds 3 bytes and yields "{3}\r\nA\B". The count comes from size(), so it
// is a byte count and not a character count.
std::string lit(const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; }

TEST(ImapParser, TableOfResponses) {
  // The body holds CRLFs and a stray ") not the end (". If anything inside a literal were read as
  // a line end or a closing parenthesis, the FETCH would be cut short and this check would fail.
  // The literal's byte count is what keeps those bytes inside BODY[].
  const std::string body = "Subject: hi\r\nMessage-ID: <a@b>\r\n\r\n) not the end (\r\n";
  const std::vector<ParseCase> cases = {
      {"tagged OK with code", "A1 OK [READ-WRITE] Select completed (0.001 secs).\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, Kind::tagged);
         EXPECT_EQ(r.tag, "A1");
         EXPECT_EQ(r.status, Status::ok);
         // The response code comes without its brackets. The text after it keeps its own
         // parentheses unchanged.
         EXPECT_EQ(r.text.code, "READ-WRITE");
         EXPECT_EQ(r.text.text, "Select completed (0.001 secs).");
       }},
      {"tagged NO without text", "A2 NO\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.status, Status::no);
         // A status word with nothing after it still parses, with empty text.
         EXPECT_EQ(r.text.text, "");
       }},
      {"status words in any case, code with argument", "a3 bad [Parse] oops\r\n",
       [](const Response& r) {
         // The tag keeps its case as sent, while the status word is matched in any case. The code
         // is upper-cased, so "Parse" becomes "PARSE", and the argument-free code leaves "oops" as
         // the text.
         EXPECT_EQ(r.tag, "a3");
         EXPECT_EQ(r.status, Status::bad);
         EXPECT_EQ(r.text.code, "PARSE");
         EXPECT_EQ(r.text.text, "oops");
       }},
      {"APPENDUID code", "A4 OK [APPENDUID 1700000000 42] Append completed.\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.text.code, "APPENDUID");
         // The argument is everything in the brackets after the code word, kept as one unsplit
         // string.
         EXPECT_EQ(r.text.arg, "1700000000 42");
       }},
      {"continuation with text", "+ idling\r\n",
       [](const Response& r) {
         // A line starting with "+" is a continuation request, and its text is whatever follows "+
         // ".
         EXPECT_EQ(r.kind, Kind::continuation);
         EXPECT_EQ(r.text.text, "idling");
       }},
      {"bare continuation", "+\r\n", [](const Response& r) { EXPECT_EQ(r.kind, Kind::continuation); }},
      {"UIDVALIDITY", "* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.kind, Kind::untagged);
         EXPECT_EQ(r.type, Type::status);
         EXPECT_EQ(r.status, Status::ok);
         // 3857529045 is above the signed 32-bit maximum of 2147483647 but below 4294967295.
         // code_number must therefore read the argument as unsigned 32-bit.
         EXPECT_EQ(code_number(r.text), 3857529045u);
       }},
      {"greeting with capability code",
       "* OK [CAPABILITY IMAP4rev1 IDLE STARTTLS AUTH=PLAIN] Dovecot ready.\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.text.code, "CAPABILITY");
         // An untagged OK greeting carries its code and argument the same way a tagged response
         // does.
         EXPECT_EQ(r.text.arg, "IMAP4rev1 IDLE STARTTLS AUTH=PLAIN");
       }},
      {"still here", "* OK Still here\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.type, Type::status);
         EXPECT_EQ(r.text.text, "Still here");
       }},
      {"BYE", "* BYE Logging out\r\n",
       [](const Response& r) {
         // BYE is reported as a status, like OK, NO and BAD.
         EXPECT_EQ(r.status, Status::bye);
         EXPECT_EQ(r.text.text, "Logging out");
       }},
      {"CAPABILITY", "* CAPABILITY IMAP4rev1 LITERAL+ MOVE UIDPLUS\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.type, Type::capability);
         // The words are split on spaces, and atoms such as "LITERAL+" keep their punctuation.
         EXPECT_EQ(r.words, (std::vector<std::string>{"IMAP4rev1", "LITERAL+", "MOVE", "UIDPLUS"}));
       }},
      {"LIST with escapes in the name", "* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent \\\"x\\\" \\\\ y\"\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.type, Type::list);
         EXPECT_EQ(r.list.attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
         EXPECT_EQ(r.list.delimiter, std::optional<std::string>("/"));
         EXPECT_EQ(r.list.name, "Sent \"x\" \\ y");
       }},
      {"LIST with NIL delimiter and an atom holding ']'", "* LIST () NIL [Gmail]\r\n",
       [](const Response& r) {
         // NIL as the delimiter leaves the optional empty. "[Gmail]" is accepted as an atom even
         // though it holds brackets.
         EXPECT_TRUE(r.list.attributes.empty());
         EXPECT_FALSE(r.list.delimiter.has_value());
         EXPECT_EQ(r.list.name, "[Gmail]");
       }},
      {"LIST with an escaped delimiter and a literal name", "* LIST (\\Noselect) \"\\\\\" " + lit("A\\B") + "\r\n",
       [](const Response& r) {
         // The quoted "\\" unescapes to a single backslash delimiter. The name arrives as a 3-byte
         // literal and is taken byte for byte.
         EXPECT_EQ(r.list.delimiter, std::optional<std::string>("\\"));
         EXPECT_EQ(r.list.name, "A\\B");
       }},
      {"LIST with extended data", "* LIST (\\Subscribed) \"/\" INBOX (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n",
       [](const Response& r) { EXPECT_EQ(r.list.name, "INBOX"); }},
      {"SEARCH", "* SEARCH 2 84 4294967295\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.type, Type::search);
         // 4294967295 is the largest value that fits in 32 bits and is accepted. One more, as in
         // the EXISTS case below, is refused.
         EXPECT_EQ(r.numbers, (std::vector<uint32_t>{2, 84, 4294967295u}));
       }},
      {"empty SEARCH", "* SEARCH\r\n", [](const Response& r) { EXPECT_TRUE(r.numbers.empty()); }},
      {"SEARCH with trailing space and MODSEQ", "* SEARCH 5 (MODSEQ 917) \r\n",
       [](const Response& r) { EXPECT_EQ(r.numbers, (std::vector<uint32_t>{5})); }},
      {"EXISTS", "* 23 EXISTS\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.type, Type::exists);
         // For these responses the number comes before the response word and is stored in
         // `number`.
         EXPECT_EQ(r.number, 23u);
       }},
      {"RECENT in lower case", "* 0 recent\r\n", [](const Response& r) { EXPECT_EQ(r.type, Type::recent); }},
      {"EXPUNGE", "* 7 EXPUNGE\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.type, Type::expunge);
         EXPECT_EQ(r.number, 7u);
       }},
      {"FLAGS", "* FLAGS (\\Answered \\Seen $Forwarded)\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.type, Type::flags);
         // FLAGS fills `words` with one entry per flag, here three.
         EXPECT_EQ(r.words.size(), 3u);
       }},
      {"FETCH with the items the client reads and unknown ones between",
       "* 12 FETCH (UID 4827313 RFC822.SIZE 44827 FLAGS (\\Seen \\Flagged $Label1) "
       "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 10 1) \"mixed\") "
       "BODY[HEADER.FIELDS (MESSAGE-ID \"X-A]\")] " + lit("Message-ID: <a@b>\r\n\r\n") +
           " INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" X-GM-LABELS (\"\\\\Inbox\") MODSEQ (12345) "
           "BODY[] " + lit(body) + ")\r\n",
       [body](const Response& r) {
         EXPECT_EQ(r.type, Type::fetch);
         EXPECT_EQ(r.fetch.seq, 12u);
         // The UID is found even though unknown items (BODYSTRUCTURE, X-GM-LABELS, MODSEQ) and a
         // header-fields section sit between the items the client reads.
         EXPECT_EQ(r.fetch.uid, 4827313u);
         // ASSERT is used rather than EXPECT because the next line dereferences the optional.
         ASSERT_TRUE(r.fetch.flags);
         EXPECT_EQ(*r.fetch.flags, (std::vector<std::string>{"\\Seen", "\\Flagged", "$Label1"}));
         EXPECT_EQ(r.fetch.internal_date, std::optional<std::string>("17-Jul-1996 02:44:25 -0700"));
         // The body equals the whole literal, including its inner CRLFs and parentheses.
         EXPECT_EQ(r.fetch.body, std::optional<std::string>(body));
         EXPECT_EQ(r.fetch.size, std::optional<uint64_t>(44827));
         // A header-fields section is not the header.
         EXPECT_FALSE(r.fetch.header);
       }},
      {"FETCH of a size beyond 32 bits and a partial header",
       "* 4 FETCH (UID 8 RFC822.SIZE 73400320000 BODY[HEADER]<0> " + lit("Subject: x\r\n") + ")\r\n",
       [](const Response& r) {
         // 73400320000 is above 2^32 (4294967296), so the size field has to hold 64 bits.
         // BODY[HEADER] with a partial "<0>" suffix still fills `header`.
         EXPECT_EQ(r.fetch.size, std::optional<uint64_t>(73400320000ull));
         EXPECT_EQ(r.fetch.header, std::optional<std::string>("Subject: x\r\n"));
         EXPECT_FALSE(r.fetch.body);
       }},
      {"FETCH of flags only", "* 3 FETCH (FLAGS () UID 9)\r\n",
       [](const Response& r) {
         EXPECT_EQ(r.fetch.uid, 9u);
         ASSERT_TRUE(r.fetch.flags);
         // "FLAGS ()" gives a present but empty list, which is different from FLAGS being absent.
         EXPECT_TRUE(r.fetch.flags->empty());
         EXPECT_FALSE(r.fetch.body);
       }},
      {"FETCH with BODY[] NIL and a quoted body part", "* 1 FETCH (BODY[] NIL BODY[1] \"x\" UID 1)\r\n",
       [](const Response& r) {
         // "BODY[] NIL" leaves the body absent. "BODY[1]" is a different section and never fills
         // `body`.
         EXPECT_FALSE(r.fetch.body);
         EXPECT_EQ(r.fetch.uid, 1u);
       }},
      {"unknown untagged response kept as other", "* STATUS blurdybloop (MESSAGES 231 UIDNEXT 44292)\r\n",
       [](const Response& r) {
         // An untagged response with an unknown name parses as Type::other and keeps its name.
         EXPECT_EQ(r.type, Type::other);
         EXPECT_EQ(r.name, "STATUS");
       }},
      // Refused.
      {"no CRLF at the end", "A1 OK done", nullptr},
      {"bare LF", "A1 OK done\n", nullptr},
      {"unterminated quoted string", "* LIST () \"/\" \"abc\r\n", nullptr},
      {"escape of a letter in a quoted string", "* LIST () \"/\" \"a\\bc\"\r\n", nullptr},
      {"literal longer than the response", "* LIST () \"/\" {20}\r\nshort\r\n", nullptr},
      {"literal marker without CRLF", "* LIST () \"/\" {3}abc\r\n", nullptr},
      {"number beyond 32 bits", "* 4294967296 EXISTS\r\n", nullptr},
      {"UID beyond 32 bits", "* 1 FETCH (UID 99999999999)\r\n", nullptr},
      {"tagged without a status word", "A1 HELLO there\r\n", nullptr},
      {"FETCH without its closing parenthesis", "* 1 FETCH (UID 5\r\n", nullptr},
      {"FETCH item without a value", "* 1 FETCH (UID)\r\n", nullptr},
      {"RFC822.SIZE beyond 64 bits", "* 1 FETCH (RFC822.SIZE 18446744073709551616)\r\n", nullptr},
      {"lists nested beyond the bound", "* 1 FETCH (X " + std::string(200, '(') + std::string(200, ')') + ")\r\n",
       nullptr},
      {"line break inside response text", "* OK a\r\nb\r\n", nullptr},
      {"NUL in a quoted string", std::string("* LIST () \"/\" \"a\0b\"\r\n", 21), nullptr},
      {"garbage after EXISTS", "* 3 EXISTS now\r\n", nullptr},
      {"empty response", "\r\n", nullptr},
  };
  // Each case either runs its check or, when `check` is null, must be refused. The refused rows
  // cover missing or bare-LF endings, bad quoting and literals, numbers beyond 32 and 64 bits,
  // nesting beyond the bound, and trailing junk.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    std::string err;
    bool ok = parse_response(c.raw, r, err);
    if (c.check) {
      // A failed ASSERT returns from the whole test, so the cases after it are not run.
      ASSERT_TRUE(ok) << err;
      c.check(r);
    } else {
      // A refusal has to do two things: return false and leave a non-empty error message.
      EXPECT_FALSE(ok);
      EXPECT_FALSE(err.empty());
    }
  }
}

// Feeds `stream` to a framer in chunks of `chunk` bytes and returns the
// length it reports, or 0 when it never completes.
size_t frame_in_chunks(const std::string& stream, size_t chunk, Framer::State* last = nullptr) {
  // Every call to scan is given the whole prefix received so far, starting at byte 0, not just the
  // newest chunk. With a 10-byte stream and chunk 3, scan sees 3, 6, 9 and then 10 bytes.
  Framer f;
  size_t fed = 0;
  Framer::State st = Framer::State::need_more;
  while (fed < stream.size()) {
    // The min clamps the last chunk to the stream's end, which also ends the loop.
    fed = std::min(stream.size(), fed + chunk);
    st = f.scan(std::string_view(stream).substr(0, fed));
    // The loop stops at the first state other than need_more, whether complete or error. Anything
    // after the first response is therefore never looked at.
    if (st != Framer::State::need_more) break;
  }
  if (last) *last = st;
  // Only a complete frame reports a length. Error and need_more both return 0, and `last` tells
  // them apart.
  return st == Framer::State::complete ? f.length() : 0;
}

TEST(ImapFramer, FindsTheEndOfOneResponseWhateverTheChunks) {
  // The {12} literal spans CRLFs and a "{3}" that must not start a new literal. The framer has to
  // skip those 12 bytes by count, and the response ends at the final CRLF of `first`.
  const std::string first = "* 1 FETCH (UID 5 BODY[] {12}\r\nab\r\ncd\r\n{3}\r\n)\r\n";
  // A second response follows, so a correct frame stops at first.size() and not at the end of the
  // stream.
  const std::string stream = first + "A1 OK done\r\n";
  // Chunk 1 splits every CRLF and the literal marker across calls. Chunk 1000 delivers everything
  // in one call.
  for (size_t chunk : {1u, 2u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(frame_in_chunks(stream, chunk), first.size());
  }
  // A literal whose bytes have not all arrived asks for the rest.
  Framer f;
  // The marker asks for 10 bytes but only "abc" has arrived. wanted() reports the 7 bytes still
  // missing.
  EXPECT_EQ(f.scan("* LIST () \"/\" {10}\r\nabc"), Framer::State::need_more);
  EXPECT_EQ(f.wanted(), 7u);
}

TEST(ImapFramer, RefusesOversizedLinesAndLiterals) {
  Framer::State st;
  // The stream is only the marker line, so the refusal has to come from the declared size itself,
  // before any literal bytes arrive.
  EXPECT_EQ(frame_in_chunks("* LIST () \"/\" {99999999999}\r\n", 64, &st), 0u);
  EXPECT_EQ(st, Framer::State::error);
  // One byte over kMaxLiteralBytes is refused, so kMaxLiteralBytes is the largest literal size
  // allowed.
  EXPECT_EQ(frame_in_chunks("* 1 FETCH (BODY[] {" + std::to_string(kMaxLiteralBytes + 1) + "}\r\n", 64, &st), 0u);
  EXPECT_EQ(st, Framer::State::error);

  // This line holds kMaxLineBytes + 5 bytes with no CRLF. It is refused on its length alone,
  // without waiting for the line to end.
  std::string endless = "* OK " + std::string(kMaxLineBytes, 'x');
  Framer f;
  EXPECT_EQ(f.scan(endless), Framer::State::error);
  EXPECT_NE(f.error().find("too long"), std::string::npos);
}

TEST(ImapFramer, LiteralMarkerOnlyAtTheEndOfALine) {
  // A literal marker counts only as the last thing on the line. "{5+}" is read with size 5, while
  // a marker followed by text, empty braces, or a missing open brace are all no marker.
  EXPECT_EQ(literal_marker("* LIST () \"/\" {5}").kind, LiteralMarker::Kind::literal);
  EXPECT_EQ(literal_marker("A1 LOGIN {5+}").size, 5u);
  EXPECT_EQ(literal_marker("* OK {5} later").kind, LiteralMarker::Kind::none);
  EXPECT_EQ(literal_marker("* OK {}").kind, LiteralMarker::Kind::none);
  EXPECT_EQ(literal_marker("* OK 5}").kind, LiteralMarker::Kind::none);
}

}  // namespace
