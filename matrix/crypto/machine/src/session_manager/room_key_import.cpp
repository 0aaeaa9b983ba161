// Room keys leaving and entering by hand or through the key backup: exports of our inbound sessions, and imports that
// must not let an unauthenticated key take the place of one we trust.
#include <utility>

#include "../state.hpp"
#include "../store/crypto_store.hpp"
#include "base/bytes.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "matrix/crypto/backups/megolm_backup.hpp"
#include "session_ordering.hpp"

namespace zirk::matrix::crypto {
// Takes only the ids from the store's listing and gets each record through inbound_session, so
// callers see the same records as the rest of the machine. An error on one record fails the whole
// listing.
Result<std::vector<InboundRecord*>> OlmMachine::State::inbound_sessions_of(std::string_view room_id) {
  auto entries = ZIRK_TRY_CONTEXT("listing the room keys of " + std::string(room_id),
                                  options.store->read([&](const store::Reader& reader) {
                                    return reader.entries(crypto_store::inbound_ns, room_id);
                                  }));
  std::vector<InboundRecord*> records;
  for (const auto& entry : entries) {
    // The entry key is the sender key, a space and the session id: "abc xyz" splits into "abc" and
    // "xyz". An entry without a space cannot be split and is passed over.
    const auto space = entry.key.find(' ');
    if (space == std::string::npos) continue;
    auto record = ZIRK_TRY(inbound_session(room_id, std::string_view(entry.key).substr(0, space),
                                           std::string_view(entry.key).substr(space + 1)));
    if (record) records.push_back(record);
  }
  return records;
}

// All or nothing: one session that cannot be read or exported fails the whole call.
Result<std::vector<ExportedRoomKey>> OlmMachine::State::export_room_keys(const std::vector<std::string>& room_ids) {
  std::vector<ExportedRoomKey> keys;
  for (const auto& room_id : room_ids) {
    auto records = ZIRK_TRY_CONTEXT("exporting room keys", inbound_sessions_of(room_id));
    for (const InboundRecord* record : records) {
      // Exported at the earliest index we know, so that the copy opens as much as ours does. A
      // session known from index 5 is exported at 5 and opens message 5 and later ones, as a
      // ratchet cannot be turned back.
      auto session_key =
          ZIRK_TRY_CONTEXT("exporting room keys", record->session.export_at(record->session.first_known_index()));
      keys.push_back(ExportedRoomKey{record->room_id, record->session_id,
                                     BackedUpRoomKey{.sender_key = record->sender_key,
                                                     .sender_claimed_keys = {{"ed25519", record->claimed_ed25519}},
                                                     .session_key = std::move(session_key)}});
    }
  }
  return keys;
}

Result<boost::json::object> OlmMachine::State::backed_up_session(const InboundRecord& record,
                                                                 std::string_view backup_public_key) const {
  auto session_key = ZIRK_TRY(record.session.export_at(record.session.first_known_index()));
  BackedUpRoomKey key{.sender_key = record.sender_key,
                      .sender_claimed_keys = {{"ed25519", record.claimed_ed25519}},
                      .session_key = std::move(session_key)};
  auto encrypted = encrypt_backed_up_room_key(backup_public_key, key);
  // Wiped before the result is looked at, so the plain session key is cleared when encryption
  // fails too.
  wipe(key.session_key);
  if (!encrypted) return std::move(encrypted).error();
  // Verified: from its sender's own device, which we verified or which its verified owner cross-signed (or which is
  // this one).
  bool verified = false;
  // A forwarded key stays unverified whatever its fields say, as its origin rests on the word of
  // whoever passed it on. For the rest both keys must fit: the Curve25519 key finds the device,
  // and the claimed Ed25519 key must be that device's own.
  if (!record.forwarded) {
    if (record.sender_key == keys.curve25519) {
      verified = record.claimed_ed25519 == keys.ed25519;
    } else if (const auto* device = device_by_curve25519(record.sender, record.sender_key)) {
      verified = trust_of(*device).is_verified() && device->info.ed25519 == record.claimed_ed25519;
    }
  }
  // The record holds only whether the key was forwarded, not how often, so the count is 0 or 1.
  return to_json(KeyBackupData{.first_message_index = record.session.first_known_index(),
                               .forwarded_count = record.forwarded ? 1 : 0,
                               .is_verified = verified,
                               .session_data = std::move(*encrypted)});
}

// Builds an object of rooms, each with a "sessions" object keyed by session id. A room without
// sessions is left out rather than sent empty.
Result<boost::json::object> OlmMachine::State::backup_room_keys(const std::vector<std::string>& room_ids,
                                                                std::string_view backup_public_key) {
  constexpr std::string_view doing = "preparing room keys for the backup";
  boost::json::object rooms;
  for (const auto& room_id : room_ids) {
    auto records = ZIRK_TRY_CONTEXT(std::string(doing), inbound_sessions_of(room_id));
    boost::json::object sessions;
    for (const InboundRecord* record : records) {
      auto entry = ZIRK_TRY_CONTEXT(std::string(doing), backed_up_session(*record, backup_public_key));
      sessions[record->session_id] = std::move(entry);
    }
    if (!sessions.empty()) rooms[room_id] = boost::json::object{{"sessions", std::move(sessions)}};
  }
  return rooms;
}

// A key that fails its checks or brings nothing new is skipped, while an error from the store or
// the comparison ends the import; keys stored before it stay. Of five keys, one with a wrong id
// and two we already hold from the same index, the result is total 5 and imported 2.
Result<RoomKeyImportResult> OlmMachine::State::import_room_keys(const std::vector<ExportedRoomKey>& keys,
                                                                bool from_backup) {
  RoomKeyImportResult result{.total = keys.size()};
  for (const auto& key : keys) {
    auto session = InboundGroupSession::import(key.key.session_key);
    auto actual_id = session ? session->session_id() : Result<std::string>(Error("unreadable session key"));
    // The id is computed from the key itself and must equal the one it came with, or a key could
    // be filed under another session's id.
    if (!actual_id || *actual_id != key.session_id || key.key.sender_key.empty()) {
      log::warn(log_target, "skipping an imported room key that does not hold together",
                {{"room", key.room_id}, {"session", key.session_id}});
      continue;
    }
    auto existing =
        ZIRK_TRY_CONTEXT("importing room keys", inbound_session(key.room_id, key.key.sender_key, key.session_id));
    if (existing) {
      // Says whether the new key continues the same ratchet and reaches further back. If ours
      // starts at index 10, one from 3 is compared at 10 and replaces it when they agree there;
      // one from 10 or 20 adds nothing and is skipped.
      auto ordering = ZIRK_TRY_CONTEXT("importing room keys", compare_sessions(existing->session, *session));
      if (ordering == SessionOrdering::unconnected) {
        log::warn(log_target, "an imported room key disagrees with the one we hold; keeping ours",
                  {{"room", key.room_id}, {"session", key.session_id}});
        continue;
      }
      if (ordering != SessionOrdering::better) continue;
    }
    // Marked as forwarded for either source, as nothing in an exported key proves who made it. The
    // session is moved from here, so the comparison has to come before.
    InboundRecord record{.session = std::move(*session),
                         .room_id = key.room_id,
                         .session_id = key.session_id,
                         .sender_key = key.key.sender_key,
                         .forwarded = true};
    // A session known from a later index keeps what we knew of its origin (store_inbound carries it over).
    if (auto claimed = key.key.sender_claimed_keys.find("ed25519");
        !existing && claimed != key.key.sender_claimed_keys.end()) {
      // The sender's user id does not travel with an exported key, so the event sender is not checked.
      record.claimed_ed25519 = claimed->second;
    }
    // Keys from the backup are not queued for it again, or a restore would upload all it had just
    // fetched.
    ZIRK_TRY_CONTEXT("importing room keys", store_inbound(std::move(record), !from_backup));
    ++result.imported;
  }
  return result;
}

Result<std::vector<ExportedRoomKey>> OlmMachine::export_room_keys(const std::vector<std::string>& room_ids) {
  return state_->export_room_keys(room_ids);
}

Result<boost::json::object> OlmMachine::backup_room_keys(const std::vector<std::string>& room_ids,
                                                         std::string_view backup_public_key) {
  return state_->backup_room_keys(room_ids, backup_public_key);
}

Result<RoomKeyImportResult> OlmMachine::import_room_keys(const std::vector<ExportedRoomKey>& keys,
                                                         RoomKeySource source) {
  // The source decides only whether stored keys are queued for the backup; the checks are the same
  // for all.
  return state_->import_room_keys(keys, source == RoomKeySource::backup);
}

}  // namespace zirk::matrix::crypto
