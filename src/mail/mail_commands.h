#pragma once
// Commands of the local mail store: list_messages, get_message,
// list_mailboxes and counts.
#include "core/dispatcher.h"

namespace tv {

Status register_mail_store_commands(Dispatcher& d);

}  // namespace tv
