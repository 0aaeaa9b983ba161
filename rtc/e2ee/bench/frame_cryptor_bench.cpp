// Frame encryption and decryption throughput on one core, for the frames a call sends: 720p VP8 frames (a delta
// frame of ~30 KB, a key frame of ~100 KB) at 30 per second, and 20 ms Opus frames at 50 per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/random.hpp"
#include "rtc/e2ee/frame_cryptor.hpp"

namespace {

using namespace zirk;
using namespace zirk::rtc::e2ee;

constexpr const char* identity = "@alice:example.org:DEVICE";

std::shared_ptr<KeyProvider> keys_with_one_key() {
  auto keys = KeyProvider::create();
  if (!keys || !(*keys)->set_key(identity, 0, random::bytes(16))) std::abort();
  return *keys;
}

Bytes frame_of(FrameCodec codec, bool key_frame, std::size_t size) {
  Bytes frame = random::bytes(size);
  if (codec == FrameCodec::vp8) frame[0] = key_frame ? 0x50 : 0x51;
  return frame;
}

void encrypt(benchmark::State& state, FrameCodec codec, bool key_frame) {
  const FrameEncryptor encryptor(keys_with_one_key(), identity);
  const Bytes frame = frame_of(codec, key_frame, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto encrypted = encryptor.encrypt(codec, key_frame, frame);
    benchmark::DoNotOptimize(encrypted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void decrypt(benchmark::State& state, FrameCodec codec, bool key_frame) {
  const auto keys = keys_with_one_key();
  const Bytes frame = frame_of(codec, key_frame, static_cast<std::size_t>(state.range(0)));
  auto encrypted = FrameEncryptor(keys, identity).encrypt(codec, key_frame, frame);
  if (!encrypted) std::abort();
  const FrameDecryptor decryptor(keys);
  for (auto _ : state) {
    auto decrypted = decryptor.decrypt(identity, codec, encrypted.frame());
    benchmark::DoNotOptimize(decrypted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Installing a key, and the first frame under a key the receiver does not hold: it walks the whole ratchet window
// before it fails. Later frames under the same key reuse those derivations and cost as much as a good frame.
KeyProviderOptions options_for(KeyDerivation derivation) {
  KeyProviderOptions options;
  options.key_derivation = derivation;
  return options;
}

void set_key(benchmark::State& state, KeyDerivation derivation) {
  auto keys = KeyProvider::create(options_for(derivation));
  const Bytes key = random::bytes(16);
  for (auto _ : state) {
    if (!(*keys)->set_key(identity, 0, key)) std::abort();
  }
}

void first_frame_under_unknown_key(benchmark::State& state, KeyDerivation derivation) {
  const auto sender = keys_with_one_key();
  auto encrypted =
      FrameEncryptor(sender, identity).encrypt(FrameCodec::opus, false, frame_of(FrameCodec::opus, false, 80));
  for (auto _ : state) {
    state.PauseTiming();
    auto receiver = KeyProvider::create(options_for(derivation));
    if (!(*receiver)->set_key(identity, 0, random::bytes(16))) std::abort();
    state.ResumeTiming();
    auto decrypted = FrameDecryptor(*receiver).decrypt(identity, FrameCodec::opus, encrypted.frame());
    benchmark::DoNotOptimize(decrypted);
  }
}

BENCHMARK_CAPTURE(set_key, pbkdf2, KeyDerivation::pbkdf2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(set_key, hkdf, KeyDerivation::hkdf)->UseRealTime();
BENCHMARK_CAPTURE(first_frame_under_unknown_key, pbkdf2, KeyDerivation::pbkdf2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(first_frame_under_unknown_key, hkdf, KeyDerivation::hkdf)->UseRealTime();

// A 20 ms Opus frame at 32 to 128 kbit/s.
BENCHMARK_CAPTURE(encrypt, opus, FrameCodec::opus, false)->Arg(80)->Arg(320)->UseRealTime();
BENCHMARK_CAPTURE(decrypt, opus, FrameCodec::opus, false)->Arg(80)->Arg(320)->UseRealTime();
BENCHMARK_CAPTURE(encrypt, vp8_delta, FrameCodec::vp8, false)->Arg(30'000)->UseRealTime();
BENCHMARK_CAPTURE(decrypt, vp8_delta, FrameCodec::vp8, false)->Arg(30'000)->UseRealTime();
BENCHMARK_CAPTURE(encrypt, vp8_key, FrameCodec::vp8, true)->Arg(100'000)->UseRealTime();
BENCHMARK_CAPTURE(decrypt, vp8_key, FrameCodec::vp8, true)->Arg(100'000)->UseRealTime();

}  // namespace
