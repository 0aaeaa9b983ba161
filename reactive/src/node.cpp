/*
 * Implements the chained builders that fill in a Node. Each one changes the node in place and
 * returns it as an rvalue reference to the same object, so a chain moves nothing until its result
 * is stored. Builders that need an element go through element(), which aborts on text and fragment
 * nodes; key works on any node.
 */
#include "reactive/node.hpp"

#include <cstdio>
#include <cstdlib>

namespace zirk::reactive {

ElementData& Node::element() {
  auto* element = std::get_if<ElementData>(&data_);
  if (element == nullptr) {
    std::fputs("zirk: an element builder was used on a node that is not an element\n", stderr);
    std::abort();
  }
  return *element;
}

Node&& Node::attr(std::string name, std::string value) && {
  auto& attributes = element().attributes;
  for (auto& a : attributes) {
    // Setting a name again overwrites the value at its old position, so names stay unique.
    if (a.name == name) {
      a.value = std::move(value);
      return std::move(*this);
    }
  }
  attributes.push_back({std::move(name), std::move(value)});
  return std::move(*this);
}

Node&& Node::flag(std::string name, bool on) && {
  // Presence alone means on, hence the empty value; off removes the attribute.
  if (on) return std::move(*this).attr(std::move(name), "");
  std::erase_if(element().attributes, [&](const Attribute& a) { return a.name == name; });
  return std::move(*this);
}

Node&& Node::style(std::string_view property, std::string_view value) && {
  auto& attributes = element().attributes;
  std::string declaration;
  declaration.append(property).append(": ").append(value).append(";");
  for (auto& a : attributes) {
    if (a.name == "style") {
      // Adds to the earlier declarations: "color: red;" followed by margin 0 gives "color: red;
      // margin: 0;". A later attr call for style replaces them all.
      a.value.append(" ").append(declaration);
      return std::move(*this);
    }
  }
  attributes.push_back({"style", std::move(declaration)});
  return std::move(*this);
}

Node&& Node::inner_html(html::SanitizedHtml html) && {
  auto& e = element();
  // Markup and children exclude each other, and the last call wins: child and children drop the
  // markup in turn, even for an empty list.
  e.children.clear();
  e.inner_html = std::move(html);
  return std::move(*this);
}

Node&& Node::on(std::string event, EventHandler handler, ListenOptions options) && {
  auto& listeners = element().listeners;
  // Keeps one handler per event name; the new one replaces the old.
  std::erase_if(listeners, [&](const Listener& l) { return l.name == event; });
  listeners.push_back({std::move(event), std::move(handler), options});
  return std::move(*this);
}

Node&& Node::child(Node node) && {
  auto& e = element();
  e.inner_html.reset();
  e.children.push_back(std::move(node));
  return std::move(*this);
}

Node&& Node::children(std::vector<Node> nodes) && {
  auto& e = element();
  e.inner_html.reset();
  if (e.children.empty()) {
    e.children = std::move(nodes);
  } else {
    e.children.reserve(e.children.size() + nodes.size());
    for (auto& n : nodes)
      e.children.push_back(std::move(n));
  }
  return std::move(*this);
}

Node&& Node::key(std::string key) && {
  key_ = std::move(key);
  return std::move(*this);
}

Node el(std::string tag) {
  return Node(ElementData{.tag = std::move(tag)});
}
Node text(std::string text) {
  return Node(TextData{std::move(text)});
}
Node fragment(std::vector<Node> children) {
  return Node(FragmentData{std::move(children)});
}

}  // namespace zirk::reactive
