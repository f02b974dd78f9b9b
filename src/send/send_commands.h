#pragma once
// Every command of the send layer, registered by name: the accounts that
// reach the mail servers (send/account_commands.h), send_email, the draft
// commands, the server Drafts copy commands, templates, the compose helpers
// and the follow-up page's commands (send/followup_commands.h).
#include "core/dispatcher.h"

namespace tv {

Status register_send_commands(Dispatcher& d);

}  // namespace tv
