/*
 * Checks the signal message codec by encoding messages and decoding them again, for both the
 * server's and the client's direction. Where the encoder cannot produce the input, such as older,
 * newer or damaged messages, the tests feed raw bytes to the decoders instead. A round trip alone
 * cannot catch an error made the same way on both sides, so the raw bytes also pin parts of the
 * wire format itself.
 */
#include <gtest/gtest.h>

#include "rtc/signal/messages.hpp"

namespace zirk::rtc::signal {
namespace {

// Covers the server messages that carry nested lists, text, enums and numbers. Participants and
// ICE servers are compared whole through operator==, so a nested field lost on the way fails the
// test if that operator looks at it.
TEST(SignalCodec, ServerMessagesSurviveTheWire) {
  JoinResponse join;
  join.room_sid = "RM_1";
  join.room_name = "!room:x";
  join.participant = {"PA_1", "@a:x:D", "a", ParticipantState::joined, {}, "", 1};
  TrackInfo camera{"TR_2",      TrackType::video,   "camera", true, 1280, 720, TrackSource::camera,
                   "video/VP8", EncryptionType::gcm};
  join.other_participants = {{"PA_2", "@b:x:E", "b", ParticipantState::active, {camera}, "meta", 3}};
  join.ice_servers = {{{"turn:turn.example:3478?transport=udp"}, "user", "secret"}};
  // Two different values, so that swapping the interval and the timeout in the codec would show.
  join.ping_interval = 5;
  join.ping_timeout = 15;
  auto decoded = decode_response(encode_response(join));
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  const auto& back = std::get<JoinResponse>(*decoded);
  EXPECT_EQ(back.room_sid, "RM_1");
  EXPECT_EQ(back.room_name, "!room:x");
  EXPECT_EQ(back.participant, join.participant);
  EXPECT_EQ(back.other_participants, join.other_participants);
  EXPECT_EQ(back.ice_servers, join.ice_servers);
  EXPECT_EQ(back.ping_interval, 5);
  EXPECT_EQ(back.ping_timeout, 15);

  // The line ending inside the SDP text has to come back unchanged.
  auto offer = decode_response(encode_response(Offer{"v=0\r\n", 7}));
  ASSERT_TRUE(offer);
  EXPECT_EQ(std::get<Offer>(*offer).sdp, "v=0\r\n");
  EXPECT_EQ(std::get<Offer>(*offer).id, 7u);
  auto answer = decode_response(encode_response(Answer{"v=0", 8}));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<Answer>(*answer));

  auto trickle = decode_response(encode_response(Trickle{R"({"candidate":"c"})", SignalTarget::subscriber, true}));
  ASSERT_TRUE(trickle);
  EXPECT_EQ(std::get<Trickle>(*trickle).target, SignalTarget::subscriber);
  EXPECT_TRUE(std::get<Trickle>(*trickle).final);

  auto speakers = decode_response(encode_response(SpeakersChanged{{{"PA_2", 0.5f, true}}}));
  ASSERT_TRUE(speakers);
  ASSERT_EQ(std::get<SpeakersChanged>(*speakers).speakers.size(), 1u);
  EXPECT_FLOAT_EQ(std::get<SpeakersChanged>(*speakers).speakers[0].level, 0.5f);

  // Empty lists are still messages of their kind.
  auto nobody = decode_response(encode_response(ParticipantUpdate{}));
  ASSERT_TRUE(nobody) << nobody.error().chain_text();
  EXPECT_TRUE(std::holds_alternative<ParticipantUpdate>(*nobody));
  auto silence = decode_response(encode_response(SpeakersChanged{}));
  ASSERT_TRUE(silence) << silence.error().chain_text();
  EXPECT_TRUE(std::holds_alternative<SpeakersChanged>(*silence));

  // The echoed ping time is what the client subtracts from its own clock to get the round trip, so
  // it must not be confused with the second number.
  auto pong = decode_response(encode_response(Pong{1234, 1300}));
  ASSERT_TRUE(pong);
  EXPECT_EQ(std::get<Pong>(*pong).last_ping_timestamp, 1234);
}

// Uses decode_request(), the server's side of the codec, to read back what a client sends.
TEST(SignalCodec, ClientRequestsSurviveTheWire) {
  AddTrack add{"cid", "screen", TrackType::video, TrackSource::screen_share, 1920, 1080, true, EncryptionType::gcm};
  auto decoded = decode_request(encode_request(add));
  ASSERT_TRUE(decoded);
  const auto& back = std::get<AddTrack>(*decoded);
  EXPECT_EQ(back.cid, "cid");
  EXPECT_EQ(back.source, TrackSource::screen_share);
  EXPECT_EQ(back.width, 1920u);
  EXPECT_TRUE(back.muted);
  EXPECT_EQ(back.encryption, EncryptionType::gcm);

  auto ping = decode_request(encode_request(Ping{99, 3}));
  ASSERT_TRUE(ping);
  EXPECT_EQ(std::get<Ping>(*ping).timestamp, 99);
  EXPECT_EQ(std::get<Ping>(*ping).rtt, 3);
}

// The action decides whether a client stops, resumes or joins afresh, so each of the three is
// checked separately along with its reason.
TEST(SignalCodec, LeaveActionsAndReasons) {
  struct Case {
    Leave sent;
    LeaveAction action;
  };
  for (const auto& c : {Case{{DisconnectReason::server_shutdown, LeaveAction::resume}, LeaveAction::resume},
                        Case{{DisconnectReason::migration, LeaveAction::reconnect}, LeaveAction::reconnect},
                        Case{{DisconnectReason::room_closed, LeaveAction::disconnect}, LeaveAction::disconnect}}) {
    auto decoded = decode_response(encode_response(c.sent));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<Leave>(*decoded).reason, c.sent.reason);
    EXPECT_EQ(std::get<Leave>(*decoded).action, c.action);
  }
  // A server from before the action field says "may reconnect" with can_reconnect (field 1) alone.
  const Bytes legacy = {0x42, 0x04, 0x08, 0x01, 0x10, 0x03};
  auto decoded = decode_response(legacy);
  ASSERT_TRUE(decoded) << decoded.error().chain_text();
  EXPECT_EQ(std::get<Leave>(*decoded).action, LeaveAction::reconnect);
  EXPECT_EQ(std::get<Leave>(*decoded).reason, DisconnectReason::server_shutdown);
  // A reason newer than this program reads as unknown.
  const Bytes future_reason = {0x42, 0x02, 0x10, 0x63};
  decoded = decode_response(future_reason);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::get<Leave>(*decoded).reason, DisconnectReason::unknown_reason);
}

TEST(SignalCodec, DisconnectReasonNamesFollowTheProtocolOrder) {
  // The position in this list is the numeric value of the reason, from 0 for UnknownReason to 16
  // for AgentError. Inserting or reordering an entry shifts the ones after it and fails the loop.
  const std::vector<std::string_view> names = {
      "UnknownReason", "ClientInitiated", "DuplicateIdentity", "ServerShutdown",  "ParticipantRemoved",
      "RoomDeleted",   "StateMismatch",   "JoinFailure",       "Migration",       "SignalClose",
      "RoomClosed",    "UserUnavailable", "UserRejected",      "SipTrunkFailure", "ConnectionTimeout",
      "MediaFailure",  "AgentError"};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(disconnect_reason_name(static_cast<DisconnectReason>(i)), names[i]);
  EXPECT_EQ(disconnect_reason_name(static_cast<DisconnectReason>(99)), "UnknownReason");
}

TEST(SignalCodec, BadBytesAreErrorsAndUnknownMessagesAreNamed) {
  // Each input goes to both decoders, which must return an error rather than read past the end. In
  // the length case, 0x7f announces 127 bytes but one follows. In the UTF-8 case, 0xc3 starts a
  // two-byte character and 0x28 cannot continue it. The last input is 1,048,577 bytes, one more
  // than 1 MiB.
  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"empty", {}},
      {"unterminated varint", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"length past the end", {0x0a, 0x7f, 0x01}},
      {"invalid wire type", {0x0f}},
      {"field number zero", {0x00, 0x01}},
      {"invalid UTF-8 in a string", {0x12, 0x04, 0x12, 0x02, 0xc3, 0x28}},
      {"too large", Bytes((1 << 20) + 1, 0)},
  };
  for (const auto& [name, bytes] : bad) {
    EXPECT_FALSE(decode_response(bytes)) << name;
    EXPECT_FALSE(decode_request(bytes)) << name;
  }
  // A room update (field 11) means nothing to us: named, not an error.
  auto room_update = decode_response(Bytes{0x5a, 0x00});
  ASSERT_TRUE(room_update);
  EXPECT_EQ(std::get<Unhandled>(*room_update).field, 11);
  // A subscription request (field 6) from a client likewise.
  auto subscription = decode_request(Bytes{0x32, 0x00});
  ASSERT_TRUE(subscription);
  EXPECT_EQ(std::get<Unhandled>(*subscription).field, 6);
}

}  // namespace
}  // namespace zirk::rtc::signal
