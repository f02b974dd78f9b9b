#pragma once
// Writing parsed messages into the local store.
#include <string>
#include <string_view>

#include "core/db.h"
#include "mail/parse.h"

namespace tv {

// The list preview: the words of the text joined by one space, cut after
// 160 characters.
std::string make_snippet(std::string_view body_text);

// Inserts the message unless the same account and server folder already hold
// it (same Message-ID, or same UID).  A stored copy without UID that is met
// again with one receives that UID.  true when a row was inserted; its id is
// then the connection's last inserted row id.  The caller holds the lock.
Result<bool> store_message(Conn& c, const ParsedMessage& m);

// Records how an inbound message was classified ("real", "bounce", "auto",
// "self").  The caller holds the database lock.
Status set_inbound_kind(Conn& c, int64_t message_row_id, const std::string& kind);

}  // namespace tv
