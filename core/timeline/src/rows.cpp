/*
 * Gives the id of a row of any kind, as a reference into the row.
 */
#include "core/timeline/rows.hpp"

namespace zirk::core::timeline {

const std::string& row_id(const TimelineRow& row) {
  return std::visit([](const auto& r) -> const std::string& { return r.id; }, row);
}

}  // namespace zirk::core::timeline
