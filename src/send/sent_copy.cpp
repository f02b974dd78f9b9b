#include "send/sent_copy.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "mail/imap/session.h"
#include "mail/original.h"
#include "send/server_tasks.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 4> kSelfFilingProviders = {
    "gmail.com", "googlemail.com", "office365.com", "outlook.com"};


}  // namespace

bool provider_keeps_sent_copy(std::string_view smtp_host) {
  const std::string host = ascii_lower(smtp_host);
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

ForwardFetcher original_attachments(DbHandle db) {
  return [db = std::move(db)](int64_t id, const PasswordProvider& passwords)
             -> Result<std::vector<AttachmentPart>> {
    TV_ASSIGN(OriginalMessage original, fetch_original_message(*db, id, passwords));
    return parse_original_message(original.raw);
  };
}

}  // namespace tv
