#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtc/signal/messages.hpp"

using namespace zirk;
using namespace zirk::rtc::signal;

// Whatever the bytes, decoding ends in a message or an error; a decoded message must encode and decode again to a
// message of the same kind.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  if (auto response = decode_response(bytes); response && !std::holds_alternative<Unhandled>(*response)) {
    auto again = decode_response(encode_response(*response));
    if (!again || again->index() != response->index()) std::abort();
  }
  if (auto request = decode_request(bytes); request && !std::holds_alternative<Unhandled>(*request)) {
    auto again = decode_request(encode_request(*request));
    if (!again || again->index() != request->index()) std::abort();
  }
  return 0;
}
