#pragma once
// Every command of the platform layer, registered by name: check_update and
// install_update (platform/update_commands.h), which run with `hooks`.
#include "core/dispatcher.h"
#include "platform/update_commands.h"

namespace tv {

Status register_platform_commands(Dispatcher& d, UpdateHooks hooks);

}  // namespace tv
