// The rooms this device has seen encrypted, kept apart from the room state a server can rewrite at will: once a room
// is here, events for it are encrypted or not sent.
#include <utility>

#include "../state.hpp"
#include "base/try.hpp"
#include "crypto_store.hpp"

namespace zirk::matrix::crypto {
namespace {

// The algorithm needs no comparison, since record_room_encryption lets a single one through.
bool same_rotation(const RoomEncryptionSettings& a, const RoomEncryptionSettings& b) {
  return a.rotation_period_ms == b.rotation_period_ms && a.rotation_period_msgs == b.rotation_period_msgs;
}

}  // namespace

// The first call reads the store, later ones return the same cached map, which
// record_room_encryption then updates in place. The cache is filled after the last entry has
// parsed: one damaged entry fails the whole load and leaves nothing cached, so a partly read set
// is not taken for the full one.
Result<std::map<std::string, RoomEncryptionSettings>*> OlmMachine::State::load_encrypted_rooms() {
  if (encrypted_rooms) return &*encrypted_rooms;
  auto entries = ZIRK_TRY_CONTEXT("loading the encrypted rooms", options.store->read([&](const store::Reader& reader) {
    return reader.entries(crypto_store::room_settings_ns, "");
  }));
  std::map<std::string, RoomEncryptionSettings> rooms;
  for (const auto& entry : entries) {
    auto value =
        ZIRK_TRY_CONTEXT("loading the encrypted rooms", crypto_store::parse_stored(entry.value, "room settings"));
    const auto* object = value.if_object();
    if (!object) return Error("the stored settings of " + entry.key + " are damaged");
    // Stored values passed from_content once; reading them through it again keeps them within its bounds.
    rooms.emplace(entry.key, RoomEncryptionSettings::from_content(*object));
  }
  return &encrypted_rooms.emplace(std::move(rooms));
}

// Content that does not name the Megolm algorithm succeeds without touching anything, so a later
// event with another algorithm or none cannot take a recorded room out again.
Status OlmMachine::record_room_encryption(std::string_view room_id, const boost::json::object& content) {
  const std::string doing = "recording the encryption of " + std::string(room_id);
  const auto* algorithm = content.if_contains("algorithm");
  if (!algorithm || !algorithm->is_string() || algorithm->get_string() != megolm_algorithm) return {};
  auto rooms = ZIRK_TRY_CONTEXT(doing, state_->load_encrypted_rooms());
  const auto settings = RoomEncryptionSettings::from_content(content);
  auto known = rooms->find(std::string(room_id));
  // The same settings seen again cost no write; a changed rotation replaces the stored one.
  if (known != rooms->end() && same_rotation(known->second, settings)) return {};
  // The store is written before the map. If the write fails the map keeps its old entry, so the
  // same content arriving again is not mistaken for known and gets another try.
  auto saved = state_->write([&](store::Writer& writer) {
    return crypto_store::put_json(writer, crypto_store::room_settings_ns, "", room_id,
                                  boost::json::object{{"algorithm", megolm_algorithm},
                                                      {"rotation_period_ms", settings.rotation_period_ms},
                                                      {"rotation_period_msgs", settings.rotation_period_msgs}});
  });
  if (!saved) return std::move(saved).context(doing);
  (*rooms)[std::string(room_id)] = settings;
  return {};
}

// An empty optional means the room is not recorded as encrypted. Settings that cannot be read are
// an error instead, so the two cases stay distinct for the caller.
Result<std::optional<RoomEncryptionSettings>> OlmMachine::room_encryption(std::string_view room_id) {
  auto rooms = ZIRK_TRY_CONTEXT("reading the encryption of " + std::string(room_id), state_->load_encrypted_rooms());
  auto known = rooms->find(std::string(room_id));
  if (known == rooms->end()) return std::optional<RoomEncryptionSettings>();
  return std::optional<RoomEncryptionSettings>(known->second);
}

}  // namespace zirk::matrix::crypto
