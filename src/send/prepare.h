#pragma once
// Gathering what an outgoing message needs: the reply headers of the
// answered message, the forwarded message's attachments and the files the
// request names.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/result.h"
#include "mail/reader.h"
#include "send/mime.h"
#include "send/send_request.h"

namespace tv {

// Fetches a stored message's original from its server and returns its
// attachments, or the texts of that fetch and parse on failure.
using ForwardFetcher = std::function<Result<std::vector<AttachmentPart>>(
    int64_t message_id, const PasswordProvider& passwords)>;

// The ways the preparation reaches stored mail. `load_answered` takes the
// database lock only around its read.
struct MailSources {
  std::function<Result<Message>(int64_t message_id)> load_answered;
  ForwardFetcher forwarded_attachments;
};

// The answered message read with `load_message` under the database lock,
// and the given fetcher for forwarded attachments.
MailSources stored_mail_sources(DbHandle db, ForwardFetcher forwarded);

struct PreparedMail {
  std::optional<Message> answered;
  OutgoingMail mail;
};

// The path rule of check_user_path for each of the request's files.
Status check_attachment_paths(const std::vector<std::string>& paths);

// Reads the request's files: each path must pass the path rule and name a
// regular file; sizes are checked against the limit before anything is
// read, and no file is read past the limit, so a huge or special file
// cannot be pulled into memory.
// `already` counts the bytes of parts gathered before (forwarded ones).
Result<std::vector<AttachmentPart>> read_attachment_files(const std::vector<std::string>& paths,
                                                         uint64_t already);

// The file name the recipient sees: the path's last component when it is
// valid UTF-8, else "lampiran".
std::string attachment_name_for_path(const std::string& path);

Result<PreparedMail> prepare_outgoing_mail(const SendRequest& req, const MailSources& sources,
                                           const PasswordProvider& passwords, bool with_forwarded);

}  // namespace tv
