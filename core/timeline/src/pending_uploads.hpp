#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/timeline/rows.hpp"
#include "runtime/watch.hpp"

namespace zirk::core::timeline::detail {

// The local echoes of attachments still uploading. The library shows an attachment's echo only once its message is
// queued, after the upload; these rows fill the wait. They follow the timeline's own rows in every list published.
//
// `mutex` is held while a list is published, by the forwarder and by an upload alike, so that no publication
// carries echoes that another has already taken back.
struct PendingUploads {
  std::mutex mutex;
  std::vector<SharedRow> rows;
  // The forwarder's sender; gone once the forwarder has ended, and then nothing is published.
  std::weak_ptr<runtime::WatchSender<TimelineRows>> sender;

  // Adds or removes an echo and publishes the changed list.
  void add(MessageRow row);
  void remove(const std::string& id);

  // Publishes `rows` followed by the echoes; false when nobody receives them any more.
  static bool publish(PendingUploads& uploads, runtime::WatchSender<TimelineRows>& sender, TimelineRows rows);

 private:
  // Swaps the published list's echoes for the current ones. Holds `mutex`.
  void republish(std::size_t echoes_before);
};

}  // namespace zirk::core::timeline::detail
