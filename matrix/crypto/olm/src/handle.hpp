#pragma once

#include <olm/olm.h>
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "base/result.hpp"
#include "base/try.hpp"

// What every libolm wrapper shares: memory that owns one libolm object and is wiped when it goes, scratch buffers
// wiped likewise, and errors that carry libolm's own text.
namespace zirk::matrix::crypto::detail {

// A libolm object in memory of its own. libolm keeps keys inside the object, so destruction clears the object
// through libolm and then wipes every byte.
template <class T>
class Handle {
 public:
  using Init = T* (*)(void*);
  using Clear = std::size_t (*)(T*);

  Handle(std::size_t size, Init init, Clear clear)
      : size_(size), memory_(new std::uint8_t[size]), object_(init(memory_.get())), clear_(clear) {}
  ~Handle() {
    clear_(object_);
    sodium_memzero(memory_.get(), size_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  T* get() const { return object_; }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> memory_;
  T* object_;
  Clear clear_;
};

// Bytes that may hold secrets (randomness, plaintext, pickles), wiped when they go.
class SecretBytes {
 public:
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(Bytes bytes) : bytes_(std::move(bytes)) {}
  // A writable copy: libolm overwrites many of its inputs while decoding them.
  explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  ~SecretBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::string text(std::size_t length) const { return {reinterpret_cast<const char*>(bytes_.data()), length}; }

 private:
  Bytes bytes_;
};

inline SecretBytes random_secret(std::size_t size) {
  return SecretBytes(random::bytes(size));
}

// A libolm failure: libolm's error text ("BAD_MESSAGE_MAC") under the caller's phrase for what was being done.
inline Error olm_failure(std::string_view doing, const char* olm_text) {
  return std::move(Error(olm_text ? olm_text : "unknown libolm error").context(std::string(doing)));
}

// libolm decodes base64 leniently (any character becomes some bits, padding included), so every base64 input from
// outside is checked strictly first: malformed text is an error, never silently other bytes.
inline constexpr std::size_t curve25519_key_bytes = 32;
inline constexpr std::size_t ed25519_key_bytes = 32;
inline constexpr std::size_t ed25519_signature_bytes = 64;

// How many bytes `text` holds, when it is non-empty unpadded standard base64. The decoded bytes may be secret (room
// keys) and are wiped.
inline Result<std::size_t> base64_size(std::string_view text, std::string_view what) {
  if (text.empty()) return Error(std::string(what) + " is empty");
  auto decoded = base64::decode(text);
  if (!decoded || text.find('=') != std::string_view::npos) return Error(std::string(what) + " is not unpadded base64");
  const std::size_t size = decoded->size();
  sodium_memzero(decoded->data(), decoded->size());
  return size;
}

inline Status check_base64(std::string_view text, std::string_view what) {
  ZIRK_TRY(base64_size(text, what));
  return {};
}

inline Status check_base64(std::string_view text, std::size_t bytes, std::string_view what) {
  auto size = base64_size(text, what);
  if (size && *size == bytes) return {};
  return Error(std::string(what) + " is not " + std::to_string(bytes) + " bytes of unpadded base64");
}

inline Error empty_key_failure(std::string_view doing) {
  return std::move(Error("the pickle key is empty").context(std::string(doing)));
}

}  // namespace zirk::matrix::crypto::detail

namespace zirk::matrix::crypto::detail {

// Pickling works the same for every libolm object; only the functions differ.
template <class T, class LengthFn, class PickleFn, class ErrorFn>
Result<std::string> pickle_object(T* object, ByteView key, LengthFn length, PickleFn pickle, ErrorFn last_error,
                                  std::string_view doing) {
  if (key.empty()) return empty_key_failure(doing);
  SecretBytes out(length(object));
  const std::size_t written = pickle(object, key.data(), key.size(), out.data(), out.size());
  if (written == olm_error()) return olm_failure(doing, last_error(object));
  return out.text(written);
}

template <class T, class UnpickleFn, class ErrorFn>
Status unpickle_object(T* object, std::string_view pickle, ByteView key, UnpickleFn unpickle, ErrorFn last_error,
                       std::string_view doing) {
  if (key.empty()) return empty_key_failure(doing);
  auto checked = check_base64(pickle, "the pickle");
  if (!checked) return std::move(checked).context(std::string(doing));
  SecretBytes in(pickle);
  if (unpickle(object, key.data(), key.size(), in.data(), in.size()) == olm_error())
    return olm_failure(doing, last_error(object));
  return {};
}

}  // namespace zirk::matrix::crypto::detail
