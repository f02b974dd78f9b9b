#pragma once
// One owner for short-lived background work: the sending of the read and
// unread marks that wait for the server, the filing of Sent copies and the
// removal of Drafts copies, and the parallel lookups of the domain analysis
// and the sender check.  Each task runs on a thread of its own, named after
// the task; nothing it throws leaves it; the tasks are counted, and a task
// beyond the cap on how many run at once is refused (its caller decides
// what that means for the work).  The program drains the group at its end,
// waiting a bounded time.  The long-running threads keep owners of their
// own (README, "Threads").
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tv {

class TaskGroup {
 public:
  // At most `cap` tasks (at least one) run at once.
  explicit TaskGroup(size_t cap);
  // Returns at once: a task still running keeps what it needs of the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on a thread of its own and returns true.  `what` names the
  // thread and the line on stderr when the task throws.  false, and the task
  // is not run, when `cap` tasks run already, when the group was drained, or
  // when no thread can be started.
  [[nodiscard]] bool start(std::string what, std::function<void()> task);

  size_t running() const;
  // Waits until no task runs, at most `limit`; true when none runs.
  bool wait_idle(std::chrono::milliseconds limit);
  // Refuses every later task, then waits as wait_idle does.
  bool drain(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

inline constexpr size_t kBackgroundTaskCap = 32;

// The process's group of short-lived background work, with the cap above.
// Never destroyed: a task that outlasts the drain at the end still finds it.
TaskGroup& background_tasks();

// Tasks that one caller runs in parallel in a group and waits for together.
// A task the group refuses runs at once on the caller's thread instead, so
// every task is done either way, only not in parallel; what it throws is
// reported and dropped there too.
class TaskBatch {
 public:
  explicit TaskBatch(TaskGroup& group);
  // Waits for the batch's tasks.
  ~TaskBatch();
  TaskBatch(const TaskBatch&) = delete;
  TaskBatch& operator=(const TaskBatch&) = delete;

  void run(std::string what, std::function<void()> task);
  // Returns once every task run through this batch has finished.
  void wait();

 private:
  struct State;
  TaskGroup& group_;
  std::shared_ptr<State> s_;
};

}  // namespace tv
