#pragma once
// The unread badge's change detection and the "background-mail" event.
#include <atomic>
#include <cstdint>
#include <functional>

#include "core/events.h"
#include "core/json.h"
#include "core/result.h"

namespace tv {

// Remembers the last pair of counts so that the pictures are redrawn only
// when a count changed.  `apply` runs on the caller's thread; it must hand
// the drawing to the UI thread without waiting for it (the caller holds the
// database lock, which every other user of the database waits for).
class UnreadBadge {
 public:
  using Apply = std::function<void(int64_t unread, int64_t prospect)>;
  explicit UnreadBadge(Apply apply) : apply_(std::move(apply)) {}

  // false when nothing changed since the last call (and nothing was drawn).
  bool update(int64_t unread, int64_t prospect);

 private:
  std::atomic<int64_t> key_{-1};
  Apply apply_;
};

}  // namespace tv
