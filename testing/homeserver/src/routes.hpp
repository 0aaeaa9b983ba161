#pragma once

// Route handlers: plain functions over the model, run with the model's mutex held.

#include <mutex>
#include <string>
#include <vector>

#include "http.hpp"
#include "state.hpp"

namespace zirk::homeserver {

struct Context {
  State& state;
  const Request& request;
  // Held while the handler runs; a long-poll waits on it.
  std::unique_lock<std::mutex>& lock;
  std::string user_id;
  std::string device_id;
  std::string access_token;
  // The path segments the route's placeholders matched, in order.
  std::vector<std::string> args;

  User& user() const { return state.users.at(user_id); }
  Device& device() const { return user().devices.at(device_id); }
};

// Runs the request against the route table.
Response dispatch(State& state, const Request& request);

// User-interactive authentication by password: succeeds when `body.auth` completes a session, otherwise gives the
// 401 whose body lists the flows, params, session and completed stages.
Status require_uia(Context& context, const boost::json::object& body);

// Drops expired typing notifications; true when that changed what a room shows.
bool expire_typing(Room& room);

Response versions(Context&);
Response well_known(Context&);
Response capabilities(Context&);
Response login_flows(Context&);
Response login(Context&);
Response refresh(Context&);
Response logout(Context&);
Response logout_all(Context&);
Response whoami(Context&);
Response profile_get(Context&);
Response profile_field_get(Context&);
Response profile_field_put(Context&);
Response account_data_get(Context&);
Response account_data_put(Context&);
Response room_account_data_get(Context&);
Response room_account_data_put(Context&);
Response filter_post(Context&);
Response filter_get(Context&);
Response devices_list(Context&);
Response device_get(Context&);
Response device_put(Context&);
Response device_delete(Context&);
Response delete_devices(Context&);
Response deactivate(Context&);

Response create_room(Context&);
Response join_by_alias_or_id(Context&);
Response join_room(Context&);
Response leave_room(Context&);
Response forget_room(Context&);
Response invite(Context&);
Response kick(Context&);
Response joined_rooms(Context&);
Response state_all(Context&);
Response state_get(Context&);
Response state_get_empty_key(Context&);
Response state_put(Context&);
Response state_put_empty_key(Context&);
Response send_event(Context&);
Response redact(Context&);
Response messages(Context&);
Response context_around(Context&);
Response event_get(Context&);
Response members(Context&);
Response joined_members(Context&);
Response receipt(Context&);
Response read_markers(Context&);
Response typing(Context&);
Response alias_get(Context&);

Response sync(Context&);

Response media_upload(Context&);
Response media_download(Context&);
Response media_thumbnail(Context&);
Response media_config(Context&);
Response push_rules(Context&);
Response openid_request_token(Context&);
Response openid_userinfo(Context&);
Response hierarchy(Context&);

Response keys_upload(Context&);
Response keys_query(Context&);
Response keys_claim(Context&);
Response keys_changes(Context&);
Response send_to_device(Context&);
Response device_signing_upload(Context&);
Response signatures_upload(Context&);
Response backup_create(Context&);
Response backup_current(Context&);
Response backup_get(Context&);
Response backup_update(Context&);
Response backup_delete(Context&);
Response backup_keys_put(Context&);
Response backup_keys_get(Context&);
Response backup_keys_delete(Context&);
}  // namespace zirk::homeserver
