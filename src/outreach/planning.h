#pragma once
// Follow-up planning: makes a tracked thread's queue match its state.
#include <cstdint>
#include <string>

#include "core/db.h"
#include "core/result.h"

namespace tv {

// Keeps the open row of the step the thread now wants, cancels its other
// queued rows with `reason`, and queues the wanted step when it is missing
// (unless a real reply newer than the last sent mail has arrived).  An
// untracked thread is left alone.  The caller holds the database lock for
// the whole call; `now` is the caller's now_unix().
Status replan_followups(Conn& c, const std::string& thread_key, int64_t now,
                        const std::string& reason);

}  // namespace tv
