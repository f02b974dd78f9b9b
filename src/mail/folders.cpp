#include "mail/folders.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/text.h"
#include "core/unicode.h"
#include "mail/imap/session.h"

namespace tv {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// One run between '&' and '-' of modified UTF-7: base64 (',' for '/', no
// padding) of big-endian UTF-16. None when the run is not valid.
std::optional<std::string> decode_run(std::string_view run) {
  if (run.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : run) {
    int v = base64_value(c == ',' ? '/' : c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // stray bits
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t u = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 8) |
                 static_cast<unsigned char>(bytes[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t lo = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2])) << 8) |
                    static_cast<unsigned char>(bytes[i + 3]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;  // half of a pair without its partner
    append_utf8(out, u);
  }
  return out;
}

// Lower-cases a folder leaf for the name table. The table holds only ASCII
// words, and the only non-ASCII character whose lower case is an ASCII
// letter is the KELVIN SIGN (to 'k'); mapping it along with ASCII gives the
// same matches as full Unicode lower-casing.
std::string lower_leaf(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
      r.push_back('k');
      i += 2;
      continue;
    }
    r.push_back(ascii_lower(s[i]));
  }
  return r;
}

struct NameRule {
  const char* kind;
  std::vector<std::string_view> leaves;
};

const std::array<NameRule, 5>& name_table() {
  static const std::array<NameRule, 5> t{{
      {"sent", {"sent", "terkirim", "sent mail", "sent items", "sent messages"}},
      {"spam", {"junk", "spam", "bulk mail", "junk email", "junk e-mail"}},
      {"drafts", {"draf", "draft", "drafts"}},
      {"trash", {"trash", "bin", "sampah", "deleted items", "tempat sampah", "deleted messages"}},
      {"archive", {"archive", "archives", "arsip"}},
  }};
  return t;
}

bool is_special_use(const imap::ListEntry& e) {
  static const char* exact[] = {"\\Sent", "\\Trash", "\\Junk", "\\Archive", "\\Drafts", "\\All"};
  static const char* words[] = {"Sent", "Trash", "Junk", "Archive", "Drafts", "All"};
  for (const auto& a : e.attributes) {
    for (const char* x : exact)
      if (iequals_ascii(a, x)) return true;
    for (const char* w : words)
      if (a.find(w) != std::string::npos) return true;
  }
  return false;
}

bool is_unselectable(const imap::ListEntry& e) {
  for (const auto& a : e.attributes) {
    if (iequals_ascii(a, "\\Noselect")) return true;
    if (a.find("NoSelect") != std::string::npos || a.find("NonExistent") != std::string::npos) return true;
  }
  return false;
}

std::string kind_of(const imap::ListEntry& e) {
  if (iequals_ascii(e.name, "INBOX")) return "inbox";
  static const std::pair<const char*, const char*> by_attribute[] = {
      {"\\sent", "sent"},       {"\\trash", "trash"},   {"\\junk", "spam"},
      {"\\archive", "archive"}, {"\\drafts", "drafts"}, {"\\all", "all"},
  };
  for (const auto& [word, kind] : by_attribute)
    for (const auto& a : e.attributes)
      if (icontains_ascii(a, word)) return kind;
  std::string_view leaf = e.name;
  if (e.delimiter && !e.delimiter->empty()) {
    size_t at = leaf.rfind(*e.delimiter);
    if (at != std::string_view::npos) leaf = leaf.substr(at + e.delimiter->size());
  }
  std::string lowered = lower_leaf(leaf);
  for (const auto& rule : name_table())
    for (auto l : rule.leaves)
      if (lowered == l) return rule.kind;
  return "other";
}

std::string display_of(const imap::ListEntry& e, const std::string& kind) {
  std::string text = decode_mailbox_name(e.name);
  if (e.delimiter && !e.delimiter->empty()) {
    std::string joined;
    size_t from = 0;
    while (true) {
      size_t at = text.find(*e.delimiter, from);
      if (at == std::string::npos) break;
      joined.append(text, from, at - from);
      joined += " / ";
      from = at + e.delimiter->size();
    }
    joined.append(text, from, std::string::npos);
    text = std::move(joined);
  }
  if (kind != "inbox") {
    for (std::string_view prefix : {"INBOX / ", "[Gmail] / ", "[Google Mail] / "}) {
      if (text.compare(0, prefix.size(), prefix) == 0) {
        text.erase(0, prefix.size());
        break;
      }
    }
  }
  return text;
}

}  // namespace

std::string decode_mailbox_name(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t amp = name.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(name.substr(i));
      break;
    }
    out.append(name.substr(i, amp - i));
    size_t dash = name.find('-', amp + 1);
    if (dash == std::string_view::npos) {
      out.append(name.substr(amp));
      break;
    }
    std::string_view run = name.substr(amp + 1, dash - amp - 1);
    if (run.empty()) {
      out.push_back('&');
    } else if (auto decoded = decode_run(run)) {
      out += *decoded;
    } else {
      out.push_back('&');
      out.append(run);
      out.push_back('-');
    }
    i = dash + 1;
  }
  return out;
}

std::vector<PlannedMailbox> plan_mailbox_list(const std::vector<imap::ListEntry>& entries) {
  std::vector<const imap::ListEntry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  std::stable_partition(order.begin(), order.end(), [](const imap::ListEntry* e) { return is_special_use(*e); });

  std::vector<PlannedMailbox> out;
  std::set<std::string> kinds_given;
  for (const imap::ListEntry* e : order) {
    if (is_unselectable(*e)) continue;
    std::string kind = kind_of(*e);
    if (kind != "inbox" && kind != "other" && kinds_given.count(kind)) kind = "other";
    kinds_given.insert(kind);
    std::string display = display_of(*e, kind);
    // The inbox is synchronised under the name INBOX; a server that lists it
    // as "Inbox" must not make every sync drop and re-fetch it.
    std::string name = kind == "inbox" ? std::string("INBOX") : e->name;
    out.push_back(PlannedMailbox{std::move(name), std::move(kind), std::move(display)});
  }
  return out;
}

Status upsert_mailbox(Conn& c, int64_t account_id, const std::string& name, const std::string& kind,
                      const std::string& display) {
  TV_TRY(c.execute(
      "INSERT INTO mailboxes(account_id, name, kind, display) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(account_id, name) DO UPDATE SET kind=?3, display=?4",
      {account_id, name, kind, display}));
  return {};
}

Result<std::optional<std::string>> find_mailbox_by_kind(Conn& c, int64_t account_id, const std::string& kind) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT name FROM mailboxes WHERE account_id=?1 AND kind=?2 ORDER BY name LIMIT 1"));
  st.bind(1, account_id).bind(2, kind);
  TV_ASSIGN(bool row, st.step());
  if (!row) return std::optional<std::string>();
  RowReader r(st);
  TV_ASSIGN(std::string name, r.strict_text());
  TV_TRY(r.done());
  return std::optional<std::string>(std::move(name));
}

Status store_mailbox_list(Conn& c, int64_t account_id, const std::vector<PlannedMailbox>& planned) {
  for (const auto& m : planned) TV_TRY(upsert_mailbox(c, account_id, m.name, m.kind, m.display));
  // A list that showed no folder at all says nothing about what is gone.
  if (planned.empty()) return {};
  std::set<std::string> listed;
  for (const auto& m : planned) listed.insert(m.name);
  std::vector<std::string> gone;
  {
    TV_ASSIGN(Stmt st, c.prepare("SELECT name FROM mailboxes WHERE account_id=?1"));
    st.bind(1, account_id);
    while (true) {
      TV_ASSIGN(bool row, st.step());
      if (!row) break;
      RowReader r(st);
      TV_ASSIGN(std::string name, r.strict_text());
      TV_TRY(r.done());
      if (!listed.count(name)) gone.push_back(std::move(name));
    }
  }
  for (const auto& name : gone) {
    TV_TRY(c.execute("DELETE FROM messages WHERE account_id=?1 AND mailbox=?2", {account_id, name}));
    TV_TRY(c.execute("DELETE FROM mailboxes WHERE account_id=?1 AND name=?2", {account_id, name}));
  }
  return {};
}

Status sync_mailbox_list(ImapSession& session, Db& db, int64_t account_id) {
  auto entries = session.list_all();
  if (!entries) return failf("Gagal membaca daftar folder: {}", entries.error());
  std::vector<PlannedMailbox> planned = plan_mailbox_list(*entries);
  auto lock = db.lock();
  return store_mailbox_list(lock.conn(), account_id, planned);
}

Status refresh_folder_list(Db& db, const Account& account, const std::string& password) {
  TV_ASSIGN(ImapSession session, open_imap_session(account, password));
  TV_TRY(sync_mailbox_list(session, db, account.id));
  (void)session.logout();
  return {};
}

}  // namespace tv
