#include "mail/sync.h"

#include <algorithm>
#include <ctime>
#include <future>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "core/events.h"
#include "core/settings.h"
#include "core/text.h"
#include "mail/classify.h"
#include "mail/folders.h"
#include "mail/imap/session.h"
#include "mail/parse.h"
#include "mail/seen_changes.h"
#include "mail/sent_copies.h"
#include "mail/store.h"

namespace tv {

namespace {

bool has_seen_flag(const std::optional<std::vector<std::string>>& flags) {
  if (!flags) return false;
  for (const auto& f : *flags)
    if (iequals_ascii(f, "\\Seen")) return true;
  return false;
}

// A message parsed for storing, with what its classification decided.
struct Fetched {
  ParsedMessage msg;
  std::string inbound_kind;
  std::string bounce_text;  // only for bounces
};

std::string new_mail_from(const ParsedMessage& m) { return m.from_name.empty() ? m.from_addr : m.from_name; }

// How much of the header of a message too large to fetch is read.
constexpr size_t kMaxLargeHeaderBytes = 256u << 10;

}  // namespace

ojson serialize_new_mail_list(const std::vector<NewMail>& list) {
  ojson arr = ojson::array();
  for (const auto& m : list) {
    ojson o = ojson::object();
    o["id"] = m.id;
    o["from"] = m.from;
    o["subject"] = m.subject;
    arr.push_back(std::move(o));
  }
  return arr;
}

Status emit_background_mail(AppState& state, std::vector<NewMail> list) {
  if (!state.events) return fail("no event hub");
  state.events->emit(EventName::background_mail, serialize_new_mail_list(list));
  return {};
}

std::string too_large_message_note(uint64_t size) {
  std::string mb = fmt::format("{:.1f}", static_cast<double>(size) / 1048576.0);
  std::replace(mb.begin(), mb.end(), '.', ',');
  return fmt::format(
      "Email ini terlalu besar untuk diunduh ({} MB, batasnya 64 MB). Yang tersimpan hanya pengirim, "
      "penerima, subjek dan tanggalnya; buka email ini lewat webmail untuk membaca isinya.",
      mb);
}

std::optional<int64_t> parse_internal_date(std::string_view s) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  size_t i = 0;
  auto skip_spaces = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  auto number = [&](size_t min_digits, size_t max_digits) -> std::optional<int> {
    size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < max_digits && s[i] >= '0' && s[i] <= '9')
      v = v * 10 + (s[i++] - '0');
    if (i - start < min_digits) return std::nullopt;
    return v;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  skip_spaces();
  auto day = number(1, 2);
  if (!day || !expect('-') || i + 3 > s.size()) return std::nullopt;
  int month = -1;
  for (int m = 0; m < 12; ++m) {
    bool same = true;
    for (int k = 0; k < 3; ++k)
      if ((s[i + k] | 0x20) != kMonths[m][k]) same = false;
    if (same) month = m;
  }
  if (month < 0) return std::nullopt;
  i += 3;
  if (!expect('-')) return std::nullopt;
  auto year = number(4, 4);
  if (!year || !expect(' ')) return std::nullopt;
  auto hh = number(2, 2);
  if (!hh || !expect(':')) return std::nullopt;
  auto mm = number(2, 2);
  if (!mm || !expect(':')) return std::nullopt;
  auto ss = number(2, 2);
  if (!ss || !expect(' ') || i >= s.size()) return std::nullopt;
  const char sign = s[i++];
  if (sign != '+' && sign != '-') return std::nullopt;
  auto zone = number(4, 4);
  if (!zone || i != s.size()) return std::nullopt;
  if (*day < 1 || *day > 31 || *hh > 23 || *mm > 59 || *ss > 60 || *zone % 100 > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = *day;
  tm.tm_hour = *hh;
  tm.tm_min = *mm;
  tm.tm_sec = *ss;
  const int64_t offset = (*zone / 100) * 3600 + (*zone % 100) * 60;
  const int64_t t = static_cast<int64_t>(timegm(&tm));
  return sign == '+' ? t - offset : t + offset;
}

Result<std::string> mailbox_kind_of(Conn& c, int64_t account_id, const std::string& name) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT kind FROM mailboxes WHERE account_id=?1 AND name=?2"));
  st.bind(1, account_id).bind(2, name);
  TV_ASSIGN(bool row, st.step());
  if (row) {
    RowReader r(st);
    TV_ASSIGN(std::string kind, r.strict_text());
    TV_TRY(r.done());
    return kind;
  }
  return iequals_ascii(name, "INBOX") ? std::string("inbox") : std::string("other");
}

Result<std::vector<uint32_t>> load_mailbox_uids(Conn& c, int64_t account_id, const std::string& mailbox) {
  TV_ASSIGN(Stmt st,
            c.prepare("SELECT uid FROM messages WHERE account_id=?1 AND mailbox=?2 AND uid IS NOT NULL"));
  st.bind(1, account_id).bind(2, mailbox);
  std::vector<uint32_t> out;
  while (true) {
    TV_ASSIGN(bool row, st.step());
    if (!row) break;
    RowReader r(st);
    TV_ASSIGN(int64_t uid, r.strict_i64());
    TV_TRY(r.done());
    // Only server UIDs are stored here; anything else cannot be sent back.
    if (uid > 0 && uid <= UINT32_MAX) out.push_back(static_cast<uint32_t>(uid));
  }
  return out;
}

Result<int64_t> delete_message_uids(Conn& c, int64_t account_id, const std::string& mailbox,
                                    const std::vector<uint32_t>& uids) {
  int64_t deleted = 0;
  for (uint32_t uid : uids) {
    TV_ASSIGN(int64_t n, c.execute("DELETE FROM messages WHERE account_id=?1 AND mailbox=?2 AND uid=?3",
                                   {account_id, mailbox, static_cast<int64_t>(uid)}));
    deleted += n;
  }
  return deleted;
}

Status update_seen_flags(Conn& c, int64_t account_id, const std::string& mailbox,
                         const std::vector<std::pair<uint32_t, bool>>& flags) {
  if (flags.empty()) return {};
  // The stored flags of the folder at once, from a covering index: `seen`
  // lies behind the bodies in the table, and reading it row by row walked
  // their overflow pages for every message, changed or not.  Only the rows
  // whose flag differs are written, and none whose change the user made
  // still waits for the server: the server's flag is older than it.
  std::unordered_map<uint32_t, int64_t> stored;
  {
    TV_ASSIGN(Stmt st, c.prepare("SELECT uid, seen FROM messages m "
                                 "WHERE account_id=?1 AND mailbox=?2 AND uid IS NOT NULL AND "
                                 "NOT EXISTS (SELECT 1 FROM seen_changes p WHERE p.message = m.id)"));
    st.bind(1, account_id).bind(2, mailbox);
    stored.reserve(flags.size());
    while (true) {
      TV_ASSIGN(bool row, st.step());
      if (!row) break;
      RowReader r(st);
      const int64_t uid = r.loose_i64();
      const int64_t stored_seen = r.loose_i64();
      TV_TRY(r.done());
      if (uid > 0 && uid <= UINT32_MAX) stored.emplace(static_cast<uint32_t>(uid), stored_seen);
    }
  }
  for (const auto& [uid, seen] : flags) {
    const auto it = stored.find(uid);
    if (it == stored.end() || it->second == (seen ? 1 : 0)) continue;
    // Served from the connection's statement cache after the first pair.
    TV_ASSIGN(Stmt st, c.prepare("UPDATE messages SET seen=?4 WHERE account_id=?1 AND mailbox=?2 AND "
                                 "uid=?3 AND seen<>?4"));
    st.bind(1, account_id).bind(2, mailbox).bind(3, static_cast<int64_t>(uid)).bind(4, int64_t{seen ? 1 : 0});
    TV_TRY(st.step());
  }
  return {};
}

Result<std::optional<MailboxSyncState>> load_mailbox_sync_state(Conn& c, int64_t account_id,
                                                                const std::string& mailbox) {
  TV_ASSIGN(Stmt st, c.prepare("SELECT uid_validity, last_uid FROM mailboxes WHERE account_id=?1 AND name=?2"));
  st.bind(1, account_id).bind(2, mailbox);
  TV_ASSIGN(bool row, st.step());
  if (!row) return std::optional<MailboxSyncState>{};
  RowReader r(st);
  TV_ASSIGN(int64_t validity, r.strict_i64());
  TV_ASSIGN(int64_t last, r.strict_i64());
  TV_TRY(r.done());
  return MailboxSyncState{validity, static_cast<uint32_t>(std::clamp<int64_t>(last, 0, UINT32_MAX))};
}

Status save_mailbox_sync_state(Conn& c, int64_t account_id, const std::string& mailbox,
                               const std::string& kind, uint32_t uid_validity, uint32_t last_uid) {
  TV_TRY(c.execute("INSERT INTO mailboxes(account_id, name, kind, display, uid_validity, last_uid) "
                   "VALUES (?1, ?2, ?3, ?2, ?4, ?5) "
                   "ON CONFLICT(account_id, name) DO UPDATE SET uid_validity=?4, last_uid=?5",
                   {account_id, mailbox, kind, static_cast<int64_t>(uid_validity), static_cast<int64_t>(last_uid)}));
  return {};
}

namespace {

// One mailbox being synchronised and where its pass stands.
struct MailboxPass {
  ImapSession& session;
  Db& db;
  const Account& account;
  const std::string& mailbox;
  const std::string& kind;
  uint32_t uid_validity = 0;
  uint32_t last_uid = 0;  // highest UID fetched; saved with the state
};

// The stored last UID; a new UIDVALIDITY invalidates every stored UID, and
// the rows that carry one go.
Result<uint32_t> stored_last_uid(MailboxPass& p) {
  auto c = p.db.lock();
  TV_ASSIGN(std::optional<MailboxSyncState> stored, load_mailbox_sync_state(*c, p.account.id, p.mailbox));
  if (!stored) return 0u;
  if (stored->uid_validity == static_cast<int64_t>(p.uid_validity)) return stored->last_uid;
  TV_TRY(c->execute("DELETE FROM messages WHERE account_id=?1 AND mailbox=?2 AND uid IS NOT NULL",
                    {p.account.id, p.mailbox}));
  return 0u;
}

// The server's mailbox is empty: so is the stored one.
Status forget_every_message(MailboxPass& p) {
  auto c = p.db.lock();
  BatchTxn txn(*c);
  TV_ASSIGN(auto stored, load_mailbox_uids(*c, p.account.id, p.mailbox));
  TV_TRY(delete_message_uids(*c, p.account.id, p.mailbox, stored));
  TV_TRY(save_mailbox_sync_state(*c, p.account.id, p.mailbox, p.kind, p.uid_validity, p.last_uid));
  return txn.commit();
}

// Brings the stored rows of the folder in line with the server: the rows
// of messages removed there since the last pass go, and (except in the sent
// folder) the server's \Seen state is copied onto the rest.  One request
// answers both, the UIDs present and their flags; a server that refuses it
// is asked for the UIDs alone and the flags stay as they were.  Only the
// stored UIDs' span is asked about: mail above it is new and fetched next,
// and however much of it came, this answer stays the size of the store.
Status reconcile_stored(MailboxPass& p) {
  std::vector<uint32_t> stored;
  {
    auto c = p.db.lock();
    TV_ASSIGN(stored, load_mailbox_uids(*c, p.account.id, p.mailbox));
  }
  if (stored.empty()) return {};
  std::sort(stored.begin(), stored.end());
  const std::string range = fmt::format("{}:{}", stored.front(), stored.back());
  std::unordered_set<uint32_t> on_server;
  std::vector<std::pair<uint32_t, bool>> seen;
  auto items = p.session.uid_fetch(range, "(UID FLAGS)");
  if (items) {
    const std::unordered_set<uint32_t> known(stored.begin(), stored.end());
    for (const auto& it : *items) {
      if (!it.uid) continue;
      on_server.insert(*it.uid);
      if (known.count(*it.uid)) seen.emplace_back(*it.uid, has_seen_flag(it.flags));
    }
  } else {
    auto present = p.session.uid_search("UID " + range);
    if (!present) return failf("Pencarian IMAP gagal: {}", present.error());
    on_server.insert(present->begin(), present->end());
  }
  std::vector<uint32_t> vanished;
  for (uint32_t uid : stored)
    if (!on_server.count(uid)) vanished.push_back(uid);
  if (p.kind == "sent") seen.clear();
  if (vanished.empty() && seen.empty()) return {};
  auto c = p.db.lock();
  BatchTxn txn(*c);
  TV_TRY(delete_message_uids(*c, p.account.id, p.mailbox, vanished));
  TV_TRY(update_seen_flags(*c, p.account.id, p.mailbox, seen));
  return txn.commit();
}

// Whether bounces and automatic answers are marked read as they arrive.
bool auto_read_enabled(Db& db) {
  auto c = db.lock();
  auto v = read_setting(*c, "auto_read_auto");
  return !(v && *v && **v == "0");
}

// UIDs above last_uid, oldest first; a first synchronisation takes the
// newest kFirstSyncCap only.  ("UID n:*" also answers the highest message
// when nothing is newer, which the filter drops.)
Result<std::vector<uint32_t>> new_uids(MailboxPass& p) {
  std::vector<uint32_t> fresh;
  if (p.last_uid == UINT32_MAX) return fresh;
  auto found = p.session.uid_search(p.last_uid == 0 ? std::string("ALL")
                                                    : fmt::format("UID {}:*", p.last_uid + 1));
  if (!found) return failf("Pencarian IMAP gagal: {}", found.error());
  for (uint32_t uid : *found)
    if (uid > p.last_uid) fresh.push_back(uid);
  std::sort(fresh.begin(), fresh.end());
  fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  if (p.last_uid == 0 && fresh.size() > kFirstSyncCap)
    fresh.erase(fresh.begin(), fresh.end() - static_cast<std::ptrdiff_t>(kFirstSyncCap));
  return fresh;
}

// What storing the new mail of a pass gathers.
struct StoredNews {
  NewInboxMail news;             // new inbox mail to announce
  size_t listed_max = SIZE_MAX;  // how much of it is listed
};

// A batch of new mail: its UIDs, and those too large to fetch whole.
struct Batch {
  std::vector<uint32_t> uids;
  std::unordered_set<uint32_t> too_large;
};

// Splits a window of new UIDs into batches by the sizes the server gives.
// Sizes come first, so a message too large to fetch whole is fetched by its
// header alone (with a bounded length): its literal would break the session,
// and as the same UID comes back at every pass the folder would never move
// past it.  A message without a size (gone meanwhile) counts as empty.
Result<std::vector<Batch>> plan_batches(MailboxPass& p, const std::vector<uint32_t>& window) {
  auto sizes = p.session.uid_fetch(format_uid_set(window), "(UID RFC822.SIZE)");
  if (!sizes) return failf("Gagal mengambil email: {}", sizes.error());
  std::unordered_map<uint32_t, uint64_t> size_of;
  for (const auto& it : *sizes)
    if (it.uid && it.size) size_of[*it.uid] = *it.size;
  std::vector<Batch> out;
  uint64_t bytes = 0;
  for (uint32_t uid : window) {
    const auto found = size_of.find(uid);
    const uint64_t size = found == size_of.end() ? 0 : found->second;
    const bool too_large = size > kMaxWholeMessageBytes;
    const uint64_t held = too_large ? kMaxLargeHeaderBytes : size;
    if (out.empty() || out.back().uids.size() >= kSyncBatchSize ||
        (!out.back().uids.empty() && bytes + held > kSyncBatchBytes)) {
      out.emplace_back();
      bytes = 0;
    }
    out.back().uids.push_back(uid);
    if (too_large) out.back().too_large.insert(uid);
    bytes += held;
  }
  return out;
}

// The items a batch is stored from, in UID order.
Result<std::vector<imap::FetchItem>> fetch_batch(MailboxPass& p, const Batch& batch) {
  std::vector<uint32_t> whole, heads;
  for (uint32_t uid : batch.uids) (batch.too_large.count(uid) ? heads : whole).push_back(uid);

  std::vector<imap::FetchItem> items;
  if (!whole.empty()) {
    auto got = p.session.uid_fetch(format_uid_set(whole), "(UID FLAGS INTERNALDATE BODY.PEEK[])");
    if (!got) return failf("Gagal mengambil email: {}", got.error());
    items = std::move(*got);
  }
  if (!heads.empty()) {
    auto got = p.session.uid_fetch(
        format_uid_set(heads),
        fmt::format("(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER]<0.{}>)", kMaxLargeHeaderBytes));
    if (!got) return failf("Gagal mengambil email: {}", got.error());
    std::move(got->begin(), got->end(), std::back_inserter(items));
  }
  std::stable_sort(items.begin(), items.end(), [](const imap::FetchItem& a, const imap::FetchItem& b) {
    return a.uid.value_or(0) < b.uid.value_or(0);
  });
  return items;
}

// One fetched batch, parsed and classified, ready to be stored.
struct ParsedBatch {
  std::vector<Fetched> parsed;
  uint32_t last_uid = 0;  // the highest UID of the batch the server answered for
};

// Parses and classifies a fetched batch; needs neither the lock nor the
// session, so it runs beside the fetch of the next batch.
ParsedBatch parse_batch(const MailboxPass& p, std::vector<imap::FetchItem> items, const std::vector<uint32_t>& batch,
                        int64_t now) {
  const bool classified = is_classified_folder(p.kind);
  const std::unordered_set<uint32_t> asked(batch.begin(), batch.end());
  ParsedBatch out;
  out.parsed.reserve(items.size());
  for (auto& it : items) {
    // A FETCH about another message (a flag change made meanwhile by
    // another client) is not an answer: taking its UID would move last_uid
    // past mail that was never fetched.
    if (!it.uid || !asked.count(*it.uid)) continue;
    out.last_uid = std::max(out.last_uid, *it.uid);
    const bool header_only = !it.body && it.header;
    if (!it.body && !header_only) continue;
    const std::string& raw = header_only ? *it.header : *it.body;
    const bool seen = p.kind == "sent" || has_seen_flag(it.flags);
    const int64_t fallback =
        it.internal_date ? parse_internal_date(*it.internal_date).value_or(now) : now;
    auto msg = parse_raw_message(raw, p.account.id, p.kind, p.mailbox, *it.uid, seen, fallback);
    if (!msg) continue;
    if (header_only) {
      msg->body_text = too_large_message_note(it.size.value_or(0));
      msg->body_html.clear();
      msg->attachments = "[]";
    }
    Fetched f{std::move(*msg), "", ""};
    if (classified) {
      f.inbound_kind = classify_inbound(raw, f.msg.from_addr, f.msg.subject, p.account.email);
      if (f.inbound_kind == kInboundBounce) f.bounce_text = bounce_search_text(raw);
    }
    it.body.reset();  // the raw bytes are no longer needed
    it.header.reset();
    out.parsed.push_back(std::move(f));
  }
  return out;
}

// Stores a parsed batch, applies the classification's effects and saves the
// state with the batch's last UID, under one hold of the lock and in one
// transaction: the saved last UID never passes mail that is not stored.
Status store_parsed(MailboxPass& p, const ParsedBatch& b, bool auto_read, StoredNews& out) {
  const bool classified = is_classified_folder(p.kind);
  const uint32_t last_uid = std::max(p.last_uid, b.last_uid);
  auto c = p.db.lock();
  BatchTxn txn(*c);
  for (const auto& f : b.parsed) {
    TV_ASSIGN(bool inserted, store_message(*c, f.msg));
    if (!inserted) continue;
    const int64_t row_id = c->last_insert_rowid();
    if (classified) {
      TV_TRY(apply_inbound_effects(*c, p.account.id, row_id, f.msg.thread_key, f.inbound_kind,
                                   f.bounce_text));
      // Read on the server too, as a mark of the user's would be.
      if (auto_read && (f.inbound_kind == kInboundBounce || f.inbound_kind == kInboundAuto)) {
        if (!f.msg.seen) TV_TRY(record_seen_change(*c, row_id, true));
        continue;
      }
    }
    if (p.kind != "inbox") continue;
    ++out.news.count;
    if (out.news.listed.size() < out.listed_max)
      out.news.listed.push_back({row_id, new_mail_from(f.msg), f.msg.subject});
  }
  TV_TRY(save_mailbox_sync_state(*c, p.account.id, p.mailbox, p.kind, p.uid_validity, last_uid));
  TV_TRY(txn.commit());
  p.last_uid = last_uid;
  return {};
}

// Fetches the new mail batch by batch, in three overlapping steps: while
// this thread (the session's) fetches batch n, batch n-1 is parsed on one
// worker and batch n-2 stored on another.  Batches are stored one at a time
// and in order, each in its own transaction with its state, and at most
// three are held at once.  A failure is told once every batch before it is
// stored, as it would be one batch after another; nothing after it is.
Status store_new_mail(MailboxPass& p, const std::vector<uint32_t>& fresh, bool auto_read, int64_t now,
                      StoredNews& out) {
  // The futures' ends wait for their tasks, so `p` and `out` outlive them.
  std::future<ParsedBatch> parsing;  // the batch fetched last
  std::future<Status> storing;       // the one before it
  auto store_now = [&](std::future<ParsedBatch>& parsed) -> Status {
    return parsed.valid() ? store_parsed(p, parsed.get(), auto_read, out) : Status{};
  };
  auto stored = [&]() -> Status { return storing.valid() ? storing.get() : Status{}; };
  for (size_t start = 0; start < fresh.size(); start += kSyncSizeWindow) {
    const auto first = fresh.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = fresh.begin() + static_cast<std::ptrdiff_t>(std::min(fresh.size(), start + kSyncSizeWindow));
    auto batches = plan_batches(p, std::vector<uint32_t>(first, last));
    if (!batches) {
      TV_TRY(stored());
      TV_TRY(store_now(parsing));
      return std::unexpected(std::move(batches.error()));
    }
    for (Batch& batch : *batches) {
      auto items = fetch_batch(p, batch);
      TV_TRY(stored());
      if (!items) {
        TV_TRY(store_now(parsing));
        return std::unexpected(std::move(items.error()));
      }
      if (parsing.valid())
        storing = std::async(std::launch::async,
                             [&store_now, parsed = std::move(parsing)]() mutable { return store_now(parsed); });
      parsing = std::async(std::launch::async,
                           [&p, now, uids = std::move(batch.uids), items = std::move(*items)]() mutable {
                             return parse_batch(p, std::move(items), uids, now);
                           });
    }
  }
  TV_TRY(stored());
  return store_now(parsing);
}

}  // namespace

Result<NewInboxMail> sync_one_mailbox(ImapSession& session, Db& db, const Account& account,
                                      const std::string& mailbox, const std::string& kind, size_t listed_max) {
  auto selected = session.select(mailbox);
  if (!selected) return failf("Gagal membuka folder {}: {}", decode_mailbox_name(mailbox), selected.error());
  MailboxPass p{session, db, account, mailbox, kind, selected->uid_validity, 0};
  TV_ASSIGN(p.last_uid, stored_last_uid(p));

  if (selected->exists == 0) {
    TV_TRY(forget_every_message(p));
    return NewInboxMail{};
  }

  {
    // The user's changes go first; the flags read next are stored while
    // no sender of the account runs (mail/seen_changes.h).
    std::lock_guard lane(seen_sending_lane(db, account.id));
    (void)send_selected_seen_changes(session, db, account.id, mailbox, p.uid_validity);
    TV_TRY(reconcile_stored(p));
  }
  const bool auto_read = auto_read_enabled(db);
  TV_ASSIGN(std::vector<uint32_t> fresh, new_uids(p));

  const int64_t now = now_unix();
  StoredNews out;
  out.listed_max = listed_max;
  TV_TRY(store_new_mail(p, fresh, auto_read, now, out));

  {
    auto c = db.lock();
    TV_TRY(save_mailbox_sync_state(*c, account.id, mailbox, kind, p.uid_validity, p.last_uid));
  }
  {
    // The bounces and automatic answers just marked read, and any change
    // the user made meanwhile.
    std::lock_guard lane(seen_sending_lane(db, account.id));
    (void)send_selected_seen_changes(session, db, account.id, mailbox, p.uid_validity);
  }
  return std::move(out.news);
}

Result<AccountSyncOutcome> sync_account(Db& db, const Account& account, const std::string& password,
                                       const std::vector<std::string>& further_mailboxes, size_t listed_max) {
  TV_ASSIGN(ImapSession session, open_imap_session(account, password));
  // From here on a failure drops the session, which closes the connection
  // without LOGOUT.
  TV_TRY(sync_mailbox_list(session, db, account.id));
  // Copies of sent mail still owed to the server's Sent folder go first, so
  // that this pass stores them with their UIDs.  A refusal does not stop
  // the synchronisation; the copies wait for the next try.
  (void)file_queued_sent_copies(session, db, account);
  // The read and unread marks still owed to any of its folders go next
  // (each folder synchronised below sends its own again before its flags
  // are read); what the server does not take waits for the next chance.
  (void)send_seen_changes(session, db, account);
  AccountSyncOutcome out;
  TV_ASSIGN(NewInboxMail inbox, sync_one_mailbox(session, db, account, "INBOX", "inbox", listed_max));
  out.inbox = std::move(inbox.listed);
  out.inbox_count = inbox.count;

  std::optional<std::string> sent;
  {
    auto c = db.lock();
    TV_ASSIGN(sent, find_mailbox_by_kind(*c, account.id, "sent"));
  }
  std::vector<std::string> others;
  auto add = [&](const std::string& name) {
    if (iequals_ascii(name, "INBOX")) return;
    if (std::find(others.begin(), others.end(), name) != others.end()) return;
    others.push_back(name);
  };
  if (sent) add(*sent);
  for (const auto& name : further_mailboxes) add(name);

  for (const auto& name : others) {
    std::string kind;
    {
      auto c = db.lock();
      TV_ASSIGN(kind, mailbox_kind_of(*c, account.id, name));
    }
    TV_ASSIGN(NewInboxMail news, sync_one_mailbox(session, db, account, name, kind, listed_max));
    out.others += news.count;
  }
  (void)session.logout();
  return out;
}

}  // namespace tv
