/*
 * Decides whether a send still needs its own Sent copy filed, starts the filing of queued copies
 * on a background task, and supplies the fetcher that gets back a forwarded message's attachments.
 */
#include "send/sent_copy.h"

#include <algorithm>
#include <array>

#include "core/task_group.h"
#include "core/text.h"
#include "mail/imap/session.h"
#include "mail/original.h"
#include "mail/sent_copies.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 4> kSelfFilingProviders = {
    "gmail.com", "googlemail.com", "office365.com", "outlook.com"};


}  // namespace

bool provider_keeps_sent_copy(std::string_view smtp_host) {
  const std::string host = ascii_lower(smtp_host);
  // A substring test on the lowercased host, so "SMTP.Gmail.COM" matches through "gmail.com".
  return std::any_of(kSelfFilingProviders.begin(), kSelfFilingProviders.end(),
                     [&](std::string_view d) { return host.find(d) != std::string::npos; });
}

// The task owns copies of the handle, account and password, so the caller may return at once.
void spawn_sent_copy_filing(const DbHandle& db, Account account, std::string password) {
  // Refused, the copies stay queued like copies whose filing failed.
  (void)background_tasks().start(
      "Sent copy filing", [db, account = std::move(account), password = std::move(password)] {
        (void)file_queued_sent_copies(*db, account, password);
      });
}

ForwardFetcher original_attachments(DbHandle db) {
  return [db = std::move(db)](int64_t id, const PasswordProvider& passwords)
             -> Result<std::vector<AttachmentPart>> {
    // A failed fetch returns its error before parsing.
    TV_ASSIGN(OriginalMessage original, fetch_original_message(*db, id, passwords));
    return parse_original_message(original.raw);
  };
}

}  // namespace tv
