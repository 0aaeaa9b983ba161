/*
 * Checks the avatar picture generator at three depths: the seed and random stream, single canvas
 * passes with hand-computed values, and whole PNG files. Rendered files go through decode, which
 * uses libpng for the pixels and raw offsets for the header fields, and through chunk_types, which
 * walks the chunk layout. The golden test compares pixels with stored files named by position,
 * while scene_of derives each key's scene separately to show that the chosen keys cover all of
 * them.
 */
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "../src/nightshot_canvas.hpp"
#include "app/avatar/nightshot.hpp"

namespace zirk::app::avatar {
namespace {

using nightshot::Canvas;

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int colour_type = 0;
  std::vector<std::uint8_t> rgb;
};

Decoded decode(const Bytes& file) {
  // A PNG signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, CRC 4), so 33
  // bytes guarantee that offsets 24 and 25 below exist.
  if (file.size() < 33) {
    ADD_FAILURE() << "not a PNG file: " << file.size() << " bytes";
    return {};
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
  // The format must be set before PNG_IMAGE_SIZE, which depends on it. It also makes libpng
  // convert any stored layout to 8-bit RGB, so the file's real depth and colour type have to come
  // from its raw bytes.
  image.format = PNG_FORMAT_RGB;
  Decoded out{image.width, image.height, 0, 0, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr));
  // IHDR: width, height, then bit depth and colour type.
  out.bit_depth = file.at(24);
  out.colour_type = file.at(25);
  return out;
}

std::vector<std::string> chunk_types(const Bytes& file) {
  std::vector<std::string> types;
  // Starts after the 8-byte signature. Each chunk is a big-endian length, a 4-byte type, the data
  // and a 4-byte CRC, hence the step of 12 + length; an empty IEND advances by 12.
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const std::size_t length = (std::size_t{file[at]} << 24) | (std::size_t{file[at + 1]} << 16) |
                               (std::size_t{file[at + 2]} << 8) | file[at + 3];
    types.emplace_back(reinterpret_cast<const char*>(&file[at + 4]), 4);
    at += 12 + length;
  }
  return types;
}

// A file that cannot be opened gives empty bytes, which decode then reports as a test failure.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Spends four draws before the one that picks the scene, so the count of draws decides the result.
// The table gives scenes 0 to 3 weights of 3, 2, 2 and 1 in eight.
int scene_of(std::string_view key) {
  nightshot::Generator gen(nightshot::seed_of(key));
  for (int i = 0; i < 4; ++i)
    gen.draw();
  static constexpr int scenes[] = {0, 0, 0, 1, 1, 2, 2, 3};
  return scenes[gen.index8()];
}

TEST(Nightshot, SeedAndGeneratorFollowFnv1aAndSplitmix64) {
  EXPECT_EQ(nightshot::seed_of(""), 14695981039346656037ULL);
  EXPECT_EQ(nightshot::seed_of("a"), 0xAF63DC4C8601EC8CULL);
  nightshot::Generator gen(0);
  EXPECT_EQ(gen.draw(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(gen.draw(), 0x6E789E6AA1B965F4ULL);
  // The top 24 bits scaled into [0, 1); a range multiplies by the single-precision width of the interval.
  nightshot::Generator a(7);
  nightshot::Generator b(7);
  // Both generators have seed 7, so unit and range consume the same first draw. The comparison is
  // exact, and 1.3f - 0.8f is 0.49999994f rather than 0.5f.
  const float u = a.unit();
  EXPECT_EQ(b.range(0.8f, 1.3f), u * 0.49999994f + 0.8f);
}

// The pictures below were generated once and checked by eye; they cover all four scenes and the empty key.
TEST(Nightshot, KeysDrawTheirGoldenPictures) {
  // A key's position is its golden file's name, 0.png to 5.png, so reordering the list means
  // renaming the files.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", scene_of("")},
      {"@alice:localhost", scene_of("@alice:localhost")},
      {"!general:localhost", scene_of("!general:localhost")},
      {"@bob:localhost", scene_of("@bob:localhost")},
      {"!space:localhost", scene_of("!space:localhost")},
      {"@carol:example.org", scene_of("@carol:example.org")},
  };
  std::set<int> scenes;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [key, scene] = cases[i];
    SCOPED_TRACE("key \"" + key + "\" scene " + std::to_string(scene));
    scenes.insert(scene);
    const Bytes png = render_nightshot(key);
    const std::string golden = std::string(ZIRK_NIGHTSHOT_GOLDEN) + "/" + std::to_string(i) + ".png";
    // Writes the fresh pictures into an existing directory when the variable is set; the
    // comparison below still reads the golden directory.
    if (const char* dir = std::getenv("ZIRK_WRITE_NIGHTSHOT_GOLDEN")) {
      std::ofstream(std::string(dir) + "/" + std::to_string(i) + ".png", std::ios::binary)
          .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    const Decoded got = decode(png);
    EXPECT_EQ(got.width, 128u);
    EXPECT_EQ(got.height, 128u);
    EXPECT_EQ(got.bit_depth, 8);
    EXPECT_EQ(got.colour_type, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(chunk_types(png), (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    // Pixels are compared instead of file bytes, so a different compression of the same picture
    // still passes.
    EXPECT_EQ(got.rgb, decode(read_file(golden)).rgb);
    EXPECT_EQ(png, render_nightshot(key)) << "the same key must give the same bytes";
  }
  EXPECT_EQ(scenes.size(), 4u) << "the golden keys should cover every scene";
}

TEST(Nightshot, KeysOneCharacterApartGiveUnrelatedPictures) {
  const auto a = decode(render_nightshot("@alice:localhost")).rgb;
  const auto b = decode(render_nightshot("@alicf:localhost")).rgb;
  std::size_t same = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    same += a[i] == b[i];
  // Of 128 * 128 * 3 = 49152 bytes, fewer than 12288 may agree. Two failed decodes do not pass
  // either, since 0 < 0 is false.
  EXPECT_LT(same, a.size() / 4);
}

TEST(Nightshot, BlurPassAveragesFourSamplesClippedAtTheEdges) {
  Canvas canvas;
  for (int y = 0; y < nightshot::size; ++y)
    for (int x = 0; x < nightshot::size; ++x)
      canvas.at(x, y).r = static_cast<float>(x);
  nightshot::blur_pass(canvas, true);
  // On a ramp where red equals x, a mean shows which columns were sampled. The values fit x - 2 to
  // x + 1 clipped to 0 through 126: at 0, (0 + 1) / 2 = 0.5; at 64, (62 + 63 + 64 + 65) / 4 =
  // 63.5; at 126, (124 + 125 + 126) / 3 = 125.
  const std::vector<std::pair<int, float>> cases = {
      {0, 0.5f}, {1, 1.0f}, {2, 1.5f}, {64, 63.5f}, {125, 124.5f}, {126, 125.0f}, {127, 125.5f},
  };
  for (const auto& [position, mean] : cases) {
    SCOPED_TRACE(position);
    EXPECT_FLOAT_EQ(canvas.at(position, 5).r, mean);
  }
}

TEST(Nightshot, GlowPastTheCanvasIsClippedAndNeverWraps) {
  Canvas canvas;
  nightshot::paint_glow(canvas, 0.0f, 0.0f, 0.1f, 0.1f, 0.3f, {1.0f, 1.0f, 1.0f}, 1.0f);
  EXPECT_GT(canvas.at(0, 0).r, 0.99f);
  EXPECT_GT(canvas.at(20, 0).r, 0.0f);
  // A write at column -1 or row -1 that wrapped round would light the far edge, so these pixels
  // must be exactly 0.
  EXPECT_EQ(canvas.at(127, 0).r, 0.0f);
  EXPECT_EQ(canvas.at(0, 127).r, 0.0f);
  EXPECT_EQ(canvas.at(127, 127).r, 0.0f);
  for (const auto& p : canvas.pixels)
    ASSERT_TRUE(std::isfinite(p.r));
}

TEST(Nightshot, DevelopTruncatesBytesAndStaysInsideTheCanvas) {
  Canvas canvas;
  // A bright canvas saturates at the centre; in the corner the vignette leaves red just under 1 (0.99999...), which
  // truncates to 254. Near the corners the red fringe reads the clamped edge, never outside the canvas.
  for (auto& p : canvas.pixels)
    p = {100.0f, 100.0f, 100.0f};
  const std::vector<nightshot::Rgb> no_grain(canvas.pixels.size());
  const auto rgb = nightshot::develop(canvas, 1.0f, no_grain);
  // The bytes are row by row with three per pixel, so this is the red of pixel (64, 64).
  EXPECT_EQ(rgb[(64 * 128 + 64) * 3], 255);
  EXPECT_EQ(rgb[0], 254);
  // The centre of a black canvas is lifted by the black point, then truncated: 0.02 * 255 = 5.1 gives 5.
  Canvas dark;
  const auto lifted = nightshot::develop(dark, 1.0f, no_grain);
  const std::size_t centre = (64 * 128 + 64) * 3;
  EXPECT_EQ(lifted[centre], 5);
  EXPECT_EQ(lifted[centre + 1], 7);
  EXPECT_EQ(lifted[centre + 2], 12);
}

}  // namespace
}  // namespace zirk::app::avatar
