/*
 * Runs short tasks on detached threads and counts them in a State shared by the group and every
 * thread, so a thread can finish after the group object is gone. start reserves a slot under the
 * mutex before it spawns the thread. Each thread gives the slot back through finish, which wakes
 * wait_idle and drain. TaskBatch builds on a group with its own pending count and runs a refused
 * task on the caller's thread.
 */
#include "core/task_group.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/guard.h"

namespace tv {

struct TaskGroup::State {
  size_t cap = 1;
  mutable std::mutex mu;
  std::condition_variable idle;
  size_t running = 0;
  // Set by drain and never cleared, so a drained group refuses every later start.
  bool drained = false;

  void finish() {
    std::lock_guard lk(mu);
    --running;
    idle.notify_all();
  }
};

TaskGroup::TaskGroup(size_t cap) : s_(std::make_shared<State>()) {
  s_->cap = std::max<size_t>(1, cap);
}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::start(std::string what, std::function<void()> task) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->drained || s_->running >= s_->cap) return false;
    // The slot is taken before the thread exists, so two callers racing for the last slot can't
    // both get through.
    ++s_->running;
  }
  try {
    std::thread([s = s_, what = std::move(what), task = std::move(task)]() mutable noexcept {
      // The kernel keeps 15 bytes of a thread's name.
      (void)::pthread_setname_np(::pthread_self(), what.substr(0, 15).c_str());
      guarded(what.c_str(), task);
      // What the task holds (a database handle, a password) is let go
      // before the task counts as finished.
      task = nullptr;
      s->finish();
    }).detach();
  } catch (...) {
    // std::thread throws when no thread can be made, and the reserved slot is given back.
    s_->finish();
    return false;
  }
  return true;
}

size_t TaskGroup::running() const {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

bool TaskGroup::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lk(s_->mu);
  return s_->idle.wait_for(lk, limit, [this] { return s_->running == 0; });
}

bool TaskGroup::drain(std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(s_->mu);
    s_->drained = true;
  }
  return wait_idle(limit);
}

TaskGroup& background_tasks() {
  // Allocated once and never deleted, so no static destructor runs while detached tasks still use
  // it.
  static TaskGroup* group = new TaskGroup(kBackgroundTaskCap);
  return *group;
}

struct TaskBatch::State {
  std::mutex mu;
  std::condition_variable done;
  size_t pending = 0;
};

TaskBatch::TaskBatch(TaskGroup& group) : group_(group), s_(std::make_shared<State>()) {}

TaskBatch::~TaskBatch() { wait(); }

void TaskBatch::run(std::string what, std::function<void()> task) {
  {
    std::lock_guard lk(s_->mu);
    // Counted before the task is handed off, so a wait that starts at once still sees it.
    ++s_->pending;
  }
  // Held by pointer so the copy of body given to start and the local body share one task, and
  // clearing it releases the task's captures before pending drops.
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  auto body = [s = s_, shared, what] {
    guarded(what.c_str(), *shared);
    *shared = nullptr;
    std::lock_guard lk(s->mu);
    --s->pending;
    s->done.notify_all();
  };
  // A refused task runs here, serially, on the caller's thread.
  if (!group_.start(what, body)) body();
}

void TaskBatch::wait() {
  std::unique_lock lk(s_->mu);
  s_->done.wait(lk, [this] { return s_->pending == 0; });
}

}  // namespace tv
