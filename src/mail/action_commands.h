#pragma once
// The commands that act on stored messages over the server: message_action,
// mark_all_read and save_attachment.
#include "core/dispatcher.h"

namespace tv {

Status register_mail_action_commands(Dispatcher& d);

}  // namespace tv
