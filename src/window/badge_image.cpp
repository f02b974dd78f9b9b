/*
 * Renders the badge pictures into straight-alpha RGBA buffers. Antialiasing comes from
 * disc_coverage, which samples each pixel 16 times and feeds blend_pixel's source-over. The tray
 * dot, the taskbar disc and overlay_image all go through that pair, while digits are stamped as
 * opaque white blocks from a 5 x 7 bitmap font. Cairo is used only to draw the program icon and to
 * write PNG; from_surface and to_surface convert between its premultiplied ARGB32 words and the
 * straight RGBA layout.
 */
#include "window/badge_image.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/guard.h"

namespace tv {

namespace {

// 5 x 7 glyphs of the digits, one row per entry, the leftmost column in bit 4.
constexpr uint8_t kGlyphs[10][7] = {
    {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110},
    {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110},
    {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111},
    {0b01110, 0b10001, 0b00001, 0b00110, 0b00001, 0b10001, 0b01110},
    {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010},
    {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110},
    {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110},
    {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000},
    {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110},
    {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100},
};

// Nearest integer, halves away from zero, clamped to a byte.
uint8_t to_byte(float v) {
  float r = std::round(v);
  // The test is also true for NaN, so NaN gives 0 like negatives do. Examples: 254.6 gives 255,
  // and 300 gives 255.
  if (!(r >= 0.0f)) return 0;
  if (r > 255.0f) return 255;
  return static_cast<uint8_t>(r);
}

void blend_disc(RgbaImage& img, float cx, float cy, float radius, Rgb colour) {
  // Tests every pixel of the image, 16 samples each: 16,384 tests for 32 x 32.
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      blend_pixel(img, static_cast<size_t>(y) * img.width + x, colour,
                  disc_coverage(x, y, cx, cy, radius));
}

struct SurfaceFree {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Cairo = std::unique_ptr<cairo_t, CairoFree>;

// Cairo's ARGB32 is premultiplied and native-endian (a 32-bit word per pixel).
RgbaImage from_surface(cairo_surface_t* s) {
  // Flushed so that pending drawing reaches the memory before it is read directly.
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  RgbaImage img(w, h);
  for (int y = 0; y < h; ++y) {
    // Rows are addressed by stride, which may exceed 4 * width.
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      uint32_t p = row[x];
      // The pixel is read as one 32-bit word, so alpha is always the top 8 bits whatever the byte
      // order.
      uint8_t a = p >> 24;
      uint8_t* o = img.at(x, y);
      auto un = [a](uint32_t c) -> uint8_t {
        // Divides alpha back out with rounding. Example: a 128 and c 64 give (16320 + 64) / 128 =
        // 128. The clamp keeps the result a byte, and a fully transparent pixel becomes black.
        return a == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
      };
      o[0] = un((p >> 16) & 0xff);
      o[1] = un((p >> 8) & 0xff);
      o[2] = un(p & 0xff);
      o[3] = a;
    }
  }
  return img;
}

Surface to_surface(const RgbaImage& img) {
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, img.width, img.height));
  // On a failed status the surface is still returned, and the caller checks it.
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return s;
  cairo_surface_flush(s.get());
  int stride = cairo_image_surface_get_stride(s.get());
  unsigned char* data = cairo_image_surface_get_data(s.get());
  for (int y = 0; y < img.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < img.width; ++x) {
      const uint8_t* p = img.at(x, y);
      uint32_t a = p[3];
      // Premultiplies with rounding. Example: c 255 and a 128 give 32767 / 255 = 128.
      auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
      row[x] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
    }
  }
  // Tells Cairo that the memory changed outside its drawing calls, before the PNG is written from
  // it.
  cairo_surface_mark_dirty(s.get());
  return s;
}

}  // namespace

float disc_coverage(int x, int y, float cx, float cy, float radius) {
  int inside = 0;
  const float r2 = radius * radius;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Sample offsets are 0.125, 0.375, 0.625 and 0.875, so the result is a multiple of 1/16. A
      // pixel with 8 of its samples inside the circle gets 0.5.
      float sx = static_cast<float>(x) + (static_cast<float>(j) + 0.5f) / 4.0f;
      float sy = static_cast<float>(y) + (static_cast<float>(i) + 0.5f) / 4.0f;
      float dx = sx - cx, dy = sy - cy;
      if (dx * dx + dy * dy <= r2) ++inside;
    }
  }
  return static_cast<float>(inside) / 16.0f;
}

void blend_pixel(RgbaImage& img, size_t pixel, Rgb colour, float alpha) {
  // Alpha at or below 0, or NaN, leaves the pixel untouched. Alpha above 1 is clamped.
  if (!(alpha > 0.0f)) return;
  if (alpha > 1.0f) alpha = 1.0f;
  uint8_t* p = &img.px[pixel * 4];
  const float da = static_cast<float>(p[3]) / 255.0f;
  // ao is the resulting opacity, and the destination colour is weighted by the share it keeps.
  // Example: a transparent pixel under alpha 0.5 gets ao 0.5 and exactly the source colour, with
  // alpha byte round(127.5) = 128.
  const float ao = alpha + da * (1.0f - alpha);
  const float denom = std::max(ao, 0.000001f);
  const float src[3] = {static_cast<float>(colour.r), static_cast<float>(colour.g),
                        static_cast<float>(colour.b)};
  for (int k = 0; k < 3; ++k)
    p[k] = to_byte((static_cast<float>(p[k]) * da * (1.0f - alpha) + src[k] * alpha) / denom);
  p[3] = to_byte(ao * 255.0f);
}

RgbaImage tray_image_with_dot(const RgbaImage& icon) {
  RgbaImage img = icon;
  const float w = static_cast<float>(img.width), h = static_cast<float>(img.height);
  const float m = std::min(w, h);
  // Example for 64 x 64: r 15.36, pad 1.28, centre (47.36, 16.64), halo 18.56, so the white ring
  // is 3.2 px wide. For small icons the ring stays at least 1 px.
  const float r = 0.24f * m;
  const float pad = 0.02f * m;
  const float cx = w - r - pad, cy = pad + r;
  const float halo = std::max(0.05f * m, 1.0f) + r;
  // Halo then dot, pixel by pixel, so every pixel sees white before red.
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      size_t i = static_cast<size_t>(y) * img.width + x;
      blend_pixel(img, i, kBadgeWhite, disc_coverage(x, y, cx, cy, halo));
      blend_pixel(img, i, kBadgeRed, disc_coverage(x, y, cx, cy, r));
    }
  }
  return img;
}

RgbaImage taskbar_number_image(int64_t unread) {
  RgbaImage img(32, 32);
  // The disc fills the whole 32 x 32 square and touches its edges.
  blend_disc(img, 16.0f, 16.0f, 16.0f, kBadgeRed);
  // Negative counts show 0, and counts above 99 show 99.
  const std::string text = std::to_string(std::clamp<int64_t>(unread, 0, 99));
  const int n = static_cast<int>(text.size());
  // Example: one digit at scale 3 is 15 px wide, with x0 8 and y0 5. Two digits at scale 2 are 22
  // px wide, with x0 5 and y0 9. Each digit advances 6 cells: 5 columns and a gap.
  const int s = n == 1 ? 3 : 2;
  const int x0 = (32 - (6 * n - 1) * s) / 2;
  const int y0 = (32 - 7 * s) / 2;
  for (int g = 0; g < n; ++g) {
    const auto& glyph = kGlyphs[text[g] - '0'];
    const int gx = x0 + g * 6 * s;
    for (int i = 0; i < 7; ++i) {
      for (int j = 0; j < 5; ++j) {
        // Column j is read from bit 4 - j, so the leftmost column is bit 4.
        if (!(glyph[i] & (1u << (4 - j)))) continue;
        for (int by = 0; by < s; ++by) {
          for (int bx = 0; bx < s; ++bx) {
            int x = gx + j * s + bx, y = y0 + i * s + by;
            if (x < 0 || y < 0 || x >= 32 || y >= 32) continue;
            uint8_t* p = img.at(x, y);
            // Written over, not blended: solid white with no antialiasing.
            p[0] = p[1] = p[2] = p[3] = 255;
          }
        }
      }
    }
  }
  return img;
}

RgbaImage overlay_image(const RgbaImage& base, const RgbaImage& overlay, int x, int y) {
  RgbaImage out = base;
  for (int oy = 0; oy < overlay.height; ++oy) {
    for (int ox = 0; ox < overlay.width; ++ox) {
      int bx = x + ox, by = y + oy;
      // Overlay pixels outside base are skipped. Each overlay pixel's alpha is its opacity, so
      // transparent ones leave base unchanged.
      if (bx < 0 || by < 0 || bx >= out.width || by >= out.height) continue;
      const uint8_t* src = overlay.at(ox, oy);
      blend_pixel(out, static_cast<size_t>(by) * out.width + bx, Rgb{src[0], src[1], src[2]},
                  static_cast<float>(src[3]) / 255.0f);
    }
  }
  return out;
}

RgbaImage program_icon(int size) {
  if (size <= 0) return {};
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return {};
  Cairo cr(cairo_create(s.get()));
  // Scales the 64-unit design. Example: size 32 gives u 0.5.
  const double u = size / 64.0;
  // A rounded teal square with a white envelope.
  const double r = 12 * u, x = 2 * u, y = 2 * u, w = 60 * u, h = 60 * u;
  // Starting a new sub-path keeps the first arc from drawing a line from an earlier point. Four
  // quarter arcs then run clockwise from the upper right corner.
  cairo_new_sub_path(cr.get());
  cairo_arc(cr.get(), x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr.get(), x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr.get(), x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr.get(), x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr.get());
  cairo_set_source_rgb(cr.get(), 0x0f / 255.0, 0x76 / 255.0, 0x6e / 255.0);
  cairo_fill(cr.get());
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  // The envelope body. The teal V stroked over it below, with round joins, forms the flap.
  cairo_rectangle(cr.get(), 13 * u, 20 * u, 38 * u, 26 * u);
  cairo_fill(cr.get());
  cairo_set_source_rgb(cr.get(), 0x0f / 255.0, 0x76 / 255.0, 0x6e / 255.0);
  cairo_set_line_width(cr.get(), 3 * u);
  cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr.get(), 15 * u, 22 * u);
  cairo_line_to(cr.get(), 32 * u, 35 * u);
  cairo_line_to(cr.get(), 49 * u, 22 * u);
  cairo_stroke(cr.get());
  // Converted to straight RGBA.
  return from_surface(s.get());
}

std::string encode_png(const RgbaImage& img) {
  // An empty image gives empty bytes, as a failed surface or a failed write also does.
  if (img.width <= 0 || img.height <= 0) return {};
  Surface s = to_surface(img);
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return {};
  std::string out;
  auto write = [](void* closure, const unsigned char* data, unsigned int len) {
    // An exception while appending becomes WRITE_ERROR, so Cairo stops and the function returns
    // empty instead of partial bytes.
    return guarded("PNG writer", CAIRO_STATUS_WRITE_ERROR, [&] {
      static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), len);
      return CAIRO_STATUS_SUCCESS;
    });
  };
  if (cairo_surface_write_to_png_stream(s.get(), write, &out) != CAIRO_STATUS_SUCCESS) return {};
  return out;
}

std::string badge_tooltip(int64_t unread, int64_t prospect) {
  // Zero or negative unread gives only the program name. The prospect part is added only when both
  // counts are positive.
  if (unread <= 0) return "Tarvelo";
  std::string t = "Tarvelo \u00b7 " + std::to_string(unread) + " belum dibaca";
  if (prospect > 0) t += " (" + std::to_string(prospect) + " balasan prospek)";
  return t;
}

}  // namespace tv
