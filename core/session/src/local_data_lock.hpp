#pragma once

#include "runtime/mutex.hpp"

namespace zirk::core::session {

// Held by whatever changes a profile's local data as a whole (a sign-in, the end of a session until its stores are
// gone), so that the removal left over from an ended session never takes away what a new sign-in has just made.
runtime::AsyncMutex& local_data_lock();

}  // namespace zirk::core::session
