#pragma once
// Saving one attachment of a stored message to a file the user chose. The
// store keeps only the attachment list, so the original is fetched from the
// server again and the attachment picked by its position in that list.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/db.h"
#include "core/result.h"
#include "core/accounts.h"

namespace tv {

// Fetches the message's original (with `passwords`), takes the attachment
// at `index` and writes its bytes to `dest`; returns `dest`.  A `dest` the
// path rule of check_user_path refuses is refused before anything else.
Result<std::string> save_attachment(Db& db, int64_t message_id, int64_t index,
                                    const std::string& dest, const PasswordProvider& passwords);

}  // namespace tv
