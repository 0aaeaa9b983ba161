#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "matrix/crypto/olm/group_session.hpp"

namespace zirk::matrix::crypto {
namespace {

// A typical `m.room.message` payload as Megolm encrypts it.
const std::string payload =
    R"({"type":"m.room.message","content":{"msgtype":"m.text","body":"Did anyone look at the build failure from )"
    R"(last night? It seems to be the linker again."},"room_id":"!abcdefghijkl:example.org"})";

// Decrypts a room's worth of events from one session in timeline order, as the timeline does after a key arrives.
void BM_MegolmDecrypt(benchmark::State& state) {
  auto outbound = OutboundGroupSession::create().value();
  auto inbound = InboundGroupSession::create(outbound.session_key().value()).value();
  std::vector<std::string> messages;
  for (int i = 0; i < state.range(0); ++i)
    messages.push_back(outbound.encrypt(payload).value());
  std::size_t next = 0;
  for (auto _ : state) {
    auto plain = inbound.decrypt(messages[next]);
    if (!plain) state.SkipWithError(plain.error().chain_text().c_str());
    benchmark::DoNotOptimize(plain);
    next = next + 1 == messages.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MegolmDecrypt)->Arg(100)->Arg(1000);

void BM_MegolmEncrypt(benchmark::State& state) {
  auto outbound = OutboundGroupSession::create().value();
  for (auto _ : state) {
    auto message = outbound.encrypt(payload);
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MegolmEncrypt);

}  // namespace
}  // namespace zirk::matrix::crypto
