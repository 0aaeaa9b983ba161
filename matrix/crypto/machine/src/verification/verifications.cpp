/*
 * Drives interactive verification by emoji or decimals (SAS), over to-device messages or inside a
 * room. Incoming events and OlmMachine calls look up a VerificationFlow by user id and flow id in
 * State::verifications, and a short-lived Flow object advances it. After request and ready, one
 * side sends start, the other accepts with a commitment, the keys cross, the users compare, and
 * MACs and done messages finish it. Nothing is sent from here: messages collect in queued and
 * room_messages, and touched flows are noted in changed_verifications until
 * take_verification_changes drains it.
 */
#include <algorithm>
#include <utility>

#include <boost/json/array.hpp>

#include "../state.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/try.hpp"

namespace zirk::matrix::crypto {
namespace {

using State = OlmMachine::State;
using RequestState = VerificationRequestState;

constexpr std::string_view message_prefix = "m.key.verification.";
constexpr std::string_view request_msgtype = "m.key.verification.request";

std::string event_type(std::string_view step) {
  return std::string(message_prefix) + std::string(step);
}

// Anything but an array gives an empty list, and items that are not strings are skipped. A
// malformed methods field thus reads as a peer that does not offer SAS, not as an error.
std::vector<std::string> string_list(const boost::json::value* value) {
  std::vector<std::string> list;
  if (!value || !value->is_array()) return list;
  for (const auto& item : value->get_array())
    if (item.is_string()) list.emplace_back(item.get_string());
  return list;
}

// A missing key and a value of another type look the same to callers: both are nullopt. The view
// points into the object, so it must not outlive the content it was read from.
std::optional<std::string_view> string_field(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

bool offers_sas(const std::vector<std::string>& methods) {
  return std::find(methods.begin(), methods.end(), sas_v1_method) != methods.end();
}

// A request's time stamp is usable when it is neither stale nor from too far ahead.
bool fresh(std::int64_t stamp_ms, std::int64_t now_ms) {
  // The two limits differ at the edge: a stamp exactly verification_timeout_ms old is already
  // stale, while one exactly verification_future_skew_ms ahead still passes.
  return now_ms - stamp_ms < verification_timeout_ms && stamp_ms - now_ms <= verification_future_skew_ms;
}

// Serves as the request and as the ready answer, which need the same two fields. SAS is the one
// method named, as it is the one that start_sas and receive_start handle.
boost::json::object request_content(const State& state) {
  return boost::json::object{{"from_device", state.options.device_id}, {"methods", boost::json::array{sas_v1_method}}};
}

// What one flow does; every step runs under the machine's single owner.
class Flow {
 public:
  // Holds references only and is built anew for each call. The flow must stay where it is in
  // State::verifications while a step runs, so a step must not erase flows.
  Flow(State& state, VerificationFlow& flow) : state_(state), flow_(flow) {}

  // The content as the other side receives it: with the transaction id, or related to the in-room request.
  boost::json::object with_flow_fields(boost::json::object content) const {
    if (flow_.room_id)
      content["m.relates_to"] = boost::json::object{{"rel_type", "m.reference"}, {"event_id", flow_.flow_id}};
    else
      content["transaction_id"] = flow_.flow_id;
    return content;
  }

  // To the other device (all requested devices while none has answered), or into the room.
  void send(std::string_view step, boost::json::object content, std::vector<std::string> devices = {}) {
    // Until mark_room_message_sent supplies the event id, flow_id holds the provisional request
    // id, and a relation built from it would point at no event. Messages in that time are dropped,
    // not kept for later.
    if (flow_.awaiting_event_id) return;
    content = with_flow_fields(std::move(content));
    if (flow_.room_id) {
      state_.room_messages.push_back(RoomMessageRequest{.id = random::alphanumeric(24),
                                                        .room_id = *flow_.room_id,
                                                        .event_type = event_type(step),
                                                        .content = content});
      return;
    }
    // An explicit list overrides the default; receive_ready and refuse_stranger use it to reach
    // devices other than the one in the flow.
    if (devices.empty()) devices = flow_.other_device ? std::vector{*flow_.other_device} : flow_.requested_devices;
    if (devices.empty()) return;
    // For devices A and B the body becomes {"messages": {user: {A: content, B: content}}}, so one
    // request serves them all.
    boost::json::object per_device;
    for (const auto& device : devices)
      per_device[device] = content;
    state_.queued.push_back(state_.make_request(
        RequestKind::to_device, boost::json::object{{"messages", boost::json::object{{flow_.other_user, per_device}}}},
        event_type(step)));
  }

  // Notes the key, not the state: several changes before the next take_verification_changes merge
  // into one entry, and the caller then sees the latest state.
  void changed() { state_.changed_verifications.emplace(flow_.other_user, flow_.flow_id); }

  // Ends the flow from our side. A flow that is already done or cancelled stays as it is, so its
  // first outcome is kept. A code without a known text is used as its own reason.
  void cancel(std::string_view code, bool tell_them = true) {
    if (flow_.finished()) return;
    const std::string reason(cancel_reason(code).value_or(code));
    log::info(log_target, "cancelling a verification", {{"flow", flow_.flow_id}, {"code", code}});
    if (tell_them) send("cancel", boost::json::object{{"code", code}, {"reason", reason}});
    end_cancelled(VerificationCancel{.code = std::string(code), .reason = reason, .by_us = true});
  }

  // Marks the end without sending anything. Besides cancel it serves a cancel received from the
  // peer and a request taken over by another of our devices, where an answer would be wrong.
  void end_cancelled(VerificationCancel cancel) {
    flow_.cancel = std::move(cancel);
    flow_.state = RequestState::cancelled;
    if (flow_.sas) flow_.sas->state = SasState::cancelled;
    changed();
  }

  // A message that belongs to the flow, from its other user.
  void receive(std::string_view step, const boost::json::object& content) {
    // Messages that arrive after the end are dropped without a reply, so two sides that both
    // cancelled do not keep answering each other. A step not listed below is ignored as well.
    if (flow_.finished()) return;
    if (step == "cancel") return receive_cancel(content);
    if (step == "ready") return receive_ready(content);
    if (step == "start") return receive_start(content);
    if (step == "accept") return receive_accept(content);
    if (step == "key") return receive_key(content);
    if (step == "mac") return receive_mac(content);
    if (step == "done") return receive_done();
  }

  // Only a request from the other side can be accepted. In another state, such as on a second
  // call, this succeeds without sending a second ready.
  Status accept() {
    if (flow_.state != RequestState::requested) return {};
    send("ready", request_content(state_));
    flow_.state = RequestState::ready;
    changed();
    return {};
  }

  // False means that a SAS cannot start now: the flow is not ready, the peer does not offer the
  // method, or its device is unknown. Errors are left for failures to make the key. The flow is
  // changed only after the key exists, so a failure leaves it ready for another try.
  Result<bool> start_sas() {
    if (flow_.state != RequestState::ready || !offers_sas(flow_.their_methods) || !flow_.other_device) return false;
    auto sas = ZIRK_TRY_CONTEXT("starting a SAS verification", Sas::create());
    auto key = ZIRK_TRY_CONTEXT("starting a SAS verification", sas.public_key());
    boost::json::object content{{"from_device", state_.options.device_id}, {"method", sas_v1_method}};
    write_sas_offer(our_sas_offer(), content);
    flow_.sas.emplace(SasFlow{.sas = std::move(sas)});
    flow_.sas->we_started = true;
    flow_.sas->our_key = std::move(key);
    // Kept with the same transaction id or relation that send adds, because the peer computes its
    // commitment over the content it receives. Without those fields check_sas_commitment in
    // receive_key would compare against something else.
    flow_.sas->start_content = with_flow_fields(content);
    flow_.state = RequestState::transitioned;
    // The comparison gets a fresh period of its own, whatever the request had left.
    flow_.deadline_ms = state_.now() + verification_timeout_ms;
    send("start", std::move(content));
    changed();
    return true;
  }

  // Answers a start from the other side; when we started, or when the state has moved on, it does
  // nothing and succeeds. The agreement can be read unchecked because receive_start sets it
  // together with the started state.
  Status accept_sas() {
    if (!flow_.sas || flow_.sas->we_started || flow_.sas->state != SasState::started) return {};
    SasFlow& sas = *flow_.sas;
    // Commits to our key without revealing it. The starter sends its key next, and only then does
    // receive_key send ours, so we cannot pick a key to suit theirs.
    auto commitment = ZIRK_TRY_CONTEXT("accepting a SAS verification", sas_commitment(sas.our_key, sas.start_content));
    boost::json::object content;
    write_sas_accept(SasAccept{.agreement = *sas.agreement, .commitment = std::move(commitment)}, content);
    send("accept", std::move(content));
    sas.state = SasState::accepted;
    changed();
    return {};
  }

  // Called when our user says the codes match. The state check demands exactly keys_exchanged, so
  // the MACs cannot go out before there were codes to compare, nor twice.
  Status confirm() {
    if (!flow_.sas || flow_.sas->state != SasState::keys_exchanged)
      return Error("the emoji are not ready to compare").context("confirming a SAS verification");
    SasFlow& sas = *flow_.sas;
    std::map<std::string, std::string> our_keys{{"ed25519:" + state_.options.device_id, state_.keys.ed25519}};
    // Our master key only when this device trusts it: the peer signs what we vouch for, and a master key the server
    // published in our name without our signature would make its devices the peer's trusted devices of ours.
    if (auto own = state_.identities.find(state_.options.user_id);
        own != state_.identities.end() && state_.identity_verified(state_.options.user_id))
      our_keys.emplace("ed25519:" + own->second.master, own->second.master);
    auto macs =
        ZIRK_TRY_CONTEXT("confirming a SAS verification", calculate_sas_macs(sas.sas, mac_parties(true), our_keys));
    boost::json::object mac;
    for (const auto& [key_id, value] : macs.mac)
      mac[key_id] = value;
    send("mac", boost::json::object{{"mac", std::move(mac)}, {"keys", macs.keys}});
    // Must be set before the check below and before later messages: receive_mac reads it to decide
    // between checking at once and storing the MACs for this method to check.
    sas.state = SasState::confirmed;
    changed();
    if (sas.their_macs) check_their_macs();
    return {};
  }

 private:
  // The MACs are bound to their direction, so sender and receiver swap between calculating ours
  // (true) and checking theirs (false). Reading other_device unchecked relies on a SasFlow
  // existing: start_sas requires the device and receive_start compares the sender's with it.
  SasMacParties mac_parties(bool we_send) const {
    const std::string& other_device = *flow_.other_device;
    if (we_send)
      return SasMacParties{.sender_user_id = state_.options.user_id,
                           .sender_device_id = state_.options.device_id,
                           .receiver_user_id = flow_.other_user,
                           .receiver_device_id = other_device,
                           .transaction_id = flow_.flow_id};
    return SasMacParties{.sender_user_id = flow_.other_user,
                         .sender_device_id = other_device,
                         .receiver_user_id = state_.options.user_id,
                         .receiver_device_id = state_.options.device_id,
                         .transaction_id = flow_.flow_id};
  }

  void receive_cancel(const boost::json::object& content) {
    // The text for a code we know comes from our own table, before the wording the peer sent. For
    // a code outside it the peer's reason is used, and failing that the code: {"code": "x.y"}
    // alone gives the reason "x.y".
    const std::string code(string_field(content, "code").value_or("m.unknown"));
    std::string reason(cancel_reason(code).value_or(string_field(content, "reason").value_or(code)));
    log::info(log_target, "the other side cancelled a verification", {{"flow", flow_.flow_id}, {"code", code}});
    // Declined on one of the devices we asked: the others stop showing the request.
    if (flow_.we_started && flow_.state == RequestState::created && flow_.requested_devices.size() > 1)
      send("cancel", boost::json::object{{"code", cancel_user}, {"reason", *cancel_reason(cancel_user)}});
    end_cancelled(VerificationCancel{.code = code, .reason = std::move(reason), .by_us = false});
  }

  void receive_ready(const boost::json::object& content) {
    auto from_device = string_field(content, "from_device");
    if (!from_device) return cancel(cancel_invalid_message);
    // Only the first ready to a request of ours moves the flow. A repeat from the same device is
    // ignored, and one from another device is told that it is not part of the flow.
    if (!flow_.we_started || flow_.state != RequestState::created) {
      if (*from_device != flow_.other_device) refuse_stranger(*from_device);
      return;
    }
    // From here on send addresses this device alone instead of all the requested ones, and
    // messages from another device of the user count as a stranger's.
    flow_.other_device = std::string(*from_device);
    flow_.their_methods = string_list(content.if_contains("methods"));
    flow_.state = RequestState::ready;
    // The other devices that got our request learn that it is taken.
    std::vector<std::string> others;
    for (const auto& device : flow_.requested_devices)
      if (device != *from_device) others.push_back(device);
    // With A, B and C requested and B answering, A and C get the cancel while the flow goes on
    // with B. The explicit list matters, since the default would now be B itself.
    if (!flow_.room_id && !others.empty()) {
      const std::string reason(*cancel_reason(cancel_accepted));
      send("cancel", boost::json::object{{"code", cancel_accepted}, {"reason", reason}}, others);
    }
    changed();
  }

  // A device of the other user that is not the one in the flow: it is told so over to-device, and the flow goes on.
  void refuse_stranger(std::string_view device) {
    log::warn(log_target, "ignoring a verification message from a device not in the flow",
              {{"flow", flow_.flow_id}, {"device", device}});
    // In a room the cancel would relate to the request and reach the rightful device too, ending a
    // flow that is meant to go on.
    if (flow_.room_id) return;
    const std::string reason(*cancel_reason(cancel_unexpected_message));
    send("cancel", boost::json::object{{"code", cancel_unexpected_message}, {"reason", reason}}, {std::string(device)});
  }

  // Takes the peer's start and leaves the flow waiting for our user to accept it through
  // accept_sas. All checks come before the SasFlow is replaced.
  void receive_start(const boost::json::object& content) {
    auto from_device = string_field(content, "from_device");
    if (!from_device) return cancel(cancel_invalid_message);
    if (*from_device != flow_.other_device) return refuse_stranger(*from_device);
    // A transitioned flow may still get a start, because the peer can have sent its own before
    // ours arrived; the block below settles which of them counts.
    if (flow_.state != RequestState::ready && flow_.state != RequestState::transitioned)
      return cancel(cancel_unexpected_message);
    if (string_field(content, "method") != sas_v1_method) return cancel(cancel_unknown_method);
    if (flow_.sas) {
      // Both sides started at once: the start of the smaller user id (then device id) counts.
      if (!flow_.sas->we_started || flow_.sas->state != SasState::created) return cancel(cancel_unexpected_message);
      // Both sides compare the same two pairs, so they agree without another message. Between
      // devices AAA and BBB of one user, AAA finds its pair smaller and ignores the start from
      // BBB, while BBB goes on and replaces its own SasFlow with one for the start from AAA.
      const bool ours_wins =
          std::pair{std::string_view(state_.options.user_id), std::string_view(state_.options.device_id)} <
          std::pair{std::string_view(flow_.other_user), *from_device};
      if (ours_wins) return;
    }
    auto offer = parse_sas_offer(json::ObjectRef(content, "content"));
    if (!offer) return cancel(cancel_invalid_message);
    // Picks from what the peer offered; no agreement means that the two sides share no usable set
    // of algorithms and code methods.
    auto agreement = choose_sas_agreement(*offer);
    if (!agreement) return cancel(cancel_unknown_method);
    auto sas = Sas::create();
    // Carries over the error of Sas::create when there is no SAS, so the one check below covers
    // both failures.
    auto key = sas ? sas->public_key() : Result<std::string>(sas.error());
    if (!key) {
      log::warn(log_target, "cannot make a SAS key", {{"error", key.error().chain_text()}});
      return cancel(cancel_user);
    }
    // Drops our own start if we had one and lost: we_started is false again, and from now on this
    // side acts as the accepting one.
    flow_.sas.emplace(SasFlow{.sas = std::move(*sas)});
    flow_.sas->state = SasState::started;
    flow_.sas->our_key = std::move(*key);
    // Kept exactly as received, unknown fields included, since the commitment must cover the same
    // content that the starter has.
    flow_.sas->start_content = content;
    flow_.sas->agreement = std::move(*agreement);
    flow_.state = RequestState::transitioned;
    flow_.deadline_ms = state_.now() + verification_timeout_ms;
    changed();
  }

  // Only the starter, still waiting for its first answer, may get an accept. A second one would
  // replace a commitment we already rely on, so it cancels the flow.
  void receive_accept(const boost::json::object& content) {
    if (!flow_.sas || !flow_.sas->we_started || flow_.sas->state != SasState::created)
      return cancel(cancel_unexpected_message);
    auto accept = parse_sas_accept(json::ObjectRef(content, "content"));
    if (!accept) return cancel(cancel_invalid_message);
    // The peer chooses, but only from what start_sas offered. Without this check it could settle
    // on something that we did not propose.
    if (!check_sas_agreement(our_sas_offer(), accept->agreement)) return cancel(cancel_unknown_method);
    SasFlow& sas = *flow_.sas;
    sas.agreement = std::move(accept->agreement);
    sas.their_commitment = std::move(accept->commitment);
    sas.state = SasState::accepted;
    // Our key leaves only now that the peer's commitment is stored. Sent earlier, it would let the
    // peer choose its key after seeing ours.
    send("key", boost::json::object{{"key", sas.our_key}});
    changed();
  }

  // Runs on both sides, in a different order: the starter has already sent its key and gets the
  // peer's here, while the accepting side gets the starter's first and answers with its own.
  // Either way both keys are known at the end and the codes can be shown.
  void receive_key(const boost::json::object& content) {
    if (!flow_.sas || flow_.sas->state != SasState::accepted || !flow_.sas->their_key.empty())
      return cancel(cancel_unexpected_message);
    SasFlow& sas = *flow_.sas;
    auto key = string_field(content, "key");
    if (!key) return cancel(cancel_invalid_message);
    // Only the starter holds a commitment to check. It must match before the key is used, or the
    // peer could swap its key after seeing ours and the short codes would prove much less.
    if (sas.we_started && !check_sas_commitment(sas.their_commitment, *key, sas.start_content))
      return cancel(cancel_mismatched_commitment);
    if (!sas.sas.set_their_key(*key)) return cancel(cancel_invalid_message);
    // Must be set before compute_codes, which mixes both public keys into the info string.
    sas.their_key = std::string(*key);
    // The accepting side sends its key once it has the starter's.
    if (!sas.we_started) send("key", boost::json::object{{"key", sas.our_key}});
    if (!compute_codes()) return cancel(cancel_user);
    sas.state = SasState::keys_exchanged;
    changed();
  }

  // Derives the emoji and decimals from the shared secret. Needs set_their_key to have succeeded
  // and an agreement to be set; receive_key sees to the first, receive_start or receive_accept to
  // the second.
  Status compute_codes() {
    SasFlow& sas = *flow_.sas;
    const SasParty us{state_.options.user_id, state_.options.device_id, sas.our_key};
    const SasParty them{flow_.other_user, *flow_.other_device, sas.their_key};
    // The starter comes first on both sides. If A started, A passes (us, them) and B passes (them,
    // us), and both get the string for A then B. Another order would give the two users different
    // codes.
    const std::string info = sas.we_started ? sas_info(us, them, flow_.flow_id) : sas_info(them, us, flow_.flow_id);
    auto bytes = ZIRK_TRY(sas.sas.generate_bytes(info, sas_emoji_bytes));
    // Both forms come from the same bytes and only the agreed ones are filled, so an empty emoji
    // list or missing decimals tells the caller not to show that form.
    if (sas.agreement->has_method(sas_method_emoji)) {
      auto emoji = ZIRK_TRY(sas_emoji(bytes));
      sas.emoji.assign(emoji.begin(), emoji.end());
    }
    if (sas.agreement->has_method(sas_method_decimal)) {
      auto decimals = ZIRK_TRY(sas_decimals(bytes));
      sas.decimals = decimals;
    }
    return {};
  }

  void receive_mac(const boost::json::object& content) {
    // The peer's user may confirm before ours, so MACs are welcome from the moment the keys are
    // exchanged. A second set is refused, so the first cannot be replaced before it is checked.
    if (!flow_.sas || (flow_.sas->state != SasState::keys_exchanged && flow_.sas->state != SasState::confirmed) ||
        flow_.sas->their_macs)
      return cancel(cancel_unexpected_message);
    auto macs = parse_sas_macs(json::ObjectRef(content, "content"));
    if (!macs) return cancel(cancel_invalid_message);
    flow_.sas->their_macs = std::move(*macs);
    // Checked once our user has compared: until then we cannot tell whether the keys are the right ones.
    if (flow_.sas->state == SasState::confirmed) check_their_macs();
  }

  // Reached from confirm or receive_mac, whichever comes last, so it needs both our user's
  // confirmation and the peer's MACs.
  void check_their_macs() {
    SasFlow& sas = *flow_.sas;
    // The keys to compare with come from our own device list and identities, not from the message.
    // The peer's MACs then show whether it holds the same keys as the ones we were given.
    std::map<std::string, std::string> known;
    const std::string device_key_id = "ed25519:" + *flow_.other_device;
    if (const auto* device = state_.device(flow_.other_user, *flow_.other_device))
      known.emplace(device_key_id, device->info.ed25519);
    std::optional<std::string> master;
    if (auto identity = state_.identities.find(flow_.other_user); identity != state_.identities.end()) {
      master = identity->second.master;
      known.emplace("ed25519:" + *master, *master);
    }
    auto verified = check_sas_macs(sas.sas, mac_parties(false), *sas.their_macs, known);
    if (!verified) {
      log::warn(log_target, "the other side's keys do not match",
                {{"flow", flow_.flow_id}, {"error", verified.error().chain_text()}});
      // Leaves before anything is trusted: a mismatch marks neither the device nor the user.
      return cancel(cancel_key_mismatch);
    }
    sas.macs_checked = true;
    // Trust is recorded before done goes out, so the peer is not told that we are finished while
    // the result is still to be applied.
    trust(*verified, device_key_id, master);
    send("done", boost::json::object{});
    flow_.done_sent = true;
    // The peer's done may have come first. The flow ends when both have passed, here or in
    // receive_done, whichever is later.
    if (flow_.done_received) finish();
    changed();
  }

  void trust(const std::vector<std::string>& key_ids, const std::string& device_key_id,
             const std::optional<std::string>& master) {
    // Trust covers just the key ids that check_sas_macs returned, so the device and the master key
    // are judged separately and one may be trusted without the other.
    auto has = [&](const std::string& id) { return std::find(key_ids.begin(), key_ids.end(), id) != key_ids.end(); };
    if (has(device_key_id)) {
      auto request = state_.set_device_verified(flow_.other_user, *flow_.other_device);
      if (!request)
        log::warn(log_target, "cannot mark the verified device", {{"error", request.error().chain_text()}});
      else if (*request)
        state_.queued.push_back(std::move(**request));
    }
    // Signing another user's identity applies to other users only; verifying one of our own
    // devices skips it even when our master key was among the verified ones.
    if (master && has("ed25519:" + *master) && flow_.other_user != state_.options.user_id) {
      auto request = state_.verify_user(flow_.other_user);
      if (!request)
        log::warn(log_target, "cannot sign the verified user's identity", {{"error", request.error().chain_text()}});
      else
        state_.queued.push_back(std::move(*request));
    }
  }

  // A done that arrives before ours is only remembered, and check_their_macs completes the flow
  // later. It does not by itself make anything trusted.
  void receive_done() {
    flow_.done_received = true;
    if (flow_.done_sent) finish();
  }

  // The SasFlow can be read unchecked, because done_sent is set only by check_their_macs, which
  // works on an existing one.
  void finish() {
    flow_.state = RequestState::done;
    flow_.sas->state = SasState::done;
    log::info(log_target, "verification done", {{"flow", flow_.flow_id}});
    changed();
  }

  State& state_;
  VerificationFlow& flow_;
};

// What callers get to see of a flow. The Sas object, public keys, commitment and MACs stay inside;
// of the comparison only its state, who started it and the codes go out.
VerificationInfo info_of(const State& state, const VerificationFlow& flow) {
  VerificationInfo info{.flow_id = flow.flow_id,
                        .other_user_id = flow.other_user,
                        .other_device_id = flow.other_device,
                        .room_id = flow.room_id,
                        .we_started = flow.we_started,
                        .is_self = flow.other_user == state.options.user_id,
                        .state = flow.state,
                        .their_methods = flow.their_methods,
                        .cancel = flow.cancel};
  if (flow.sas)
    info.sas = SasInfo{.state = flow.sas->state,
                       .we_started = flow.sas->we_started,
                       .emoji = flow.sas->emoji,
                       .decimals = flow.sas->decimals};
  return info;
}

// A request that reached us: kept when it is well formed and fresh.
void receive_request(State& state, const std::string& sender, std::string flow_id, const boost::json::object& content,
                     std::int64_t stamp_ms, std::optional<std::string> room_id) {
  auto from_device = string_field(content, "from_device");
  if (!from_device) {
    log::warn(log_target, "ignoring a verification request without its device", {{"sender", sender}});
    return;
  }
  // Our own request, come back to this device. One from another device of ours has the same sender
  // but a different from_device and is kept.
  if (sender == state.options.user_id && *from_device == state.options.device_id) return;
  if (!fresh(stamp_ms, state.now())) {
    log::info(log_target, "ignoring a stale verification request", {{"sender", sender}});
    return;
  }
  DeviceKey key{sender, flow_id};
  // The first request under a key wins. A repeat must not reset a flow that may be well under way.
  if (state.verifications.contains(key)) return;
  // The time left counts from the stamp, or from now if the stamp is ahead. A request sent 60
  // seconds ago has 60 seconds less than the full timeout, while one stamped in the future gains
  // nothing.
  VerificationFlow flow{.flow_id = std::move(flow_id),
                        .other_user = sender,
                        .other_device = std::string(*from_device),
                        .room_id = std::move(room_id),
                        .state = RequestState::requested,
                        .their_methods = string_list(content.if_contains("methods")),
                        .deadline_ms = std::min(stamp_ms, state.now()) + verification_timeout_ms};
  state.verifications.emplace(key, std::move(flow));
  state.changed_verifications.insert(key);
  // Its keys must be known by the time the MACs arrive: a device we have not seen yet means the list is old.
  auto known = state.track_users({sender});
  if (known && !state.device(sender, *from_device)) known = state.mark_dirty({sender});
  // The request stays even when the query cannot be arranged: the device's keys are needed only
  // once the MACs are checked.
  if (!known) log::warn(log_target, "cannot query the requesting device", {{"error", known.error().chain_text()}});
}

}  // namespace

// Unknown codes give nullopt, which callers handling a code from outside must expect. Several
// places here dereference the result for cancel_user, cancel_accepted and
// cancel_unexpected_message, so those entries must stay in the table.
std::optional<std::string_view> cancel_reason(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> reasons[] = {
      {cancel_user, "The user cancelled the verification."},
      {cancel_timeout, "The verification process timed out."},
      {cancel_unknown_transaction, "The device does not know about the given transaction ID."},
      {cancel_unknown_method, "The device can't handle the requested verification method."},
      {cancel_unexpected_message, "The device received an unexpected message."},
      {cancel_key_mismatch, "The key was not verified."},
      {cancel_user_mismatch, "The expected user did not match the user verified."},
      {cancel_invalid_message, "The received message was invalid."},
      {cancel_accepted, "A m.key.verification.request was accepted by a different device."},
      {cancel_mismatched_commitment, "The hash commitment did not match."},
      {cancel_mismatched_sas, "The SAS did not match."},
  };
  for (const auto& [known, reason] : reasons)
    if (known == code) return reason;
  return std::nullopt;
}

// The result points into the map and must not be kept across a call that erases flows, such as
// check_verification_timeouts or mark_room_message_sent.
VerificationFlow* State::find_verification(std::string_view user_id, std::string_view flow_id) {
  auto found = verifications.find(DeviceKey{std::string(user_id), std::string(flow_id)});
  return found == verifications.end() ? nullptr : &found->second;
}

// The way in for messages outside rooms. A request opens a flow under the sender's user id, and
// other steps must match a flow with that same user, so one user cannot act on another's
// verification by naming its transaction id.
void State::receive_verification_to_device(const ToDeviceEvent& event) {
  if (!event.type.starts_with(message_prefix)) return;
  auto flow_id = string_field(event.content, "transaction_id");
  if (!flow_id) {
    log::warn(log_target, "ignoring a verification message without a transaction id", {{"sender", event.sender}});
    return;
  }
  const std::string_view step = std::string_view(event.type).substr(message_prefix.size());
  if (step == "request") {
    const auto* stamp = event.content.if_contains("timestamp");
    if (!stamp || !stamp->is_int64()) {
      log::warn(log_target, "ignoring a verification request without a time stamp", {{"sender", event.sender}});
      return;
    }
    receive_request(*this, event.sender, std::string(*flow_id), event.content, stamp->get_int64(), std::nullopt);
    return;
  }
  VerificationFlow* flow = find_verification(event.sender, *flow_id);
  // A flow that runs in a room takes its messages from that room only.
  if (!flow || flow->room_id) return;
  // An encrypted message tells which device sent it: another than the flow's has no say in it.
  if (event.sender_curve25519 && flow->other_device) {
    const DeviceRecord* expected = device(event.sender, *flow->other_device);
    // A device missing from our list cannot be matched to the key, so its message is dropped just
    // like one from the wrong device.
    if (!expected || expected->info.curve25519 != *event.sender_curve25519) {
      log::warn(log_target, "ignoring a verification message from a device not in the flow",
                {{"flow", flow->flow_id}, {"sender", event.sender}});
      return;
    }
  }
  Flow(*this, *flow).receive(step, event.content);
}

// The way in for room events. The request is an ordinary message whose event id becomes the flow
// id; later steps have their own event types and name that id in a reference relation. Events
// lacking a needed field are dropped without a log line.
void State::receive_verification_room_event(std::string_view room_id, const boost::json::object& event) {
  auto sender = string_field(event, "sender");
  auto event_id = string_field(event, "event_id");
  auto type = string_field(event, "type");
  const auto* content_value = event.if_contains("content");
  const auto* stamp = event.if_contains("origin_server_ts");
  if (!sender || !event_id || !type || !content_value || !content_value->is_object()) return;
  const boost::json::object& content = content_value->get_object();

  if (*type == "m.room.message") {
    if (string_field(content, "msgtype") != request_msgtype) return;
    // Only requests to us count: any member could otherwise open or replace a verification.
    if (string_field(content, "to") != options.user_id) return;
    if (!stamp || !stamp->is_int64()) return;
    receive_request(*this, std::string(*sender), std::string(*event_id), content, stamp->get_int64(),
                    std::string(room_id));
    return;
  }
  if (!type->starts_with(message_prefix)) return;
  const auto* relation = content.if_contains("m.relates_to");
  if (!relation || !relation->is_object() || string_field(relation->get_object(), "rel_type") != "m.reference") return;
  auto flow_id = string_field(relation->get_object(), "event_id");
  if (!flow_id) return;
  const std::string_view step = type->substr(message_prefix.size());
  if (*sender == options.user_id) {
    // Our own messages come back; another device of ours answering a request to us takes it over.
    if (step != "ready" && step != "cancel") return;
    // The ready that this device sent itself: our flow has already moved on and must not be
    // cancelled by its echo.
    if (string_field(content, "from_device") == options.device_id) return;
    // Searched by flow id, because the map is keyed by the user who made the request while the
    // sender here is us. Only flows still in the requested state are closed, so one that this
    // device has accepted itself is left alone.
    for (auto& [key, flow] : verifications) {
      if (flow.flow_id != *flow_id || flow.state != RequestState::requested || flow.room_id != room_id) continue;
      Flow(*this, flow)
          .end_cancelled(VerificationCancel{.code = std::string(cancel_accepted),
                                            .reason = std::string(*cancel_reason(cancel_accepted)),
                                            .by_us = false});
    }
    return;
  }
  VerificationFlow* flow = find_verification(*sender, *flow_id);
  // The event must come from the room where the request was made. This also turns away flows that
  // run over to-device messages, as they have no room id.
  if (!flow || flow->room_id != room_id) return;
  Flow(*this, *flow).receive(step, content);
}

// Cancels what is past its deadline and later removes what has ended. Nothing here runs on a
// timer: it takes effect when called, as outgoing_room_messages does.
void State::check_verification_timeouts() {
  const std::int64_t now_ms = now();
  // Cancelling changes the flow in place, so the iterator stays good; only the erase below moves
  // it, by taking the iterator that erase returns.
  for (auto it = verifications.begin(); it != verifications.end();) {
    VerificationFlow& flow = it->second;
    if (!flow.finished() && now_ms >= flow.deadline_ms) {
      // An unanswered request just lapses; a flow the other side takes part in is told.
      Flow(*this, flow).cancel(cancel_timeout, flow.state != RequestState::requested);
    }
    // Ended flows stay readable for a while, then go.
    if (flow.finished() && now_ms >= flow.deadline_ms + verification_timeout_ms &&
        !changed_verifications.contains(it->first))
      it = verifications.erase(it);
    else
      ++it;
  }
}

// Opens a to-device verification and returns its flow id. An empty list stands for all known
// devices of the user, except this one when the user is ourselves; a list given by the caller is
// used as it is.
Result<std::string> OlmMachine::request_verification(std::string_view user_id, std::vector<std::string> device_ids) {
  State& state = *state_;
  if (device_ids.empty()) {
    if (auto user = state.devices.find(std::string(user_id)); user != state.devices.end())
      for (const auto& [device_id, record] : user->second)
        if (!(user_id == state.options.user_id && device_id == state.options.device_id))
          device_ids.push_back(device_id);
  }
  // With nobody to ask, send would queue nothing and the flow would just run into its timeout, so
  // it is refused up front.
  if (device_ids.empty())
    return Error("no device of " + std::string(user_id) + " is known").context("requesting a verification");
  VerificationFlow flow{.flow_id = random::alphanumeric(32),
                        .other_user = std::string(user_id),
                        .requested_devices = std::move(device_ids),
                        .we_started = true,
                        .state = VerificationRequestState::created,
                        .deadline_ms = state.now() + verification_timeout_ms};
  // Taken before the flow is moved into the map, and used afterwards for the change note and the
  // returned id.
  const DeviceKey key{flow.other_user, flow.flow_id};
  auto& stored = state.verifications.emplace(key, std::move(flow)).first->second;
  boost::json::object content = request_content(state);
  content["timestamp"] = state.now();
  Flow(state, stored).send("request", std::move(content));
  state.changed_verifications.insert(key);
  return key.second;
}

// Opens a verification in a room and returns the id of the queued message, not a lasting flow id.
// The event id passed to mark_room_message_sent becomes the flow id, and the flow stays hidden
// from callers until then.
Result<std::string> OlmMachine::request_verification_in_room(std::string_view room_id, std::string_view user_id) {
  State& state = *state_;
  if (user_id == state.options.user_id)
    return Error("our own devices verify over to-device messages").context("requesting a verification");
  boost::json::object content = request_content(state);
  content["msgtype"] = request_msgtype;
  content["to"] = user_id;
  content["body"] = state.options.user_id + " is asking to verify your identity, which this client cannot do.";
  RoomMessageRequest message{.id = random::alphanumeric(24),
                             .room_id = std::string(room_id),
                             .event_type = "m.room.message",
                             .content = std::move(content)};
  // The message id stands in as flow id, which is how mark_room_message_sent finds this flow
  // again. No change is noted yet, since the id is about to be replaced.
  VerificationFlow flow{.flow_id = message.id,
                        .other_user = std::string(user_id),
                        .room_id = std::string(room_id),
                        .we_started = true,
                        .awaiting_event_id = true,
                        .state = VerificationRequestState::created,
                        .deadline_ms = state.now() + verification_timeout_ms};
  state.verifications.emplace(DeviceKey{flow.other_user, flow.flow_id}, std::move(flow));
  state.room_messages.push_back(message);
  if (auto tracked = state.track_users({std::string(user_id)}); !tracked)
    return std::move(tracked).error().context("requesting a verification");
  return message.id;
}

void OlmMachine::receive_verification_room_event(std::string_view room_id, const boost::json::object& event) {
  state_->receive_verification_room_event(room_id, event);
}

// The caller reports each sent room message here with the event id it got. Most ids match no
// waiting flow, since only requests wait for one, and that is a success too.
Status OlmMachine::mark_room_message_sent(std::string_view request_id, std::string_view event_id) {
  State& state = *state_;
  for (auto it = state.verifications.begin(); it != state.verifications.end(); ++it) {
    if (!it->second.awaiting_event_id || it->second.flow_id != request_id) continue;
    // The flow id is part of the map key, so the flow has to be taken out and stored again under
    // the event id. Changing the field alone would leave it where events relating to the request
    // cannot find it.
    VerificationFlow flow = std::move(it->second);
    state.verifications.erase(it);
    flow.flow_id = std::string(event_id);
    flow.awaiting_event_id = false;
    const DeviceKey key{flow.other_user, flow.flow_id};
    state.verifications.insert_or_assign(key, std::move(flow));
    // The first notice of an in-room request to the caller, now under the id that stays.
    state.changed_verifications.insert(key);
    return {};
  }
  return {};
}

// Timeouts are checked first, so the cancel messages they cause leave in this same batch. The
// queue is emptied on return: each message is handed out once and it is then up to the caller to
// send it.
std::vector<RoomMessageRequest> OlmMachine::outgoing_room_messages() {
  state_->check_verification_timeouts();
  return std::exchange(state_->room_messages, {});
}

// An unknown flow is an error, but a known one in the wrong state is not: the call then succeeds
// and nothing is sent.
Status OlmMachine::accept_verification(std::string_view user_id, std::string_view flow_id) {
  VerificationFlow* flow = state_->find_verification(user_id, flow_id);
  if (!flow) return Error("no such verification").context("accepting a verification");
  return Flow(*state_, *flow).accept();
}

// Tells three outcomes apart: an error for an unknown flow or a failed key, false when the flow
// cannot start a SAS now, and true once the start is queued.
Result<bool> OlmMachine::start_sas(std::string_view user_id, std::string_view flow_id) {
  VerificationFlow* flow = state_->find_verification(user_id, flow_id);
  if (!flow) return Error("no such verification").context("starting a SAS verification");
  return Flow(*state_, *flow).start_sas();
}

Status OlmMachine::accept_sas(std::string_view user_id, std::string_view flow_id) {
  VerificationFlow* flow = state_->find_verification(user_id, flow_id);
  if (!flow) return Error("no such verification").context("accepting a SAS verification");
  return Flow(*state_, *flow).accept_sas();
}

// Unlike the accepting calls this one fails in the wrong state, so a confirmation given before the
// codes exist is not silently lost.
Status OlmMachine::confirm_sas(std::string_view user_id, std::string_view flow_id) {
  VerificationFlow* flow = state_->find_verification(user_id, flow_id);
  if (!flow) return Error("no such verification").context("confirming a SAS verification");
  return Flow(*state_, *flow).confirm();
}

// Cancelling a flow that has already ended succeeds and changes nothing; the earlier outcome and
// its reason stay.
Status OlmMachine::cancel_verification(std::string_view user_id, std::string_view flow_id, std::string_view code) {
  VerificationFlow* flow = state_->find_verification(user_id, flow_id);
  if (!flow) return Error("no such verification").context("cancelling a verification");
  Flow(*state_, *flow).cancel(code);
  return {};
}

// A request still waiting for its event id is reported as absent, because the id it is known by
// now stops working once the message is sent.
std::optional<VerificationInfo> OlmMachine::verification(std::string_view user_id, std::string_view flow_id) const {
  const VerificationFlow* flow = state_->find_verification(user_id, flow_id);
  if (!flow || flow->awaiting_event_id) return std::nullopt;
  return info_of(*state_, *flow);
}

// Hands out each noted change once, with the flow's state as of now. Flows without their event id
// yet keep their note for a later call, and a note whose flow is gone or has moved to another key
// is dropped.
std::vector<VerificationInfo> OlmMachine::take_verification_changes() {
  std::vector<VerificationInfo> changes;
  for (auto it = state_->changed_verifications.begin(); it != state_->changed_verifications.end();) {
    auto found = state_->verifications.find(*it);
    if (found != state_->verifications.end() && found->second.awaiting_event_id) {
      ++it;
      continue;
    }
    if (found != state_->verifications.end()) changes.push_back(info_of(*state_, found->second));
    it = state_->changed_verifications.erase(it);
  }
  return changes;
}

}  // namespace zirk::matrix::crypto
