// The local side of message actions (selection of mark-all-read, messages
// without UID), without servers.
#include <gtest/gtest.h>

#include <filesystem>

#include "mail/actions.h"
#include "store_fixture.h"

using namespace tv;

namespace {

// The fixture body is empty: add_account, msg, store, state, count, dump_json and add_outreach all
// come from StoreFixture, which provides a fresh store for each test.
class ActionsLocal : public mailtest::StoreFixture {};

TEST_F(ActionsLocal, MarkAllReadSelectsTheViewAndSkipsRowsWithoutUid) {
  const int64_t acc = add_account("me@example.test");
  std::vector<int64_t> visible;
  for (const char* folder : {"inbox", "sent", "trash", "spam", "all", "drafts"}) {
    // The third argument differs per folder because it adds the number of ids kept so far to the
    // folder name's length. For example, inbox gives 100 + 0 + 5 = 105, and sent gives 100 + 1 + 4
    // = 105 as well.
    auto m = msg(acc, folder, 100 + static_cast<int64_t>(visible.size()) + std::string(folder).size());
    m.thread_key = std::string("t-") + folder;
    const int64_t id = store(m);
    ASSERT_GT(id, 0);
    // Only the inbox and sent rows are expected back from the "all" view. The trash, spam, all and
    // drafts rows must stay out of the result.
    if (std::string(folder) == "inbox" || std::string(folder) == "sent") visible.push_back(id);
  }
  // This message is already seen, so mark_all_read must not return its id even though it sits in
  // inbox.
  auto read_one = msg(acc, "inbox", 5000);
  read_one.seen = true;
  store(read_one);

  // The three nullopt arguments leave the view without any further narrowing.
  auto r = mark_all_read(*state().db, "all", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  std::sort(r->ids.begin(), r->ids.end());
  EXPECT_EQ(r->ids, visible);
  EXPECT_EQ(r->counts.done, 0);
  EXPECT_EQ(r->counts.skipped, 2);  // no UID yet: nothing is acted on by guess
  // Only read_one is seen afterwards, so the call changed no seen flag in the local rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE seen=1"), 1);
  // rfind with a start position of 0 tests for a prefix, so only the start of the JSON text is
  // pinned down here.
  EXPECT_EQ(dump_json(mark_all_read_to_json(*r)).rfind(R"({"done":0,"skipped":2,"ids":[)", 0), 0u);

  // The prospect filter: only real replies in tracked threads.
  auto reply = msg(acc, "inbox", 6000);
  reply.thread_key = "tracked";
  reply.from_addr = "prospek@contoh.test";
  const int64_t reply_id = store(reply);
  add_outreach("tracked", acc);
  // The "prospect" filter narrows the result to the one reply from a thread that add_outreach
  // registered for this account. Every other unseen inbox row is left out.
  auto prospect = mark_all_read(*state().db, "inbox", acc, std::nullopt, std::string("prospect"));
  ASSERT_TRUE(prospect) << prospect.error();
  EXPECT_EQ(prospect->ids, std::vector<int64_t>{reply_id});

  // No stored row matches this name, so the result is empty and nothing is counted as skipped.
  auto nothing = mark_all_read(*state().db, "mailbox", acc, std::string("Tidak-Ada"), std::nullopt);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->ids.empty());
  EXPECT_EQ(nothing->counts.skipped, 0);
}

TEST_F(ActionsLocal, ActionTextIsJudgedOnlyWhereThereIsSomethingToDo) {
  const int64_t acc = add_account("me@example.test");
  const int64_t a = store(msg(acc, "inbox", 1));
  const int64_t b = store(msg(acc, "inbox", 2));

  // An action text that is not known still returns success. Every existing message is counted as
  // skipped and none as done.
  auto r = apply_message_action(*state().db, {a, b}, "bogus", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->done, 0);
  EXPECT_EQ(r->skipped, 2);

  // One id that does not exist fails the whole call with kNoRows, even though message a exists.
  auto missing = apply_message_action(*state().db, {a, 424242}, "read", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kNoRows);

  // An empty id list returns success with zero totals, so the action text is not even looked at.
  auto empty = apply_message_action(*state().db, {}, "trash", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->done + empty->skipped, 0);
}

}  // namespace
