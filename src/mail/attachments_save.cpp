#include "mail/attachments_save.h"

#include "core/files.h"
#include "mail/original.h"

namespace tv {

namespace {

constexpr const char* kNoSuchAttachment = "Lampiran tidak ditemukan di email ini.";

}  // namespace

Result<std::string> save_attachment(Db& db, int64_t message_id, int64_t index,
                                    const std::string& dest, const PasswordProvider& passwords) {
  TV_TRY(check_user_path(dest));
  TV_ASSIGN(OriginalMessage original, fetch_original_message(db, message_id, passwords));
  TV_ASSIGN(std::vector<AttachmentPart> parts, parse_original_message(original.raw));
  if (index < 0 || static_cast<uint64_t>(index) >= parts.size()) return fail(kNoSuchAttachment);
  TV_TRY(write_file_replacing(dest, parts[static_cast<size_t>(index)].data));
  return dest;
}

}  // namespace tv
