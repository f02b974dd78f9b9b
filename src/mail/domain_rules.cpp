#include "mail/domain_rules.h"

#include "core/text.h"
#include "mail/text_util.h"

#include <glib.h>

#include <algorithm>
#include <vector>

namespace tv {

namespace {

// UTF-8 to code points; every byte of a malformed sequence becomes U+FFFD,
// so outside text of any shape is handled and nothing is dropped silently.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(mail::next_code_point(s, i));
  return out;
}

using mail::append_utf8;

bool is_white_space(char32_t c) {
  const auto ws = domain_white_space();
  return std::find(ws.begin(), ws.end(), c) != ws.end();
}

// Unicode Case_Ignorable: marks, format characters, modifier letters and
// symbols, and the word-break MidLetter / MidNumLet / Single_Quote set (the
// full stop among them, which matters for the final-sigma rule in hosts).
bool is_case_ignorable(char32_t c) {
  switch (c) {
    case 0x0027: case 0x002E: case 0x003A: case 0x00B7: case 0x0387: case 0x055F:
    case 0x05F4: case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13:
    case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_NON_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_FORMAT:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_MODIFIER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Unicode Cased: the three cased letter categories plus the common
// Other_Lowercase / Other_Uppercase ranges.
bool is_cased(char32_t c) {
  switch (g_unichar_type(static_cast<gunichar>(c))) {
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
      return true;
    default:
      break;
  }
  return c == 0x00AA || c == 0x00BA || (c >= 0x02B0 && c <= 0x02B8) ||
         (c >= 0x02C0 && c <= 0x02C1) || (c >= 0x02E0 && c <= 0x02E4) ||
         (c >= 0x2160 && c <= 0x217F) || (c >= 0x24B6 && c <= 0x24E9);
}

// The Final_Sigma context: a cased letter before (past case-ignorables) and
// none after.  Case-ignorable wins over cased, as in the reference algorithm.
bool is_final_sigma(const std::u32string& s, size_t i) {
  auto cased_run = [&](auto next, auto done) {
    for (size_t j = next(i); !done(j); j = next(j)) {
      if (is_case_ignorable(s[j])) continue;
      return is_cased(s[j]);
    }
    return false;
  };
  const bool before = i > 0 && cased_run([](size_t j) { return j - 1; },
                                         [](size_t j) { return j == static_cast<size_t>(-1); });
  if (!before) return false;
  const bool after = cased_run([](size_t j) { return j + 1; }, [&](size_t j) { return j >= s.size(); });
  return !after;
}

// Full lower-case mapping, independent of the process locale: the simple
// mappings, the one unconditional special case (capital I with dot above)
// and the final sigma.
std::u32string to_lower_full(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (c == 0x0130) {
      out.push_back(0x0069);
      out.push_back(0x0307);
    } else if (c == 0x03A3) {
      out.push_back(is_final_sigma(s, i) ? 0x03C2 : 0x03C3);
    } else {
      out.push_back(static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))));
    }
  }
  return out;
}

std::string encode_utf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::u32string s = decode_utf8(text);
  size_t b = 0, e = s.size();
  while (b < e && is_white_space(s[b])) ++b;
  while (e > b && is_white_space(s[e - 1])) --e;
  return encode_utf8(s.substr(b, e - b));
}

std::string lower_full(std::string_view text) { return encode_utf8(to_lower_full(decode_utf8(text))); }

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = mail::next_code_point(text, i);
    if (is_white_space(c)) {
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      cur.append(text.substr(start, i - start));
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

std::string registrable_domain(std::string_view text) {
  std::u32string s = decode_utf8(text);

  size_t b = 0, e = s.size();
  while (b < e && is_white_space(s[b])) ++b;
  while (e > b && is_white_space(s[e - 1])) --e;
  while (e > b && s[e - 1] == U'.') --e;
  s = to_lower_full(s.substr(b, e - b));

  if (size_t at = s.rfind(U'@'); at != std::u32string::npos) s.erase(0, at + 1);

  std::vector<std::string> labels;
  std::string cur;
  for (char32_t c : s) {
    if (c == U'.') {
      if (!cur.empty()) labels.push_back(std::move(cur));
      cur.clear();
    } else {
      append_utf8(cur, c);
    }
  }
  if (!cur.empty()) labels.push_back(std::move(cur));

  auto join = [&](size_t from) {
    std::string out;
    for (size_t i = from; i < labels.size(); ++i) {
      if (i > from) out.push_back('.');
      out += labels[i];
    }
    return out;
  };
  if (labels.size() < 3) return join(0);
  const std::string pair = labels[labels.size() - 2] + "." + labels.back();
  const auto suffixes = two_level_suffixes();
  const bool listed = std::find(suffixes.begin(), suffixes.end(), pair) != suffixes.end();
  return join(labels.size() - (listed ? 3 : 2));
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  size_t label = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      ++i;
      continue;
    }
    const size_t start = i;
    if (static_cast<unsigned char>(c) < 0x80) {
      if (!is_ascii_alnum(c) && c != '-') return false;
      ++i;
    } else {
      const char32_t cp = mail::next_code_point(text, i);
      const auto u = static_cast<gunichar>(cp);
      if (!g_unichar_isalnum(u) && !g_unichar_ismark(u)) return false;
    }
    label += i - start;
    if (label > 63) return false;
  }
  return label > 0;
}

bool is_free_mail_domain(std::string_view domain) {
  const auto list = free_mail_domains();
  return std::find(list.begin(), list.end(), domain) != list.end();
}

}  // namespace tv
