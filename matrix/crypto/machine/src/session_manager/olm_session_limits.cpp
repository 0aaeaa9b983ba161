/*
 * Bounds how many Olm sessions a sender can make us create and keep, and saves the session changes
 * gathered in memory. NewSessionLimit counts recent creations per sender in a sliding window:
 * callers ask `allows` first and call `record` for each session created. keep_newest_sessions
 * trims one sender key's list and only notes what to delete. save_olm_changes later writes the
 * account, the changed sessions and those deletions together.
 */
#include "olm_session_limits.hpp"

#include <algorithm>
#include <utility>

#include "../state.hpp"
#include "../store/crypto_store.hpp"
#include "base/log.hpp"

namespace zirk::matrix::crypto {

// Drops times that have left the window and returns the rest, or null if none remain. With a
// window of 1000, times 0 and 400 at now 1000 leave only 400. Times must be recorded in rising
// order, as only the front is tested. Erasing empty entries keeps idle senders from piling up in
// the map.
std::deque<std::int64_t>* NewSessionLimit::recent(std::string_view sender, std::int64_t now_ms) {
  auto found = created_.find(sender);
  if (found == created_.end()) return nullptr;
  auto& times = found->second;
  while (!times.empty() && now_ms - times.front() >= window_ms_)
    times.pop_front();
  if (times.empty()) {
    created_.erase(found);
    return nullptr;
  }
  return &times;
}

bool NewSessionLimit::allows(std::string_view sender, std::int64_t now_ms) {
  const auto* times = recent(sender, now_ms);
  return !times || times->size() < limit_;
}

void NewSessionLimit::record(std::string_view sender, std::int64_t now_ms) {
  created_[std::string(sender)].push_back(now_ms);
}

void OlmMachine::State::keep_newest_sessions(const std::string& sender_key, std::vector<OlmSessionEntry>& sessions) {
  if (sessions.size() <= max_olm_sessions_per_sender_key) return;
  // Newest use first; among equal uses the later one in the list, which is the newer session. The kept ones go back
  // into their order, which encrypt_for_device reads ties by.
  std::reverse(sessions.begin(), sessions.end());
  // With a limit of 2 and last uses A 5, B 9, C 5, reversing gives C, B, A and sorting gives B, C,
  // A. A is dropped, and the final reverse leaves C, B.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const OlmSessionEntry& a, const OlmSessionEntry& b) { return a.last_used_ms > b.last_used_ms; });
  log::info(log_target, "dropping Olm sessions beyond the limit",
            {{"sender_key", sender_key}, {"dropped", sessions.size() - max_olm_sessions_per_sender_key}});
  for (auto it = sessions.begin() + max_olm_sessions_per_sender_key; it != sessions.end(); ++it) {
    // A dropped session must leave the unsaved set, so that it is only removed from the store and
    // not written as well.
    unsaved_olm_sessions.erase({sender_key, it->session_id});
    dropped_olm_sessions.emplace(sender_key, it->session_id);
  }
  sessions.erase(sessions.begin() + max_olm_sessions_per_sender_key, sessions.end());
  std::reverse(sessions.begin(), sessions.end());
}

Status OlmMachine::State::save_olm_changes() {
  if (unsaved_olm_sessions.empty() && dropped_olm_sessions.empty() && !unsaved_account) return {};
  auto saved = write([&](store::Writer& writer) -> Status {
    if (unsaved_account) {
      if (auto done = persist_account(writer); !done) return done;
    }
    for (const auto& [sender_key, session_id] : unsaved_olm_sessions) {
      auto sessions = olm_sessions.find(sender_key);
      if (sessions == olm_sessions.end()) continue;
      for (const auto& entry : sessions->second) {
        if (entry.session_id != session_id) continue;
        if (auto done = persist_olm_session(writer, sender_key, entry); !done) return done;
      }
    }
    for (const auto& [sender_key, session_id] : dropped_olm_sessions) {
      if (auto done = writer.remove(crypto_store::olm_sessions_ns, sender_key, session_id); !done) return done;
    }
    return {};
  });
  if (!saved) {
    // The store still has the sessions as they were before these events, which the server sends again: read them
    // back from there.
    for (const auto& [sender_key, session_id] : unsaved_olm_sessions)
      olm_sessions.erase(sender_key);
  }
  unsaved_olm_sessions.clear();
  dropped_olm_sessions.clear();
  unsaved_account = false;
  if (!saved) return std::move(saved).context("saving Olm sessions");
  return {};
}

}  // namespace zirk::matrix::crypto
