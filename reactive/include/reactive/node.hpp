#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/sanitized_html.hpp"
#include "reactive/callback.hpp"
#include "reactive/event.hpp"

namespace zirk::reactive {

class Scope;
class Node;

using EventHandler = Callback<void(const Event&)>;

// What the page does with the event before it is posted: decided page-side, since the handler runs later.
struct ListenOptions {
  bool prevent_default = false;
  bool stop_propagation = false;
  friend bool operator==(const ListenOptions&, const ListenOptions&) = default;
};

struct Listener {
  std::string name;
  EventHandler handler;
  ListenOptions options;
  friend bool operator==(const Listener&, const Listener&) = default;
};

struct Attribute {
  std::string name;
  std::string value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct ElementData {
  std::string tag;
  std::vector<Attribute> attributes;
  // Markup set as the element's content; an element with inner HTML has no children.
  std::optional<html::SanitizedHtml> inner_html;
  std::vector<Listener> listeners;
  std::vector<Node> children;
  friend bool operator==(const ElementData&, const ElementData&) = default;
};

struct TextData {
  std::string text;
  friend bool operator==(const TextData&, const TextData&) = default;
};

struct FragmentData {
  std::vector<Node> children;
  friend bool operator==(const FragmentData&, const FragmentData&) = default;
};

// Type-erased properties of a component, together with the function that renders them.
class ComponentBase {
 public:
  using Identity = void (*)();
  virtual ~ComponentBase() = default;
  virtual Identity identity() const = 0;
  virtual bool same_props(const ComponentBase& other) const = 0;
  virtual Node render(Scope& scope) const = 0;
};

struct ComponentData {
  std::shared_ptr<const ComponentBase> component;
  friend bool operator==(const ComponentData& a, const ComponentData& b) {
    if (a.component == b.component) return true;
    return a.component->identity() == b.component->identity() && a.component->same_props(*b.component);
  }
};

// One node of an element tree as a component returns it. Built with `el`, `text`, `fragment` and `component`.
class Node {
 public:
  using Data = std::variant<FragmentData, ElementData, TextData, ComponentData>;

  // An empty fragment: renders nothing.
  Node() = default;
  explicit Node(Data data) : data_(std::move(data)) {}

  const Data& data() const { return data_; }
  Data& data() { return data_; }
  const std::optional<std::string>& key() const { return key_; }

  // Element builders; each applies only to an element node.
  Node&& attr(std::string name, std::string value) &&;
  // A boolean attribute: present (with an empty value) when `on`, absent otherwise.
  Node&& flag(std::string name, bool on) &&;
  // One inline style declaration, appended to the element's `style` attribute.
  Node&& style(std::string_view property, std::string_view value) &&;
  Node&& inner_html(html::SanitizedHtml html) &&;
  Node&& on(std::string event, EventHandler handler, ListenOptions options = {}) &&;
  Node&& child(Node node) &&;
  Node&& children(std::vector<Node> nodes) &&;
  // Any node: the key under which siblings reconcile it; a node whose key changes is mounted afresh.
  Node&& key(std::string key) &&;

  friend bool operator==(const Node&, const Node&) = default;

 private:
  ElementData& element();

  Data data_;
  std::optional<std::string> key_;
};

Node el(std::string tag);
Node text(std::string text);
Node fragment(std::vector<Node> children);

// Properties of a component that takes none.
struct NoProps {
  friend bool operator==(const NoProps&, const NoProps&) = default;
};

template <class P>
using ComponentFn = Node (*)(Scope&, const P&);

namespace detail {
template <class P>
class ComponentImpl final : public ComponentBase {
 public:
  ComponentImpl(ComponentFn<P> fn, P props) : fn_(fn), props_(std::move(props)) {}
  Identity identity() const override { return reinterpret_cast<Identity>(fn_); }
  bool same_props(const ComponentBase& other) const override {
    auto* o = dynamic_cast<const ComponentImpl*>(&other);
    return o != nullptr && o->fn_ == fn_ && o->props_ == props_;
  }
  Node render(Scope& scope) const override { return fn_(scope, props_); }
  const P& props() const { return props_; }

 private:
  ComponentFn<P> fn_;
  P props_;
};
}  // namespace detail

// A component node: `fn` renders `props`; it renders again when its properties differ (==) from the previous
// render's or a signal it read changed.
template <class P>
requires std::equality_comparable<P> Node component(ComponentFn<P> fn, P props) {
  return Node(ComponentData{std::make_shared<detail::ComponentImpl<P>>(fn, std::move(props))});
}

// The properties of a component node that renders with `fn`; none for any other node. For a parent that keeps the
// nodes it rendered and compares new inputs with what they were made of, rather than with a copy of its own.
template <class P>
const P* props_of(const Node& node, ComponentFn<P> fn) {
  const auto* data = std::get_if<ComponentData>(&node.data());
  if (data == nullptr || data->component->identity() != reinterpret_cast<ComponentBase::Identity>(fn)) return nullptr;
  return &static_cast<const detail::ComponentImpl<P>&>(*data->component).props();
}

}  // namespace zirk::reactive
