#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sanitized_html.hpp"
#include "reactive/node.hpp"
#include "reactive/scope.hpp"

namespace zirk::reactive::detail {

// One node of the tree as the page has it. Elements and texts own a page node (`id`); fragments and components
// stand for the page nodes of their children. A component's one child is what it rendered.
struct Mounted {
  enum class Kind { fragment, element, text, component };

  Kind kind = Kind::fragment;
  Mounted* parent = nullptr;
  std::optional<std::string> key;
  std::uint32_t id = 0;
  std::string tag;
  std::vector<Attribute> attributes;
  std::optional<html::SanitizedHtml> inner_html;
  std::vector<Listener> listeners;
  std::string text;
  std::vector<std::unique_ptr<Mounted>> children;
  std::unique_ptr<Scope> scope;
};

}  // namespace zirk::reactive::detail
