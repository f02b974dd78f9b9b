#pragma once
// The send request: the one record by which a mail is asked for (the command
// "send_email", a stored draft, an automatic follow-up), and the tracking
// choice it carries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tv {

struct Track {
  std::string campaign;
  int64_t followup_days = 0;  // read unchanged; the send path stores at least 1
  std::string contact_name;
  bool auto_followup = false;
};

struct SendRequest {
  int64_t account_id = 0;
  std::string to;  // as typed: entries separated by "," or ";"
  std::string cc;
  std::string subject;
  std::string body;  // plain text (in rich mode the text rendering of the HTML)
  std::optional<int64_t> reply_to_id;
  std::optional<Track> track;
  std::vector<std::string> attachments;  // local file paths
  std::optional<std::string> html;
  std::optional<int64_t> forward_from;
};

// Readers with the strict rules of the record: a key given twice is refused
// by name, a wrong type (also null where the field is not optional, or an
// integer outside signed 64 bits) is refused, and only then is the first
// missing required key, in declaration order, reported. Unknown keys are
// skipped. No partial record is returned.
Result<Track> read_track(const json& v);
Result<SendRequest> send_request_from_json(const json& v);
// Parses the text strictly (duplicate keys kept visible) and reads it.
Result<SendRequest> read_send_request(std::string_view text);

// Writes the keys in declaration order, absent optionals as null.
ojson track_to_json(const Track& t);
ojson send_request_to_json(const SendRequest& r);

}  // namespace tv
