#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

namespace zirk::reactive {

// A file picked in a file input, with its native path.
struct PickedFile {
  std::string name;
  std::string path;
  friend bool operator==(const PickedFile&, const PickedFile&) = default;
};

struct ScrollMetrics {
  double top = 0;
  double left = 0;
  double height = 0;
  double width = 0;
  double client_height = 0;
  double client_width = 0;
};

// An event the page posted back, with the data its kind carries; fields a kind does not carry stay empty.
struct Event {
  std::string name;
  std::string value;
  bool checked = false;
  std::string key;
  std::optional<int> button;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
  // A submitted form's values, in document order.
  std::vector<std::pair<std::string, std::string>> form;
  ScrollMetrics scroll;
  std::vector<PickedFile> files;

  // The first submitted value named `field`; empty when there is none.
  std::string form_value(std::string_view field) const;
};

// Reads the event data the page runtime sends; fields of the wrong type are ignored.
Event event_from_json(std::string_view name, const boost::json::object& data);

}  // namespace zirk::reactive
