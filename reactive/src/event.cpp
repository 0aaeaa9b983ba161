/*
 * Turns the JSON data of a page event into a typed Event. The small field readers replace a
 * missing or wrongly typed field with an empty string, false or 0, so event_from_json reports no
 * errors: whatever does not have the expected shape is left out and the rest is still used.
 */
#include "reactive/event.hpp"

#include <boost/json.hpp>

namespace zirk::reactive {

namespace {

std::string string_field(const boost::json::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

bool bool_field(const boost::json::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  return v != nullptr && v->is_bool() && v->get_bool();
}

double number_field(const boost::json::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  if (v == nullptr) return 0;
  // The parser keeps 120.5 as a double, 120 as a signed integer, and uses the unsigned kind for
  // whole numbers too large for the signed one, so each kind needs its own conversion.
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}

}  // namespace

// Returns the first match when a name occurs more than once. An absent field and an empty one both
// give an empty string; look in form itself to tell them apart.
std::string Event::form_value(std::string_view field) const {
  for (const auto& [name, value] : form) {
    if (name == field) return value;
  }
  return {};
}

Event event_from_json(std::string_view name, const boost::json::object& data) {
  Event e;
  e.name = std::string(name);
  e.value = string_field(data, "value");
  e.checked = bool_field(data, "checked");
  e.key = string_field(data, "key");
  // The range check comes before the narrowing to int. A value outside 0 to 16, or one that is not
  // an integer, leaves the default button in place.
  if (auto* b = data.if_contains("button");
      b != nullptr && b->is_int64() && b->get_int64() >= 0 && b->get_int64() <= 16) {
    e.button = static_cast<int>(b->get_int64());
  }
  e.shift = bool_field(data, "shift");
  e.ctrl = bool_field(data, "ctrl");
  e.alt = bool_field(data, "alt");
  e.meta = bool_field(data, "meta");
  if (auto* form = data.if_contains("form"); form != nullptr && form->is_array()) {
    for (const auto& pair : form->get_array()) {
      // A malformed entry is skipped alone; the others keep their order, and repeated names stay
      // as separate entries.
      if (!pair.is_array() || pair.get_array().size() != 2) continue;
      const auto& p = pair.get_array();
      if (!p[0].is_string() || !p[1].is_string()) continue;
      e.form.emplace_back(std::string(p[0].get_string()), std::string(p[1].get_string()));
    }
  }
  if (auto* scroll = data.if_contains("scroll"); scroll != nullptr && scroll->is_object()) {
    const auto& s = scroll->get_object();
    e.scroll = {number_field(s, "top"),   number_field(s, "left"),          number_field(s, "height"),
                number_field(s, "width"), number_field(s, "client_height"), number_field(s, "client_width")};
  }
  if (auto* files = data.if_contains("files"); files != nullptr && files->is_array()) {
    for (const auto& f : files->get_array()) {
      if (!f.is_object()) continue;
      PickedFile file{string_field(f.get_object(), "name"), string_field(f.get_object(), "path")};
      // A file without a path is dropped, while one without a name is kept.
      if (!file.path.empty()) e.files.push_back(std::move(file));
    }
  }
  return e;
}

}  // namespace zirk::reactive
