/*
 * Turns a text into a small night picture, encoded as a PNG. render_nightshot hashes the key into
 * the seed of one Generator, draws the opening values, lets one of four scenes add soft lights to
 * a float canvas, blurs it, and then develops it into bytes with grain. The random numbers all
 * come from that one generator, so the order and count of draws are part of the result: one draw
 * more or less changes everything drawn after it. Positions and radii are fractions of the
 * picture's width, except in dark_ellipse, which takes pixels.
 */
#include "app/avatar/nightshot.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include <png.h>

#include "nightshot_canvas.hpp"

// Every expression below is single precision and grouped as the picture's rules write it; this file is built with
// -ffp-contract=off so that no product and sum are fused. Reordering an operation changes pixels.
namespace zirk::app::avatar {

namespace nightshot {

namespace {

constexpr Rgb halo{1.0f, 0.16f, 0.06f};
constexpr Rgb core{1.0f, 0.9f, 0.75f};
constexpr Rgb haze{0.1f, 0.36f, 1.0f};
constexpr Rgb dusk{0.55f, 0.25f, 0.4f};
constexpr Rgb ember{0.4f, 0.12f, 0.05f};

constexpr std::array<Rgb, 4> accents_a{
    {{0.35f, 0.88f, 1.0f}, {0.25f, 0.95f, 0.75f}, {0.3f, 0.5f, 1.0f}, {0.62f, 0.42f, 1.0f}}};
constexpr std::array<Rgb, 4> accents_b{
    {{1.0f, 0.42f, 0.1f}, {1.0f, 0.68f, 0.28f}, {1.0f, 0.28f, 0.2f}, {1.0f, 0.42f, 0.55f}}};
// Picked with three random bits, so the repeats are weights: scene 0 comes up 3 times in 8, scenes
// 1 and 2 twice each, scene 3 once.
constexpr std::array<int, 8> scenes{0, 0, 0, 1, 1, 2, 2, 3};

void sky(Canvas& canvas, Rgb top, Rgb bottom) {
  const Rgb d{bottom.r - top.r, bottom.g - top.g, bottom.b - top.b};
  for (int y = 0; y < size; ++y) {
    const float t = static_cast<float>(y) / 127.0f;
    const Rgb row{t * d.r + top.r, t * d.g + top.g, t * d.b + top.b};
    for (int x = 0; x < size; ++x)
      canvas.at(x, y) = row;
  }
}

// Three glows on one centre: wide and faint, then coloured, then small and bright. With r = 0.025,
// aspect 1.4 and brightness 1.4 the widest has radii 0.14 by 0.08 at intensity 0.168, the smallest
// 0.035 by 0.02 at 2.24.
void paint_light(Canvas& canvas, float x, float y, float r, float aspect, float tilt, Rgb colour, float brightness) {
  paint_glow(canvas, x, y, (r * 4.0f) * aspect, r * 3.2f, tilt, halo, brightness * 0.12f);
  paint_glow(canvas, x, y, (r * 2.2f) * aspect, r * 1.8f, tilt, colour, brightness * 0.7f);
  paint_glow(canvas, x, y, aspect * r, r * 0.8f, tilt, core, brightness * 1.6f);
}

void dark_ellipse(Canvas& canvas, float x0, float y0, float sx, float sy, float depth) {
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const float dx = (static_cast<float>(x) - x0) / sx;
      const float dy = (static_cast<float>(y) - y0) / sy;
      const float e = std::exp((dx * dx + dy * dy) * -0.5f);
      const float f = std::max(e * -depth + 1.0f, 0.0f);
      Rgb& p = canvas.at(x, y);
      p = {p.r * f, p.g * f, p.b * f};
    }
  }
}

struct Opening {
  float tilt;
  float size;
  Rgb accent_a;
  Rgb accent_b;
  int scene;
  Rgb tint;
};

Opening opening_draws(Generator& gen) {
  Opening o{};
  o.tilt = gen.range(-0.5f, 0.5f);
  o.size = gen.range(0.15f, 0.8f);
  o.accent_a = accents_a[gen.index4()];
  o.accent_b = accents_b[gen.index4()];
  o.scene = scenes[gen.index8()];
  o.tint = {o.accent_a.r * 0.035f, o.accent_a.g * 0.035f, o.accent_a.b * 0.035f};
  return o;
}

void scene_lights_over_water(Canvas& canvas, Generator& gen, const Opening& o) {
  sky(canvas, {o.tint.r + 0.006f, o.tint.g + 0.008f, o.tint.b + 0.02f}, {0.012f, 0.006f, 0.004f});
  const float cx = gen.range(0.35f, 0.65f);
  const float cy = gen.range(0.12f, 0.22f);
  paint_light(canvas, cx, cy, 0.025f, 1.4f, o.tilt, o.accent_b, 1.4f);
  const float hy = gen.range(0.5f, 0.62f);
  paint_glow(canvas, 0.5f, hy, 0.8f, 0.045f, 0.3f * o.tilt, o.accent_a, 0.45f);
  float y = hy + -0.08f;
  const float a = o.tilt * 0.2f;
  // Each pass moves y down by at least 0.035, which ends the loop. A pass takes seven draws, four
  // of them in gauss, and the number of passes depends on the steps, so the draws for exposure and
  // grain begin at a varying place.
  while (0.98f > y) {
    const float w = gen.range(0.06f, 0.16f);
    const float x = gen.gauss() * 0.03f + cx;
    const float i = gen.range(0.5f, 1.1f);
    paint_glow(canvas, x, y, w, 0.025f, a, o.accent_b, i);
    y = y + gen.range(0.035f, 0.07f);
  }
}

void scene_row_of_lights(Canvas& canvas, Generator& gen, const Opening& o) {
  sky(canvas, {0.02f, 0.03f, 0.08f}, {0.008f, 0.004f, 0.003f});
  const float h = gen.range(0.45f, 0.58f);
  const float gx = gen.range(0.6f, 0.9f);
  paint_glow(canvas, gx, -0.18f + h, 0.45f, 0.2f, 0.0f, haze, 0.38f);
  paint_glow(canvas, 0.4f, h, 0.6f, 0.05f, 0.2f * o.tilt, dusk, 0.18f);
  const float c = gen.range(0.35f, 0.62f);
  dark_ellipse(canvas, c * 128.0f, (-0.04f + h) * 128.0f, 0.16f * 128.0f, 0.09f * 128.0f, 0.6f);
  // Puts the three lights at c - 0.07, c and c + 0.07, centred on the dark ellipse; they come
  // after it and so keep their full brightness.
  const float c2 = c + -0.07f;
  const float ly = h + 0.01f;
  const float k = o.size * 0.5f + 1.0f;
  for (int i = 0; i < 3; ++i) {
    const float x = static_cast<float>(i) * 0.07f + c2;
    const float w = gen.range(0.8f, 1.3f);
    paint_light(canvas, x, ly, 0.016f, k, o.tilt, o.accent_b, w);
  }
  const float mx = gen.range(0.1f, 0.3f);
  const float my = gen.range(0.66f, 0.78f);
  paint_glow(canvas, mx, my, 0.28f, 0.035f, o.tilt + -0.1f, o.accent_b, 0.7f);
}

void scene_bright_centre(Canvas& canvas, Generator& gen, const Opening& o) {
  sky(canvas, {o.tint.r + 0.008f, o.tint.g + 0.016f, o.tint.b + 0.05f}, {0.015f, 0.006f, 0.004f});
  const float cy = gen.range(0.3f, 0.42f);
  const float cx = gen.range(0.3f, 0.55f);
  const float a = 0.3f * o.tilt;
  paint_glow(canvas, cx, cy, 0.22f, 0.045f, a, o.accent_a, 0.9f);
  paint_glow(canvas, cx, cy, 0.15f, 0.018f, a, core, 1.2f);
  paint_glow(canvas, cx, cy + 0.22f, 0.32f, 0.16f, 0.0f, o.accent_b, 0.28f);
  paint_glow(canvas, 0.78f, 0.12f, 0.3f, 0.18f, 0.0f, haze, 0.25f);
  const float ex = gen.range(0.42f, 0.62f) * 128.0f;
  dark_ellipse(canvas, ex, 0.62f * 128.0f, 0.07f * 128.0f, 0.22f * 128.0f, 0.85f);
  const float wy = gen.range(0.6f, 0.7f);
  const float wx = gen.range(0.62f, 0.72f);
  const float m = o.size + 1.0f;
  paint_light(canvas, wx, wy, 0.022f, m, o.tilt, halo, 1.5f);
  paint_light(canvas, wx + 0.13f, wy + 0.01f, 0.018f, m, o.tilt, halo, 1.2f);
}

void scene_diagonal(Canvas& canvas, Generator& gen, const Opening& o) {
  sky(canvas, {o.tint.r + 0.008f, o.tint.g + 0.006f, o.tint.b + 0.02f}, {0.01f, 0.005f, 0.004f});
  paint_glow(canvas, 0.5f, 0.78f, 0.6f, 0.15f, 0.0f, ember, 0.18f);
  float x = gen.range(0.1f, 0.25f);
  float y = gen.range(0.55f, 0.7f);
  const float stepx = gen.range(0.17f, 0.22f);
  const float stepy = gen.range(0.07f, 0.12f);
  const float m = o.size + 1.0f;
  for (int i = 0; i < 4; ++i) {
    // Over the four lights the radius falls from 0.034 to 0.016 and the brightness from 1.3 to
    // 0.85, while the row climbs to the right, since y = 0 is the top.
    const float r = static_cast<float>(i) * -0.006f + 0.034f;
    const Rgb colour = gen.unit() < 0.25f ? o.accent_a : o.accent_b;
    const float b = static_cast<float>(i) * -0.15f + 1.3f;
    paint_light(canvas, x, y, r, m, o.tilt, colour, b);
    x = x + stepx;
    y = y - stepy;
  }
}

float unit_of(std::uint64_t draw) {
  // Keeps the top 24 bits, as many as a float holds exactly, so the result is a multiple of 2^-24
  // and stays below 1.
  return static_cast<float>(draw >> 40) * 0x1p-24f;
}

Rgb grain_of(Generator& gen) {
  float s[4];
  for (float& sum : s) {
    const float u1 = gen.unit();
    const float u2 = gen.unit();
    const float u3 = gen.unit();
    const float u4 = gen.unit();
    sum = ((u1 + u2) + u3) + u4;
  }
  const float shared = (s[0] + -2.0f) * 1.73f;
  const float red = ((s[1] + -2.0f) * 1.73f) * 0.35f;
  const float green = ((s[2] + -2.0f) * 1.73f) * 0.35f;
  const float blue = ((s[3] + -2.0f) * 1.73f) * 0.45f;
  return {shared + red, shared + green, shared + blue};
}

std::uint8_t to_byte(float value) {
  // Grain can push a value below 0 or above 1, hence the clamp before the cast, which truncates:
  // 0.5 gives 127.5 and then 127.
  const float scaled = std::clamp(std::clamp(value, 0.0f, 1.0f) * 255.0f, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(scaled);
}

int clamp_index(float position) {
  return static_cast<int>(std::clamp(position, 0.0f, 127.0f));
}

}  // namespace

std::uint64_t seed_of(std::string_view text) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  // Read as unsigned char, because a signed one would extend its sign into the upper bits of the
  // hash for non-ASCII bytes.
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001B3ULL;
  }
  return hash;
}

std::uint64_t Generator::draw() {
  state_ += 0x9E3779B97F4A7C15ULL;
  std::uint64_t z = state_;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

float Generator::unit() {
  return unit_of(draw());
}

float Generator::range(float lo, float hi) {
  const float d = hi - lo;
  return unit() * d + lo;
}

float Generator::gauss() {
  // Named one by one because C++ does not fix the order in which the operands of a sum are
  // evaluated, and float rounding makes that order matter. Four uniform values sum to a mean of 2
  // with a deviation of about 0.577, so the last line gives mean 0 and deviation near 1, within
  // -3.46 to 3.46.
  const float u1 = unit();
  const float u2 = unit();
  const float u3 = unit();
  const float u4 = unit();
  const float s = ((u1 + u2) + u3) + u4;
  return (s + -2.0f) * 1.73f;
}

void paint_glow(Canvas& canvas, float cx, float cy, float rx, float ry, float angle, Rgb colour, float intensity) {
  const float s = std::sin(angle);
  const float c = std::cos(angle);
  const float w = static_cast<float>(canvas.width);
  const float sx = rx * w;
  const float sy = ry * w;
  const float px = cx * w;
  const float py = cy * w;
  // At 3.2 radii the Gaussian is down to about 0.6 % of its peak, so the rest is cut off. The
  // larger radius serves both axes so that the box holds the ellipse at any angle.
  const float reach = std::max(sx, sy) * 3.2f;
  const int x0 = static_cast<int>(std::max(px - reach, 0.0f));
  const int x1 = static_cast<int>(std::min(px + reach, w - 1.0f));
  const int y0 = static_cast<int>(std::max(py - reach, 0.0f));
  const int y1 = static_cast<int>(std::min(py + reach, w - 1.0f));
  if (y0 > y1 || x1 < x0) return;
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const float dx = static_cast<float>(x) - px;
      const float dy = static_cast<float>(y) - py;
      const float u = (dx * c + s * dy) / sx;
      const float v = (dy * c - s * dx) / sy;
      const float g = std::exp((v * v + u * u) * -0.5f) * intensity;
      Rgb& p = canvas.at(x, y);
      p = {p.r + g * colour.r, p.g + g * colour.g, p.b + g * colour.b};
    }
  }
}

void blur_pass(Canvas& canvas, bool along_rows) {
  // The copy keeps the averages from reading pixels this pass has already written.
  const Canvas source = canvas;
  for (int line = 0; line < size; ++line) {
    for (int p = 0; p < size; ++p) {
      // Position 64 averages 62 to 65, position 0 only 0 and 1, and position 127 only 125 and 126,
      // so the divisor is the counted n. The window's centre lies half a pixel before p, so each
      // pass moves the picture half a pixel towards higher positions.
      const int lo = std::max(p - 2, 0);
      const int hi = std::min(p, 125) + 2;
      Rgb sum{};
      int n = 0;
      for (int q = lo; q < hi; ++q) {
        const Rgb& s = along_rows ? source.pixels[line * size + q] : source.pixels[q * size + line];
        sum = {sum.r + s.r, sum.g + s.g, sum.b + s.b};
        ++n;
      }
      const float inv = 1.0f / static_cast<float>(n);
      canvas.at(along_rows ? p : line, along_rows ? line : p) = {inv * sum.r, inv * sum.g, inv * sum.b};
    }
  }
}

void blur(Canvas& canvas) {
  for (int pass = 0; pass < 4; ++pass)
    blur_pass(canvas, pass % 2 == 0);
}

std::vector<std::uint8_t> develop(const Canvas& canvas, float exposure, const std::vector<Rgb>& grain) {
  const float gamma = 1.0f / 1.7f;
  // Compresses unlimited light into 0 to 1. The canvas must hold no negative value, since pow
  // would then return NaN.
  auto tone = [&](float c, float vignette) { return std::pow(1.0f - std::exp((-c * exposure) * vignette), gamma); };
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * size * 3);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const float xc = static_cast<float>(x) + -63.5f;
      const float yc = static_cast<float>(y) + -63.5f;
      // 4032.25 is 63.5 squared, so r2 is about 1 at the middle of an edge and 2 in a corner.
      const float r2 = (xc * xc + yc * yc) / 4032.25f;
      const float k = r2 * 0.012f + 1.0f;
      // Red is read a little further out than green and blue a little further in, which makes the
      // coloured fringes. In the corner (127, 127) k is 1.024: red lands at 128.5 and is clamped
      // to 127, blue lands at 125.5 and reads 125.
      const int rx = clamp_index(xc * k + 63.5f);
      const int ry = clamp_index(yc * k + 63.5f);
      const int bx = clamp_index(xc / k + 63.5f);
      const int by = clamp_index(yc / k + 63.5f);
      // A corner would give -0.4; the floor keeps 12 % of the light there.
      const float vignette = std::max(r2 * -0.7f + 1.0f, 0.12f);
      const std::size_t index = static_cast<std::size_t>(y) * size + x;
      const float red = tone(canvas.pixels[static_cast<std::size_t>(ry) * size + rx].r, vignette) * 0.98f + 0.02f;
      const float green = tone(canvas.pixels[index].g, vignette) * 0.97f + 0.03f;
      const float blue = tone(canvas.pixels[static_cast<std::size_t>(by) * size + bx].b, vignette) * 0.95f + 0.05f;
      const Rgb& n = grain[index];
      out[index * 3] = to_byte(red + n.r * 0.055f);
      out[index * 3 + 1] = to_byte(green + (n.g * 0.055f) * 0.95f);
      out[index * 3 + 2] = to_byte(blue + (n.b * 0.055f) * 1.05f);
    }
  }
  return out;
}

// The input must hold width * height * 3 bytes. The compression buffer of 131072 bytes exceeds the
// 49280 that 128 rows take before compression, with one filter byte each.
Bytes encode_png(const std::vector<std::uint8_t>& rgb, int width, int height) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        // The writer takes a plain function pointer, so the lambda cannot capture the output and
        // fetches it through libpng's I/O pointer.
        auto* sink = static_cast<Bytes*>(png_get_io_ptr(p));
        sink->insert(sink->end(), data, data + length);
      },
      nullptr);
  // Room for the whole compressed image, so that it goes out as one IDAT chunk.
  png_set_compression_buffer_size(png, 1 << 17);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y)
    png_write_row(png, rgb.data() + static_cast<std::size_t>(y) * width * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace nightshot

Bytes render_nightshot(std::string_view key) {
  using namespace nightshot;
  Generator gen(seed_of(key));
  const Opening o = opening_draws(gen);
  Canvas canvas;
  switch (o.scene) {
    case 0:
      scene_lights_over_water(canvas, gen, o);
      break;
    case 1:
      scene_row_of_lights(canvas, gen, o);
      break;
    case 2:
      scene_bright_centre(canvas, gen, o);
      break;
    default:
      scene_diagonal(canvas, gen, o);
      break;
  }
  blur(canvas);
  const float exposure = gen.range(1.0f, 1.35f);
  std::vector<Rgb> grain(static_cast<std::size_t>(size) * size);
  for (Rgb& g : grain)
    g = grain_of(gen);
  return encode_png(develop(canvas, exposure, grain), size, size);
}

}  // namespace zirk::app::avatar
