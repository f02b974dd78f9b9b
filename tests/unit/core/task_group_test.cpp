// The owner of short-lived background work: a cap on what runs at once, a
// bounded drain at the end, tasks that throw, and the batches that run
// lookups in parallel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/task_group.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A gate that tasks wait at until the test opens it (or, so that a broken
// group cannot hang the test, until `limit` passes).
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> f = opened.get_future().share();
  void open() { opened.set_value(); }
  bool wait(std::chrono::milliseconds limit = 10s) const {
    return f.wait_for(limit) == std::future_status::ready;
  }
};

TEST(TaskGroup, RefusesWorkBeyondItsCapUntilATaskFinishes) {
  TaskGroup group(2);
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(group.start("first", [&] { gate.wait(); ++ran; }));
  ASSERT_TRUE(group.start("second", [&] { gate.wait(); ++ran; }));
  EXPECT_EQ(group.running(), 2u);

  EXPECT_FALSE(group.start("third", [&] { ran += 100; })) << "a third task while two run";
  EXPECT_EQ(group.running(), 2u);

  gate.open();
  ASSERT_TRUE(group.wait_idle(10s));
  EXPECT_EQ(ran.load(), 2) << "the refused task never ran";
  // The places are free again.
  ASSERT_TRUE(group.start("later", [&] { ++ran; }));
  ASSERT_TRUE(group.wait_idle(10s));
  EXPECT_EQ(ran.load(), 3);
}

// The task ends while the drain waits, and its end wakes the drain: with a
// bound of 30 s, a drain that noticed the end only at its bound would take
// all of it.
TEST(TaskGroup, DrainWaitsForARunningTaskThenRefusesNewWork) {
  TaskGroup group(4);
  std::atomic<bool> finished{false};
  ASSERT_TRUE(group.start("short", [&] {
    std::this_thread::sleep_for(200ms);
    finished = true;
  }));
  const auto t0 = Clock::now();
  EXPECT_TRUE(group.drain(30s));
  EXPECT_LT(Clock::now() - t0, 15s) << "the finished task did not wake the drain";
  EXPECT_TRUE(finished.load()) << "the drain returned before the task finished";
  EXPECT_FALSE(group.start("after the end", [] {}));
  EXPECT_EQ(group.running(), 0u);
}

TEST(TaskGroup, DrainReturnsAfterItsBoundWhileATaskStillRuns) {
  TaskGroup group(4);
  // The task lets the gate go after 5 s at the latest, so a drain that
  // waited for it would take that long.
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(group.start("stuck", [gate] { gate->wait(5s); }));
  const auto t0 = Clock::now();
  EXPECT_FALSE(group.drain(300ms));
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(group.running(), 1u);
  gate->open();
  EXPECT_TRUE(group.wait_idle(10s));
}

TEST(TaskGroup, ATaskThatThrowsEndsAloneAndIsCountedOff) {
  TaskGroup group(1);
  ASSERT_TRUE(group.start("thrower", [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(group.wait_idle(10s));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.start("next", [&] { ran = true; })) << "the throw left its place taken";
  ASSERT_TRUE(group.wait_idle(10s));
  EXPECT_TRUE(ran.load());
}

TEST(TaskBatch, WaitsForItsTasksAndRunsWhatTheGroupRefusesOnTheCallersThread) {
  // Shared with the caller's thread below, which a broken batch could keep
  // waiting for ever: the test then fails instead of hanging.
  struct Run {
    TaskGroup group{1};
    Gate gate;
    std::thread::id caller, first_on, second_on, third_on;
    bool first_saw_gate = false;
  };
  auto run = std::make_shared<Run>();
  std::promise<void> returned;
  auto batch_returned = returned.get_future();
  std::thread([run, returned = std::move(returned)]() mutable {
    run->caller = std::this_thread::get_id();
    {
      TaskBatch batch(run->group);
      // The first task takes the group's only place until the second opens
      // the gate: the second can only run on the caller's thread.
      batch.run("first", [run] {
        run->first_saw_gate = run->gate.wait(5s);
        std::this_thread::sleep_for(300ms);  // still running when the others end
        run->first_on = std::this_thread::get_id();
      });
      batch.run("second", [run] {
        run->second_on = std::this_thread::get_id();
        run->gate.open();
      });
      batch.run("third", [run] {
        run->third_on = std::this_thread::get_id();
        throw std::runtime_error("a lookup failed");
      });
    }
    returned.set_value();
  }).detach();
  ASSERT_EQ(batch_returned.wait_for(30s), std::future_status::ready) << "the batch never returned";
  EXPECT_TRUE(run->first_saw_gate);
  EXPECT_NE(run->first_on, std::thread::id()) << "the batch returned before its task ended";
  EXPECT_NE(run->first_on, run->caller);
  EXPECT_EQ(run->second_on, run->caller);
  EXPECT_NE(run->third_on, std::thread::id());
  EXPECT_TRUE(run->group.wait_idle(10s));
}

}  // namespace
}  // namespace tv
