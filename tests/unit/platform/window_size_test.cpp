// The size the window opens at, for the work areas of common screens.
#include "window/window_size.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(WindowSize, TheDefaultWhereTheWorkAreaAllowsElseTheWorkAreaNeverBelowTheMinimum) {
  struct Case {
    WindowSize work_area;
    WindowSize opens;
  };
  const Case cases[] = {
      {{1920, 1053}, {1320, 820}},  // a full-HD screen with a panel
      {{1320, 820}, {1320, 820}},   // exactly the default
      {{1366, 768}, {1320, 768}},   // the common laptop without a panel: only the height is cut
      {{1366, 741}, {1320, 741}},   // the same with a top panel
      {{1280, 720}, {1280, 720}},   // both sides cut
      {{1024, 600}, {1024, 600}},
      {{800, 480}, {980, 600}},     // below the minimum: the minimum
      {{1600, 560}, {1320, 600}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opening_window_size(c.work_area), c.opens)
        << c.work_area.width << "x" << c.work_area.height;
}

}  // namespace
}  // namespace tv
