#pragma once
// The report commands: the outreach report for the report page and its
// export as a workbook to the file the user chose.  intel_commands.cpp
// registers them.
#include <cstdint>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

// Bodies, callable without the dispatcher.  The report is built under the
// database lock; the workbook is written after it is released.
Result<ojson> outreach_report(AppState& st, std::optional<int64_t> since,
                              const std::optional<std::string>& campaign);
// Returns the path actually written (".xlsx" appended when missing).
Result<std::string> export_report(AppState& st, const std::string& path,
                                  std::optional<int64_t> since,
                                  const std::optional<std::string>& campaign,
                                  const std::string& period_label);

}  // namespace tv
