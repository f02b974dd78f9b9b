#pragma once
#include "core/dispatcher.h"

namespace tv {

// Settings and account commands of the application core.
Status register_core_commands(Dispatcher& d);

}  // namespace tv
