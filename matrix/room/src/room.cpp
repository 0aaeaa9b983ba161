#include "matrix/room/room.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/unicode.hpp"

namespace zirk::matrix::room {
namespace {

constexpr std::size_t max_heroes = 5;

std::optional<Membership> parse_membership(std::string_view text) {
  if (text == "join") return Membership::join;
  if (text == "invite") return Membership::invite;
  if (text == "leave") return Membership::leave;
  if (text == "ban") return Membership::ban;
  if (text == "knock") return Membership::knock;
  return std::nullopt;
}

std::optional<std::string> content_string(const sync::Event* event, std::string_view key) {
  if (event == nullptr) return std::nullopt;
  const auto* value = event->content().if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

std::optional<Member> member_of(const sync::Event& event) {
  const auto membership = content_string(&event, "membership");
  if (!membership) return std::nullopt;
  const auto parsed = parse_membership(*membership);
  if (!parsed || !event.state_key()) return std::nullopt;
  return Member{*event.state_key(), *parsed, content_string(&event, "displayname"),
                content_string(&event, "avatar_url")};
}

bool is_present(const Member& member) {
  return member.membership == Membership::join || member.membership == Membership::invite;
}

bool non_empty_via(const sync::Event& event) {
  const auto* via = event.content().if_contains("via");
  return via != nullptr && via->is_array() && !via->get_array().empty();
}

// Matrix limits a space child's `order` to at most 50 printable ASCII characters; any other value counts as absent.
std::optional<std::string> child_order(const sync::Event& event) {
  auto order = content_string(&event, "order");
  if (!order || order->size() > 50) return std::nullopt;
  for (const char c : *order)
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  return order;
}

// "Alice", "Alice and Bob", "Alice, Bob and 3 others".
std::string join_names(std::vector<std::string> names, std::int64_t others) {
  if (others > 0) names.push_back(others == 1 ? "1 other" : std::to_string(others) + " others");
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

std::string_view state_text(RoomState state) {
  switch (state) {
    case RoomState::joined:
      return "joined";
    case RoomState::invited:
      return "invited";
    case RoomState::left:
      return "left";
  }
  return "left";
}

std::optional<RoomState> parse_state(std::string_view text) {
  if (text == "joined") return RoomState::joined;
  if (text == "invited") return RoomState::invited;
  if (text == "left") return RoomState::left;
  return std::nullopt;
}

boost::json::value optional_count_json(const std::optional<std::int64_t>& count) {
  return count ? boost::json::value(*count) : boost::json::value(nullptr);
}

Result<std::optional<std::int64_t>> read_count(const json::ObjectRef& object, std::string_view key) {
  auto count = json::get_optional_int64(object, key);
  if (!count) return std::move(count).error();
  if (*count && **count < 0) return Error("field `" + object.path_of(key) + "`: negative");
  return *count;
}

}  // namespace

std::string RoomName::display_text() const {
  switch (kind) {
    case Kind::empty_was:
      return "Empty Room (was " + text + ")";
    case Kind::empty:
      return "Empty Room";
    default:
      return text;
  }
}

void Room::set_state(const sync::Event& event) {
  state_events_.insert_or_assign(StateKey(event.type(), *event.state_key()), event);
}

void Room::apply_account_data(const std::vector<sync::Event>& events) {
  for (const sync::Event& event : events)
    account_data_.insert_or_assign(event.type(), event.content());
}

void Room::apply_joined(const sync::JoinedRoom& joined) {
  // An invitation's stripped state is a preview; the full state that comes with the join replaces it.
  if (state_ == RoomState::invited) state_events_.clear();
  state_ = RoomState::joined;
  if (joined.summary.heroes) heroes_ = *joined.summary.heroes;
  if (joined.summary.joined_member_count) joined_member_count_ = joined.summary.joined_member_count;
  if (joined.summary.invited_member_count) invited_member_count_ = joined.summary.invited_member_count;
  for (const sync::Event& event : joined.state)
    set_state(event);
  for (const sync::Event& event : joined.timeline.events)
    if (event.state_key()) set_state(event);
  apply_account_data(joined.account_data);
  if (joined.unread_notifications.notification_count)
    notification_count_ = *joined.unread_notifications.notification_count;
  if (joined.unread_notifications.highlight_count) highlight_count_ = *joined.unread_notifications.highlight_count;
}

void Room::apply_invited(const sync::InvitedRoom& invited) {
  state_ = RoomState::invited;
  state_events_.clear();
  heroes_.clear();
  joined_member_count_.reset();
  invited_member_count_.reset();
  notification_count_ = 0;
  highlight_count_ = 0;
  for (const sync::Event& event : invited.invite_state)
    set_state(event);
}

void Room::apply_left(const sync::LeftRoom& left) {
  // A declined or withdrawn invitation: its stripped state says nothing reliable about the room.
  if (state_ == RoomState::invited) state_events_.clear();
  state_ = RoomState::left;
  notification_count_ = 0;
  highlight_count_ = 0;
  for (const sync::Event& event : left.state)
    set_state(event);
  for (const sync::Event& event : left.timeline.events)
    if (event.state_key()) set_state(event);
  apply_account_data(left.account_data);
}

const sync::Event* Room::state_event(std::string_view type, std::string_view state_key) const {
  const auto it = state_events_.find(StateKey(type, state_key));
  return it == state_events_.end() ? nullptr : &it->second;
}

std::optional<std::string> Room::name() const {
  const auto name = content_string(state_event("m.room.name", ""), "name");
  if (!name) return std::nullopt;
  auto trimmed = unicode::trim(*name);
  if (!trimmed || trimmed->empty()) return std::nullopt;
  return std::move(*trimmed);
}

std::optional<std::string> Room::topic() const {
  return content_string(state_event("m.room.topic", ""), "topic");
}

std::optional<std::string> Room::avatar_url() const {
  return content_string(state_event("m.room.avatar", ""), "url");
}

std::optional<std::string> Room::canonical_alias() const {
  auto alias = content_string(state_event("m.room.canonical_alias", ""), "alias");
  if (!alias || alias->size() < 4 || alias->front() != '#') return std::nullopt;
  const auto colon = alias->find(':');
  if (colon == std::string::npos || colon < 2 || colon + 1 == alias->size()) return std::nullopt;
  return alias;
}

bool Room::is_encrypted() const {
  return state_event("m.room.encryption", "") != nullptr;
}

std::optional<std::string> Room::join_rule() const {
  return content_string(state_event("m.room.join_rules", ""), "join_rule");
}

const boost::json::object* Room::power_levels() const {
  const auto* event = state_event("m.room.power_levels", "");
  return event == nullptr ? nullptr : &event->content();
}

std::optional<std::string> Room::create_type() const {
  return content_string(state_event("m.room.create", ""), "type");
}

std::vector<Member> Room::members() const {
  std::vector<Member> members;
  for (auto it = state_events_.lower_bound(StateKey("m.room.member", ""));
       it != state_events_.end() && it->first.first == "m.room.member"; ++it) {
    if (auto member = member_of(it->second)) members.push_back(std::move(*member));
  }
  return members;
}

std::optional<Member> Room::member(std::string_view user_id) const {
  const auto* event = state_event("m.room.member", user_id);
  return event == nullptr ? std::nullopt : member_of(*event);
}

std::int64_t Room::joined_member_count() const {
  if (joined_member_count_) return *joined_member_count_;
  const auto all = members();
  return std::count_if(all.begin(), all.end(), [](const Member& m) { return m.membership == Membership::join; });
}

std::int64_t Room::invited_member_count() const {
  if (invited_member_count_) return *invited_member_count_;
  const auto all = members();
  return std::count_if(all.begin(), all.end(), [](const Member& m) { return m.membership == Membership::invite; });
}

std::vector<std::string> Room::space_children() const {
  struct Child {
    std::optional<std::string> order;
    std::int64_t origin_server_ts;
    std::string room_id;
  };
  std::vector<Child> children;
  for (auto it = state_events_.lower_bound(StateKey("m.space.child", ""));
       it != state_events_.end() && it->first.first == "m.space.child"; ++it) {
    const sync::Event& event = it->second;
    if (event.shape() == sync::EventShape::stripped_state || !non_empty_via(event)) continue;
    children.push_back(Child{child_order(event), event.origin_server_ts(), it->first.second});
  }
  std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
    if (a.order.has_value() != b.order.has_value()) return a.order.has_value();
    if (a.order && *a.order != *b.order) return *a.order < *b.order;
    if (a.origin_server_ts != b.origin_server_ts) return a.origin_server_ts < b.origin_server_ts;
    return a.room_id < b.room_id;
  });
  std::vector<std::string> ids;
  for (Child& child : children)
    ids.push_back(std::move(child.room_id));
  return ids;
}

std::vector<std::string> Room::space_parents() const {
  std::vector<std::string> parents;
  for (auto it = state_events_.lower_bound(StateKey("m.space.parent", ""));
       it != state_events_.end() && it->first.first == "m.space.parent"; ++it) {
    if (non_empty_via(it->second)) parents.push_back(it->first.second);
  }
  return parents;
}

const boost::json::object* Room::account_data(std::string_view type) const {
  const auto it = account_data_.find(type);
  return it == account_data_.end() ? nullptr : &it->second;
}

std::map<std::string, std::optional<double>> Room::tags() const {
  std::map<std::string, std::optional<double>> tags;
  const auto* content = account_data("m.tag");
  const auto* all = content == nullptr ? nullptr : content->if_contains("tags");
  if (all == nullptr || !all->is_object()) return tags;
  for (const auto& [tag, value] : all->get_object()) {
    std::optional<double> order;
    if (const auto* object = value.if_object()) {
      const auto* order_value = object->if_contains("order");
      boost::json::error_code ec;
      if (order_value != nullptr && order_value->is_number()) {
        const double number = order_value->to_number<double>(ec);
        if (!ec) order = number;
      }
    }
    tags.emplace(std::string(tag), order);
  }
  return tags;
}

std::optional<Member> Room::inviter(std::string_view own_user_id) const {
  if (state_ != RoomState::invited) return std::nullopt;
  const auto* own = state_event("m.room.member", own_user_id);
  if (own == nullptr || own->sender().empty()) return std::nullopt;
  if (auto member = this->member(own->sender())) return member;
  return Member{own->sender(), Membership::join, std::nullopt, std::nullopt};
}

bool Room::invite_is_direct(std::string_view own_user_id) const {
  const auto* own = state_event("m.room.member", own_user_id);
  if (own == nullptr) return false;
  const auto* is_direct = own->content().if_contains("is_direct");
  return is_direct != nullptr && is_direct->is_bool() && is_direct->get_bool();
}

std::string Room::member_name(const Member& member, const std::map<std::string, int>& name_uses) const {
  if (!member.display_name || member.display_name->empty()) return member.user_id;
  const auto uses = name_uses.find(*member.display_name);
  const int others = (uses == name_uses.end() ? 0 : uses->second) - (is_present(member) ? 1 : 0);
  return others > 0 ? *member.display_name + " (" + member.user_id + ")" : *member.display_name;
}

RoomName Room::display_name(std::string_view own_user_id) const {
  if (auto name = this->name()) return {RoomName::Kind::named, std::move(*name)};
  if (auto alias = canonical_alias()) return {RoomName::Kind::aliased, std::move(*alias)};

  const std::vector<Member> all = members();
  std::map<std::string, int> name_uses;
  for (const Member& member : all)
    if (is_present(member) && member.display_name) ++name_uses[*member.display_name];

  std::vector<std::string> hero_ids;
  if (!heroes_.empty()) {
    for (const std::string& hero : heroes_)
      if (hero != own_user_id && hero_ids.size() < max_heroes) hero_ids.push_back(hero);
  } else {
    // Without heroes from the server, pick them as it would: other present members, else former ones.
    for (const bool present : {true, false}) {
      for (const Member& member : all)
        if (member.user_id != own_user_id && is_present(member) == present && hero_ids.size() < max_heroes)
          hero_ids.push_back(member.user_id);
      if (!hero_ids.empty()) break;
    }
  }
  std::vector<std::string> names;
  for (const std::string& id : hero_ids) {
    const auto member = this->member(id);
    names.push_back(member ? member_name(*member, name_uses) : id);
  }

  const std::int64_t total = joined_member_count() + invited_member_count();
  if (names.empty()) return {RoomName::Kind::empty, ""};
  if (total <= 1) return {RoomName::Kind::empty_was, join_names(std::move(names), 0)};
  const std::int64_t others = std::max<std::int64_t>(0, total - 1 - static_cast<std::int64_t>(names.size()));
  return {RoomName::Kind::calculated, join_names(std::move(names), others)};
}

boost::json::value Room::to_json() const {
  boost::json::array events;
  for (const auto& [key, event] : state_events_)
    events.push_back(event.json());
  boost::json::array heroes;
  for (const std::string& hero : heroes_)
    heroes.emplace_back(hero);
  boost::json::object account_data;
  for (const auto& [type, content] : account_data_)
    account_data.emplace(type, content);
  return boost::json::object{
      {"room_id", room_id_},
      {"state", state_text(state_)},
      {"state_events", std::move(events)},
      {"heroes", std::move(heroes)},
      {"joined_member_count", optional_count_json(joined_member_count_)},
      {"invited_member_count", optional_count_json(invited_member_count_)},
      {"notification_count", notification_count_},
      {"highlight_count", highlight_count_},
      {"account_data", std::move(account_data)},
  };
}

Result<Room> Room::from_json(const boost::json::value& value) {
  auto object = json::as_object(value, "");
  if (!object) return std::move(object).error().context("reading a stored room");
  auto room_id = json::get_string(*object, "room_id");
  if (!room_id) return std::move(room_id).error().context("reading a stored room");
  Room room{std::string(*room_id)};
  auto status = [&]() -> Status {
    auto state_text = json::get_string(*object, "state");
    if (!state_text) return std::move(state_text).error();
    const auto state = parse_state(*state_text);
    if (!state) return Error("field `state`: unknown room state");
    room.state_ = *state;
    const auto shape = *state == RoomState::invited ? sync::EventShape::stripped_state : sync::EventShape::state;
    auto events = json::get_array(*object, "state_events");
    if (!events) return std::move(events).error();
    for (std::size_t i = 0; i < events->array().size(); ++i) {
      auto event = sync::Event::from_json(events->array()[i], shape);
      if (!event) return std::move(event).error().context("reading " + events->path_of(i));
      room.set_state(*event);
    }
    auto heroes = json::get_array(*object, "heroes");
    if (!heroes) return std::move(heroes).error();
    for (std::size_t i = 0; i < heroes->array().size(); ++i) {
      auto hero = json::as_string(heroes->array()[i], heroes->path_of(i));
      if (!hero) return std::move(hero).error();
      room.heroes_.emplace_back(*hero);
    }
    auto joined = read_count(*object, "joined_member_count");
    if (!joined) return std::move(joined).error();
    room.joined_member_count_ = *joined;
    auto invited = read_count(*object, "invited_member_count");
    if (!invited) return std::move(invited).error();
    room.invited_member_count_ = *invited;
    auto notifications = read_count(*object, "notification_count");
    if (!notifications) return std::move(notifications).error();
    room.notification_count_ = notifications->value_or(0);
    auto highlights = read_count(*object, "highlight_count");
    if (!highlights) return std::move(highlights).error();
    room.highlight_count_ = highlights->value_or(0);
    auto account_data = json::get_object(*object, "account_data");
    if (!account_data) return std::move(account_data).error();
    for (const auto& [type, content] : account_data->object()) {
      auto checked = json::as_object(content, account_data->path_of(type));
      if (!checked) return std::move(checked).error();
      room.account_data_.emplace(std::string(type), checked->object());
    }
    return {};
  }();
  if (!status) return std::move(status).error().context("reading stored room " + room.room_id_);
  return room;
}

}  // namespace zirk::matrix::room
