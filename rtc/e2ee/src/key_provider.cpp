/*
 * Keeps each participant's ring of keys, the slot in use and a failure count per slot, all under
 * one mutex. New keys are derived before that mutex is taken and then swapped in, so readers see
 * either the old key or the new one. Readers leave with a shared pointer and go on using their key
 * after the lock is released. Ratchet successors are cached inside the key they start from, under
 * that key's own mutex.
 */
#include "rtc/e2ee/key_provider.hpp"

#include <string>
#include <utility>

#include "base/try.hpp"
#include "primitives.hpp"

namespace zirk::rtc::e2ee {
namespace {

Error index_out_of_range(int key_index, int ring_size) {
  return Error("key index " + std::to_string(key_index) + " is outside the key ring of " + std::to_string(ring_size));
}

}  // namespace

// Copies the material, so the caller's buffer need not outlive the call.
Result<std::shared_ptr<const KeySet>> KeySet::derive(ByteView material, const KeyProviderOptions& options) {
  auto aes_key = ZIRK_TRY_CONTEXT("deriving the frame key", detail::derive_aes_key(material, options));
  return std::shared_ptr<const KeySet>(
      std::make_shared<KeySet>(Bytes(material.begin(), material.end()), std::move(aes_key)));
}

// Extends the cache one derivation at a time: with one step cached and three asked for, it derives
// steps two and three and returns the entry at position 2. The lock is held throughout, so threads
// that meet the same unknown key wait for one derivation instead of repeating it. Cached steps are
// returned whatever options are passed, so callers must use the same options for the life of a
// key.
Result<std::shared_ptr<const KeySet>> KeySet::successor(int steps, const KeyProviderOptions& options) const {
  if (steps < 1) return Error("a ratchet moves at least one step");
  std::lock_guard lock(successors_mutex_);
  while (successors_.size() < static_cast<std::size_t>(steps)) {
    const Bytes& from = successors_.empty() ? material_ : successors_.back()->material();
    auto material = ZIRK_TRY_CONTEXT("ratcheting the frame key", detail::ratchet_material(from, options));
    auto next = ZIRK_TRY(derive(material, options));
    // Steps are stored as they succeed, so an error at a later step keeps the earlier ones.
    successors_.push_back(std::move(next));
  }
  return successors_[steps - 1];
}

Result<std::shared_ptr<KeyProvider>> KeyProvider::create(KeyProviderOptions options) {
  // With 256 slots the highest index is 255, the largest value one byte holds.
  if (options.key_ring_size < 1 || options.key_ring_size > 256) {
    return Error("the key ring size must be between 1 and 256, not " + std::to_string(options.key_ring_size));
  }
  // Zero is allowed and means that a receiver tries only the key in the slot.
  if (options.ratchet_window_size < 0) return Error("the ratchet window size cannot be negative");
  if (options.failure_tolerance < -1) return Error("the failure tolerance must be -1 or more");
  // The constructor is private, which std::make_shared cannot reach.
  return std::shared_ptr<KeyProvider>(new KeyProvider(std::move(options)));
}

Status KeyProvider::set_key(std::string_view identity, int key_index, ByteView material) {
  if (!in_ring(key_index)) return index_out_of_range(key_index, options_.key_ring_size);
  // Runs before anything is changed: if derivation fails, the slot keeps its key and the current
  // slot stays as it was.
  auto key = ZIRK_TRY_CONTEXT("setting the key of " + std::string(identity), KeySet::derive(material, options_));
  install(identity, key_index, std::move(key));
  return {};
}

Result<Bytes> KeyProvider::ratchet_key(std::string_view identity, int key_index) {
  if (!in_ring(key_index)) return index_out_of_range(key_index, options_.key_ring_size);
  const auto key = key_at(identity, key_index);
  if (!key) return Error("no key of " + std::string(identity) + " at index " + std::to_string(key_index));
  auto next = ZIRK_TRY_CONTEXT("ratcheting the key of " + std::string(identity), key->successor(1, options_));
  // Copied before the key is moved into the ring.
  Bytes material = next->material();
  install(identity, key_index, std::move(next));
  return material;
}

Result<CurrentKey> KeyProvider::current_key(std::string_view identity) const {
  std::lock_guard lock(mutex_);
  const Participant* participant = find_locked(identity);
  // The second test covers a participant whose current slot has no key.
  if (!participant || !participant->ring[participant->current]) {
    return Error("no key of " + std::string(identity));
  }
  return CurrentKey{participant->current, participant->ring[participant->current]};
}

std::shared_ptr<const KeySet> KeyProvider::key_at(std::string_view identity, int key_index) const {
  if (!in_ring(key_index)) return nullptr;
  std::lock_guard lock(mutex_);
  const Participant* participant = find_locked(identity);
  return participant ? participant->ring[key_index] : nullptr;
}

void KeyProvider::ratcheted_on_receipt(std::string_view identity, int key_index,
                                       const std::shared_ptr<const KeySet>& used,
                                       std::shared_ptr<const KeySet> successor) {
  if (!in_ring(key_index)) return;
  std::lock_guard lock(mutex_);
  Participant& participant = participant_locked(identity);
  // Two threads may both find the same successor of one key. The first swaps it in; the second
  // sees a different pointer and leaves the slot alone. A key installed in the meantime is kept
  // for the same reason.
  if (participant.ring[key_index] != used) return;
  participant.ring[key_index] = std::move(successor);
  participant.current = key_index;
  participant.failures[key_index] = 0;
}

void KeyProvider::decryption_succeeded(std::string_view identity, int key_index) {
  if (!in_ring(key_index)) return;
  std::lock_guard lock(mutex_);
  // Starting again from zero makes the count one of consecutive failures.
  participant_locked(identity).failures[key_index] = 0;
}

void KeyProvider::decryption_failed(std::string_view identity, int key_index) {
  // Without a tolerance nothing reads the counts, so the lock is not taken.
  if (options_.failure_tolerance < 0 || !in_ring(key_index)) return;
  std::lock_guard lock(mutex_);
  ++participant_locked(identity).failures[key_index];
}

bool KeyProvider::key_given_up(std::string_view identity, int key_index) const {
  if (options_.failure_tolerance < 0 || !in_ring(key_index)) return false;
  std::lock_guard lock(mutex_);
  const Participant* participant = find_locked(identity);
  // With a tolerance of 2 the third failure in a row gives the slot up; with 0 the first one does.
  // The decryptor then stops trying the slot, so it normally takes a newly installed key to revive
  // it.
  return participant && participant->failures[key_index] > options_.failure_tolerance;
}

// The caller must hold the mutex, also while it uses the reference. A new participant gets empty
// slots and zero counts for the whole ring, so an index that passed the ring check is valid in
// both vectors.
KeyProvider::Participant& KeyProvider::participant_locked(std::string_view identity) {
  auto it = participants_.find(identity);
  if (it == participants_.end()) {
    Participant participant;
    participant.ring.resize(options_.key_ring_size);
    participant.failures.resize(options_.key_ring_size);
    it = participants_.emplace(std::string(identity), std::move(participant)).first;
  }
  return it->second;
}

// Needs the mutex too, but never adds a participant, so lookups of unknown identities do not grow
// the map.
const KeyProvider::Participant* KeyProvider::find_locked(std::string_view identity) const {
  const auto it = participants_.find(identity);
  return it == participants_.end() ? nullptr : &it->second;
}

// Expects an index already checked against the ring. Clearing the count keeps failures under the
// old key from counting against the new one.
void KeyProvider::install(std::string_view identity, int key_index, std::shared_ptr<const KeySet> key) {
  std::lock_guard lock(mutex_);
  Participant& participant = participant_locked(identity);
  participant.ring[key_index] = std::move(key);
  participant.current = key_index;
  participant.failures[key_index] = 0;
}

}  // namespace zirk::rtc::e2ee
