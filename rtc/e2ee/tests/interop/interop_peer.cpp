// Our frame encryption as a line-oriented program for the JS interop script: one JSON request per line on standard
// input, one JSON answer per line on standard output. Bytes travel in standard base64.
//
//   {"op":"set_key","identity":I,"index":N,"key":B64}          -> {"ok":true}
//   {"op":"ratchet","identity":I,"index":N}                    -> {"material":B64}
//   {"op":"encrypt","identity":I,"codec":"opus"|"vp8","key_frame":bool,"frame":B64} -> {"frame":B64}
//   {"op":"decrypt","identity":I,"codec":"opus"|"vp8","frame":B64}                  -> {"frame":B64}
//
// Failures answer {"error":TEXT} (for frames, TEXT is the FrameError's name). With --hkdf as its only argument the
// key provider derives with HKDF instead of PBKDF2.
#include <iostream>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "rtc/e2ee/frame_cryptor.hpp"

namespace {

using namespace zirk;
using namespace zirk::rtc::e2ee;

// These names are part of the line protocol, so the script's expectations change with them. The
// switch has no default label, which lets a compiler warn when a new kind is not handled.
std::string_view error_name(FrameError kind) {
  switch (kind) {
    case FrameError::missing_key:
      return "missing_key";
    case FrameError::bad_trailer:
      return "bad_trailer";
    case FrameError::authentication_failed:
      return "authentication_failed";
    case FrameError::key_index_out_of_range:
      return "key_index_out_of_range";
    case FrameError::frame_too_large:
      return "frame_too_large";
    case FrameError::invalid_frame:
      return "invalid_frame";
  }
  return "unknown";
}

// A failure carries the readable message next to the name of its kind, so the script can compare
// the name and print the message.
boost::json::object frame_answer(const FrameResult& result) {
  if (!result) return {{"error", error_name(result.failure().kind)}, {"message", result.failure().message}};
  return {{"frame", base64::encode(result.frame())}};
}

// Handles one request. Failed parsing or key handling returns an Error, which main turns into an
// answer, while a failed frame returns a normal object from frame_answer, so that the name of its
// kind reaches the script.
Result<boost::json::object> answer(const std::shared_ptr<KeyProvider>& keys, std::string_view line) {
  auto value = ZIRK_TRY(json::parse(line));
  auto request = ZIRK_TRY(json::as_object(value, "request"));
  auto op = json::get_string(request, "op");
  auto identity = json::get_string(request, "identity");
  if (!op || !identity) return Error("a request needs op and identity");

  // Both key operations need an index; frame requests have none, since the encryptor uses the
  // current key and the decryptor the index in the frame.
  if (*op == "set_key" || *op == "ratchet") {
    auto index = ZIRK_TRY(json::get_int64(request, "index"));
    if (*op == "ratchet") {
      auto material = ZIRK_TRY(keys->ratchet_key(*identity, static_cast<int>(index)));
      return boost::json::object{{"material", base64::encode(material)}};
    }
    auto key_text = ZIRK_TRY(json::get_string(request, "key"));
    auto key = ZIRK_TRY(base64::decode(key_text));
    ZIRK_TRY(keys->set_key(*identity, static_cast<int>(index), key));
    return boost::json::object{{"ok", true}};
  }

  auto codec_text = json::get_string(request, "codec");
  auto frame_text = json::get_string(request, "frame");
  if (!codec_text || !frame_text) return Error("a frame request needs codec and frame");
  const FrameCodec codec = *codec_text == "vp8" ? FrameCodec::vp8 : FrameCodec::opus;
  auto frame = ZIRK_TRY(base64::decode(*frame_text));
  if (*op == "encrypt") {
    auto key_frame = ZIRK_TRY(json::get_bool(request, "key_frame"));
    // A new encryptor or decryptor per request is enough, because the keys live in the provider
    // and last from one line to the next.
    return frame_answer(FrameEncryptor(keys, std::string(*identity)).encrypt(codec, key_frame, frame));
  }
  if (*op == "decrypt") return frame_answer(FrameDecryptor(keys).decrypt(*identity, codec, frame));
  return Error("unknown op " + std::string(*op));
}

}  // namespace

int main(int argc, char** argv) {
  KeyProviderOptions options;
  if (argc == 2 && std::string_view(argv[1]) == "--hkdf") options.key_derivation = KeyDerivation::hkdf;
  auto keys = KeyProvider::create(options);
  // Without a provider no request could be answered, so the program ends before reading any input.
  if (!keys) return 1;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto reply = answer(*keys, line);
    // A bad line gets an error answer and the loop goes on. This also ensures that there is a
    // value to serialize below.
    if (!reply) reply = boost::json::object{{"error", reply.error().chain_text()}};
    // The flush in std::endl matters: through a pipe, the answer could otherwise sit in the buffer
    // while the script waits for it.
    std::cout << boost::json::serialize(*reply) << std::endl;
  }
  return 0;
}
