// The local side of message actions (selection of mark-all-read, messages
// without UID) and the file write of a saved attachment, without servers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "mail/actions.h"
#include "mail/attachments_save.h"
#include "store_fixture.h"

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

class ActionsLocal : public mailtest::StoreFixture {};

TEST_F(ActionsLocal, MarkAllReadSelectsTheViewAndSkipsRowsWithoutUid) {
  const int64_t acc = add_account("me@example.test");
  std::vector<int64_t> visible;
  for (const char* folder : {"inbox", "sent", "trash", "spam", "all", "drafts"}) {
    auto m = msg(acc, folder, 100 + static_cast<int64_t>(visible.size()) + std::string(folder).size());
    m.thread_key = std::string("t-") + folder;
    const int64_t id = store(m);
    ASSERT_GT(id, 0);
    if (std::string(folder) == "inbox" || std::string(folder) == "sent") visible.push_back(id);
  }
  auto read_one = msg(acc, "inbox", 5000);
  read_one.seen = true;
  store(read_one);

  auto r = mark_all_read(*state().db, "all", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  std::sort(r->ids.begin(), r->ids.end());
  EXPECT_EQ(r->ids, visible);
  EXPECT_EQ(r->counts.done, 0);
  EXPECT_EQ(r->counts.skipped, 2);  // no UID yet: nothing is acted on by guess
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE seen=1"), 1);
  EXPECT_EQ(dump_json(mark_all_read_to_json(*r)).rfind(R"({"done":0,"skipped":2,"ids":[)", 0), 0u);

  // The prospect filter: only real replies in tracked threads.
  auto reply = msg(acc, "inbox", 6000);
  reply.thread_key = "tracked";
  reply.from_addr = "prospek@contoh.test";
  const int64_t reply_id = store(reply);
  add_outreach("tracked", acc);
  auto prospect = mark_all_read(*state().db, "inbox", acc, std::nullopt, std::string("prospect"));
  ASSERT_TRUE(prospect) << prospect.error();
  EXPECT_EQ(prospect->ids, std::vector<int64_t>{reply_id});

  auto nothing = mark_all_read(*state().db, "mailbox", acc, std::string("Tidak-Ada"), std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->ids.empty());
  EXPECT_EQ(nothing->counts.skipped, 0);
}

TEST_F(ActionsLocal, ActionTextIsJudgedOnlyWhereThereIsSomethingToDo) {
  const int64_t acc = add_account("me@example.test");
  const int64_t a = store(msg(acc, "inbox", 1));
  const int64_t b = store(msg(acc, "inbox", 2));

  auto r = apply_message_action(*state().db, {a, b}, "bogus", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->done, 0);
  EXPECT_EQ(r->skipped, 2);

  auto missing = apply_message_action(*state().db, {a, 424242}, "read", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNoRows);

  auto empty = apply_message_action(*state().db, {}, "trash", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->done + empty->skipped, 0);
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
