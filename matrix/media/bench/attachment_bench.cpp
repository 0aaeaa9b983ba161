#include <benchmark/benchmark.h>

#include <cstdint>

#include "matrix/media/attachment.hpp"

namespace zirk::matrix::media {
namespace {

// Hash check plus decryption of a whole attachment held in memory, as a download of a picture or file does.
void BM_DecryptAttachment(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Bytes plaintext(size);
  for (std::size_t i = 0; i < size; ++i)
    plaintext[i] = static_cast<std::uint8_t>(i);
  auto encrypted = encrypt_attachment(plaintext);
  if (!encrypted) {
    state.SkipWithError(encrypted.error().chain_text().c_str());
    return;
  }
  const EncryptedFile file{{"example.org", "media"}, encrypted->secrets};
  for (auto _ : state) {
    auto decrypted = decrypt_attachment(encrypted->ciphertext, file);
    benchmark::DoNotOptimize(decrypted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_DecryptAttachment)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zirk::matrix::media
