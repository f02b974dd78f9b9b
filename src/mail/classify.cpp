#include "mail/classify.h"

#include <array>

#include "core/settings.h"
#include "core/text.h"
#include "core/unicode.h"
#include "mail/store.h"
#include "outreach/outreach.h"

namespace tv {

namespace {

std::string_view header_block(std::string_view raw) {
  auto end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) end = raw.find("\n\n");
  if (end == std::string_view::npos) return raw;
  return raw.substr(0, end);
}

// Characters of a dot-atom local part (RFC 5322 atext and the dot).
bool is_local_part_char(unsigned char c) {
  if (is_ascii_alnum(c)) return true;
  switch (c) {
    case '.': case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|':
    case '}': case '~':
      return true;
    default:
      return false;
  }
}

bool is_domain_char(unsigned char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }

constexpr std::array<std::string_view, 9> kAutoReplySubjects = {
    "auto reply",       "autoreply",         "auto-reply",
    "automatic reply",  "out of office",     "out of the office",
    "balasan otomatis", "automatische antwort", "r\xC3\xA9ponse automatique",
};

}  // namespace

bool is_classified_folder(std::string_view kind) {
  return kind != "sent" && kind != "spam" && kind != "trash" && kind != "drafts";
}

std::optional<std::string> find_header_value(std::string_view raw, std::string_view name) {
  const std::string block = repair_utf8(header_block(raw));
  std::optional<std::string> value;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    std::string_view line = std::string_view(block).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? block.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool continuation = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (value) {
      if (!continuation) break;
      *value += ' ';
      *value += trim_unicode(line);
      continue;
    }
    if (continuation) continue;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!iequals_ascii(trim_unicode(line.substr(0, colon)), name)) continue;
    value = trim_unicode(line.substr(colon + 1));
  }
  return value;
}

bool is_precedence_auto_reply(const std::optional<std::string>& value) {
  return value && iequals_ascii(trim_unicode(*value), "auto_reply");
}

std::string classify_inbound(std::string_view raw, std::string_view from_addr,
                             std::string_view subject, std::string_view account_email) {
  const std::string sender = unicode_lower(clean_utf8(from_addr));
  const std::string_view local = std::string_view(sender).substr(0, sender.find('@'));
  if (local == "postmaster" || local == "mailer-daemon") return kInboundBounce;

  const std::string content_type = unicode_lower(clean_utf8(find_header_value(raw, "Content-Type").value_or("")));
  if (content_type.size() >= 16 && content_type.starts_with("multipart/report") &&
      content_type.find("delivery-status") != std::string::npos)
    return kInboundBounce;
  if (find_header_value(raw, "X-Failed-Recipients")) return kInboundBounce;

  if (!account_email.empty() && unicode_lower(clean_utf8(account_email)) == sender) return kInboundSelf;

  if (auto v = find_header_value(raw, "Auto-Submitted"); v && !iequals_ascii(trim_unicode(*v), "no"))
    return kInboundAuto;
  if (find_header_value(raw, "X-Autoreply") || find_header_value(raw, "X-Autorespond")) return kInboundAuto;
  if (is_precedence_auto_reply(find_header_value(raw, "Precedence"))) return kInboundAuto;

  const std::string subj = unicode_lower(clean_utf8(trim_unicode(subject)));
  for (auto phrase : kAutoReplySubjects)
    if (subj.starts_with(phrase)) return kInboundAuto;
  return kInboundReal;
}

std::string bounce_search_text(std::string_view raw) { return unicode_lower(clean_utf8(raw)); }

bool mentions_address(std::string_view text, std::string_view address) {
  if (address.empty()) return false;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(address, from);
    if (at == std::string_view::npos) return false;
    from = at + 1;
    if (at > 0 && is_local_part_char(static_cast<unsigned char>(text[at - 1]))) continue;
    const size_t end = at + address.size();
    if (end < text.size()) {
      const auto next = static_cast<unsigned char>(text[end]);
      if (is_domain_char(next)) continue;
      // A dot ends a sentence, but a dot followed by a label continues the domain.
      if (next == '.' && end + 1 < text.size() && is_domain_char(static_cast<unsigned char>(text[end + 1])))
        continue;
    }
    return true;
  }
}

Status apply_inbound_effects(Conn& c, int64_t account_id, int64_t message_row_id,
                             const std::string& thread_key, const std::string& kind,
                             std::string_view bounce_text) {
  if (kind == kInboundReal) return mark_thread_replied(c, thread_key);
  if (kind == kInboundBounce) {
    TV_ASSIGN(auto candidates, read_bounce_candidates(c, account_id));
    const int64_t now = now_unix();
    for (const auto& cand : candidates) {
      const std::string address = unicode_lower(clean_utf8(trim_unicode(cand.contact_email)));
      if (!mentions_address(bounce_text, address)) continue;
      TV_TRY(mark_thread_bounced(c, cand.thread_key, now));
    }
  }
  TV_TRY(set_inbound_kind(c, message_row_id, kind));
  return {};
}

}  // namespace tv
