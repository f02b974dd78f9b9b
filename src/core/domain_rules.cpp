/*
 * Reduces host names and mail addresses to a registrable domain by keeping the last two or three
 * labels, using the two-label suffix list to choose. It checks host names byte by byte with GLib's
 * UTF-8 and Unicode class tests, and checks exact free-mail membership.
 */
#include "core/domain_rules.h"

#include "core/text.h"
#include "core/unicode.h"

#include <glib.h>

#include <algorithm>
#include <vector>

namespace tv {

std::string registrable_domain(std::string_view text) {
  std::string s = trim_white_space(text);
  while (!s.empty() && s.back() == '.') s.pop_back();
  s = unicode_lower(s);
  if (size_t at = s.rfind('@'); at != std::string::npos) s.erase(0, at + 1);

  std::vector<std::string> labels;
  std::string cur;
  // Empty labels are skipped, so "a..b" and ".a.b" both give the labels a and b.
  for (char c : s) {
    if (c == '.') {
      if (!cur.empty()) labels.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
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
  // With four labels a.b.c.d the result is b.c.d when "c.d" is listed and c.d otherwise; fewer
  // than three labels come back whole.
  return join(labels.size() - (listed ? 3 : 2));
}

bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  size_t label = 0;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '.') {
      // A leading dot or two dots in a row leave an empty label and fail; a final dot fails at the
      // return below.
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
      const char32_t cp = next_code_point(text, i);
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
