#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/dispatcher.h"
#include "core/guard.h"
#include "support/test_support.h"

using namespace tv;
using namespace std::chrono_literals;

namespace {

// The two kinds of throw: a std::exception carries a text, anything else
// does not.
struct Throw {
  const char* kind;
  std::function<void()> raise;
  std::string answer;  // the error text a call answers with
  std::string what;    // how a guard words it on stderr
};

const std::vector<Throw> kThrows = {
    {"non-std value", [] { throw 42; }, "internal error", "unknown exception"},
    {"std exception", [] { throw std::runtime_error("boom"); }, "internal error: boom", "boom"},
};

}  // namespace

// A throwing command body, run_blocking body and pool task each end in one
// "internal error" answer (or one stderr line for a bare task), and the one
// thread that ran it goes on serving.
TEST(InternalErrors, ThrowsAnswerOnceAndTheExecutorsKeepServing) {
  for (const auto& t : kThrows) {
    SCOPED_TRACE(t.kind);
    test::TempDir dir;
    Dispatcher d(test::open_app_state_for_testing(dir.path()), 1);

    // A main-mode and a pool-mode command whose body throws on its first run.
    for (const auto& [name, mode] : {std::pair{"counts", Mode::main}, std::pair{"team_leave", Mode::pool}}) {
      SCOPED_TRACE(name);
      auto armed = std::make_shared<std::atomic<bool>>(true);
      ASSERT_EQ(find_command_spec(name)->mode, mode);
      ASSERT_TRUE(d.add({name, [&t, armed](AppState&, const Args&) -> Result<ojson> {
                           if (armed->exchange(false)) t.raise();
                           return ojson("served");
                         }}));
      auto replies = std::make_shared<std::atomic<int>>(0);
      auto first = std::make_shared<std::promise<Answer>>();
      auto answered = first->get_future();
      ASSERT_TRUE(d.dispatch(name, "{}", [replies, first](Answer a) {
        if ((*replies)++ == 0) first->set_value(std::move(a));
      }));
      ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
      Answer a = answered.get();
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, t.answer);
      // The executor has one thread; the next call is served only if that
      // thread survived, and by then the first call's task is gone, so a
      // second reply to it would already have come.
      Answer next = d.call(name, "{}");
      EXPECT_TRUE(next.ok) << next.error;
      EXPECT_EQ(next.value_json, R"("served")");
      EXPECT_EQ(replies->load(), 1);
    }

    auto r = d.run_blocking([&]() -> Result<ojson> {
      t.raise();
      return ojson(nullptr);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), t.answer) << "an answer, not a cancelled task";
    auto after = d.run_blocking([]() -> Result<ojson> { return ojson("served"); });
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, ojson("served"));

    // A bare pool task has nobody to answer: the pool reports it and serves on.
    testing::internal::CaptureStderr();
    std::future_status served;
    {
      ThreadPool pool(1);
      pool.submit(t.raise);
      auto later = std::make_shared<std::promise<void>>();
      auto done = later->get_future();
      pool.submit([later] { later->set_value(); });
      served = done.wait_for(10s);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(served, std::future_status::ready);
    EXPECT_EQ(log, "internal error in pool task: " + t.what + "\n");
  }
}

TEST(Guarded, RunsTheBodyAndStopsWhatItThrows) {
  struct Case {
    const char* name;
    std::function<int()> body;
    int result;       // of the form with a fallback (-1)
    std::string log;  // on stderr, per run
  };
  const std::vector<Case> cases = {
      {"returns", [] { return 7; }, 7, ""},
      {"throws a value", []() -> int { throw 42; }, -1, "internal error in site: unknown exception\n"},
      {"throws a std exception", []() -> int { throw std::logic_error("kapot"); }, -1,
       "internal error in site: kapot\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int ran = 0;
    testing::internal::CaptureStderr();
    guarded("site", [&] {
      ++ran;
      (void)c.body();
    });
    const int result = guarded("site", -1, [&] {
      ++ran;
      return c.body();
    });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(log, c.log + c.log);
  }
}
