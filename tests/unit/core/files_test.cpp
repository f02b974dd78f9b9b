// The replace-by-rename file writer: a write that fails part-way never
// destroys the file it replaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/files.h"
#include "support/test_support.h"

using namespace tv;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t entries(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(WriteFileReplacing, WritesReplacesAndKeepsPermissionBits) {
  test::TempDir dir;
  const auto dest = dir.path() / "lampiran.pdf";
  ASSERT_TRUE(write_file_replacing(dest.string(), "pertama"));
  EXPECT_EQ(read_file(dest), "pertama");
  ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_replacing(dest.string(), "kedua"));
  EXPECT_EQ(read_file(dest), "kedua");
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left

  auto no_folder = write_file_replacing((dir.path() / "tidak-ada" / "x.pdf").string(), "x");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Gagal menyimpan file: No such file or directory");
  auto onto_folder = write_file_replacing(dir.path().string(), "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().rfind("Gagal menyimpan file: ", 0), 0u);
}

TEST(WriteFileReplacing, FailedWriteLeavesTheExistingFileWhole) {
  test::TempDir dir;
  const auto dest = dir.path() / "laporan.xlsx";
  std::ofstream(dest, std::ios::binary) << "isi lama";

  // The file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_replacing(dest.string(), std::string(100000, 'z'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Gagal menyimpan file: File too large");
  EXPECT_EQ(read_file(dest), "isi lama");
  EXPECT_EQ(entries(dir.path()), 1u);
}

}  // namespace
