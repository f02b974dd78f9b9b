#pragma once
// Every command of the intel layer, registered by name: the outreach report
// and its export (intel/report_commands.h), the domain analysis
// (intel/domain.h) and the sender check (intel/sender_commands.h).
#include "core/dispatcher.h"

namespace tv {

Status register_intel_commands(Dispatcher& d);

}  // namespace tv
