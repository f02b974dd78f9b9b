/*
 * Splits a server's byte stream into whole IMAP responses and reads each one into a Response.
 * Framer::scan searches a growing buffer for CRLF. A line ending in a literal marker continues
 * past its N raw bytes, and a line without one completes the response. parse_response passes those
 * bytes to Parser, a recursive-descent reader with a cursor p_ into a string_view. Its methods
 * advance p_ on success and return false with an error naming the byte offset, and depth_ bounds
 * the recursion of skip_value. code_number then reads a response code's argument.
 */
#include "mail/imap/response.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"

namespace tv::imap {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ATOM-CHAR of the protocol: any 7-bit printable except the atom-specials.
// `allow_bracket` also admits ']' (ASTRING-CHAR).
bool is_atom_char(char c, bool allow_bracket) {
  // Control bytes, space, DEL and every 8-bit byte end an atom.
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '{': case '%': case '*': case '"': case '\\':
      return false;
    case ']':
      return allow_bracket;
    default:
      return true;
  }
}

class Parser {
 public:
  Parser(std::string_view s, std::string& err) : s_(s), err_(err) {}

  // A leading '+' is a continuation and "* " starts untagged data; anything else must be a tag.
  bool parse(Response& r) {
    if (!strip_crlf()) return false;
    if (at('+')) return continuation(r);
    if (at('*')) {
      ++p_;
      if (!sp()) return false;
      r.kind = Kind::untagged;
      return untagged(r);
    }
    r.kind = Kind::tagged;
    return tagged(r);
  }

 private:
  std::string_view s_;  // the response without its final CRLF
  size_t p_ = 0;
  std::string& err_;
  int depth_ = 0;

  bool fail(const char* what) {
    // The offset is p_ at the failure, so each caller moves p_ to the offending byte before
    // failing.
    err_ = std::string(what) + " at byte " + std::to_string(p_);
    return false;
  }
  bool eof() const { return p_ >= s_.size(); }
  bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }
  bool sp() {
    if (!at(' ')) return fail("expected a space");
    ++p_;
    return true;
  }
  bool expect(char c, const char* what) {
    if (!at(c)) return fail(what);
    ++p_;
    return true;
  }
  bool end() {
    if (!eof()) return fail("unexpected data at the end of a response");
    return true;
  }

  bool strip_crlf() {
    // p_ is set to the size so the error names the end of the input.
    if (s_.size() < 2 || s_.substr(s_.size() - 2) != "\r\n") {
      p_ = s_.size();
      return fail("response does not end with CRLF");
    }
    // After this, eof() marks the end of the response, while CRLFs inside literals stay in s_.
    s_.remove_suffix(2);
    if (s_.empty()) return fail("empty response");
    return true;
  }

  // The rest of the response as plain text: no line break may be inside
  // (only a literal could have put one there).
  bool rest_text(std::string& out) {
    // Everything left is taken, including bytes that sit after a literal inside this text.
    std::string_view t = s_.substr(p_);
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\r' || t[i] == '\n' || t[i] == '\0') {
        p_ += i;
        return fail("control character in response text");
      }
    }
    out.assign(t);
    p_ = s_.size();
    return true;
  }

  bool atom(std::string& out, bool allow_bracket) {
    // The atom runs to the first byte that is not an atom character, and an empty atom fails.
    size_t b = p_;
    while (p_ < s_.size() && is_atom_char(s_[p_], allow_bracket)) ++p_;
    if (p_ == b) return fail("expected an atom");
    out.assign(s_.substr(b, p_ - b));
    return true;
  }

  bool number(uint32_t& out) {
    size_t b = p_;
    uint64_t v = 0;
    while (p_ < s_.size() && is_digit(s_[p_])) {
      // The bound is checked after each digit, so 4294967295 is accepted, 4294967296 fails, and a
      // long digit run cannot overflow v.
      v = v * 10 + static_cast<uint64_t>(s_[p_] - '0');
      if (v > 0xffffffffull) return fail("number out of range");
      ++p_;
    }
    if (p_ == b) return fail("expected a number");
    out = static_cast<uint32_t>(v);
    return true;
  }

  // RFC822.SIZE is a 64-bit number since IMAP4rev2.
  bool number64(uint64_t& out) {
    size_t b = p_;
    uint64_t v = 0;
    while (p_ < s_.size() && is_digit(s_[p_])) {
      const auto d = static_cast<uint64_t>(s_[p_] - '0');
      // The test keeps v*10+d within 64 bits. With v = 1844674407370955161, d = 5 passes and gives
      // UINT64_MAX, while d = 6 fails.
      if (v > (UINT64_MAX - d) / 10) return fail("number out of range");
      v = v * 10 + d;
      ++p_;
    }
    if (p_ == b) return fail("expected a number");
    out = v;
    return true;
  }

  bool quoted(std::string& out) {
    if (!expect('"', "expected a quoted string")) return false;
    out.clear();
    while (true) {
      if (eof()) return fail("unterminated quoted string");
      char c = s_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\r' || c == '\n' || c == '\0') return fail("control character in quoted string");
      if (c == '\\') {
        ++p_;
        if (eof() || (s_[p_] != '"' && s_[p_] != '\\')) return fail("invalid escape in quoted string");
        c = s_[p_];
      }
      out.push_back(c);
      ++p_;
    }
  }

  bool literal(std::string& out) {
    // "{N}", "{N+}" and "~{N}" are all accepted, and the '+' and '~' are dropped.
    if (at('~')) ++p_;  // literal8 (BINARY)
    if (!expect('{', "expected a literal")) return false;
    size_t b = p_;
    uint64_t n = 0;
    while (p_ < s_.size() && is_digit(s_[p_])) {
      n = n * 10 + static_cast<uint64_t>(s_[p_] - '0');
      // Checking the size per digit stops the digit run before n can overflow.
      if (n > kMaxLiteralBytes) return fail("literal too large");
      ++p_;
    }
    if (p_ == b) return fail("expected a literal size");
    if (at('+')) ++p_;
    if (!expect('}', "expected '}' after a literal size")) return false;
    // Because the final CRLF was stripped, a marker at the very end of the response fails here.
    if (s_.size() - p_ < 2 || s_.substr(p_, 2) != "\r\n") return fail("expected CRLF after a literal size");
    p_ += 2;
    // The remaining length is compared with n instead of adding n to p_, so a large n cannot wrap.
    if (s_.size() - p_ < n) return fail("literal runs past the end of the response");
    out.assign(s_.substr(p_, static_cast<size_t>(n)));
    p_ += static_cast<size_t>(n);
    return true;
  }

  // NIL is matched in any case, and only when no astring character follows. "NIL)" is NIL, but
  // "NILX" is not.
  bool is_nil() const {
    return s_.size() - p_ >= 3 && iequals_ascii(s_.substr(p_, 3), "NIL") &&
           (s_.size() - p_ == 3 || !is_atom_char(s_[p_ + 3], true));
  }

  bool string(std::string& out) {
    if (at('"')) return quoted(out);
    if (at('{') || at('~')) return literal(out);
    return fail("expected a string");
  }

  bool nstring(std::optional<std::string>& out) {
    if (is_nil()) {
      p_ += 3;
      out.reset();
      return true;
    }
    std::string v;
    if (!string(v)) return false;
    out = std::move(v);
    return true;
  }

  bool astring(std::string& out) {
    // An astring is a quoted string or literal when it starts like one, otherwise an atom that may
    // contain ']'.
    if (at('"') || at('{') || at('~')) return string(out);
    return atom(out, true);
  }

  // A flag or a LIST attribute: "\" followed by an atom (or "*"), or an atom.
  bool flag(std::string& out) {
    // The flag is kept as sent, backslash included; "*" is accepted only right after a backslash.
    size_t b = p_;
    if (at('\\')) {
      ++p_;
      if (at('*')) {
        ++p_;
      } else {
        std::string a;
        if (!atom(a, false)) return false;
      }
    } else {
      std::string a;
      if (!atom(a, false)) return false;
    }
    out.assign(s_.substr(b, p_ - b));
    return true;
  }

  bool flag_list(std::vector<std::string>& out) {
    if (!expect('(', "expected '('")) return false;
    out.clear();
    // An unterminated list fails in sp or atom at the end, because at(')') is false at eof.
    while (!at(')')) {
      if (!out.empty() && !sp()) return false;
      std::string f;
      if (!flag(f)) return false;
      out.push_back(std::move(f));
    }
    ++p_;
    return true;
  }

  // Skips one value of any shape: NIL, number, atom, string, or a
  // parenthesised list of values. Used for data this client does not read.
  bool skip_value() {
    if (eof()) return fail("expected a value");
    char c = s_[p_];
    if (c == '(') {
      // depth_ counts open parentheses over the recursion and is decremented on each close.
      if (++depth_ > kMaxNesting) return fail("lists nested too deeply");
      ++p_;
      bool first = true;
      while (!at(')')) {
        if (eof()) return fail("unterminated list");
        if (!first && !sp()) return false;
        first = false;
        // A space right before ')' is tolerated, so "(a )" and "()" both pass.
        if (at(')')) break;
        if (!skip_value()) return false;
      }
      ++p_;
      --depth_;
      return true;
    }
    // A '~' counts as a literal8 prefix only when '{' follows; otherwise it is part of a bare
    // value.
    if (c == '"' || c == '{' || (c == '~' && p_ + 1 < s_.size() && s_[p_ + 1] == '{')) {
      std::string ignored;
      return string(ignored);
    }
    // A bare value (NIL, number, atom, "\Seen", BODY[...]) runs to a space, parenthesis, quote,
    // brace or control byte.
    size_t b = p_;
    while (p_ < s_.size()) {
      char d = s_[p_];
      if (d == ' ' || d == '(' || d == ')' || d == '"' || d == '{' || d == '\r' || d == '\n' || d == '\0')
        break;
      ++p_;
    }
    if (p_ == b) return fail("expected a value");
    return true;
  }

  bool resp_text(RespText& t) {
    // The code is an atom without ']', and its argument is the raw text up to the first ']', so an
    // argument cannot contain ']'.
    if (at('[')) {
      ++p_;
      std::string code;
      if (!atom(code, false)) return false;
      t.code = ascii_upper(code);
      if (at(' ')) {
        ++p_;
        size_t b = p_;
        while (p_ < s_.size() && s_[p_] != ']') {
          if (s_[p_] == '\r' || s_[p_] == '\n' || s_[p_] == '\0') return fail("control character in response code");
          ++p_;
        }
        t.arg.assign(s_.substr(b, p_ - b));
      }
      if (!expect(']', "expected ']' after a response code")) return false;
      // One space after ']' is dropped; the human text may be empty.
      if (at(' ')) ++p_;
    }
    return rest_text(t.text);
  }

  bool continuation(Response& r) {
    r.kind = Kind::continuation;
    ++p_;
    // The space after '+' is optional.
    if (at(' ')) ++p_;
    return rest_text(r.text.text);
  }

  static Status status_of(std::string_view w) {
    if (iequals_ascii(w, "OK")) return Status::ok;
    if (iequals_ascii(w, "NO")) return Status::no;
    if (iequals_ascii(w, "BAD")) return Status::bad;
    if (iequals_ascii(w, "BYE")) return Status::bye;
    if (iequals_ascii(w, "PREAUTH")) return Status::preauth;
    return Status::none;
  }

  bool tagged(Response& r) {
    // A tag uses astring characters except '+', and it must be followed by a space.
    size_t b = p_;
    while (p_ < s_.size() && is_atom_char(s_[p_], true) && s_[p_] != '+') ++p_;
    if (p_ == b) return fail("expected a tag");
    r.tag.assign(s_.substr(b, p_ - b));
    if (!sp()) return false;
    std::string word;
    if (!atom(word, false)) return false;
    r.status = status_of(word);
    // BYE and PREAUTH are accepted only untagged.
    if (r.status != Status::ok && r.status != Status::no && r.status != Status::bad)
      return fail("tagged response without OK, NO or BAD");
    // A status word with nothing after it is complete.
    if (eof()) return true;
    if (!sp()) return false;
    return resp_text(r.text);
  }

  bool untagged(Response& r) {
    // A leading number marks message data. EXISTS, RECENT, EXPUNGE and FETCH are read and must end
    // the response; any other name after a number is skipped.
    if (!eof() && is_digit(s_[p_])) {
      if (!number(r.number)) return false;
      if (!sp()) return false;
      std::string word;
      if (!atom(word, false)) return false;
      r.name = ascii_upper(word);
      if (r.name == "EXISTS") r.type = Type::exists;
      else if (r.name == "RECENT") r.type = Type::recent;
      else if (r.name == "EXPUNGE") r.type = Type::expunge;
      else if (r.name == "FETCH") {
        r.type = Type::fetch;
        r.fetch.seq = r.number;
        if (!sp() || !msg_att(r.fetch)) return false;
      } else {
        r.type = Type::other;
        if (at(' ')) ++p_;
        p_ = s_.size();  // unknown data after a number is not looked at
        return true;
      }
      return end();
    }
    std::string word;
    if (!atom(word, false)) return false;
    r.name = ascii_upper(word);
    // The status word is compared case-insensitively, so "ok" becomes a status response too.
    r.status = status_of(word);
    if (r.status != Status::none) {
      r.type = Type::status;
      if (eof()) return true;
      if (!sp()) return false;
      return resp_text(r.text);
    }
    if (r.name == "CAPABILITY") {
      r.type = Type::capability;
      while (at(' ')) {
        ++p_;
        if (eof()) break;  // tolerate a trailing space
        std::string a;
        if (!atom(a, false)) return false;
        r.words.push_back(std::move(a));
      }
      return end();
    }
    if (r.name == "LIST" || r.name == "LSUB") {
      r.type = Type::list;
      return sp() && mailbox_list(r.list);
    }
    if (r.name == "SEARCH") {
      r.type = Type::search;
      while (at(' ')) {
        ++p_;
        if (eof()) break;
        if (at('(')) {  // (MODSEQ n) of CONDSTORE
          if (!skip_value()) return false;
          continue;
        }
        uint32_t n = 0;
        // Only numbers and parenthesised values may appear, so anything else after a space fails.
        if (!number(n)) return false;
        r.numbers.push_back(n);
      }
      return end();
    }
    if (r.name == "FLAGS") {
      r.type = Type::flags;
      // FLAGS must be exactly one flag list with nothing after it.
      return sp() && flag_list(r.words) && end();
    }
    r.type = Type::other;
    if (at(' ')) ++p_;
    p_ = s_.size();
    return true;
  }

  bool mailbox_list(ListEntry& e) {
    if (!flag_list(e.attributes)) return false;
    if (!sp()) return false;
    // The delimiter is NIL or a quoted string; a literal is refused.
    if (is_nil()) {
      p_ += 3;
      e.delimiter.reset();
    } else {
      std::string d;
      if (!quoted(d)) return false;
      e.delimiter = std::move(d);
    }
    if (!sp()) return false;
    if (!astring(e.name)) return false;
    while (at(' ')) {  // extended data of LIST-EXTENDED
      ++p_;
      if (!skip_value()) return false;
    }
    return end();
  }

  // One data item name of a FETCH answer, with its section and origin:
  // BODY[HEADER.FIELDS (X)]<0> gives name BODY and section HEADER.FIELDS (X).
  bool fetch_item_name(std::string& name, std::optional<std::string>& section) {
    // '[' and '<' stop the name, since '[' is an atom character, and the name is upper-cased.
    size_t b = p_;
    while (p_ < s_.size() && is_atom_char(s_[p_], false) && s_[p_] != '[' && s_[p_] != '<') ++p_;
    if (p_ == b) return fail("expected a FETCH item name");
    name = ascii_upper(s_.substr(b, p_ - b));
    section.reset();
    if (at('[')) {
      ++p_;
      size_t sb = p_;
      // Parentheses are counted and quoted strings are skipped whole, so a ']' inside "(...)" or
      // quotes does not end the section. Only a ']' at depth zero or below does.
      int nest = 0;
      while (true) {
        if (eof()) return fail("unterminated section");
        char c = s_[p_];
        if (c == '\r' || c == '\n' || c == '\0') return fail("control character in section");
        if (c == '"') {
          std::string ignored;
          if (!quoted(ignored)) return false;
          continue;
        }
        if (c == '(') {
          if (++nest > kMaxNesting) return fail("section nested too deeply");
        } else if (c == ')') {
          --nest;
        } else if (c == ']' && nest <= 0) {
          break;
        }
        ++p_;
      }
      // The section is the raw text between the brackets, e.g. "HEADER.FIELDS (X)".
      section = std::string(s_.substr(sb, p_ - sb));
      ++p_;
    }
    if (at('<')) {
      ++p_;
      uint32_t origin = 0;
      // The origin is read and dropped, so BODY[HEADER]<0> fills header just as BODY[HEADER] does.
      if (!number(origin) || !expect('>', "expected '>' after an origin")) return false;
    }
    return true;
  }

  bool msg_att(FetchItem& f) {
    if (!expect('(', "expected '(' after FETCH")) return false;
    bool first = true;
    while (!at(')')) {
      if (eof()) return fail("unterminated FETCH data");
      if (!first && !sp()) return false;
      first = false;
      std::string name;
      std::optional<std::string> section;
      if (!fetch_item_name(name, section)) return false;
      if (!sp()) return false;
      // An item is stored only when its name and section shape match; a repeated item overwrites
      // the earlier one.
      if (name == "UID" && !section) {
        uint32_t u = 0;
        if (!number(u)) return false;
        f.uid = u;
      } else if (name == "FLAGS" && !section) {
        std::vector<std::string> fl;
        if (!flag_list(fl)) return false;
        f.flags = std::move(fl);
      } else if (name == "INTERNALDATE" && !section) {
        std::optional<std::string> d;
        if (!nstring(d)) return false;
        f.internal_date = std::move(d);
      } else if ((name == "BODY" && section && section->empty()) || (name == "RFC822" && !section)) {
        std::optional<std::string> body;
        if (!nstring(body)) return false;
        f.body = std::move(body);
      } else if ((name == "BODY" && section && ascii_upper(*section) == "HEADER") ||
                 (name == "RFC822.HEADER" && !section)) {
        // The section is upper-cased before the comparison, so BODY[header] fills header too.
        std::optional<std::string> header;
        if (!nstring(header)) return false;
        f.header = std::move(header);
      } else if (name == "RFC822.SIZE" && !section) {
        uint64_t n = 0;
        if (!number64(n)) return false;
        f.size = n;
      } else {
        if (!skip_value()) return false;
      }
    }
    // After the closing parenthesis nothing may follow.
    ++p_;
    return end();
  }
};

}  // namespace

// Reads the marker backward from the end: '}', an optional '+', at least one digit, then '{'. "...
// {12}" and "~{12+}" give 12 (the '~' is not looked at). "{}" and a line starting with digits give
// none.
LiteralMarker literal_marker(std::string_view line) {
  LiteralMarker m;
  if (line.empty() || line.back() != '}') return m;
  size_t j = line.size() - 1;
  if (j > 0 && line[j - 1] == '+') --j;
  size_t digits_end = j;
  while (j > 0 && is_digit(line[j - 1])) --j;
  if (j == digits_end || j == 0 || line[j - 1] != '{') return m;
  std::string_view digits = line.substr(j, digits_end - j);
  uint64_t n = 0;
  for (char c : digits) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // The bound is applied per digit, so any number of digits is refused before n can overflow.
    if (n > kMaxLiteralBytes) {
      m.kind = LiteralMarker::Kind::too_large;
      return m;
    }
  }
  m.kind = LiteralMarker::Kind::literal;
  m.size = static_cast<size_t>(n);
  return m;
}

Framer::State Framer::scan(std::string_view buf) {
  // Both results are sticky; reset() is needed before framing the next response.
  if (!error_.empty()) return State::error;
  if (end_ != 0) return State::complete;
  while (true) {
    // The buffer ends inside a literal, and the missing bytes are remembered for wanted(). With
    // line_start_ = 100 and 60 bytes, 40 are wanted.
    if (buf.size() < line_start_) {
      literal_left_ = line_start_ - buf.size();
      return State::need_more;
    }
    literal_left_ = 0;
    // The search resumes one byte before where the last one stopped, so a CR at the old end
    // followed by a newly arrived LF is still found.
    size_t from = line_start_ + (scanned_ > 0 ? scanned_ - 1 : 0);
    size_t pos = buf.find("\r\n", from);
    if (pos == std::string_view::npos) {
      // The bytes searched so far are recorded so the next call does not rescan them.
      scanned_ = buf.size() - line_start_;
      if (scanned_ > kMaxLineBytes) {
        error_ = "response line too long";
        return State::error;
      }
      // The whole buffer is bounded even while a single line is still growing.
      if (buf.size() > kMaxResponseBytes) {
        error_ = "response too large";
        return State::error;
      }
      return State::need_more;
    }
    size_t len = pos - line_start_;
    if (len > kMaxLineBytes) {
      error_ = "response line too long";
      return State::error;
    }
    LiteralMarker m = literal_marker(buf.substr(line_start_, len));
    if (m.kind == LiteralMarker::Kind::too_large) {
      error_ = "literal too large";
      return State::error;
    }
    // next is the first byte after the line's CRLF and its literal. With CRLF at 20 and {5}, next
    // is 27.
    size_t next = pos + 2 + (m.kind == LiteralMarker::Kind::literal ? m.size : 0);
    if (next > kMaxResponseBytes) {
      error_ = "response too large";
      return State::error;
    }
    // A line without a marker ends the response at its CRLF.
    if (m.kind == LiteralMarker::Kind::none) {
      end_ = next;
      return State::complete;
    }
    // The next line starts after the literal. The loop goes on, and it may return need_more if the
    // literal has not fully arrived.
    line_start_ = next;
    scanned_ = 0;
  }
}

// While only CRLF is being searched for, one more byte can be enough.
size_t Framer::wanted() const { return literal_left_ > 0 ? literal_left_ : 1; }

bool parse_response(std::string_view raw, Response& out, std::string& error) {
  // Clearing out first keeps fields from an earlier response from surviving a failed parse.
  out = Response();
  error.clear();
  Parser p(raw, error);
  return p.parse(out);
}

std::optional<uint32_t> code_number(const RespText& t) {
  // At most ten digits keeps the 64-bit sum below overflow (9999999999), and the range check that
  // follows rejects values above 32 bits. Empty text or any non-digit gives no number.
  if (t.arg.empty() || t.arg.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : t.arg) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xffffffffull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace tv::imap
