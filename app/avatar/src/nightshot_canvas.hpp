#pragma once

// The painting steps of the default picture, apart so that tests can check each against its rules.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace zirk::app::avatar::nightshot {

inline constexpr int size = 128;

struct Rgb {
  float r = 0;
  float g = 0;
  float b = 0;
};

// 128 x 128 linear RGB floats, row-major, y = 0 at the top.
struct Canvas {
  std::vector<Rgb> pixels = std::vector<Rgb>(size * size);
  int width = size;
  Rgb& at(int x, int y) { return pixels[static_cast<std::size_t>(y) * size + x]; }
};

// 64-bit FNV-1a of the bytes.
std::uint64_t seed_of(std::string_view text);

// splitmix64 and the values derived from one or more draws.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t draw();
  float unit();
  float range(float lo, float hi);
  std::uint64_t index4() { return draw() & 3; }
  std::uint64_t index8() { return draw() & 7; }
  float gauss();

 private:
  std::uint64_t state_;
};

void paint_glow(Canvas& canvas, float cx, float cy, float rx, float ry, float angle, Rgb colour, float intensity);
// One pass of the box blur along rows or columns: position p averages p - 2 to p + 1, clipped at the edges, and the
// last row or column is never a source.
void blur_pass(Canvas& canvas, bool along_rows);
// Four passes: rows, columns, rows, columns.
void blur(Canvas& canvas);
// The canvas developed into 8-bit RGB with exposure, vignette, fringes and grain (one triple per pixel).
std::vector<std::uint8_t> develop(const Canvas& canvas, float exposure, const std::vector<Rgb>& grain);
// 8-bit RGB rows as a PNG file with only the IHDR, IDAT and IEND chunks.
Bytes encode_png(const std::vector<std::uint8_t>& rgb, int width, int height);

}  // namespace zirk::app::avatar::nightshot
