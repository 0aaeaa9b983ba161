/*
 * Turns a rule's JSON actions into typed values and answers questions about them. parse_actions
 * keeps the order of the entries it understands, and tweak relies on that order: when a name
 * occurs twice, the first one wins.
 */
#include "matrix/push/actions.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>

namespace zirk::matrix::push {

bool Actions::notify() const {
  return std::any_of(list.begin(), list.end(), [](const Action& a) { return std::holds_alternative<Notify>(a); });
}

bool Actions::highlight() const {
  // A later highlight tweak is not consulted, so false followed by true is off.
  const SetTweak* highlight = tweak("highlight");
  if (highlight == nullptr) return false;
  if (!highlight->value) return true;
  return highlight->value->is_bool() && highlight->value->get_bool();
}

const SetTweak* Actions::tweak(std::string_view name) const {
  for (const Action& action : list) {
    const auto* set_tweak = std::get_if<SetTweak>(&action);
    if (set_tweak != nullptr && set_tweak->name == name) return set_tweak;
  }
  return nullptr;
}

Actions parse_actions(const boost::json::array& actions) {
  Actions out;
  for (const boost::json::value& action : actions) {
    if (const auto* name = action.if_string()) {
      if (*name == "notify") out.list.emplace_back(Notify{});
      continue;
    }
    const auto* object = action.if_object();
    if (object == nullptr) continue;
    const auto* tweak = object->if_contains("set_tweak");
    if (tweak == nullptr || !tweak->is_string()) continue;
    SetTweak set_tweak{std::string(tweak->get_string()), std::nullopt};
    // A "value" of JSON null is stored as a value, so highlight() is false for it but true when
    // the key is missing.
    if (const auto* value = object->if_contains("value")) set_tweak.value = *value;
    out.list.emplace_back(std::move(set_tweak));
  }
  return out;
}

}  // namespace zirk::matrix::push
