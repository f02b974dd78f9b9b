#pragma once
// The commands of composition and sending: send_email, the draft commands,
// the server Drafts copy commands, templates and the compose helpers.
#include "core/dispatcher.h"

namespace tv {

Status register_send_commands(Dispatcher& d);

}  // namespace tv
