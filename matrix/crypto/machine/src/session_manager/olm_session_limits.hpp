#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

// Bounds on the Olm sessions others can make us keep. Anyone can start a session with a pre-key message on our
// fallback key, as often as they like and from as many identity keys as they like; without bounds every one is
// stored, and every later message from that key is tried against all of them.
namespace zirk::matrix::crypto {

// Sessions kept per sender key; the least recently used go first. A peer whose session went still gets through:
// its next message fails, and the session is replaced as any broken one is.
inline constexpr std::size_t max_olm_sessions_per_sender_key = 8;

// At most `limit` new inbound sessions per sender (user id) within `window_ms`: more than a user's new devices and
// replaced sessions ever need.
class NewSessionLimit {
 public:
  NewSessionLimit(std::size_t limit = 10, std::int64_t window_ms = 60 * 60 * 1000)
      : limit_(limit), window_ms_(window_ms) {}

  bool allows(std::string_view sender, std::int64_t now_ms);
  void record(std::string_view sender, std::int64_t now_ms);

 private:
  std::deque<std::int64_t>* recent(std::string_view sender, std::int64_t now_ms);

  std::size_t limit_;
  std::int64_t window_ms_;
  std::map<std::string, std::deque<std::int64_t>, std::less<>> created_;
};

}  // namespace zirk::matrix::crypto
