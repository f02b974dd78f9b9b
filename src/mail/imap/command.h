#pragma once
// Building IMAP command lines from protocol text and string arguments.
//
// Every string that comes from outside (mailbox names, login fields,
// Message-IDs) goes through `string()`: it is sent as a quoted string with
// backslash and double quote escaped, or as a literal when it holds 8-bit
// bytes or is long. CR, LF and NUL are refused outright, so no argument can
// end a command early or smuggle in a second one.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tv::imap {

// Longest string sent quoted; longer ones go as literals.
inline constexpr size_t kMaxQuotedBytes = 1024;

// Protocol text or a string argument contains CR, LF or NUL.
bool has_line_break_or_nul(std::string_view s);

// The quoted form: "..." with \ and " escaped. The caller checked that the
// text holds no CR, LF or NUL.
std::string quote_string(std::string_view s);

// True when the string must travel as a literal (8-bit bytes or long).
bool needs_literal(std::string_view s);

class Command {
 public:
  // One piece of the command: protocol text, then optionally a literal that
  // the server must invite with a continuation before it is sent.
  struct Piece {
    std::string text;
    bool has_literal = false;
    std::string literal;
  };

  // Protocol text written by this program ("UID FETCH", "(UID FLAGS)", ...).
  Command& raw(std::string_view text);
  // One space, then the text.
  Command& arg_raw(std::string_view text);
  // One space, then the string as a quoted string or a literal.
  Command& arg_string(std::string_view value);
  // One space, then the bytes as a literal no matter what they hold
  // (APPEND of a whole message; line breaks are its content).
  Command& arg_literal(std::string_view bytes);

  // Appends another command's pieces (criteria built apart).
  Command& append(const Command& other);

  // The first refusal met while building, or success.  Spelled tv::Status:
  // imap/response.h declares an imap::Status of its own, and a file that
  // includes it first would otherwise give this class another layout.
  const tv::Status& status() const { return status_; }
  const std::vector<Piece>& pieces() const { return pieces_; }
  // The command as it would travel, literals inlined with their {N} markers;
  // for tests.
  std::string wire_form() const;

 private:
  std::vector<Piece> pieces_{Piece{}};
  tv::Status status_;
};

}  // namespace tv::imap
