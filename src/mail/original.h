#pragma once
// A stored message's original fetched again from its server folder (for a
// forward and for saving an attachment). The local store keeps attachment
// names and sizes only, never their bytes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts.h"
#include "core/db.h"
#include "core/result.h"
#include "mail/attachment_list.h"

namespace tv {

struct OriginalMessage {
  Account account;
  std::string raw;
};

// The whole message as its server folder holds it, fetched by the stored
// UID without changing its \Seen flag. The database lock is taken for the
// two reads only.
Result<OriginalMessage> fetch_original_message(Db& db, int64_t message_id,
                                               const PasswordProvider& passwords);

// The attachments of a fetched message, in the order and under the names of
// the stored attachment list (pictures the HTML shows by "cid:" left out),
// so an index taken from the reader points at the same part here.
Result<std::vector<AttachmentPart>> parse_original_message(std::string_view raw);

}  // namespace tv
