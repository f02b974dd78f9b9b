// The report workbook, written by the export and read back with openpyxl
// (python3-openpyxl): sheets, cells and their formats, the local date, text
// that looks like a formula or is not valid UTF-8, and a save that fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "intel/report_commands.h"
#include "intel/report_workbook.h"
#include "support/test_support.h"
#include "unit/intel/report_fixture.h"

// environ is passed to posix_spawn, so the reader inherits the test's environment.
extern char** environ;

using namespace tv;
using namespace tvtest;
namespace fs = std::filesystem;

namespace {

// Reads a whole file as bytes. It is used both for the reader's output and to check that a saved
// file was left unchanged.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs Debian's python3 (where python3-openpyxl lives) on the reader script
// and parses what it prints.
json read_back(const fs::path& xlsx) {
  // The temporary directory holds the reader's redirected output and is removed when read_back
  // returns, after that output has been parsed.
  test::TempDir out_dir;
  const fs::path out = out_dir.path() / "workbook.json";
  const fs::path err = out_dir.path() / "reader.err";
  const std::string script = std::string(TARVELO_SOURCE_DIR) + "/tests/unit/intel/read_workbook.py";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The file actions send the child's stdout (fd 1) to the JSON file and its stderr (fd 2) to the
  // error file, truncating both.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // args owns the strings and argv only borrows their buffers, so args must outlive the
  // posix_spawn call. The interpreter path is absolute because posix_spawn does not search PATH.
  std::vector<std::string> args = {"/usr/bin/python3", script, xlsx.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // On a spawn error or a non-zero exit, the helper records a failure and returns a null json; the
  // callers' is_object assertions then stop the test.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start /usr/bin/python3";
    return json();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the workbook reader failed (python3-openpyxl installed?): " << read_file(err);
    return json();
  }
  // The keys read below (sheets, cells, widths, heights, freeze, filter, max_row) are whatever the
  // script prints.
  return json::parse(read_file(out));
}

// Opens a fresh app state and fills the shared fixture through the locked connection. The lock
// ends when the function returns.
std::shared_ptr<AppState> fixture_state(const fs::path& dir) {
  auto st = test::open_app_state_for_testing(dir);
  auto db = st->db->lock();
  fill_report_fixture(*db);
  return st;
}

// 2024-03-10 00:30 in UTC+7, still 2024-03-09 in UTC.
constexpr int64_t kJustAfterLocalMidnight = 1710005400;

}  // namespace

TEST(ReportWorkbook, ExportReadsBackWithARealReader) {
  // The POSIX TZ string "WIB-7" means seven hours ahead of UTC, so t12's sent date falls on the
  // next local day.
  ScopedTz tz("WIB-7");
  test::TempDir dir;
  auto st = fixture_state(dir.path());
  {
    auto db = st->db->lock();
    // Invalid UTF-8, and U+FFFF, which would make the file unreadable.
    add_report_row(*db, {.thread_key = "t12", .campaign = "Uji \xff", .status = "baru\xEF\xBF\xBF",
                         .contact_name = "=HYPERLINK(\"http://contoh.test\",\"klik\")"});
    // t12's first mail is the newest of all, so t12 becomes the first prospect row.
    add_mail(*db, "t12", "sent", kJustAfterLocalMidnight);
    std::string long_name;
    // 20000 of these characters are 40000 UTF-16 units, which is past the cell limit.
    for (int i = 0; i < 20000; ++i) long_name += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    add_report_row(*db, {.thread_key = "t13", .campaign = "Uji \xff", .contact_name = long_name});
    // t13's first mail is older than every fixture mail, so t13 becomes the last prospect row, row
    // 13.
    add_mail(*db, "t13", "sent", kT0 - 10);
  }
  const fs::path asked = dir.path() / "laporan";
  // The asked path has no extension, so the export appends ".xlsx" and returns the path it wrote.
  auto written = export_report(*st, asked.string(), std::nullopt, std::nullopt, "90 hari terakhir");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, asked.string() + ".xlsx");
  const json wb = read_back(*written);
  ASSERT_TRUE(wb.is_object());
  EXPECT_EQ(wb["sheets"], json({"Ringkasan", "Prospek"}));

  const json& sum = wb["Ringkasan"]["cells"];
  auto val = [](const json& cells, const char* ref) { return cells.contains(ref) ? cells[ref]["value"] : json(); };
  EXPECT_EQ(val(sum, "A1"), "Laporan outreach — Tarvelo");
  EXPECT_TRUE(sum["A1"]["bold"]);
  EXPECT_EQ(sum["A1"]["size"], 14.0);
  EXPECT_EQ(val(sum, "A2"), "Periode: 90 hari terakhir");
  EXPECT_FALSE(sum["A2"]["bold"]);

  const std::vector<std::string> headers = {
      "Kampanye", "Dihubungi", "Dibalas", "Reply rate", "Balas dari email pertama",
      "Balas setelah FU1", "Balas setelah FU2+", "Kontribusi follow-up", "Median waktu balas",
      "Deal", "Deal rate", "Ditolak", "Bounce", "Masih menunggu", "Biaya link (Rp)",
      "Rata-rata per link (Rp)"};
  for (size_t i = 0; i < headers.size(); ++i) {
    // Each header cell is addressed as one letter plus the row number, which works only while
    // there are at most 26 columns.
    const std::string ref = std::string(1, static_cast<char>('A' + i)) + "4";
    SCOPED_TRACE(ref);
    EXPECT_EQ(val(sum, ref.c_str()), headers[i]);
    EXPECT_TRUE(sum[ref]["bold"]);
    EXPECT_EQ(sum[ref]["fill"], "FF14213D");
    EXPECT_EQ(sum[ref]["color"], "FFFFFFFF");
    EXPECT_TRUE(sum[ref]["center"]);
    EXPECT_TRUE(sum[ref]["wrap"]);
    EXPECT_EQ(sum[ref]["border"], "thin");
  }
  EXPECT_EQ(wb["Ringkasan"]["heights"]["4"], 32.25);
  // Widths are floored, so only their whole part is compared.
  for (const auto& [col, want] : std::vector<std::pair<std::string, double>>{{"A", 28}, {"B", 13}, {"P", 13}})
    EXPECT_EQ(std::floor(wb["Ringkasan"]["widths"][col].get<double>()), want) << col;

  // Campaign rows by size, then the total.
  std::vector<json> labels;
  // Rows 5 to 10 hold the campaigns by size, then the total. The two "Uji" threads come before the
  // single thread without a campaign. The invalid byte in their campaign reads back as U+FFFD.
  for (int row = 5; row <= 10; ++row) labels.push_back(val(sum, ("A" + std::to_string(row)).c_str()));
  EXPECT_EQ(labels, (std::vector<json>{"Beta", "Alpha", "Gamma", "Uji \xEF\xBF\xBD", "(tanpa kampanye)",
                                       "Total"}));
  // Beta: counts, rates as numbers with the per-cent format, prices as Rupiah.
  const std::vector<std::pair<const char*, json>> beta = {
      {"B5", 4},    {"C5", 4},  {"D5", 100}, {"E5", 1},  {"F5", 0},  {"G5", 2},
      {"H5", 66.7}, {"I5", "2,1 hari"},    {"J5", 3},  {"K5", 75}, {"L5", 1},
      {"M5", 0},    {"N5", 0},  {"O5", 500000}, {"P5", 250000}};
  // Beta's worked values: E5 to G5 are by_touch 1, 0 and 2. I5 is 180000 s shown as "2,1 hari". P5
  // is the deal_cost of 500000 over 2 priced deals, 250000.
  for (const auto& [ref, want] : beta) EXPECT_EQ(val(sum, ref), want) << ref;
  EXPECT_EQ(sum["D5"]["format"], "0.0\"%\"");
  EXPECT_EQ(sum["O5"]["format"], "#,##0");
  EXPECT_EQ(sum["P5"]["format"], "#,##0");
  // 43500 s is about 12.08 hours, shown as 12 jam.
  EXPECT_EQ(val(sum, "I6"), "12 jam");  // Alpha's median, 43500 s
  // Gamma: no reply with a known touch and no priced deal leave empty cells.
  for (const char* ref : {"H7", "I7", "O7", "P7"}) {
    EXPECT_EQ(val(sum, ref), json()) << ref;
    EXPECT_EQ(sum[ref]["border"], "thin") << ref;
  }
  // In the total row the label, counts and median are bold; rates and prices are not.
  EXPECT_EQ(val(sum, "B10"), 12);
  for (const char* ref : {"A10", "B10", "I10", "N10"}) EXPECT_TRUE(sum[ref]["bold"]) << ref;
  for (const char* ref : {"D10", "O10"}) EXPECT_FALSE(sum[ref]["bold"]) << ref;
  // The band section starts after two blank rows below the total. t12 and t13 join "Belum
  // dinilai", which makes 11.
  EXPECT_EQ(val(sum, "A13"), "Per potensi domain");
  EXPECT_TRUE(sum["A13"]["bold"]);
  EXPECT_EQ(val(sum, "A14"), "Potensi domain");
  EXPECT_EQ(val(sum, "B14"), "Dihubungi");
  EXPECT_EQ(val(sum, "A15"), "Email pribadi");
  EXPECT_EQ(val(sum, "A16"), "Belum dinilai");
  EXPECT_EQ(val(sum, "B16"), 11);

  const json& pro = wb["Prospek"]["cells"];
  const std::vector<std::string> pro_headers = {
      "Kontak", "Email", "Domain", "Potensi", "Kampanye", "Status", "Email pertama",
      "Email terkirim", "Dibalas", "Dibalas setelah", "Waktu balas", "Bounce",
      "Follow-up otomatis", "Harga link (Rp)"};
  for (size_t i = 0; i < pro_headers.size(); ++i) {
    const std::string ref = std::string(1, static_cast<char>('A' + i)) + "1";
    EXPECT_EQ(val(pro, ref.c_str()), pro_headers[i]) << ref;
    EXPECT_EQ(pro[ref]["fill"], "FF14213D") << ref;
  }
  EXPECT_EQ(wb["Prospek"]["freeze"], "A2");
  // The autofilter spans the header row plus twelve prospect rows.
  EXPECT_EQ(wb["Prospek"]["filter"], "A1:N13");
  EXPECT_EQ(wb["Prospek"]["max_row"], 13);
  const std::vector<std::pair<std::string, double>> widths = {
      {"A", 22}, {"B", 30}, {"C", 22}, {"D", 9},  {"E", 24}, {"F", 18}, {"G", 13},
      {"H", 9},  {"I", 9},  {"J", 22}, {"K", 12}, {"L", 8},  {"M", 10}, {"N", 14}};
  for (const auto& [col, want] : widths)
    EXPECT_EQ(std::floor(wb["Prospek"]["widths"][col].get<double>()), want) << col;

  // Newest first: the formula-looking name stays a text, dated by the local calendar.
  EXPECT_EQ(val(pro, "A2"), "=HYPERLINK(\"http://contoh.test\",\"klik\")");
  EXPECT_EQ(pro["A2"]["type"], "s");
  EXPECT_EQ(val(pro, "E2"), "Uji \xEF\xBF\xBD");
  EXPECT_EQ(val(pro, "F2"), "baru\xEF\xBF\xBD");
  // The first-mail cell holds the local calendar day at midnight, formatted as a date.
  EXPECT_EQ(val(pro, "G2"), "2024-03-10 00:00:00");
  EXPECT_EQ(pro["G2"]["format"], "dd/mm/yyyy");
  // Rows 3 to 12 hold t11 down to t1. t11's 30 s reply shows as "1 menit". t7, marked by hand,
  // shows "Tidak diketahui (status manual)" with an empty time and price. t5 keeps its raw "
  // Alpha\t". t4's 345660 s shows as "4,0 hari". t2's 86400 s stays in hours as "24 jam".
  const std::vector<std::pair<const char*, json>> rows = {
      {"C3", "prospect.test"}, {"F3", "Deal / Link didapat"}, {"H3", 1}, {"I3", "Ya"},
      {"J3", "Email pertama"}, {"K3", "1 menit"}, {"N3", 0},
      {"F4", "Follow-up 1"}, {"H4", 2}, {"I4", "Belum"}, {"J4", json()}, {"M4", "Ya"},
      {"D4", json()}, {"B5", "Siti@GMAIL.com"}, {"C5", "gmail.com"}, {"D5", "email pribadi"},
      {"J6", "Tidak diketahui (status manual)"}, {"K6", json()}, {"N6", json()},
      {"E7", json()}, {"L7", "Ya"}, {"E8", " Alpha\t"},
      {"J9", "Follow-up 2+"}, {"K9", "4,0 hari"}, {"N10", 500000}, {"J11", "Follow-up 1"},
      {"K11", "24 jam"}, {"A12", "Budi"}, {"C12", "alpha.test"}, {"K12", "10 menit"}};
  for (const auto& [ref, want] : rows) EXPECT_EQ(val(pro, ref), want) << ref;
  EXPECT_EQ(pro["N3"]["format"], "#,##0");
  EXPECT_EQ(pro["N6"]["border"], "thin");
  // The over-long name is cut at the cell limit as spreadsheet programs count it.
  std::string cut;
  for (int i = 0; i < 16383; ++i) cut += "\xF0\x9F\x98\x80";
  // 16383 characters are 32766 UTF-16 units, and one more would pass the 32767 limit, so the cut
  // falls on a character boundary.
  EXPECT_EQ(val(pro, "A13"), cut);
}

// A campaign filter that matches nothing gives a summary with only the header and total rows, plus
// the band section header with no band rows.
TEST(ReportWorkbook, EmptySelectionKeepsTheTablesAndNamesTheCampaign) {
  test::TempDir dir;
  auto st = fixture_state(dir.path());
  const fs::path path = dir.path() / "kosong.XLSX";
  // U+FFFE and U+FFFF in the filter reach the period line as they reach any
  // other cell: replaced, so that the file stays readable.
  auto written = export_report(*st, path.string(), std::nullopt,
                               std::string("Tidak\xEF\xBF\xBE ada\xEF\xBF\xBF"), "Semua waktu");
  ASSERT_TRUE(written) << written.error();
  // An upper-case ".XLSX" extension is kept as given, with nothing appended.
  EXPECT_EQ(*written, path.string());
  const json wb = read_back(path);
  ASSERT_TRUE(wb.is_object());
  const json& sum = wb["Ringkasan"]["cells"];
  EXPECT_EQ(sum["A2"]["value"], "Periode: Semua waktu · Kampanye: Tidak\xEF\xBF\xBD ada\xEF\xBF\xBD");
  EXPECT_EQ(sum["A5"]["value"], "Total");
  EXPECT_EQ(sum["B5"]["value"], 0);
  // With no prospects, the total rate is empty and gets no per-cent format.
  EXPECT_EQ(sum["D5"]["value"], json());
  EXPECT_NE(sum["D5"]["format"], "0.0\"%\"");
  EXPECT_EQ(sum["I5"]["value"], json());
  EXPECT_EQ(sum["A8"]["value"], "Per potensi domain");
  EXPECT_EQ(sum["A9"]["value"], "Potensi domain");
  EXPECT_FALSE(sum.contains("A10"));
  EXPECT_EQ(wb["Prospek"]["max_row"], 1);
  EXPECT_EQ(wb["Prospek"]["filter"], "A1:N1");
}

TEST(ReportWorkbook, FailedSaveLeavesTheExistingFileWhole) {
  test::TempDir dir;
  auto st = fixture_state(dir.path());
  const fs::path dest = dir.path() / "laporan.xlsx";
  std::ofstream(dest, std::ios::binary) << "isi lama";

  // The file-size limit makes the save fail part-way, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // SIGXFSZ is ignored, so a write past the limit fails with an error instead of ending the test
  // process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 2048;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit is restored straight after the export, before any ASSERT can return early and leave
  // it in place for the rest of the run.
  auto r = export_report(*st, dest.string(), std::nullopt, std::nullopt, "Semua waktu");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Gagal menyimpan file: ", 0), 0u) << r.error();
  // The old content is intact, and no file with ".part" in its name is left in the folder.
  EXPECT_EQ(read_file(dest), "isi lama");
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();

  auto no_folder = export_report(*st, (dir.path() / "tidak-ada" / "x.xlsx").string(), std::nullopt,
                                 std::nullopt, "Semua waktu");
  ASSERT_FALSE(no_folder);
  // The error ends with the system's message for the missing directory, and the export does not
  // create the folder.
  EXPECT_EQ(no_folder.error(), "Gagal menyimpan file: No such file or directory");
  EXPECT_FALSE(fs::exists(dir.path() / "tidak-ada"));

  // A good save replaces the old file.
  auto ok = export_report(*st, dest.string(), std::nullopt, std::nullopt, "Semua waktu");
  ASSERT_TRUE(ok) << ok.error();
  // xlsx files are zip archives, which start with "PK".
  EXPECT_EQ(read_file(dest).substr(0, 2), "PK");
}

TEST(ReportWorkbook, PathsTimesStatusesAndCellTexts) {
  // report_file_path keeps ".xlsx" in any letter case and otherwise appends it, even after ".xls"
  // or after a name that only contains ".xlsx".
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/x/a.xlsx", "/x/a.xlsx"}, {"/x/a.XLSX", "/x/a.XLSX"}, {"/x/a.XlSx", "/x/a.XlSx"},
           {"/x/a.xls", "/x/a.xls.xlsx"}, {"/x/a", "/x/a.xlsx"}, {"/x/a.xlsx.bak", "/x/a.xlsx.bak.xlsx"}})
    EXPECT_EQ(report_file_path(in), out) << in;

  // Under an hour, the text is whole minutes rounded down, with at least 1. From 3600 s it is
  // hours rounded to the nearest, so 5400 s (1.5 hours) gives 2 and 172799 s gives 48 jam. From
  // 172800 s it is days with one decimal and a decimal comma, so 216000 s gives "2,5 hari".
  for (const auto& [secs, text] : std::vector<std::pair<std::optional<int64_t>, std::string>>{
           {std::nullopt, ""}, {1, "1 menit"}, {59, "1 menit"}, {119, "1 menit"}, {3599, "59 menit"},
           {3600, "1 jam"}, {5399, "1 jam"}, {5400, "2 jam"}, {172799, "48 jam"},
           {172800, "2,0 hari"}, {216000, "2,5 hari"}, {864000, "10,0 hari"}})
    EXPECT_EQ(reply_time_text(secs), text) << secs.value_or(-1);

  // Known statuses map to labels. Matching is case-sensitive, so "Deal" comes back unchanged.
  EXPECT_EQ(status_label("deal"), "Deal / Link didapat");
  EXPECT_EQ(status_label("followup2"), "Follow-up 2");
  EXPECT_EQ(status_label("Deal"), "Deal");  // unknown: as stored

  // cell_text replaces invalid bytes, U+FFFE and U+FFFF with U+FFFD, and drops NUL bytes.
  EXPECT_EQ(cell_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(cell_text(std::string("a\0b", 3)), "ab");
  EXPECT_EQ(cell_text("a\xEF\xBF\xBE" "b\xEF\xBF\xBF"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // The limit is 32767 UTF-16 units, so 40000 ASCII bytes are cut to 32767.
  EXPECT_EQ(cell_text(std::string(32767, 'a')).size(), 32767u);
  EXPECT_EQ(cell_text(std::string(40000, 'a')).size(), 32767u);
  std::string emoji;
  for (int i = 0; i < 16384; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(cell_text(emoji).size(), 16383u * 4);  // 32,766 units; one more would pass the limit
  // After 16383 emoji (32766 units), one ASCII character still fits and reaches exactly 32767, so
  // it is kept.
  EXPECT_EQ(cell_text(emoji.substr(0, 16383 * 4) + "a").size(), 16383u * 4 + 1);
}
