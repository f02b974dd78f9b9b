#include "platform/badge.h"

namespace tv {

bool UnreadBadge::update(int64_t unread, int64_t prospect) {
  // a * 1000000 + b; computed unsigned so that absurd counts wrap instead of
  // overflowing.
  const auto key = static_cast<int64_t>(static_cast<uint64_t>(unread) * 1000000u +
                                        static_cast<uint64_t>(prospect));
  if (key_.exchange(key) == key) return false;
  if (apply_) apply_(unread, prospect);
  return true;
}

}  // namespace tv
