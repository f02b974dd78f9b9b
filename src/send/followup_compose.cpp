/*
 * Builds the mail a follow-up sends and the text helpers its preview also uses. compose_followup
 * reads the sequence settings, the prospect record, the account and the thread, drops draft
 * copies, and takes the subject from the row or from the first message with reply prefixes
 * stripped. The body is the row's own text or the step's template with placeholders filled, then
 * the signature unless the body already contains it, then, when the settings ask, a quote of the
 * newest message; the request replies to that newest message.
 */
#include "send/followup_compose.h"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "core/accounts.h"
#include "core/text.h"
#include "mail/html_text.h"
#include "mail/reader.h"
#include "outreach/local_time.h"
#include "outreach/outreach.h"
#include "send/templates.h"

namespace tv {

namespace {

bool is_blank(std::string_view s) { return trim_ascii(s).empty(); }

// Replaces left to right without rescanning inserted text: "aaa" with "aa" to "b" gives "ba". An
// empty pattern leaves the string unchanged instead of looping forever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Lines at line feeds, a carriage return before a line feed dropped; a final
// line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view s) {
  // "a\r\nb\n" gives "a" and "b"; an empty string gives no lines at all.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? s.size() - pos : nl - pos);
    // Only a carriage return directly before a line feed is dropped; one at the very end of the
    // text is kept.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

}  // namespace

// Strips repeated groups of a marker, optional spaces and a colon, ignoring ASCII case: "Re: Fwd:
// RE : Halo " becomes "Halo". A marker not followed by a colon stops the loop, so "Reply: x" stays
// "Reply: x".
std::string strip_reply_prefixes(std::string_view subject) {
  static constexpr std::array<std::string_view, 5> kMarkers = {"re", "fwd", "fw", "aw", "balas"};
  size_t pos = 0;
  while (pos < subject.size() && is_ascii_space(subject[pos])) ++pos;
  size_t end_of_match = 0;
  bool matched = false;
  while (true) {
    bool group = false;
    for (auto marker : kMarkers) {
      if (!istarts_with_ascii(subject.substr(pos), marker)) continue;
      size_t q = pos + marker.size();
      while (q < subject.size() && is_ascii_space(subject[q])) ++q;
      if (q >= subject.size() || subject[q] != ':') continue;
      ++q;
      while (q < subject.size() && is_ascii_space(subject[q])) ++q;
      pos = q;
      group = true;
      break;
    }
    if (!group) break;
    matched = true;
    end_of_match = pos;
  }
  // Without any group, the whole subject is only trimmed.
  std::string_view rest = matched ? subject.substr(end_of_match) : subject;
  return std::string(trim_ascii(rest));
}

std::string followup_template_body(Conn& c, const Settings& s, int64_t step) {
  // Step 1 uses the first template setting; every other step uses the second.
  const std::optional<int64_t> id = step == 1 ? s.fu1_template : s.fu2_template;
  if (id) {
    auto body = read_template_body(c, *id);
    // Falls back to the built-in text when the template is unset, cannot be read, is missing or is
    // blank.
    if (body && *body && !is_blank(**body)) return **body;
  }
  return step == 1 ? kFollowupStep1Text : kFollowupStep2Text;
}

std::string fill_placeholders(std::string_view text, std::string_view contact_email,
                              std::string_view contact_name) {
  std::string out(text);
  replace_all(out, "{email}", contact_email);
  std::string_view domain;
  if (auto at = contact_email.find('@'); at != std::string_view::npos) {
    domain = contact_email.substr(at + 1);
    if (auto next = domain.find('@'); next != std::string_view::npos) domain = domain.substr(0, next);
  }
  replace_all(out, "{domain}", domain);
  const std::string_view name = trim_ascii(contact_name);
  if (!name.empty()) {
    replace_all(out, "{nama}", name);
  } else {
    // The space before the placeholder goes first, so "Halo {nama}," becomes "Halo," rather than
    // "Halo ,".
    replace_all(out, " {nama}", "");
    replace_all(out, "{nama}", "");
  }
  return out;
}

std::string format_local_datetime(int64_t t) {
  auto dt = local::of(t);
  // An empty string when the time cannot be converted to local time.
  if (!dt) return "";
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}", dt->day, dt->month, dt->year, dt->hour, dt->minute);
}

std::vector<std::string> quote_lines(std::string_view text) {
  std::vector<std::string> out;
  // An empty line becomes ">" with no trailing space.
  for (auto line : split_lines(text)) out.push_back(line.empty() ? std::string(">") : "> " + std::string(line));
  return out;
}

Result<SendRequest> compose_followup(Conn& c, const FollowupRow& row) {
  const Settings settings = read_sequence_settings(c);
  TV_ASSIGN(std::optional<Outreach> record, read_outreach(c, row.thread_key));
  if (!record) return fail("Prospek tidak ditemukan.");
  TV_ASSIGN(Account account, load_account(c, row.account_id));
  TV_ASSIGN(std::vector<Message> all, load_thread_messages(c, row.thread_key));
  // A draft copy is text the user has not sent: answering or quoting it
  // would show it to the prospect.
  std::vector<Message> thread;
  // Draft copies are skipped both for the subject and for the quote.
  for (auto& m : all)
    if (m.folder != "drafts") thread.push_back(std::move(m));
  if (thread.empty()) return fail("Percakapan kosong.");

  // The first message as loaded supplies the subject.
  const Message& oldest = thread.front();
  const Message* newest = &thread.front();
  // With >=, the later of two messages with equal dates in list order is taken as newest.
  for (const auto& m : thread)
    if (m.date >= newest->date) newest = &m;

  const std::string& to = record->contact_email;
  if (to.empty()) return fail("Alamat email prospek kosong.");

  std::string subject;
  if (!is_blank(row.subject)) {
    subject = row.subject;
  } else {
    const std::string bare = strip_reply_prefixes(oldest.subject);
    // A subject that is empty after stripping stays empty rather than becoming a bare "Re: ".
    subject = bare.empty() ? "" : "Re: " + bare;
  }

  std::string body;
  if (!is_blank(row.body)) {
    body = row.body;
  } else {
    body = fill_placeholders(followup_template_body(c, settings, row.step), record->contact_email,
                             record->contact_name);
  }

  // The plain signature is preferred; the HTML one is converted only when the plain one is blank.
  std::string signature(trim_ascii(account.signature));
  if (signature.empty()) signature = html_to_text(account.signature_html, kQuoteTextRules);
  // Matched as a substring of the body, so a template that already holds the signature does not
  // get it twice.
  if (!signature.empty() && body.find(signature) == std::string::npos)
    body = std::string(trim_ascii_end(body)) + "\n\n" + signature;

  if (settings.include_quote) {
    // The newest message's plain text is quoted, or its HTML converted when the plain text is
    // blank.
    std::string quoted = is_blank(newest->body_text) ? html_to_text(newest->body_html, kQuoteTextRules)
                                                     : newest->body_text;
    std::string lines;
    bool first = true;
    for (const auto& l : quote_lines(trim_ascii(quoted))) {
      if (!first) lines.push_back('\n');
      first = false;
      lines += l;
    }
    // With nothing to quote, no attribution line is added either.
    if (!lines.empty()) {
      // The sender's name, or the address when no name was given.
      const std::string& who = newest->from_name.empty() ? newest->from_addr : newest->from_name;
      body = std::string(trim_ascii_end(body)) + "\n\nPada " + format_local_datetime(newest->date) +
             ", " + who + " menulis:\n" + lines;
    }
  }

  SendRequest req;
  req.account_id = row.account_id;
  req.to = to;
  req.cc = "";
  req.subject = std::move(subject);
  req.body = std::move(body);
  req.html = std::nullopt;
  req.attachments = {};
  req.forward_from = std::nullopt;
  // Replies to the newest message kept after drafts were dropped.
  req.reply_to_id = newest->id;
  req.track = std::nullopt;
  return req;
}

}  // namespace tv
