#pragma once
// Every command of the mail layer, registered by name: the local store's
// list_messages, get_message, list_mailboxes and counts; sync_all and
// sync_mailbox (mail/sync_commands.h); message_action, mark_all_read and
// save_attachment; track_message (mail/tracking.h).
#include "core/dispatcher.h"

namespace tv {

Status register_mail_commands(Dispatcher& d);

}  // namespace tv
