#include "matrix/room/account_state.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/try.hpp"

namespace zirk::matrix::room {
namespace {

template <class Section, class Apply>
void apply_rooms(std::map<std::string, Room, std::less<>>& rooms, const std::map<std::string, Section>& sections,
                 Apply apply) {
  for (const auto& [room_id, section] : sections) {
    auto it = rooms.try_emplace(room_id, room_id).first;
    (it->second.*apply)(section);
  }
}

}  // namespace

void AccountState::apply(const sync::Response& response, const ClearEvents& clear_events,
                         Room::EvaluatedActions* evaluated) {
  next_batch_ = response.next_batch;
  bool rules_changed = false;
  for (const sync::Event& event : response.account_data) {
    account_data_.insert_or_assign(event.type(), event.content());
    rules_changed = rules_changed || event.type() == "m.push_rules";
  }
  if (rules_changed) read_push_rules();
  // A room is normally in one section only; when a server sends it in several, the account left it first and
  // then joined again or was invited again, so leaving goes first.
  apply_rooms(rooms_, response.leave, &Room::apply_left);
  apply_rooms(rooms_, response.join, &Room::apply_joined);
  apply_rooms(rooms_, response.invite, &Room::apply_invited);
  for (const auto& [room_id, joined] : response.join) {
    // A room invited again in the same response is counted from its next join.
    if (auto it = rooms_.find(room_id); it != rooms_.end() && it->second.state() == RoomState::joined)
      it->second.count_unread(joined, {user_id_, push_rules_, clear_events, evaluated});
  }
}

bool AccountState::count_decrypted(std::string_view room_id, const ClearEvents& clear_events) {
  const auto it = rooms_.find(room_id);
  if (it == rooms_.end() || it->second.state() != RoomState::joined) return false;
  return it->second.count_decrypted({user_id_, push_rules_, clear_events});
}

void AccountState::read_push_rules() {
  const boost::json::object* content = account_data("m.push_rules");
  push_rules_ = content != nullptr ? push::RuleSet::from_account_data(boost::json::value(*content), user_id_)
                                   : push::RuleSet::server_default(user_id_);
}

void AccountState::forget_room(std::string_view room_id) {
  if (const auto it = rooms_.find(room_id); it != rooms_.end()) rooms_.erase(it);
}

const Room* AccountState::room(std::string_view room_id) const {
  const auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : &it->second;
}

std::vector<const Room*> AccountState::rooms_in(RoomState state) const {
  std::vector<const Room*> rooms;
  for (const auto& [room_id, room] : rooms_)
    if (room.state() == state) rooms.push_back(&room);
  return rooms;
}

const boost::json::object* AccountState::account_data(std::string_view type) const {
  const auto it = account_data_.find(type);
  return it == account_data_.end() ? nullptr : &it->second;
}

std::vector<std::string> AccountState::direct_targets(std::string_view room_id) const {
  std::vector<std::string> users;
  const auto* direct = account_data("m.direct");
  if (direct == nullptr) return users;
  for (const auto& [user_id, rooms] : *direct) {
    const auto* list = rooms.if_array();
    if (list == nullptr) continue;
    const bool listed = std::any_of(list->begin(), list->end(), [&](const boost::json::value& room) {
      return room.is_string() && room.get_string() == room_id;
    });
    if (listed) users.emplace_back(user_id);
  }
  std::sort(users.begin(), users.end());
  return users;
}

bool AccountState::is_direct(const Room& room) const {
  if (room.state() == RoomState::invited && room.invite_is_direct(user_id_)) return true;
  return !direct_targets(room.room_id()).empty();
}

boost::json::value AccountState::to_json() const {
  boost::json::object account_data;
  for (const auto& [type, content] : account_data_)
    account_data.emplace(type, content);
  boost::json::array rooms;
  for (const auto& [room_id, room] : rooms_)
    rooms.push_back(room.to_json());
  return boost::json::object{
      {"user_id", user_id_},
      {"next_batch", next_batch_},
      {"account_data", std::move(account_data)},
      {"rooms", std::move(rooms)},
  };
}

Result<AccountState> AccountState::from_json(const boost::json::value& value) {
  const std::string context = "reading the stored account state";
  auto object = ZIRK_TRY_CONTEXT(context, json::as_object(value, ""));
  auto user_id = ZIRK_TRY_CONTEXT(context, json::get_string(object, "user_id"));
  AccountState state{std::string(user_id)};
  auto next_batch = ZIRK_TRY_CONTEXT(context, json::get_string(object, "next_batch"));
  state.next_batch_ = next_batch;
  auto account_data = ZIRK_TRY_CONTEXT(context, json::get_object(object, "account_data"));
  for (const auto& [type, content] : account_data.object()) {
    auto checked = ZIRK_TRY_CONTEXT(context, json::as_object(content, account_data.path_of(type)));
    state.account_data_.emplace(std::string(type), checked.object());
  }
  state.read_push_rules();
  auto rooms = ZIRK_TRY_CONTEXT(context, json::get_array(object, "rooms"));
  for (const boost::json::value& stored : rooms.array()) {
    auto room = ZIRK_TRY_CONTEXT(context, Room::from_json(stored));
    const std::string room_id = room.room_id();
    if (!state.rooms_.emplace(room_id, std::move(room)).second)
      return Error("room " + room_id + " is stored twice").context(context);
  }
  return state;
}

}  // namespace zirk::matrix::room
