/*
 * Builds an IMAP command as a list of pieces, each holding protocol text and possibly a literal
 * that ends it. A literal closes its piece and opens an empty one, so text added later follows the
 * literal. Each argument method writes its own leading space. The first refusal is kept in status_
 * while building goes on, and wire_form joins the pieces with their {N} markers.
 */
#include "mail/imap/command.h"

namespace tv::imap {

bool has_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string quote_string(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool needs_literal(std::string_view s) {
  if (s.size() > kMaxQuotedBytes) return true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

Command& Command::raw(std::string_view text) {
  // Only a status that is still a success is replaced, so the first refusal is the one kept; the
  // text is appended either way.
  if (status_ && has_line_break_or_nul(text)) status_ = fail("command text contains a line break or NUL");
  pieces_.back().text.append(text);
  return *this;
}

Command& Command::arg_raw(std::string_view text) {
  pieces_.back().text.push_back(' ');
  return raw(text);
}

Command& Command::arg_string(std::string_view value) {
  if (has_line_break_or_nul(value)) {
    // A refused value adds nothing to the command, not even its space.
    if (status_) status_ = fail("argument contains a line break or NUL");
    return *this;
  }
  if (!needs_literal(value)) {
    pieces_.back().text.push_back(' ');
    pieces_.back().text.append(quote_string(value));
    return *this;
  }
  return arg_literal(value);
}

Command& Command::arg_literal(std::string_view bytes) {
  Piece& cur = pieces_.back();
  cur.text.push_back(' ');
  cur.has_literal = true;
  cur.literal.assign(bytes);
  // The fresh empty piece is where later text goes, after the literal on the wire.
  pieces_.push_back(Piece{});
  return *this;
}

Command& Command::append(const Command& other) {
  // This command's own failure wins; the other's is taken only while this one still succeeds.
  if (status_ && !other.status_) status_ = other.status_;
  bool first = true;
  for (const Piece& p : other.pieces_) {
    // The other's first piece joins the current last piece. That piece never holds a literal,
    // because arg_literal always opens a new one after it, so overwriting the literal fields loses
    // nothing.
    if (first) {
      Piece& cur = pieces_.back();
      cur.text += p.text;
      cur.has_literal = p.has_literal;
      cur.literal = p.literal;
      first = false;
    } else {
      pieces_.push_back(p);
    }
  }
  return *this;
}

std::string Command::wire_form() const {
  std::string out;
  for (const Piece& p : pieces_) {
    out += p.text;
    if (p.has_literal) {
      out += "{" + std::to_string(p.literal.size()) + "}\r\n";
      out += p.literal;
    }
  }
  return out;
}

}  // namespace tv::imap
