/*
 * Writes an OutreachReport to an xlsx workbook with libxlsxwriter. It holds two sheets: a summary
 * with one row per campaign, the total row and a per-band section, and a prospect list with one
 * row per selected prospect. All text passes through write_text and cell_text, and every library
 * error becomes a Status through lxw_check and ends the write. The workbook is built into the
 * temporary file of a FileReplacement, and commit is reached only after every step and
 * workbook_close succeed.
 */
#include "intel/report_workbook.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <span>

#include "core/files.h"
#include "core/text.h"
#include "core/unicode.h"
#include "outreach/local_time.h"

namespace tv {

namespace {

// Frees the workbook on each early return; it is released before workbook_close, which frees it
// itself.
struct WorkbookFree {
  void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};
using WorkbookPtr = std::unique_ptr<lxw_workbook, WorkbookFree>;

Status lxw_check(lxw_error e) {
  if (e == LXW_NO_ERROR) return {};
  return fail(lxw_strerror(e));
}

// The formats belong to the workbook and are shared by every cell written until it closes.
struct Formats {
  lxw_format* title = nullptr;
  lxw_format* header = nullptr;
  lxw_format* cell = nullptr;
  lxw_format* bold_cell = nullptr;
  lxw_format* percent = nullptr;
  lxw_format* date = nullptr;
  lxw_format* rupiah = nullptr;
  lxw_format* section_title = nullptr;
};

// A null format is reported as an allocation failure.
Result<lxw_format*> new_format(lxw_workbook* wb) {
  lxw_format* f = workbook_add_format(wb);
  if (!f) return fail(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
  return f;
}

Result<Formats> make_formats(lxw_workbook* wb) {
  Formats f;
  TV_ASSIGN(f.title, new_format(wb));
  format_set_bold(f.title);
  format_set_font_size(f.title, 14);

  TV_ASSIGN(f.header, new_format(wb));
  format_set_bold(f.header);
  format_set_font_color(f.header, 0xFFFFFF);
  format_set_pattern(f.header, LXW_PATTERN_SOLID);
  format_set_bg_color(f.header, 0x14213D);
  format_set_align(f.header, LXW_ALIGN_CENTER);
  format_set_text_wrap(f.header);
  format_set_border(f.header, LXW_BORDER_THIN);

  TV_ASSIGN(f.cell, new_format(wb));
  format_set_border(f.cell, LXW_BORDER_THIN);

  TV_ASSIGN(f.bold_cell, new_format(wb));
  format_set_bold(f.bold_cell);
  format_set_border(f.bold_cell, LXW_BORDER_THIN);

  TV_ASSIGN(f.percent, new_format(wb));
  // The quoted % is literal text in the number format, so a rate of 33.3 from report_rate shows as
  // 33.3% without being multiplied by 100.
  format_set_num_format(f.percent, "0.0\"%\"");
  format_set_border(f.percent, LXW_BORDER_THIN);

  TV_ASSIGN(f.date, new_format(wb));
  format_set_num_format(f.date, "dd/mm/yyyy");
  format_set_border(f.date, LXW_BORDER_THIN);

  TV_ASSIGN(f.rupiah, new_format(wb));
  // Thousands separators, no decimals.
  format_set_num_format(f.rupiah, "#,##0");
  format_set_border(f.rupiah, LXW_BORDER_THIN);

  TV_ASSIGN(f.section_title, new_format(wb));
  format_set_bold(f.section_title);
  return f;
}

// The one door through which text reaches a cell: always a string cell.
Status write_text(lxw_worksheet* ws, int64_t row, int col, std::string_view text, lxw_format* f) {
  const std::string clean = cell_text(text);
  return lxw_check(worksheet_write_string(ws, static_cast<lxw_row_t>(row),
                                          static_cast<lxw_col_t>(col), clean.c_str(), f));
}

Status write_number(lxw_worksheet* ws, int64_t row, int col, double v, lxw_format* f) {
  return lxw_check(worksheet_write_number(ws, static_cast<lxw_row_t>(row),
                                          static_cast<lxw_col_t>(col), v, f));
}

// The local calendar date of `t` at midnight; the epoch for a time with no
// local date or one outside the years a workbook date can hold.
lxw_datetime local_date(int64_t t) {
  // Only the date fields are set, so the cell holds the date at midnight.
  lxw_datetime d{1970, 1, 1, 0, 0, 0.0};
  if (auto l = local::of(t); l && l->year >= 1900 && l->year <= 9999) {
    d.year = static_cast<int>(l->year);
    d.month = l->month;
    d.day = l->day;
  }
  return d;
}

// A missing rate becomes an empty text cell in the plain bordered format, so the grid stays
// unbroken.
Status write_percent_cell(lxw_worksheet* ws, const Formats& f, int64_t row, int col,
                          std::optional<double> rate) {
  if (rate) return write_number(ws, row, col, *rate, f.percent);
  return write_text(ws, row, col, "", f.cell);
}

// One header for each of columns 0 to 15 of write_report_row; the band table reuses all but the
// first.
constexpr std::array<const char*, 16> kSummaryHeaders = {
    "Kampanye",          "Dihubungi",         "Dibalas",
    "Reply rate",        "Balas dari email pertama", "Balas setelah FU1",
    "Balas setelah FU2+", "Kontribusi follow-up", "Median waktu balas",
    "Deal",              "Deal rate",         "Ditolak",
    "Bounce",            "Masih menunggu",    "Biaya link (Rp)",
    "Rata-rata per link (Rp)"};

constexpr std::array<const char*, 14> kProspectHeaders = {
    "Kontak",         "Email",         "Domain",       "Potensi",         "Kampanye",
    "Status",         "Email pertama", "Email terkirim", "Dibalas",       "Dibalas setelah",
    "Waktu balas",    "Bounce",        "Follow-up otomatis", "Harga link (Rp)"};

// One width for each of the 14 prospect columns, matching kProspectHeaders and write_prospect_row.
constexpr std::array<double, 14> kProspectWidths = {22, 30, 22, 9, 24, 18, 13, 9, 9, 22, 12, 8, 10, 14};

// The first header is passed apart so the band table can relabel column 0 and keep the rest.
Status write_header_row(lxw_worksheet* ws, const Formats& f, int64_t row, const char* first,
                        std::span<const char* const> rest) {
  TV_TRY(write_text(ws, row, 0, first, f.header));
  for (size_t i = 0; i < rest.size(); ++i)
    TV_TRY(write_text(ws, row, static_cast<int>(i + 1), rest[i], f.header));
  return {};
}

Status write_report_row(lxw_worksheet* ws, const Formats& f, int64_t row, const ReportStats& s,
                        bool total) {
  lxw_format* plain = total ? f.bold_cell : f.cell;
  auto count = [&](int col, int64_t n) {
    return write_number(ws, row, col, static_cast<double>(n), plain);
  };
  TV_TRY(write_text(ws, row, 0, s.label, plain));
  TV_TRY(count(1, s.contacted));
  TV_TRY(count(2, s.replied));
  TV_TRY(write_percent_cell(ws, f, row, 3, s.reply_rate));
  TV_TRY(count(4, s.by_touch[0]));
  TV_TRY(count(5, s.by_touch[1]));
  TV_TRY(count(6, s.by_touch[2]));
  TV_TRY(write_percent_cell(ws, f, row, 7, s.followup_share));
  TV_TRY(write_text(ws, row, 8, reply_time_text(s.median_reply_secs), plain));
  TV_TRY(count(9, s.deals));
  TV_TRY(write_percent_cell(ws, f, row, 10, s.deal_rate));
  TV_TRY(count(11, s.rejected));
  TV_TRY(count(12, s.bounced));
  TV_TRY(count(13, s.waiting));
  // The average is taken over priced deals only and rounded; for example, 3 priced deals totalling
  // 1,000,000 give 333,333. Without any priced deal, both money cells are left empty.
  if (s.deal_priced > 0) {
    const double average =
        std::round(static_cast<double>(s.deal_cost) / static_cast<double>(s.deal_priced));
    TV_TRY(write_number(ws, row, 14, static_cast<double>(s.deal_cost), f.rupiah));
    TV_TRY(write_number(ws, row, 15, average, f.rupiah));
  } else {
    TV_TRY(write_text(ws, row, 14, "", plain));
    TV_TRY(write_text(ws, row, 15, "", plain));
  }
  return {};
}

// Layout: title in row 0, period in row 1, headers in row 3, and campaigns from row 4 with the
// total right after. The band section follows two blank rows later. With 2 campaigns, the total
// lands in row 6, the section title in row 9, the band headers in row 10 and the bands from row
// 11.
Status fill_summary(lxw_worksheet* ws, const Formats& f, const OutreachReport& r,
                    std::string_view period_label) {
  const std::span<const char* const> rest(kSummaryHeaders.begin() + 1, kSummaryHeaders.end());
  TV_TRY(write_text(ws, 0, 0, "Laporan outreach — Tarvelo", f.title));
  std::string period = "Periode: " + std::string(period_label);
  if (r.campaign) period += " · Kampanye: " + *r.campaign;
  TV_TRY(write_text(ws, 1, 0, period, nullptr));
  TV_TRY(write_header_row(ws, f, 3, kSummaryHeaders[0], rest));
  int64_t row = 4;
  for (const auto& s : r.campaigns) TV_TRY(write_report_row(ws, f, row++, s, false));
  const int64_t total_row = row;
  TV_TRY(write_report_row(ws, f, total_row, r.total, true));
  TV_TRY(write_text(ws, total_row + 3, 0, "Per potensi domain", f.section_title));
  TV_TRY(write_header_row(ws, f, total_row + 4, "Potensi domain", rest));
  row = total_row + 5;
  for (const auto& s : r.potensi) TV_TRY(write_report_row(ws, f, row++, s, false));

  TV_TRY(lxw_check(worksheet_set_column(ws, 0, 0, 28, nullptr)));
  TV_TRY(lxw_check(worksheet_set_column(ws, 1, 15, 13, nullptr)));
  // Row 3 is the wrapped header row, so it is made taller.
  return lxw_check(worksheet_set_row_pixels(ws, 3, 43, nullptr));
}

std::string_view touch_text(const ReportProspect& p) {
  if (!p.replied) return "";
  if (!p.reply_touch) return "Tidak diketahui (status manual)";
  switch (*p.reply_touch) {
    case 1: return "Email pertama";
    case 2: return "Follow-up 1";
    default: return "Follow-up 2+";
  }
}

Status write_prospect_row(lxw_worksheet* ws, const Formats& f, int64_t row, const ReportProspect& p) {
  TV_TRY(write_text(ws, row, 0, p.contact_name, f.cell));
  TV_TRY(write_text(ws, row, 1, p.contact_email, f.cell));
  TV_TRY(write_text(ws, row, 2, p.domain, f.cell));
  // A score is written as a number. Without one, a free-mail domain shows as email pribadi and an
  // unscored domain stays empty.
  if (p.score) TV_TRY(write_number(ws, row, 3, static_cast<double>(*p.score), f.cell));
  else TV_TRY(write_text(ws, row, 3, p.free_mail ? "email pribadi" : "", f.cell));
  TV_TRY(write_text(ws, row, 4, p.campaign, f.cell));
  TV_TRY(write_text(ws, row, 5, status_label(p.status), f.cell));
  lxw_datetime d = local_date(p.first_sent);
  // The date goes in as a real date value, so the sheet can sort and filter by it.
  TV_TRY(lxw_check(worksheet_write_datetime(ws, static_cast<lxw_row_t>(row), 6, &d, f.date)));
  TV_TRY(write_number(ws, row, 7, static_cast<double>(p.sent_count), f.cell));
  TV_TRY(write_text(ws, row, 8, p.replied ? "Ya" : "Belum", f.cell));
  TV_TRY(write_text(ws, row, 9, touch_text(p), f.cell));
  TV_TRY(write_text(ws, row, 10, reply_time_text(p.reply_secs), f.cell));
  TV_TRY(write_text(ws, row, 11, p.bounced ? "Ya" : "", f.cell));
  TV_TRY(write_text(ws, row, 12, p.auto_followup ? "Ya" : "", f.cell));
  if (p.price) return write_number(ws, row, 13, static_cast<double>(*p.price), f.rupiah);
  return write_text(ws, row, 13, "", f.cell);
}

Status fill_prospects(lxw_worksheet* ws, const Formats& f, const OutreachReport& r) {
  const std::span<const char* const> rest(kProspectHeaders.begin() + 1, kProspectHeaders.end());
  TV_TRY(write_header_row(ws, f, 0, kProspectHeaders[0], rest));
  int64_t row = 1;
  for (const auto& p : r.prospects) TV_TRY(write_prospect_row(ws, f, row++, p));
  for (size_t col = 0; col < kProspectWidths.size(); ++col)
    TV_TRY(lxw_check(worksheet_set_column(ws, static_cast<lxw_col_t>(col),
                                          static_cast<lxw_col_t>(col), kProspectWidths[col], nullptr)));
  // Keeps the header row in view while scrolling.
  worksheet_freeze_panes(ws, 1, 0);
  // The filter spans the header and one row per prospect across columns 0 to 13; with no
  // prospects, it covers the header alone.
  return lxw_check(worksheet_autofilter(ws, 0, 0, static_cast<lxw_row_t>(r.prospects.size()), 13));
}

Result<lxw_worksheet*> add_sheet(lxw_workbook* wb, const char* name) {
  lxw_worksheet* ws = workbook_add_worksheet(wb, name);
  if (!ws) return fail(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
  return ws;
}

}  // namespace

// clean_utf8 output is replaced by U+FFFD at U+FFFE and U+FFFF, and cut to kCellTextLimit UTF-16
// units.
std::string cell_text(std::string_view text) {
  std::string s = clean_utf8(text);
  // U+FFFE and U+FFFF are valid UTF-8 but no XML character: the writer would
  // put them into the file as they are and make it unreadable.
  const bool non_xml = s.find("\xEF\xBF\xBE") != std::string::npos ||
                       s.find("\xEF\xBF\xBF") != std::string::npos;
  // Each byte is at most one UTF-16 unit, so a short text needs no count.
  if (!non_xml && s.size() <= kCellTextLimit) return s;
  std::string out;
  // A code point of one UTF-16 unit takes at most 3 UTF-8 bytes, so the output never needs more
  // than three bytes per unit.
  out.reserve(std::min(s.size(), kCellTextLimit * 3));
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = next_code_point(s, i);
    if (cp == 0xFFFE || cp == 0xFFFF) cp = 0xFFFD;
    const size_t need = cp > 0xFFFF ? 2 : 1;
    // Stops before a code point that would cross the limit, so a two-unit character is never
    // split.
    if (units + need > kCellTextLimit) break;
    units += need;
    append_utf8(out, cp);
  }
  return out;
}

// Under an hour the time shows in whole minutes, at least 1: 30 s gives 1 menit and 150 s gives 2
// menit. Under two days it shows in rounded hours, so 5400 s gives 2 jam. Longer times show in
// days with one decimal and a comma, so 216000 s gives 2,5 hari.
std::string reply_time_text(std::optional<int64_t> seconds) {
  if (!seconds) return "";
  const int64_t s = *seconds;
  if (s < 3600) return fmt::format("{} menit", std::max<int64_t>(s / 60, 1));
  if (s < 172800) return fmt::format("{} jam", static_cast<int64_t>(std::round(s / 3600.0)));
  std::string days = fmt::format("{:.1f}", static_cast<double>(s) / 86400.0);
  for (char& ch : days)
    if (ch == '.') ch = ',';
  return days + " hari";
}

// An unknown status is shown as stored.
std::string status_label(const std::string& status) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kLabels = {{
      {"baru", "Baru"},
      {"terkirim", "Terkirim"},
      {"followup1", "Follow-up 1"},
      {"followup2", "Follow-up 2"},
      {"dibalas", "Dibalas"},
      {"deal", "Deal / Link didapat"},
      {"ditolak", "Ditolak"},
  }};
  for (const auto& [stored, shown] : kLabels)
    if (status == stored) return std::string(shown);
  return status;
}

// The suffix check ignores ASCII case, so a name ending in .XLSX is kept as it is.
std::string report_file_path(const std::string& path) {
  if (iends_with_ascii(path, ".xlsx")) return path;
  return path + ".xlsx";
}

Status write_report_workbook(const OutreachReport& report, const std::string& path,
                             std::string_view period_label) {
  // The workbook is assembled in memory and its temporary parts; the file
  // itself is written only by workbook_close, into the temporary file that
  // the rename then puts in place.
  TV_ASSIGN(FileReplacement out, FileReplacement::begin(path));
  // libxlsxwriter writes only to the temporary path; the destination changes only at commit.
  WorkbookPtr wb(workbook_new(out.temp_path().c_str()));
  if (!wb) return fail(lxw_strerror(LXW_ERROR_MEMORY_MALLOC_FAILED));
  TV_ASSIGN(const Formats f, make_formats(wb.get()));
  // The summary sheet is added first, so it comes before the prospect sheet in the workbook.
  TV_ASSIGN(lxw_worksheet* summary, add_sheet(wb.get(), "Ringkasan"));
  TV_TRY(fill_summary(summary, f, report, period_label));
  TV_ASSIGN(lxw_worksheet* prospects, add_sheet(wb.get(), "Prospek"));
  TV_TRY(fill_prospects(prospects, f, report));
  // workbook_close frees the workbook whatever it answers.
  if (lxw_error e = workbook_close(wb.release()); e != LXW_NO_ERROR)
    return failf("Gagal menyimpan file: {}", lxw_strerror(e));
  return out.commit();
}

}  // namespace tv
