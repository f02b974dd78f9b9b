#include "intel/report_commands.h"

#include "core/files.h"
#include "intel/report.h"
#include "intel/report_workbook.h"

namespace tv {

Result<ojson> outreach_report(AppState& st, std::optional<int64_t> since,
                              const std::optional<std::string>& campaign) {
  OutreachReport r;
  {
    auto db = st.db->lock();
    TV_ASSIGN(r, build_report(*db, since, campaign));
  }
  return outreach_report_to_json(r);
}

Result<std::string> export_report(AppState& st, const std::string& path,
                                  std::optional<int64_t> since,
                                  const std::optional<std::string>& campaign,
                                  const std::string& period_label) {
  // Checked before the forced extension is added: an empty name, a folder
  // or a NUL byte would otherwise hide it.
  TV_TRY(check_user_path(path));
  OutreachReport r;
  {
    auto db = st.db->lock();
    TV_ASSIGN(r, build_report(*db, since, campaign));
  }
  const std::string dest = report_file_path(path);
  TV_TRY(write_report_workbook(r, dest, period_label));
  return dest;
}

}  // namespace tv
