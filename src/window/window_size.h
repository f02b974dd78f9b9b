#pragma once
// The size the window opens at.  The page is laid out for 1320×820 and
// still works down to 980×600; a screen whose work area (the monitor less
// its panels) is smaller than 1320×820, such as the common 1366×768 laptop,
// gets a window cut to that area on the side that does not fit, so that
// nothing of the page (the sidebar's foot, the status line) lies off the
// screen.  A pure function, so the choice is checked without a display.
#include <algorithm>

namespace tv {

struct WindowSize {
  int width = 0;
  int height = 0;
  friend constexpr bool operator==(const WindowSize&, const WindowSize&) = default;
};

inline constexpr WindowSize kWindowDefaultSize{1320, 820};
inline constexpr WindowSize kWindowMinSize{980, 600};

// Each side: the default where the work area allows it, else the work
// area's, never below the minimum, which the window's own size hints
// hold anyway (the page is not laid out for less).
constexpr WindowSize opening_window_size(WindowSize work_area) {
  return {std::clamp(work_area.width, kWindowMinSize.width, kWindowDefaultSize.width),
          std::clamp(work_area.height, kWindowMinSize.height, kWindowDefaultSize.height)};
}

}  // namespace tv
