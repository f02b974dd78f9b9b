#pragma once
// Building an outgoing message: address lists, reply headers, pictures that
// the HTML carries as data URIs, attachments, the size limit, and the MIME
// tree formatted into the exact bytes that go to the SMTP server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accounts.h"
#include "core/result.h"
#include "mail/attachment_list.h"

namespace tv {

// Attachments and inline pictures together, decoded, before any transfer
// encoding: 18 MiB. Base64 makes that about 25 MB on the wire.
inline constexpr uint64_t kMaxAttachmentBytes = 18ull * 1024 * 1024;
inline constexpr const char* kDefaultAttachmentName = "lampiran";
inline constexpr const char* kOctetStream = "application/octet-stream";
inline constexpr const char* kUserAgent = "Tarvelo";

struct InlineImage {
  std::string content_id;
  std::string content_type;  // as written in the data URI
  std::string data;          // decoded
};

struct OutgoingMail {
  std::vector<std::string> to;  // entries of split_address_list
  std::vector<std::string> cc;
  std::string subject;
  std::string text;
  std::vector<std::string> references;  // ids without angle brackets, oldest first
  std::vector<AttachmentPart> attachments;
  std::optional<std::string> html;  // none when absent or only white space
  std::optional<std::string> in_reply_to;
};

struct Mailbox {
  std::optional<std::string> name;
  std::string address;
};

struct Envelope {
  std::string from;
  std::vector<std::string> to;  // every To and Cc address, in header order
};

struct BuiltMail {
  Envelope envelope;
  std::string raw;         // the formatted message, CRLF line ends, exactly as sent
  std::string message_id;  // without angle brackets
};

// Splits at every "," and ";", trims, drops empty pieces. Validates nothing.
std::vector<std::string> split_address_list(std::string_view text);
// Splits at white space and strips "<" and ">" from both ends of each token.
std::vector<std::string> reference_ids(std::string_view text);

// An address as "local@domain": a dot-atom or quoted local part and a host
// name or address literal, ASCII only, no control characters.
bool is_valid_address(std::string_view address);
// "Name <addr>", "\"Name\" <addr>" or "addr"; fails with
// "Alamat email tidak valid: {}" naming the trimmed entry.
Result<Mailbox> parse_recipient(std::string_view entry);

// Standard padded Base64 (RFC 4648 alphabet), refusing anything else:
// characters outside the alphabet, bad padding, non-zero spare bits.
std::optional<std::string> decode_base64_strict(std::string_view text);

// The type registered for the name's extension (case ignored), or
// application/octet-stream.
std::string mime_type_for_name(std::string_view file_name);

struct InlineExtraction {
  std::string html;  // data URIs of quoted src attributes replaced by cid: links
  std::vector<InlineImage> images;
};
InlineExtraction extract_inline_images(std::string_view html);

// The size text shown when attachments and pictures exceed the limit.
std::string size_limit_text(uint64_t total_bytes);

Result<BuiltMail> build_mime_message(const Account& account, const OutgoingMail& mail,
                                     bool require_recipient);

}  // namespace tv
