#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

// Per-participant media keys of one call, in the form LiveKit's end-to-end frame encryption uses: each participant
// identity has a ring of key slots; a slot holds the key material handed in (or ratcheted from it) and the AES-128
// key derived from it. Material is ratcheted by one more derivation with the ratchet salt, so a sender can move to a
// new key that receivers can follow without a new key exchange.
//
// Threading: a KeyProvider is safe to share between the thread that installs keys (sync processing) and the media
// threads that encrypt and decrypt. Key derivation (PBKDF2 with 100,000 rounds by default, tens of milliseconds)
// runs outside the provider's lock, so installing a key never stalls another participant's frames.
namespace zirk::rtc::e2ee {

// How key material becomes an AES key and how it ratchets. PBKDF2 is the default of LiveKit's native SDKs and of
// its web client for text keys; HKDF is what its web client uses for binary keys.
enum class KeyDerivation { pbkdf2, hkdf };

// LiveKit's default ratchet salt, also the salt of every key derivation.
inline constexpr std::string_view default_ratchet_salt = "LKFrameEncryptionKey";

struct KeyProviderOptions {
  std::string ratchet_salt{default_ratchet_salt};
  // How many ratchet steps a receiver tries past its key when a frame does not authenticate.
  int ratchet_window_size = 16;
  // Failed frames a key slot takes before it is given up, or -1 to keep trying it for every frame.
  int failure_tolerance = -1;
  // Slots per participant, 1 to 256: the key index travels as one byte.
  int key_ring_size = 16;
  KeyDerivation key_derivation = KeyDerivation::pbkdf2;
};

// One slot's key: the material and the AES-128 key derived from it. Immutable once made, except for the cache of
// its ratchet successors, which a receiver walks when a sender has ratcheted ahead.
class KeySet {
 public:
  static Result<std::shared_ptr<const KeySet>> derive(ByteView material, const KeyProviderOptions& options);

  const Bytes& material() const { return material_; }
  const Bytes& aes_key() const { return aes_key_; }

  // The key `steps` ratchets ahead of this one (1 is the next), computed once and kept, so a stream of frames under
  // an unknown key costs the derivations only for its first frame.
  Result<std::shared_ptr<const KeySet>> successor(int steps, const KeyProviderOptions& options) const;

  KeySet(Bytes material, Bytes aes_key) : material_(std::move(material)), aes_key_(std::move(aes_key)) {}

 private:
  Bytes material_;
  Bytes aes_key_;
  mutable std::mutex successors_mutex_;
  mutable std::vector<std::shared_ptr<const KeySet>> successors_;
};

// The key a sender encrypts with: its slot in the ring and the key itself.
struct CurrentKey {
  int index = 0;
  std::shared_ptr<const KeySet> key;
};

class KeyProvider {
 public:
  // Options outside their ranges (ring size 1 to 256, a negative ratchet window, a tolerance below -1) are an error.
  static Result<std::shared_ptr<KeyProvider>> create(KeyProviderOptions options = {});

  const KeyProviderOptions& options() const { return options_; }

  // Installs key material for a participant at `key_index` and makes that slot the participant's current one.
  // An index outside the ring is an error.
  Status set_key(std::string_view identity, int key_index, ByteView material);

  // Ratchets the material at `key_index` one step, installs the result there, makes that slot current and returns
  // the new material (to hand to others that follow this participant's keys out of band).
  Result<Bytes> ratchet_key(std::string_view identity, int key_index);

  // The participant's current slot and its key, or an error when none was installed.
  Result<CurrentKey> current_key(std::string_view identity) const;

  // The key at one slot; null when the slot is empty, outside the ring, or the participant unknown.
  std::shared_ptr<const KeySet> key_at(std::string_view identity, int key_index) const;

 private:
  explicit KeyProvider(KeyProviderOptions options) : options_(std::move(options)) {}

  // What the decryptor learns about the slots it reads, from frames whose key index it has checked.
  friend class FrameDecryptor;
  // After a frame authenticated under a ratchet successor of `used`, the successor replaces `used` in its slot,
  // unless the slot changed meanwhile (a new key installed, or another frame ratcheted first), and that slot becomes
  // current.
  void ratcheted_on_receipt(std::string_view identity, int key_index, const std::shared_ptr<const KeySet>& used,
                            std::shared_ptr<const KeySet> successor);
  void decryption_succeeded(std::string_view identity, int key_index);
  void decryption_failed(std::string_view identity, int key_index);
  // True once a slot failed more frames in a row than the failure tolerance allows; never with tolerance -1.
  bool key_given_up(std::string_view identity, int key_index) const;

  struct Participant {
    std::vector<std::shared_ptr<const KeySet>> ring;
    std::vector<int> failures;
    int current = 0;
  };
  bool in_ring(int key_index) const { return key_index >= 0 && key_index < options_.key_ring_size; }
  Participant& participant_locked(std::string_view identity);
  const Participant* find_locked(std::string_view identity) const;
  void install(std::string_view identity, int key_index, std::shared_ptr<const KeySet> key);

  const KeyProviderOptions options_;
  mutable std::mutex mutex_;
  std::map<std::string, Participant, std::less<>> participants_;
};

}  // namespace zirk::rtc::e2ee
