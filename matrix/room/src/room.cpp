#include "matrix/room/room.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "base/json.hpp"
#include "base/try.hpp"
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
  auto count = ZIRK_TRY(json::get_optional_int64(object, key));
  if (count && *count < 0) return Error("field `" + object.path_of(key) + "`: negative");
  return count;
}

std::string_view receipt_type_text(ReceiptType type) {
  return type == ReceiptType::read ? "m.read" : "m.read.private";
}

std::optional<ReceiptType> parse_receipt_type(std::string_view text) {
  if (text == "m.read") return ReceiptType::read;
  if (text == "m.read.private") return ReceiptType::read_private;
  return std::nullopt;
}

// A receipt's time; a missing or unusable one counts as the oldest.
std::int64_t receipt_time(const Receipt& receipt) {
  return receipt.ts.value_or(-1);
}

std::optional<std::string> object_string(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Matrix integers stay within 2^53-1; anything else (or a negative value) counts as absent.
std::optional<std::int64_t> non_negative_int(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_int64()) return std::nullopt;
  const std::int64_t number = value->get_int64();
  if (number < 0 || number > json::max_safe_integer) return std::nullopt;
  return number;
}

std::optional<CallFocus> read_focus(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  auto type = object_string(*object, "type");
  if (!type) return std::nullopt;
  return CallFocus{std::move(*type), object_string(*object, "livekit_service_url"),
                   object_string(*object, "livekit_alias"), object_string(*object, "focus_selection")};
}

// A membership lasts four hours from its creation unless the event says otherwise.
constexpr std::int64_t default_call_membership_ms = 4 * 60 * 60 * 1000;

// Reads one device's call membership; none for a left call (empty content) or an event that does not hold one.
std::optional<CallMembership> read_call_membership(const sync::Event& event) {
  const boost::json::object& content = event.content();
  auto application = object_string(content, "application");
  auto device_id = object_string(content, "device_id");
  if (!application || application->empty() || !device_id || device_id->empty()) return std::nullopt;
  // The state key belongs to the sender ("_@user:server_DEVICE", or without the leading "_" in rooms whose server
  // protects such keys); a key naming someone else is not the sender's to write.
  const std::string& key = *event.state_key();
  const std::string& sender = event.sender();
  if (!key.starts_with(sender + "_") && !key.starts_with("_" + sender + "_")) return std::nullopt;
  std::string call_id;
  if (const auto* value = content.if_contains("call_id")) {
    if (!value->is_string()) return std::nullopt;
    call_id = value->get_string();
  }
  const auto* active = content.if_contains("focus_active");
  auto focus_active = active == nullptr ? std::nullopt : read_focus(*active);
  if (!focus_active) return std::nullopt;
  std::vector<CallFocus> foci_preferred;
  if (const auto* preferred = content.if_contains("foci_preferred"); preferred != nullptr && preferred->is_array())
    for (const boost::json::value& entry : preferred->get_array())
      if (auto focus = read_focus(entry)) foci_preferred.push_back(std::move(*focus));
  const std::int64_t created = non_negative_int(content, "created_ts").value_or(event.origin_server_ts());
  const std::int64_t lasts = non_negative_int(content, "expires").value_or(default_call_membership_ms);
  // Both are at most 2^53-1, so the sum cannot overflow.
  const std::int64_t expires = created + lasts;
  return CallMembership{sender,
                        std::move(*device_id),
                        std::move(*application),
                        std::move(call_id),
                        object_string(content, "scope"),
                        std::move(*focus_active),
                        std::move(foci_preferred),
                        created,
                        expires};
}

using ReceiptKey = std::pair<std::string, ReceiptType>;

// The main-timeline receipts an m.receipt event holds. One event may name a user on several events (a server catching
// up); the newest receipt of each kind wins.
std::map<ReceiptKey, Receipt> newest_receipts(const boost::json::object& content) {
  std::map<ReceiptKey, Receipt> newest;
  for (const auto& [event_id, by_type] : content) {
    const auto* types = by_type.if_object();
    if (event_id.empty() || types == nullptr) continue;
    for (const auto& [type_text, users] : *types) {
      const auto type = parse_receipt_type(type_text);
      if (!type || !users.is_object()) continue;
      for (const auto& [user_id, data] : users.get_object()) {
        const auto* fields = data.if_object();
        if (user_id.empty() || user_id.front() != '@' || fields == nullptr) continue;
        // Receipts in a thread say nothing about the room's main timeline.
        if (const auto* thread = fields->if_contains("thread_id");
            thread != nullptr && (!thread->is_string() || thread->get_string() != "main"))
          continue;
        Receipt receipt{std::string(event_id), non_negative_int(*fields, "ts")};
        auto [it, inserted] = newest.try_emplace({std::string(user_id), *type}, receipt);
        if (!inserted && receipt_time(receipt) > receipt_time(it->second)) it->second = std::move(receipt);
      }
    }
  }
  return newest;
}

// The event an m.room.redaction removes (content.redacts in newer room versions, the top level in older ones).
std::optional<std::string> redaction_target(const sync::Event& event) {
  if (auto target = content_string(&event, "redacts")) return target;
  const auto* target = event.json().get_object().if_contains("redacts");
  if (target == nullptr || !target->is_string()) return std::nullopt;
  return std::string(target->get_string());
}

// What the room's power levels say for "sender_notification_permission", the sender's own level aside; absent
// without power levels.
std::optional<push::PowerLevelsContext> power_levels_context(const boost::json::object* levels) {
  if (levels == nullptr) return std::nullopt;
  push::PowerLevelsContext context;
  if (const auto* notifications = levels->if_contains("notifications");
      notifications != nullptr && notifications->is_object()) {
    for (const auto& [key, level] : notifications->get_object())
      if (level.is_int64()) context.notifications.emplace(std::string(key), level.get_int64());
  }
  return context;
}

std::int64_t sender_level(const boost::json::object& levels, const boost::json::value& event) {
  const auto* object = event.if_object();
  const auto* sender = object == nullptr ? nullptr : object->if_contains("sender");
  if (const auto* users = levels.if_contains("users");
      users != nullptr && users->is_object() && sender != nullptr && sender->is_string()) {
    if (const auto* level = users->get_object().if_contains(sender->get_string());
        level != nullptr && level->is_int64())
      return level->get_int64();
  }
  const auto* fallback = levels.if_contains("users_default");
  return fallback != nullptr && fallback->is_int64() ? fallback->get_int64() : 0;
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

void Room::apply_receipts(const boost::json::object& content) {
  for (auto& [key, receipt] : newest_receipts(content))
    receipts_.insert_or_assign(key, std::move(receipt));
}

void Room::apply_ephemeral(const std::vector<sync::Event>& events) {
  for (const sync::Event& event : events) {
    if (event.type() == "m.receipt") {
      apply_receipts(event.content());
    } else if (event.type() == "m.typing") {
      const auto* ids = event.content().if_contains("user_ids");
      if (ids == nullptr || !ids->is_array()) continue;
      std::vector<std::string> typing;
      for (const boost::json::value& id : ids->get_array())
        if (id.is_string() && !id.get_string().empty()) typing.emplace_back(id.get_string());
      std::sort(typing.begin(), typing.end());
      typing.erase(std::unique(typing.begin(), typing.end()), typing.end());
      typing_user_ids_ = std::move(typing);
    }
  }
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
  apply_ephemeral(joined.ephemeral);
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
  receipts_.clear();
  typing_user_ids_.clear();
  unread_ = {};
  for (const sync::Event& event : invited.invite_state)
    set_state(event);
}

void Room::apply_left(const sync::LeftRoom& left) {
  // A declined or withdrawn invitation: its stripped state says nothing reliable about the room.
  if (state_ == RoomState::invited) state_events_.clear();
  state_ = RoomState::left;
  notification_count_ = 0;
  highlight_count_ = 0;
  typing_user_ids_.clear();
  unread_ = {};
  for (const sync::Event& event : left.state)
    set_state(event);
  for (const sync::Event& event : left.timeline.events)
    if (event.state_key()) set_state(event);
  apply_account_data(left.account_data);
}

push::PushContext Room::push_context(std::string_view own_user_id) const {
  const auto own = member(own_user_id);
  return push::PushContext{
      .room_id = room_id_,
      .display_name = own && own->display_name ? *own->display_name : std::string(),
      .member_count = static_cast<std::uint64_t>(std::max<std::int64_t>(joined_member_count(), 0)),
      .power_levels = power_levels_context(power_levels()),
  };
}

push::Actions Room::actions_in(const push::RuleSet& rules, push::PushContext& context,
                               const boost::json::value& event) const {
  if (context.power_levels) context.power_levels->sender_level = sender_level(*power_levels(), event);
  return rules.actions_for(event, context);
}

push::Actions Room::push_actions(const push::RuleSet& rules, const boost::json::value& event,
                                 std::string_view own_user_id) const {
  push::PushContext context = push_context(own_user_id);
  return actions_in(rules, context, event);
}

void Room::count_unread(const sync::JoinedRoom& joined, const CountingContext& context) {
  // Built at the first event that needs it: most sections bring receipts or typing only.
  std::optional<push::PushContext> push;
  auto marks_of = [&](const sync::Event& event, const boost::json::value& clear) {
    if (!push) push = push_context(context.own_user_id);
    push::Actions actions = actions_in(context.rules, *push, clear);
    const UnreadMarks marks = unread_marks(clear, actions);
    if (context.evaluated != nullptr) context.evaluated->insert_or_assign(&event, std::move(actions));
    return marks;
  };
  for (const sync::Event& event : joined.timeline.events) {
    if (event.sender() == context.own_user_id) {
      unread_.add_own(event.event_id());
    } else if (event.type() == "m.room.redaction") {
      if (auto target = redaction_target(event)) unread_.redact(*target);
      unread_.add(event.event_id(), {});
    } else if (event.type() != "m.room.encrypted") {
      unread_.add(event.event_id(), marks_of(event, event.json()));
    } else if (const auto clear = context.clear_events.find(event.event_id()); clear != context.clear_events.end()) {
      unread_.add(event.event_id(), marks_of(event, *clear->second));
    } else {
      unread_.add_encrypted(event.event_id(), event.json());
    }
  }
  for (const sync::Event& event : joined.ephemeral) {
    if (event.type() != "m.receipt") continue;
    for (const auto& [key, receipt] : newest_receipts(event.content()))
      if (key.first == context.own_user_id) unread_.read_up_to(receipt.event_id);
  }
}

bool Room::count_decrypted(const CountingContext& context) {
  push::PushContext push = push_context(context.own_user_id);
  bool counted = false;
  for (const auto& [event_id, clear] : context.clear_events)
    counted = unread_.reveal(event_id, unread_marks(*clear, actions_in(context.rules, push, *clear))) || counted;
  return counted;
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

std::optional<Receipt> Room::receipt(std::string_view user_id, ReceiptType type) const {
  const auto it = receipts_.find({std::string(user_id), type});
  return it == receipts_.end() ? std::nullopt : std::optional<Receipt>(it->second);
}

std::optional<Receipt> Room::read_position(std::string_view user_id) const {
  auto read = receipt(user_id, ReceiptType::read);
  auto read_private = receipt(user_id, ReceiptType::read_private);
  if (!read) return read_private;
  if (!read_private) return read;
  return receipt_time(*read_private) > receipt_time(*read) ? read_private : read;
}

std::vector<CallMembership> Room::call_memberships(std::int64_t now_ms) const {
  std::vector<CallMembership> memberships;
  const std::string type(call_member_event_type);
  for (auto it = state_events_.lower_bound(StateKey(type, "")); it != state_events_.end() && it->first.first == type;
       ++it) {
    const sync::Event& event = it->second;
    if (event.shape() == sync::EventShape::stripped_state) continue;
    auto membership = read_call_membership(event);
    if (!membership || membership->expires_ts <= now_ms) continue;
    const auto member = this->member(membership->user_id);
    if (member && member->membership != Membership::join) continue;
    memberships.push_back(std::move(*membership));
  }
  std::sort(memberships.begin(), memberships.end(), [](const CallMembership& a, const CallMembership& b) {
    return std::tie(a.user_id, a.device_id) < std::tie(b.user_id, b.device_id);
  });
  return memberships;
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
  boost::json::array receipts;
  for (const auto& [key, receipt] : receipts_)
    receipts.push_back(boost::json::object{
        {"user_id", key.first},
        {"type", receipt_type_text(key.second)},
        {"event_id", receipt.event_id},
        {"ts", receipt.ts ? boost::json::value(*receipt.ts) : boost::json::value(nullptr)},
    });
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
      {"receipts", std::move(receipts)},
      {"unread", unread_.to_json()},
  };
}

Status Room::read_stored_receipt(const boost::json::value& value, std::string path) {
  auto object = ZIRK_TRY(json::as_object(value, std::move(path)));
  auto user_id = ZIRK_TRY(json::get_string(object, "user_id"));
  auto type_text = ZIRK_TRY(json::get_string(object, "type"));
  const auto type = parse_receipt_type(type_text);
  if (!type) return Error("field `" + object.path_of("type") + "`: unknown receipt type");
  auto event_id = ZIRK_TRY(json::get_string(object, "event_id"));
  auto ts = ZIRK_TRY(read_count(object, "ts"));
  if (!receipts_.emplace(std::pair(std::string(user_id), *type), Receipt{std::string(event_id), ts}).second)
    return Error("field `" + object.path_of("user_id") + "`: receipt stored twice");
  return {};
}

Result<Room> Room::from_json(const boost::json::value& value) {
  auto object = ZIRK_TRY_CONTEXT("reading a stored room", json::as_object(value, ""));
  auto room_id = ZIRK_TRY_CONTEXT("reading a stored room", json::get_string(object, "room_id"));
  Room room{std::string(room_id)};
  auto status = [&]() -> Status {
    auto state_text = ZIRK_TRY(json::get_string(object, "state"));
    const auto state = parse_state(state_text);
    if (!state) return Error("field `state`: unknown room state");
    room.state_ = *state;
    const auto shape = *state == RoomState::invited ? sync::EventShape::stripped_state : sync::EventShape::state;
    auto events = ZIRK_TRY(json::get_array(object, "state_events"));
    for (std::size_t i = 0; i < events.array().size(); ++i) {
      auto event = ZIRK_TRY_CONTEXT("reading " + events.path_of(i), sync::Event::from_json(events.array()[i], shape));
      room.set_state(event);
    }
    auto heroes = ZIRK_TRY(json::get_array(object, "heroes"));
    for (std::size_t i = 0; i < heroes.array().size(); ++i) {
      auto hero = ZIRK_TRY(json::as_string(heroes.array()[i], heroes.path_of(i)));
      room.heroes_.emplace_back(hero);
    }
    auto joined = ZIRK_TRY(read_count(object, "joined_member_count"));
    room.joined_member_count_ = joined;
    auto invited = ZIRK_TRY(read_count(object, "invited_member_count"));
    room.invited_member_count_ = invited;
    auto notifications = ZIRK_TRY(read_count(object, "notification_count"));
    room.notification_count_ = notifications.value_or(0);
    auto highlights = ZIRK_TRY(read_count(object, "highlight_count"));
    room.highlight_count_ = highlights.value_or(0);
    auto account_data = ZIRK_TRY(json::get_object(object, "account_data"));
    for (const auto& [type, content] : account_data.object()) {
      auto checked = ZIRK_TRY(json::as_object(content, account_data.path_of(type)));
      room.account_data_.emplace(std::string(type), checked.object());
    }
    // Rooms stored before receipts were kept have none.
    auto receipts = ZIRK_TRY(json::get_optional_array(object, "receipts"));
    if (receipts) {
      const json::ArrayRef& list = *receipts;
      for (std::size_t i = 0; i < list.array().size(); ++i) {
        ZIRK_TRY(room.read_stored_receipt(list.array()[i], list.path_of(i)));
      }
    }
    // Rooms stored before the client counted unread events start with none.
    if (const auto* unread = object.object().if_contains("unread")) {
      auto tracker = ZIRK_TRY(UnreadTracker::from_json(*unread));
      room.unread_ = std::move(tracker);
    }
    return {};
  }();
  if (!status) return std::move(status).error().context("reading stored room " + room.room_id_);
  return room;
}

}  // namespace zirk::matrix::room
