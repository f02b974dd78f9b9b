#pragma once
// The outreach report as an xlsx workbook: the summary sheet "Ringkasan"
// and one row per prospect on "Prospek".  Every text goes in as a string
// cell (never a formula), as valid UTF-8 and within a cell's limit, so a
// prospect's text can neither break the file nor run as a formula.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "intel/report.h"

namespace tv {

// Writes the workbook in place of `path`: through a temporary file in the
// same folder and a rename, so a failed export leaves an existing file as
// it was.  A failed save: "Gagal menyimpan file: " and the reason; any other
// failure of the writer: its own text.
Status write_report_workbook(const OutreachReport& report, const std::string& path,
                             std::string_view period_label);

// `path` when it ends in ".xlsx" in any case, else `path` + ".xlsx".
std::string report_file_path(const std::string& path);

// "12 menit", "5 jam", "2,5 hari"; the empty text for none.
std::string reply_time_text(std::optional<int64_t> seconds);
// The display text of a stored status; an unknown status as stored.
std::string status_label(const std::string& status);

// Text as a cell may hold it: invalid UTF-8 and the two non-characters that
// XML refuses (U+FFFE, U+FFFF) replaced by U+FFFD, NUL removed, and cut at a
// code point so that it stays within 32,767 UTF-16 units (the
// cell limit as spreadsheet programs count it).
std::string cell_text(std::string_view text);
inline constexpr size_t kCellTextLimit = 32767;

}  // namespace tv
