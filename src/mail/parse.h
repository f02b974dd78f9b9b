#pragma once
// Parsing one raw RFC 5322 message into what the local store keeps of it:
// the thread key, addresses, date, the text and HTML bodies with their inline
// pictures, and the attachment list.  Sync parses every fetched message with
// it and the send path parses the copy of every sent mail, so both sides of
// a conversation are keyed by the same rule.
//
// MIME decoding (encoded words, RFC 2231 parameters, charsets, transfer
// encodings, address lists, dates, message ids) is GMime's; the sorting of
// the multipart tree into bodies and attachments is ours (see parse.cpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/attachment_list.h"

namespace tv {

struct ParsedMessage {
  int64_t account_id = 0;
  std::string folder;   // folder kind
  std::string mailbox;  // server folder name; may be empty
  std::string message_id;
  std::string references_hdr;
  std::string thread_key;
  std::string from_name;
  std::string from_addr;
  std::string to_addrs;
  std::string cc_addrs;
  std::string subject;
  std::string body_text;
  std::string body_html;
  std::string attachments = "[]";  // JSON list
  std::optional<uint32_t> uid;
  int64_t date = 0;
  bool seen = false;
};

// None when the bytes cannot be read as a message.  `fallback_date` is used
// when the Date header is missing or unreadable.
std::optional<ParsedMessage> parse_raw_message(std::string_view raw, int64_t account_id,
                                               const std::string& folder,
                                               const std::string& mailbox,
                                               std::optional<uint32_t> uid, bool seen,
                                               int64_t fallback_date);

// What the part rules below need of one MIME part's headers (the last
// occurrence of each header counts).
struct PartHeaders {
  std::optional<std::string> content_id;  // raw value, trimmed
  bool has_content_type = false;
  std::string type;     // lower-case; "" without a Content-Type header
  std::string subtype;  // lower-case; "" when the header has none
  std::optional<std::string> content_type_name;  // "name" parameter
  std::optional<std::string> disposition_filename;  // "filename" parameter
};

// Whether `html` contains "cid:" followed by the part's Content-ID (angle
// brackets removed from both ends), not as the start of a longer id.
bool is_cid_referenced(const PartHeaders& part, std::string_view html);
// "type/subtype", the type alone without subtype, "application/octet-stream"
// without a Content-Type header.
std::string part_content_type(const PartHeaders& part);
// The file name of the n-th listed attachment (n from 0): filename, else
// name, else "lampiran-{n+1}.{ext}"; unsafe characters replaced by '_',
// white space and dots trimmed; "lampiran-{n+1}" when nothing is left.
std::string attachment_file_name(const PartHeaders& part, size_t n);

// The addresses of an address header value (groups by their members),
// display names left out, entries without address skipped, joined by ", ".
std::string join_addresses(const std::optional<std::string>& header_value);

// The attachments of a message as the attachment list shows them: the
// parts the HTML body does not show inline by "cid:", in message order.
// None when the bytes cannot be read as a message.  Position n of the
// result is position n of the stored attachment list.
std::optional<std::vector<AttachmentPart>> extract_listed_attachments(std::string_view raw);

// Initialises GMime once per process; safe to call from any thread.
void ensure_gmime();

}  // namespace tv
