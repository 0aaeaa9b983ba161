#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "matrix/push/rule_set.hpp"
#include "matrix/room/room.hpp"
#include "matrix/sync/response.hpp"

namespace zirk::matrix::room {

// Everything the syncs so far told one account about its rooms and its account data, in memory. Applying a sync
// response cannot fail: the response was checked when it was parsed, and content the views cannot use is ignored
// where it is read.
class AccountState {
 public:
  explicit AccountState(std::string user_id)
      : user_id_(std::move(user_id)), push_rules_(push::RuleSet::server_default(user_id_)) {}

  // `clear_events` holds the decrypted form of the response's encrypted timeline events that could be decrypted; the
  // others are counted once `count_decrypted` brings theirs. The push actions the counting gave the joined rooms'
  // events go to `evaluated` when given.
  void apply(const sync::Response& response, const ClearEvents& clear_events = {},
             Room::EvaluatedActions* evaluated = nullptr);
  // Counts encrypted events of the room that were decrypted after their sync; true when that changed the room.
  bool count_decrypted(std::string_view room_id, const ClearEvents& clear_events);
  // Drops a room the user forgot: the server no longer mentions it.
  void forget_room(std::string_view room_id);

  const std::string& user_id() const { return user_id_; }
  // The token of the last applied response, for the next request's `since`; empty before the first.
  const std::string& next_batch() const { return next_batch_; }

  const std::map<std::string, Room, std::less<>>& rooms() const { return rooms_; }
  const Room* room(std::string_view room_id) const;
  // The rooms in one state, in room ID order.
  std::vector<const Room*> rooms_in(RoomState state) const;

  const boost::json::object* account_data(std::string_view type) const;
  // The account's push rules ("m.push_rules"), or the server defaults while they are not known.
  const push::RuleSet& push_rules() const { return push_rules_; }

  // Whether the room is a direct message: "m.direct" lists it, or, for an invitation, the inviter marked it so.
  bool is_direct(const Room& room) const;
  // The users "m.direct" names for the room, in user ID order.
  std::vector<std::string> direct_targets(std::string_view room_id) const;

  boost::json::value to_json() const;
  static Result<AccountState> from_json(const boost::json::value& json);

 private:
  void read_push_rules();

  std::string user_id_;
  std::string next_batch_;
  std::map<std::string, Room, std::less<>> rooms_;
  std::map<std::string, boost::json::object, std::less<>> account_data_;
  // Read from account data when it changes, not for every event.
  push::RuleSet push_rules_;
};

}  // namespace zirk::matrix::room
