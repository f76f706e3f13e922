// The default window icon, computed at compile time so that the pixels sit in read-only
// data and no image file is needed: the product's mark (the same outline as the splash
// page's) in white on a rounded square of the accent red #d00000, edges anti-aliased with
// 4 x 4 samples per pixel. Straight (not premultiplied) alpha.
#include <array>

#include "config/app_context.h"

namespace korvane_config {
namespace {

constexpr int kSize = 32;
constexpr int kSamples = 4;
constexpr double kCorner = 7.0;

struct Point { double x, y; };
// The mark's outline in its 64 x 64 design space (see shell/ui/index.html).
constexpr Point kMark[] = {{12, 6}, {24, 6}, {24, 26}, {42, 6}, {56, 6}, {35, 30},
                           {58, 58}, {43, 58}, {24, 35}, {24, 58}, {12, 58}};

constexpr bool in_rounded_square(double x, double y) {
  const double cx = x < kCorner ? kCorner : (x > kSize - kCorner ? kSize - kCorner : x);
  const double cy = y < kCorner ? kCorner : (y > kSize - kCorner ? kSize - kCorner : y);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kCorner * kCorner;
}

constexpr bool in_mark(double x, double y) {
  // Icon space to design space: the mark fills the middle 20 x 20 pixels.
  const double u = (x - 6.0) * 64.0 / 20.0, v = (y - 6.0) * 64.0 / 20.0;
  bool inside = false;
  constexpr int n = sizeof kMark / sizeof kMark[0];
  for (int i = 0, j = n - 1; i < n; j = i++) {
    const Point a = kMark[i], b = kMark[j];
    if ((a.y > v) != (b.y > v) && u < (b.x - a.x) * (v - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

constexpr std::array<std::uint8_t, kSize * kSize * 4> make_icon() {
  std::array<std::uint8_t, kSize * kSize * 4> px{};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      int square = 0, mark = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double fx = x + (sx + 0.5) / kSamples, fy = y + (sy + 0.5) / kSamples;
          if (in_rounded_square(fx, fy)) {
            ++square;
            if (in_mark(fx, fy)) ++mark;
          }
        }
      }
      // Colour = red blended towards white by the mark's share of the covered samples.
      const int white = square ? mark * 255 / square : 0;
      std::uint8_t* p = &px[static_cast<std::size_t>((y * kSize + x) * 4)];
      p[0] = static_cast<std::uint8_t>(0xd0 + (255 - 0xd0) * white / 255);
      p[1] = static_cast<std::uint8_t>(white);
      p[2] = static_cast<std::uint8_t>(white);
      p[3] = static_cast<std::uint8_t>(square * 255 / (kSamples * kSamples));
    }
  }
  return px;
}

constexpr auto kIconRgba = make_icon();

}  // namespace

Icon default_window_icon() {
  return Icon{std::span<const std::uint8_t>(kIconRgba), kSize, kSize};
}

}  // namespace korvane_config
