#pragma once
// A stored message as the reader, compose and send paths see it, and the
// command that opens one with its whole conversation and marks it read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/accounts.h"
#include "core/app_state.h"
#include "core/db.h"
#include "core/json.h"
#include "mail/attachment_list.h"

namespace tv {

struct Message {
  int64_t id = 0;
  int64_t account_id = 0;
  std::string folder;
  std::string mailbox;
  std::optional<uint32_t> uid;
  std::string message_id;
  std::string references_hdr;
  std::string thread_key;
  std::string from_name;
  std::string from_addr;
  std::string to_addrs;
  std::string cc_addrs;
  std::string subject;
  int64_t date = 0;
  std::string body_text;
  std::string body_html;
  std::vector<AttachmentInfo> attachments;
  bool seen = false;

  bool operator==(const Message&) const = default;
};

// The row with that id; "Query returned no rows" when there is none.  The
// caller holds the database lock.
Result<Message> load_message(Conn& c, int64_t id);
// Every stored message with that thread key, of every account and folder,
// oldest first.  The caller holds the database lock.
Result<std::vector<Message>> load_thread_messages(Conn& c, const std::string& thread_key);

// The eighteen keys in their fixed order.
ojson write_message_json(const Message& m);

// The get_message command: the message, its thread, the thread's outreach
// record, follow-ups and price; marks an unread message read (`mark_read`
// none counts as true), locally at once and on the server as
// mail/seen_changes.h tells, the first try in the background.
Result<ojson> get_message(AppState& st, int64_t id, std::optional<bool> mark_read);

}  // namespace tv
