// The unread badge pictures pixel by pixel, the tooltip texts and the
// change detection that keeps unchanged counts from redrawing.
#include "window/badge_image.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "mail/sync.h"
#include "platform/badge.h"

namespace tv {
namespace {

using Px = std::array<int, 4>;

Px px(const RgbaImage& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

RgbaImage solid(int w, int h, Px c) {
  RgbaImage img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 4; ++k) img.at(x, y)[k] = static_cast<uint8_t>(c[k]);
  return img;
}

int count_pixels(const RgbaImage& img, Px c) {
  int n = 0;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (px(img, x, y) == c) ++n;
  return n;
}

constexpr Px kRed{217, 48, 37, 255};
constexpr Px kWhite{255, 255, 255, 255};
constexpr Px kClear{0, 0, 0, 0};

TEST(DiscCoverage, CountsSixteenSamplesWithTheCircleInside) {
  struct Case {
    int x, y;
    float cx, cy, r;
    float want;
  };
  const Case cases[] = {
      {0, 0, 0.5f, 0.5f, 10.0f, 1.0f},    // far inside
      {5, 5, 0.5f, 0.5f, 1.0f, 0.0f},     // far outside
      {0, 0, 0.5f, 0.5f, 0.25f, 0.25f},   // only the four inner samples
      {0, 0, 0.125f, 0.125f, 0.0f, 1.0f / 16},  // a sample exactly on the centre
      // (0.375, 0.125) and (0.125, 0.375) lie exactly on the circle and count.
      {0, 0, 0.125f, 0.125f, 0.25f, 3.0f / 16},
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(disc_coverage(c.x, c.y, c.cx, c.cy, c.r), c.want)
        << "pixel (" << c.x << "," << c.y << ") disc (" << c.cx << "," << c.cy << ") r=" << c.r;
}

TEST(BlendPixel, SourceOverWithStraightAlphaAndRoundedHalvesAway) {
  struct Case {
    const char* what;
    Px start;
    Rgb colour;
    float alpha;
    Px want;
  };
  const Case cases[] = {
      {"onto transparent, opaque", kClear, kBadgeRed, 1.0f, kRed},
      {"half red over white (151.5 rounds up)", kWhite, kBadgeRed, 0.5f, {236, 152, 146, 255}},
      {"quarter white onto transparent", kClear, kBadgeWhite, 0.25f, {255, 255, 255, 64}},
      {"zero alpha leaves it", {1, 2, 3, 4}, kBadgeRed, 0.0f, {1, 2, 3, 4}},
      {"negative alpha leaves it", {1, 2, 3, 4}, kBadgeRed, -0.5f, {1, 2, 3, 4}},
      {"3/4 red over half-transparent blue", {0, 0, 255, 128}, kBadgeRed, 0.75f, {186, 41, 68, 223}},
  };
  for (const auto& c : cases) {
    RgbaImage img = solid(1, 1, c.start);
    blend_pixel(img, 0, c.colour, c.alpha);
    EXPECT_EQ(px(img, 0, 0), c.want) << c.what;
  }
}

// The glyph cells of a digit, for counting the white pixels it leaves.
int set_cells(int digit) {
  static const int kCells[10] = {19, 10, 14, 14, 14, 17, 15, 11, 17, 15};
  return kCells[digit];
}

TEST(TaskbarNumber, OneDigitAtScaleThreeFromEightFive) {
  RgbaImage img = taskbar_number_image(3);
  ASSERT_EQ(img.width, 32);
  ASSERT_EQ(img.height, 32);
  EXPECT_EQ(px(img, 0, 0), kClear) << "corner outside the disc";
  EXPECT_EQ(px(img, 31, 31), kClear);
  EXPECT_EQ(px(img, 16, 29), kRed) << "inside the disc, below the digit";
  // Row 0 of "3" is 01110: column 0 stays red, columns 1-3 are white blocks.
  EXPECT_EQ(px(img, 8, 5), kRed);
  EXPECT_EQ(px(img, 11, 5), kWhite);
  EXPECT_EQ(px(img, 19, 7), kWhite) << "last pixel of the 3x3 block of column 3";
  EXPECT_EQ(px(img, 20, 5), kRed) << "column 4 of row 0 is clear";
  EXPECT_EQ(px(img, 11, 4), kRed) << "above the glyph";
  EXPECT_EQ(count_pixels(img, kWhite), set_cells(3) * 9);
  // The rim is partly covered: neither transparent nor fully opaque.
  const Px rim = px(img, 16, 0);
  EXPECT_EQ(rim[3], 255) << "the top centre pixel lies wholly inside";
  const Px edge = px(img, 5, 4);
  EXPECT_GT(edge[3], 0);
  EXPECT_LT(edge[3], 255);
}

TEST(TaskbarNumber, MoreThanNinetyNineShowsNinetyNineAtScaleTwo) {
  RgbaImage img = taskbar_number_image(150);
  EXPECT_EQ(img.px, taskbar_number_image(99).px);
  // Row 0 of "9" is 01110: first glyph from x=5, second from 5 + 12 = 17.
  EXPECT_EQ(px(img, 5, 9), kRed);
  EXPECT_EQ(px(img, 7, 9), kWhite);
  EXPECT_EQ(px(img, 19, 9), kWhite);
  EXPECT_EQ(px(img, 7, 8), kRed);
  EXPECT_EQ(count_pixels(img, kWhite), 2 * set_cells(9) * 4);

  RgbaImage ten = taskbar_number_image(10);
  EXPECT_EQ(count_pixels(ten, kWhite), (set_cells(1) + set_cells(0)) * 4);
  // "1" row 0 is 00100 -> x = 5 + 2*2 = 9; "0" row 0 is 01110 -> x = 17 + 2.
  EXPECT_EQ(px(ten, 9, 9), kWhite);
  EXPECT_EQ(px(ten, 7, 9), kRed);
  EXPECT_EQ(px(ten, 19, 9), kWhite);
}

TEST(TrayDot, RedDotOnWhiteHaloNearTheUpperRightCorner) {
  const Px blue{0, 0, 255, 255};
  const RgbaImage icon = solid(32, 32, blue);
  RgbaImage img = tray_image_with_dot(icon);
  // m = 32: r = 7.68, padding 0.64, centre (23.68, 8.32), halo radius 9.28.
  EXPECT_EQ(px(img, 23, 8), kRed) << "centre";
  EXPECT_EQ(px(img, 15, 8), kWhite) << "between the dot and the halo's edge";
  EXPECT_EQ(px(img, 0, 31), blue) << "far corner untouched";
  EXPECT_EQ(px(img, 10, 20), blue);
  EXPECT_EQ(px(icon, 23, 8), blue) << "the input icon is not changed";
  // The dot's rim blends red over white: red stays high, green lies between.
  const Px rim = px(img, 28, 14);
  EXPECT_EQ(rim[3], 255);
  EXPECT_GT(rim[1], 48);
  EXPECT_LT(rim[1], 255);
}

TEST(TrayDot, UsesTheShorterSideOfAWideIcon) {
  RgbaImage img = tray_image_with_dot(solid(64, 32, kClear));
  // m = 32 again; centre (64 - 8.32, 8.32) = (55.68, 8.32).
  EXPECT_EQ(px(img, 55, 8), kRed);
  EXPECT_EQ(px(img, 23, 8), kClear);
}

TEST(Overlay, BlendsTheNumberOntoTheIconCorner) {
  const Px green{0, 128, 0, 255};
  RgbaImage out = overlay_image(solid(64, 64, green), taskbar_number_image(3), 32, 32);
  EXPECT_EQ(px(out, 0, 0), green);
  EXPECT_EQ(px(out, 32, 32), green) << "transparent corner of the disc";
  EXPECT_EQ(px(out, 32 + 16, 32 + 29), kRed);
  EXPECT_EQ(px(out, 32 + 11, 32 + 5), kWhite);
}

TEST(ProgramIcon, IsDrawnOpaqueInsideAndSurvivesPng) {
  RgbaImage icon = program_icon(64);
  ASSERT_EQ(icon.width, 64);
  EXPECT_EQ(px(icon, 32, 4)[3], 255);
  EXPECT_EQ(px(icon, 32, 30), kWhite) << "the envelope";
  EXPECT_EQ(px(icon, 0, 0)[3], 0) << "rounded corner";

  std::string png = encode_png(icon);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // Read back: opaque pixels come back exactly.
  struct Reader {
    const std::string* s;
    size_t pos = 0;
  } r{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* c, unsigned char* data, unsigned int len) {
        auto* rd = static_cast<Reader*>(c);
        if (rd->pos + len > rd->s->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, rd->s->data() + rd->pos, len);
        rd->pos += len;
        return CAIRO_STATUS_SUCCESS;
      },
      &r);
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(s), 64);
  auto* row = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) +
                                          30 * cairo_image_surface_get_stride(s));
  EXPECT_EQ(row[32], 0xffffffffu);
  cairo_surface_destroy(s);
}

TEST(BadgeTooltip, ThreeForms) {
  struct Case {
    int64_t a, b;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, "Tarvelo"},
      {-1, 0, "Tarvelo"},
      {3, 0, "Tarvelo \u00b7 3 belum dibaca"},
      {3, 1, "Tarvelo \u00b7 3 belum dibaca (1 balasan prospek)"},
      {150, 0, "Tarvelo \u00b7 150 belum dibaca"},
  };
  for (const auto& c : cases) EXPECT_EQ(badge_tooltip(c.a, c.b), c.want) << c.a << "," << c.b;
}

TEST(UnreadBadge, RedrawsOnlyWhenACountChanged) {
  std::vector<std::pair<int64_t, int64_t>> drawn;
  UnreadBadge badge([&](int64_t a, int64_t b) { drawn.emplace_back(a, b); });
  EXPECT_TRUE(badge.update(0, 0)) << "the first refresh always draws";
  EXPECT_FALSE(badge.update(0, 0));
  EXPECT_TRUE(badge.update(3, 1));
  EXPECT_FALSE(badge.update(3, 1));
  EXPECT_TRUE(badge.update(3, 0)) << "only the prospect count changed";
  EXPECT_TRUE(badge.update(0, 0)) << "reading the last mail clears the badge";
  const std::vector<std::pair<int64_t, int64_t>> want = {{0, 0}, {3, 1}, {3, 0}, {0, 0}};
  EXPECT_EQ(drawn, want);
}

TEST(BackgroundMail, EmitsTheListInOrderAlsoWhenEmpty) {
  AppState st;
  st.events = std::make_shared<EventHub>();
  auto sub = st.events->subscribe();
  ASSERT_TRUE(emit_background_mail(st, {NewMail{7, "Budi", "Halo"}}));
  ASSERT_TRUE(emit_background_mail(st, {}));
  auto e1 = sub->next(1000);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->name, "background-mail");
  EXPECT_EQ(e1->payload_json, R"([{"id":7,"from":"Budi","subject":"Halo"}])");
  auto e2 = sub->next(1000);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->payload_json, "[]");
  EXPECT_FALSE(sub->next(50));
}

}  // namespace
}  // namespace tv
