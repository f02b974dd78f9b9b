/*
 * Fetches a stored message's whole original from its IMAP folder and lists its attachments.
 * fetch_original_message reads the message and its account under the database lock, then does all
 * network work without it: open a session, examine the folder, check the size, then fetch the body
 * by the stored UID. parse_original_message passes raw text to the shared attachment extractor.
 */
#include "mail/original.h"

#include "mail/imap/session.h"
#include "mail/parse.h"
#include "mail/reader.h"

namespace tv {

namespace {

constexpr const char* kNotSynced =
    "Email ini belum tersinkron dari server. Klik sinkron dulu, lalu coba lagi.";
constexpr const char* kGoneFromServer =
    "Email sudah tidak ada di server (mungkin dihapus atau dipindah).";
constexpr const char* kUnreadable = "Email tidak bisa dibaca.";
constexpr const char* kTooLarge =
    "Email ini terlalu besar untuk diunduh dari server (lebih dari 64 MB). Buka lewat webmail.";

}  // namespace

Result<OriginalMessage> fetch_original_message(Db& db, int64_t message_id,
                                               const PasswordProvider& passwords) {
  Message msg;
  OriginalMessage out;
  {
    // The lock lives only for the two reads and is released before the password and network calls.
    auto lock = db.lock();
    TV_ASSIGN(msg, load_message(*lock, message_id));
    TV_ASSIGN(out.account, load_account(*lock, msg.account_id));
  }
  // Without a mailbox or UID the server copy cannot be addressed.
  if (msg.mailbox.empty() || !msg.uid) return fail(kNotSynced);

  TV_ASSIGN(std::string password, passwords(out.account.id));
  TV_ASSIGN(ImapSession session, open_imap_session(out.account, password));
  if (auto ex = session.examine(msg.mailbox); !ex)
    return failf("Gagal membuka folder {}: {}", msg.mailbox, ex.error());
  // The size first: a message beyond the bound would break the session
  // half-way through its body.
  auto sizes = session.uid_fetch(std::to_string(*msg.uid), "(UID RFC822.SIZE)");
  if (!sizes) return failf("Gagal mengambil email dari server: {}", sizes.error());
  // Only an item with the stored UID and a reported size can refuse; with no size the fetch goes
  // ahead.
  for (const auto& item : *sizes)
    if (item.uid == msg.uid && item.size && *item.size > kMaxWholeMessageBytes) return fail(kTooLarge);
  auto items = session.uid_fetch(std::to_string(*msg.uid), "(UID BODY.PEEK[])");
  if (!items) return failf("Gagal mengambil email dari server: {}", items.error());
  // The first item with the stored UID and a body wins; none means the server no longer holds it.
  for (auto& item : *items) {
    if (item.uid == msg.uid && item.body) {
      out.raw = std::move(*item.body);
      (void)session.logout();
      return out;
    }
  }
  return fail(kGoneFromServer);
}

Result<std::vector<AttachmentPart>> parse_original_message(std::string_view raw) {
  auto listed = extract_listed_attachments(raw);
  // Only a parse failure is an error; an empty list is a valid result.
  if (!listed) return fail(kUnreadable);
  return std::move(*listed);
}

}  // namespace tv
