// Writes the Megolm events of the decryption benchmark, shaped as matrix_crypto_machine_bench makes them (200
// m.text events of about 90 bytes, one session), with the session exported in the key export format, so that
// megolm_decrypt_bench.mjs can time the JS SDK's crypto on them.
//
//   megolm_bench_events OUT.json   -> {"room_id", "keys": [exported session], "events": [...]}

#include <fstream>
#include <iostream>
#include <string>

#include <boost/json.hpp>

#include "matrix/crypto/olm/account.hpp"
#include "matrix/crypto/olm/group_session.hpp"

namespace {

using namespace zirk;
using namespace zirk::matrix::crypto;

// Also sets the range of the ids and timestamps below: 200 gives "$event0" to "$event199" and 1000
// to 1199.
constexpr int event_count = 200;
constexpr std::string_view room = "!bench:example.org";

// Unwraps a Result or ends the process with status 1, so main can nest calls and never has to
// handle a failed step. The result is taken by value and its content moved out.
template <class T>
T take(Result<T> result) {
  if (!result) {
    std::cerr << "megolm_bench_events: " << result.error().chain_text() << "\n";
    std::exit(1);
  }
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: megolm_bench_events OUT.json\n";
    return 2;
  }
  auto account = take(Account::create());
  const auto keys = take(account.identity_keys());
  auto outbound = take(OutboundGroupSession::create());
  const auto session_id = take(outbound.session_id());
  // Must come before the first encrypt. A Megolm ratchet only runs forward, so a session key taken
  // later could not decrypt the earlier events, and export_at(0) below needs a session that still
  // knows index 0.
  auto inbound = take(InboundGroupSession::create(take(outbound.session_key())));

  boost::json::array events;
  for (int i = 0; i < event_count; ++i) {
    // The room id goes inside the plaintext as well as on the outer event, because Megolm
    // receivers compare the two to catch an event moved to another room.
    boost::json::object payload{
        {"type", "m.room.message"},
        {"room_id", room},
        {"content", boost::json::object{{"msgtype", "m.text"},
                                        {"body", "A message of about the length people write in a chat, number " +
                                                     std::to_string(i)}}}};
    // Each encrypt moves the ratchet on one step, so event i carries message index i, and the
    // session exported at index 0 covers all of them.
    boost::json::object content{{"algorithm", "m.megolm.v1.aes-sha2"},
                                {"sender_key", keys.curve25519},
                                {"ciphertext", take(outbound.encrypt(boost::json::serialize(payload)))},
                                {"session_id", session_id},
                                {"device_id", "ALICE"}};
    events.push_back(boost::json::object{{"type", "m.room.encrypted"},
                                         {"event_id", "$event" + std::to_string(i)},
                                         {"sender", "@alice:example.org"},
                                         {"origin_server_ts", 1000 + i},
                                         {"room_id", room},
                                         {"content", std::move(content)}});
  }
  boost::json::object exported{{"algorithm", "m.megolm.v1.aes-sha2"},
                               {"room_id", room},
                               {"sender_key", keys.curve25519},
                               {"session_id", session_id},
                               {"session_key", take(inbound.export_at(0))},
                               {"sender_claimed_keys", boost::json::object{{"ed25519", keys.ed25519}}},
                               {"forwarding_curve25519_key_chain", boost::json::array{}}};
  std::ofstream out(argv[1]);
  out << boost::json::serialize(
      boost::json::object{{"room_id", room}, {"keys", boost::json::array{exported}}, {"events", events}});
  // A path that cannot be opened leaves the stream failed, the write above then does nothing, and
  // the exit status is 1. Wrong usage gives 2.
  return out ? 0 : 1;
}
