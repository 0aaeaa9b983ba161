#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zirk::sfu {

// What an access token lets its holder do: join one room under one identity.
struct AccessGrant {
  std::string identity;
  std::string name;
  std::string room;
};

// An HS256 JWT of `claims_json` (one JSON object), signed with `secret`.
std::string sign_token(std::string_view secret, std::string_view claims_json);

// A LiveKit access token: an HS256 JWT issued by `api_key`, with a `video` grant to join `grant.room`.
std::string mint_access_token(std::string_view api_key, std::string_view secret, const AccessGrant& grant,
                              std::chrono::seconds lifetime, std::int64_t now_s);

// Checks the signature, the issuer, the time window and the room-join grant. Errors say which check failed.
Result<AccessGrant> verify_access_token(std::string_view token, std::string_view api_key, std::string_view secret,
                                        std::int64_t now_s);

}  // namespace zirk::sfu
