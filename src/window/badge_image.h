#pragma once
// The pictures and texts of the unread badge: the tray icon with its red dot,
// the number disc for the taskbar/window icon, and the tray tooltip.  Pure
// functions on plain RGBA buffers, so the pixels can be checked exactly.
#include <cstdint>
#include <string>
#include <vector>

namespace tv {

// 8-bit RGBA, straight (not premultiplied) alpha; rows top to bottom,
// pixels left to right, 4 bytes per pixel.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> px;

  RgbaImage() = default;
  RgbaImage(int w, int h) : width(w), height(h), px(static_cast<size_t>(w) * h * 4, 0) {}
  uint8_t* at(int x, int y) { return &px[(static_cast<size_t>(y) * width + x) * 4]; }
  const uint8_t* at(int x, int y) const { return &px[(static_cast<size_t>(y) * width + x) * 4]; }
};

struct Rgb {
  uint8_t r, g, b;
};
inline constexpr Rgb kBadgeRed{217, 48, 37};
inline constexpr Rgb kBadgeWhite{255, 255, 255};

// Share of the pixel square (x, y)-(x+1, y+1) inside the disc, by 4 x 4
// samples at the sub-cell centres; a sample on the circle counts as inside.
float disc_coverage(int x, int y, float cx, float cy, float radius);

// Source-over of `colour` with opacity `alpha` onto the pixel at `pixel`
// (a pixel index, not a byte offset).
void blend_pixel(RgbaImage& img, size_t pixel, Rgb colour, float alpha);

// A copy of `icon` with a red dot on a white halo near its upper right corner.
RgbaImage tray_image_with_dot(const RgbaImage& icon);

// 32 x 32: a red disc with min(unread, 99) written in white.
RgbaImage taskbar_number_image(int64_t unread);

// `base` with `overlay` blended on at (x, y); parts outside `base` are cut.
RgbaImage overlay_image(const RgbaImage& base, const RgbaImage& overlay, int x, int y);

// The program's own icon at size x size (drawn, not loaded from a file).
RgbaImage program_icon(int size);

// PNG bytes of the image (for icon files handed to the tray); empty on failure.
std::string encode_png(const RgbaImage& img);

// The tray tooltip for `unread` inbox mails of which `prospect` are replies.
std::string badge_tooltip(int64_t unread, int64_t prospect);

}  // namespace tv
