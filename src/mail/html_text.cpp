#include "mail/html_text.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/text.h"
#include "core/unicode.h"

namespace tv {

namespace {

struct Entity {
  const char* name;
  char32_t cp;
};

// The named references that occur in real mail; unknown names stay as text.
constexpr Entity kEntities[] = {
    {"amp", '&'},       {"lt", '<'},         {"gt", '>'},         {"quot", '"'},
    {"apos", '\''},     {"nbsp", 0xA0},      {"copy", 0xA9},      {"reg", 0xAE},
    {"trade", 0x2122},  {"hellip", 0x2026},  {"mdash", 0x2014},   {"ndash", 0x2013},
    {"lsquo", 0x2018},  {"rsquo", 0x2019},   {"sbquo", 0x201A},   {"ldquo", 0x201C},
    {"rdquo", 0x201D},  {"bdquo", 0x201E},   {"bull", 0x2022},    {"middot", 0xB7},
    {"euro", 0x20AC},   {"pound", 0xA3},     {"yen", 0xA5},       {"cent", 0xA2},
    {"laquo", 0xAB},    {"raquo", 0xBB},     {"times", 0xD7},     {"divide", 0xF7},
    {"deg", 0xB0},      {"plusmn", 0xB1},    {"para", 0xB6},      {"sect", 0xA7},
    {"shy", 0xAD},      {"zwnj", 0x200C},    {"zwj", 0x200D},     {"ensp", 0x2002},
    {"emsp", 0x2003},   {"thinsp", 0x2009},  {"iexcl", 0xA1},     {"iquest", 0xBF},
    {"agrave", 0xE0},   {"aacute", 0xE1},    {"acirc", 0xE2},     {"atilde", 0xE3},
    {"auml", 0xE4},     {"aring", 0xE5},     {"aelig", 0xE6},     {"ccedil", 0xE7},
    {"egrave", 0xE8},   {"eacute", 0xE9},    {"ecirc", 0xEA},     {"euml", 0xEB},
    {"igrave", 0xEC},   {"iacute", 0xED},    {"icirc", 0xEE},     {"iuml", 0xEF},
    {"ntilde", 0xF1},   {"ograve", 0xF2},    {"oacute", 0xF3},    {"ocirc", 0xF4},
    {"otilde", 0xF5},   {"ouml", 0xF6},      {"oslash", 0xF8},    {"ugrave", 0xF9},
    {"uacute", 0xFA},   {"ucirc", 0xFB},     {"uuml", 0xFC},      {"yacute", 0xFD},
    {"yuml", 0xFF},     {"szlig", 0xDF},     {"Agrave", 0xC0},    {"Aacute", 0xC1},
    {"Acirc", 0xC2},    {"Atilde", 0xC3},    {"Auml", 0xC4},      {"Aring", 0xC5},
    {"AElig", 0xC6},    {"Ccedil", 0xC7},    {"Egrave", 0xC8},    {"Eacute", 0xC9},
    {"Ecirc", 0xCA},    {"Euml", 0xCB},      {"Igrave", 0xCC},    {"Iacute", 0xCD},
    {"Icirc", 0xCE},    {"Iuml", 0xCF},      {"Ntilde", 0xD1},    {"Ograve", 0xD2},
    {"Oacute", 0xD3},   {"Ocirc", 0xD4},     {"Otilde", 0xD5},    {"Ouml", 0xD6},
    {"Oslash", 0xD8},   {"Ugrave", 0xD9},    {"Uacute", 0xDA},    {"Ucirc", 0xDB},
    {"Uuml", 0xDC},     {"Yacute", 0xDD},    {"rarr", 0x2192},    {"larr", 0x2190},
    {"check", 0x2713},  {"hearts", 0x2665},  {"star", 0x2606},    {"ge", 0x2265},
    {"le", 0x2264},     {"ne", 0x2260},
};

class TextWriter {
 public:
  void put(char32_t cp) {
    if (cp == 0) return;
    if (is_unicode_space(cp)) {
      pending_space_ = !out_.empty() && out_.back() != '\n';
      return;
    }
    if (pending_space_) out_ += ' ';
    pending_space_ = false;
    append_utf8(out_, cp);
  }
  void line_feed() {
    out_ += '\n';
    pending_space_ = false;
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool pending_space_ = false;
};

// Decodes a character reference starting at s[i] == '&'.  On success writes
// the character, advances i past the reference and returns true.
bool decode_reference(std::string_view s, size_t& i, char32_t& cp) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = false;
    if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) {
      hex = true;
      ++j;
    }
    const size_t digits_start = j;
    uint64_t v = 0;
    while (j < s.size()) {
      const char c = s[j];
      const int d = hex_digit_value(c);
      if (d < 0 || (!hex && d > 9)) break;
      if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      ++j;
    }
    if (j == digits_start) return false;
    if (j < s.size() && s[j] == ';') ++j;
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
    cp = static_cast<char32_t>(v);
    i = j;
    return true;
  }
  const size_t name_start = j;
  while (j < s.size() && is_ascii_alnum(s[j]) && j - name_start < 32) ++j;
  if (j == name_start || j >= s.size() || s[j] != ';') return false;
  const std::string_view name = s.substr(name_start, j - name_start);
  for (const auto& e : kEntities) {
    if (name == e.name) {
      cp = e.cp;
      i = j + 1;
      return true;
    }
  }
  return false;
}

// End of a tag that starts at `lt` ('<'): the position after its '>', with
// quoted attribute values skipped; the end of the text when it never closes.
size_t tag_end(std::string_view s, size_t lt) {
  char quote = 0;
  for (size_t j = lt + 1; j < s.size(); ++j) {
    const char c = s[j];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      // Quotes only matter inside attribute values (after '=').
      size_t k = j;
      while (k > lt && (s[k - 1] == ' ' || s[k - 1] == '\t' || s[k - 1] == '\n' || s[k - 1] == '\r'))
        --k;
      if (k > lt && s[k - 1] == '=') quote = c;
    } else if (c == '>') {
      return j + 1;
    }
  }
  return s.size();
}

// What the markup of a text leaves: runs of text between the tags (views
// into the text read) and line feeds.
struct Run {
  std::string_view text;
  bool line_feed = false;
};

class RunList {
 public:
  explicit RunList(std::string_view s) : s_(s) {}
  // The text from the end of the last tag up to `at`, then a tag that ends at `resume`.
  void tag(size_t at, size_t resume, bool line_feed) {
    text_up_to(at);
    if (line_feed) runs_.push_back({{}, true});
    start_ = resume;
  }
  std::vector<Run> finish() {
    text_up_to(s_.size());
    return std::move(runs_);
  }

 private:
  void text_up_to(size_t at) {
    if (at > start_) runs_.push_back({s_.substr(start_, at - start_), false});
  }
  std::string_view s_;
  size_t start_ = 0;
  std::vector<Run> runs_;
};

// Markup::html: tags as a browser's tokenizer reads them.
std::vector<Run> read_html_markup(std::string_view s) {
  RunList runs(s);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<' || i + 1 >= s.size()) {
      ++i;
      continue;
    }
    const char n = s[i + 1];
    if (s.compare(i, 4, "<!--") == 0) {
      const size_t e = s.find("-->", i + 4);
      const size_t resume = e == std::string_view::npos ? s.size() : e + 3;
      runs.tag(i, resume, false);
      i = resume;
      continue;
    }
    if (!is_ascii_alpha(n) && n != '/' && n != '!' && n != '?') {
      ++i;  // a '<' that starts no tag is text
      continue;
    }
    const size_t end = tag_end(s, i);
    size_t k = i + 1;
    const bool closing = s[k] == '/';
    if (closing) ++k;
    std::string name;
    while (k < end && is_ascii_alnum(s[k]) && name.size() < 16) name += ascii_lower(s[k++]);
    const bool self_closing = end >= 2 && s[end - 2] == '/' && s[end - 1] == '>';
    size_t resume = end;
    if (!closing && !self_closing &&
        (name == "head" || name == "style" || name == "script" || name == "template")) {
      // Drop the element's content up to its closing tag; a head also
      // ends where the body begins.
      size_t stop = ifind_ascii(s, "</" + name, end);
      if (name == "head") stop = std::min(stop, ifind_ascii(s, "<body", end));
      if (stop == std::string_view::npos) {
        resume = s.size();
      } else if (s.compare(stop, 2, "</") == 0) {
        resume = tag_end(s, stop);
      } else {
        resume = stop;
      }
    }
    runs.tag(i, resume, name == "br" || (name == "p" && closing));
    i = resume;
  }
  return runs.finish();
}

// Markup::patterns, first step: every element opened by a tag whose name
// starts with style, script or head is dropped, from its '<' to the end of
// the first closing style, script or head tag after its '>'.  An opening
// tag without such a closing tag stays.
std::string drop_hidden_blocks(std::string_view s) {
  const std::string low = ascii_lower(s);
  // Every closing tag, in text order: (start, end).
  std::vector<std::pair<size_t, size_t>> closings;
  for (size_t p = low.find("</"); p != std::string::npos; p = low.find("</", p + 1)) {
    for (std::string_view name : {"style>", "script>", "head>"}) {
      if (low.compare(p + 2, name.size(), name) == 0) {
        closings.emplace_back(p, p + 2 + name.size());
        break;
      }
    }
  }
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  size_t p = low.find('<');
  while (p != std::string::npos) {
    bool opening = false;
    for (std::string_view name : {"style", "script", "head"})
      if (low.compare(p + 1, name.size(), name) == 0) opening = true;
    if (opening) {
      const size_t gt = low.find('>', p + 1);
      if (gt == std::string::npos) break;  // no later tag can be complete either
      auto it = std::lower_bound(closings.begin(), closings.end(), std::make_pair(gt + 1, size_t{0}));
      if (it != closings.end()) {
        out.append(s.substr(copied, p - copied));
        copied = it->second;
        p = low.find('<', copied);
        continue;
      }
    }
    p = low.find('<', p + 1);
  }
  out.append(s.substr(copied));
  return out;
}

// Markup::patterns: the end of a line break written as one of the patterns
// at s[i] == '<' ("<br>", "<br/>", "<br />" with blanks before the slash,
// or the closing tag of a block element, in any case); 0 when there is none.
size_t pattern_line_break_end(std::string_view s, size_t i) {
  static constexpr std::string_view kBlocks[] = {"p",  "div", "li", "tr", "h1", "h2", "h3",
                                                 "h4", "h5",  "h6", "blockquote", "table"};
  if (i + 2 < s.size() && ascii_lower(s[i + 1]) == 'b' && ascii_lower(s[i + 2]) == 'r') {
    size_t j = i + 3;
    while (j < s.size() && is_ascii_space(s[j]) && s[j] != '\v') ++j;
    if (j < s.size() && s[j] == '/') ++j;
    return j < s.size() && s[j] == '>' ? j + 1 : 0;
  }
  if (i + 1 < s.size() && s[i + 1] == '/') {
    for (std::string_view name : kBlocks) {
      const size_t gt = i + 2 + name.size();
      if (gt < s.size() && s[gt] == '>' && iequals_ascii(s.substr(i + 2, name.size()), name)) return gt + 1;
    }
  }
  return 0;
}

// Markup::patterns, second step: line breaks as patterns, and every other
// '<' up to the next '>' is a tag.  Line breaks are found before tags, so a
// '>' that ends one does not end a tag around it; a '<' with no '>' after
// it is text.
std::vector<Run> read_pattern_markup(std::string_view s) {
  RunList runs(s);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      ++i;
      continue;
    }
    if (const size_t e = pattern_line_break_end(s, i)) {
      runs.tag(i, e, true);
      i = e;
      continue;
    }
    size_t j = i + 1;
    while (j < s.size() && s[j] != '>') {
      const size_t e = s[j] == '<' ? pattern_line_break_end(s, j) : 0;
      j = e ? e : j + 1;
    }
    if (j == s.size()) {
      ++i;
      continue;
    }
    runs.tag(i, j + 1, false);
    i = j + 1;
  }
  return runs.finish();
}

// Text::words: references decoded within each run, white space collapsed.
std::string write_words(const std::vector<Run>& runs) {
  TextWriter w;
  for (const Run& r : runs) {
    if (r.line_feed) {
      w.line_feed();
      continue;
    }
    const std::string_view s = r.text;
    size_t i = 0;
    while (i < s.size()) {
      char32_t cp = 0;
      if (s[i] == '&' && decode_reference(s, i, cp)) {
        w.put(cp);
        continue;
      }
      w.put(next_code_point(s, i));
    }
  }
  return w.take();
}

// Text::lines: the six basic references decoded in the joined text, line
// ends trimmed, at most one empty line in a row, the whole trimmed.
std::string write_lines(const std::vector<Run>& runs) {
  static constexpr std::pair<std::string_view, char> kBasic[] = {
      {"&nbsp;", ' '}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}, {"&amp;", '&'}};
  std::string joined;
  for (const Run& r : runs) {
    if (r.line_feed) joined += '\n';
    else joined.append(r.text);
  }
  std::string decoded;
  decoded.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
    bool hit = false;
    if (joined[i] == '&') {
      for (const auto& [name, c] : kBasic) {
        if (joined.compare(i, name.size(), name) == 0) {
          decoded += c;
          i += name.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) decoded += joined[i++];
  }
  std::string out;
  out.reserve(decoded.size());
  size_t newlines = 0;  // line feeds written in a row
  size_t pos = 0;
  while (true) {
    const size_t nl = decoded.find('\n', pos);
    // (npos - pos takes the rest of the text for the last line)
    const std::string_view line = trim_ascii_end(std::string_view(decoded).substr(pos, nl - pos));
    if (!line.empty()) newlines = 0;
    out.append(line);
    if (nl == std::string::npos) break;
    if (++newlines <= 2) out += '\n';
    pos = nl + 1;
  }
  return std::string(trim_ascii(out));
}

}  // namespace

std::string html_to_text(std::string_view html, const HtmlTextOptions& options) {
  std::string without_hidden;
  std::vector<Run> runs;
  if (options.markup == HtmlTextOptions::Markup::html) {
    runs = read_html_markup(html);
  } else {
    without_hidden = drop_hidden_blocks(html);
    runs = read_pattern_markup(without_hidden);
  }
  return options.text == HtmlTextOptions::Text::words ? write_words(runs) : write_lines(runs);
}

std::string text_to_html(std::string_view text) {
  std::string out = "<html><body>";
  out.reserve(text.size() + 32);
  for (const char c : text) {
    switch (c) {
      case '\n': out += "<br/>"; break;
      case '\r': break;
      case '<': out += "&lt;"; break;
      default: out += c;
    }
  }
  out += "</body></html>";
  return out;
}

}  // namespace tv
