#include "send/server_tasks.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/guard.h"

namespace tv {

namespace {

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  size_t running = 0;
};

Counter& counter() {
  // Never destroyed: a detached task may finish while the process exits.
  static Counter* c = new Counter();
  return *c;
}

}  // namespace

void spawn_server_task(std::function<void()> task) {
  Counter& c = counter();
  {
    std::lock_guard lk(c.mu);
    ++c.running;
  }
  auto finish = [&c] {
    std::lock_guard lk(c.mu);
    --c.running;
    c.cv.notify_all();
  };
  try {
    std::thread([task = std::move(task), finish] {
      // A background effect answers nobody: a throw ends it like a failure,
      // seen only on stderr.
      guarded("server task", task);
      finish();
    }).detach();
  } catch (...) {
    // No thread could be made: the effect is skipped, as any failure of it.
    finish();
  }
}

size_t server_tasks_running() {
  Counter& c = counter();
  std::lock_guard lk(c.mu);
  return c.running;
}

bool wait_server_tasks(std::chrono::milliseconds limit) {
  Counter& c = counter();
  std::unique_lock lk(c.mu);
  return c.cv.wait_for(lk, limit, [&c] { return c.running == 0; });
}

}  // namespace tv
