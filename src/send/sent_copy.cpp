#include "send/sent_copy.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "mail/imap/session.h"
#include "mail/parse.h"
#include "mail/reader.h"
#include "send/server_tasks.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 4> kSelfFilingProviders = {
    "gmail.com", "googlemail.com", "office365.com", "outlook.com"};

constexpr const char* kNotSynced =
    "Email ini belum tersinkron dari server. Klik sinkron dulu, lalu coba lagi.";
constexpr const char* kGoneFromServer =
    "Email sudah tidak ada di server (mungkin dihapus atau dipindah).";
constexpr const char* kUnreadable = "Email tidak bisa dibaca.";

}  // namespace

bool provider_keeps_sent_copy(std::string_view smtp_host) {
  std::string host(smtp_host);
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kSelfFilingProviders.begin(), kSelfFilingProviders.end(),
                     [&](std::string_view d) { return host.find(d) != std::string::npos; });
}

void append_sent_copy(const SentCopyJob& job) {
  if (!job.sent_mailbox) return;
  auto session = open_imap_session(job.account, job.password);
  if (!session) return;
  // A failed APPEND drops the connection without LOGOUT.
  if (!session->append(*job.sent_mailbox, {"\\Seen"}, job.raw)) return;
  (void)session->logout();
}

void spawn_sent_copy_append(SentCopyJob job) {
  // Without a Sent folder there is nothing to do, and no thread is made.
  if (!job.sent_mailbox) return;
  spawn_server_task([job = std::move(job)] { append_sent_copy(job); });
}

Result<OriginalMessage> fetch_original_message(Db& db, int64_t message_id,
                                               const PasswordProvider& passwords) {
  Message msg;
  OriginalMessage out;
  {
    auto lock = db.lock();
    TV_ASSIGN(msg, load_message(*lock, message_id));
    TV_ASSIGN(out.account, load_account(*lock, msg.account_id));
  }
  if (msg.mailbox.empty() || !msg.uid) return fail(kNotSynced);

  TV_ASSIGN(std::string password, passwords(out.account.id));
  TV_ASSIGN(ImapSession session, open_imap_session(out.account, password));
  if (auto ex = session.examine(msg.mailbox); !ex)
    return failf("Gagal membuka folder {}: {}", msg.mailbox, ex.error());
  auto items = session.uid_fetch(std::to_string(*msg.uid), "(UID BODY.PEEK[])");
  if (!items) return failf("Gagal mengambil email dari server: {}", items.error());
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
  if (!listed) return fail(kUnreadable);
  std::vector<AttachmentPart> out;
  out.reserve(listed->size());
  for (auto& a : *listed)
    out.push_back({std::move(a.name), std::move(a.content_type), std::move(a.data)});
  return out;
}

ForwardFetcher original_attachments(DbHandle db) {
  return [db = std::move(db)](int64_t id, const PasswordProvider& passwords)
             -> Result<std::vector<AttachmentPart>> {
    TV_ASSIGN(OriginalMessage original, fetch_original_message(*db, id, passwords));
    return parse_original_message(original.raw);
  };
}

}  // namespace tv
