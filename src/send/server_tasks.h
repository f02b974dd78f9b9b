#pragma once
// Short-lived threads for the server-side effects that follow a local change
// (filing queued Sent copies, removing a Drafts copy). The caller never waits for
// them; they are counted so that tests and shutdown can wait until none runs.
#include <chrono>
#include <cstddef>
#include <functional>

namespace tv {

// Runs `task` on a detached thread of its own. Nothing thrown inside it
// leaves the thread.
void spawn_server_task(std::function<void()> task);

// Tasks started and not yet finished.
size_t server_tasks_running();

// Waits until no task runs, at most `limit`; true when none runs.
bool wait_server_tasks(std::chrono::milliseconds limit);

}  // namespace tv
