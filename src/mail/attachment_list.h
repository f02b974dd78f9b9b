#pragma once
// The attachment list of a stored message: names and sizes only, kept as
// JSON text in the column `attachments`.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tv {

// One attachment with its bytes: what a fetched original holds and what an
// outgoing message carries.
struct AttachmentPart {
  std::string name;          // the file name the recipient sees
  std::string content_type;  // "type/subtype", no parameters
  std::string data;          // decoded, before any transfer encoding
};

struct AttachmentInfo {
  std::string name;
  uint64_t size = 0;

  bool operator==(const AttachmentInfo&) const = default;
};

// [{"name":"a.pdf","size":123}] without white space; "[]" when empty.
std::string write_attachment_list(const std::vector<AttachmentInfo>& list);

// Lenient reader of stored lists: never fails.  Anything that is not one
// JSON array gives the empty list; an element that is neither a name, an
// object {"name","size"} nor a pair [name, size] reads as "lampiran" of size 0.
std::vector<AttachmentInfo> read_attachment_list(std::string_view text);

// The list as a JSON array of {"name","size"} objects.
ojson attachment_list_to_json(const std::vector<AttachmentInfo>& list);

}  // namespace tv
