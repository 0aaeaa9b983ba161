#include "base/random.hpp"

#include <sodium.h>

#include <cstdlib>
#include <string_view>

namespace zirk::random {
namespace {

void ensure_initialised() {
  // sodium_init is safe to call from several threads; it fails only when the system has no secure generator,
  // and nothing sound can go on without one.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace

Bytes bytes(std::size_t count) {
  ensure_initialised();
  Bytes out(count);
  if (count != 0) randombytes_buf(out.data(), out.size());
  return out;
}

std::string alphanumeric(std::size_t length) {
  ensure_initialised();
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string text(length, '\0');
  for (auto& c : text)
    c = alphabet[randombytes_uniform(static_cast<std::uint32_t>(alphabet.size()))];
  return text;
}

}  // namespace zirk::random
