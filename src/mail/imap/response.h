#pragma once
// IMAP server responses: framing of the byte stream into whole responses and
// parsing of one response into a value.
//
// Everything a server sends is hostile input. The framer bounds the size of a
// line, of a literal and of a whole response; the parser bounds nesting and
// never reads past the bytes it was given. This unit depends on the standard
// library only, so the fuzz target can build it on its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::imap {

// Size bounds. A line is the text between two literals (or the whole response
// when it has none); SEARCH answers of big folders make the longest lines.
inline constexpr size_t kMaxLineBytes = 8u << 20;
// One literal, e.g. a message body of a FETCH.
inline constexpr size_t kMaxLiteralBytes = 64u << 20;
// One response with all its literals.
inline constexpr size_t kMaxResponseBytes = 96u << 20;
// Depth of nested parenthesised lists (BODYSTRUCTURE, extension data).
inline constexpr int kMaxNesting = 48;

// Finds the end of one response at the front of a growing buffer: lines end
// with CRLF, and a line that ends with a literal marker {N} (or {N+}, ~{N})
// is continued by N raw bytes and another line. Scanning resumes where the
// last call stopped, so feeding a large literal in chunks stays linear.
class Framer {
 public:
  enum class State { need_more, complete, error };

  // `buf` holds the response from its first byte on, and must only grow
  // between calls until the state is complete or error.
  State scan(std::string_view buf);
  // Length of the complete response (including its final CRLF).
  size_t length() const { return end_; }
  // Bytes still missing before scanning can go on (at least 1 when need_more).
  size_t wanted() const;
  const std::string& error() const { return error_; }
  void reset() { *this = Framer(); }

 private:
  size_t line_start_ = 0;   // first byte of the current line
  size_t scanned_ = 0;      // bytes of the current line searched for CRLF
  size_t literal_left_ = 0; // bytes of a literal still to come
  size_t end_ = 0;
  std::string error_;
};

// Result of looking at the end of one line (without CRLF) for a literal
// marker: none, a literal of `size` bytes, or a marker whose size is refused.
struct LiteralMarker {
  enum class Kind { none, literal, too_large } kind = Kind::none;
  size_t size = 0;
};
LiteralMarker literal_marker(std::string_view line);

enum class Kind { tagged, untagged, continuation };
enum class Status { none, ok, no, bad, bye, preauth };

// Text after a status word: optional [CODE arg] and the human text.
struct RespText {
  std::string code;  // upper-cased atom, empty when there is none
  std::string arg;   // the code's argument as sent, without the brackets
  std::string text;
};

struct ListEntry {
  std::vector<std::string> attributes;  // as sent, backslash included
  std::optional<std::string> delimiter; // none for NIL
  std::string name;                     // as sent (modified UTF-7 stays)
};

struct FetchItem {
  uint32_t seq = 0;
  std::optional<uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::string> internal_date;
  std::optional<std::string> body;  // BODY[] (or RFC822); NIL gives none
  // BODY[HEADER], whole or from a partial fetch (or RFC822.HEADER).
  std::optional<std::string> header;
  std::optional<uint64_t> size;  // RFC822.SIZE
};

// What an untagged response is.
enum class Type {
  status,      // OK, NO, BAD, BYE, PREAUTH
  capability,
  list,        // LIST or LSUB
  search,
  flags,
  exists,
  recent,
  expunge,
  fetch,
  other,       // anything else (STATUS, ESEARCH, ENABLED, ...), kept as text
};

struct Response {
  Kind kind = Kind::untagged;
  std::string tag;               // tagged only
  Type type = Type::other;       // untagged only
  Status status = Status::none;  // tagged, and untagged status responses
  RespText text;                 // status responses; continuation text
  std::string name;              // untagged: the response name, upper-cased
  uint32_t number = 0;           // EXISTS, RECENT, EXPUNGE, FETCH
  std::vector<std::string> words; // CAPABILITY atoms, FLAGS
  std::vector<uint32_t> numbers; // SEARCH
  ListEntry list;
  FetchItem fetch;
};

// Parses one complete response as the Framer delimits it (final CRLF
// included). Returns false and an error description on malformed input.
bool parse_response(std::string_view raw, Response& out, std::string& error);

// Reads a resp-text code argument as a 32-bit number (UIDVALIDITY, UIDNEXT).
std::optional<uint32_t> code_number(const RespText& t);

}  // namespace tv::imap
