/*
 * Keeps a tree of mounted nodes in step with freshly rendered node trees and records the
 * differences as page edits, which go to the host in one batch per frame. A dirty scope or queued
 * effect posts a frame; the frame re-renders scopes, diffs their output against the mounted tree,
 * hands over the edits and then runs effects. Messages and requests from the page come in the
 * other way and are routed by element id, script id or first path segment. Fragments and
 * components have no page node of their own, so positions are worked out from the nearest elements
 * and texts around them.
 */
#include "reactive/dom.hpp"

#include <algorithm>
#include <unordered_set>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "edits.hpp"
#include "mounted.hpp"

namespace zirk::reactive {

using detail::Mounted;

namespace {

// Searches depth first for the earliest page node in the subtree. The result 0 means that the
// subtree has none, as with an empty fragment, so callers must check for it before using the id as
// an anchor.
std::uint32_t first_dom_id(const Mounted& m) {
  if (m.kind == Mounted::Kind::element || m.kind == Mounted::Kind::text) return m.id;
  for (const auto& c : m.children) {
    if (auto id = first_dom_id(*c)) return id;
  }
  return 0;
}

// Appends the topmost page nodes of the subtree in page order. It stops at an element because
// nodes below one are moved or removed along with it.
void collect_roots(const Mounted& m, std::vector<std::uint32_t>& out) {
  if (m.kind == Mounted::Kind::element || m.kind == Mounted::Kind::text) {
    out.push_back(m.id);
    return;
  }
  for (const auto& c : m.children)
    collect_roots(*c, out);
}

// The page element whose child list holds `m`'s page nodes; 0 is the page's root element.
std::uint32_t parent_element_id(const Mounted& m) {
  for (const Mounted* p = m.parent; p != nullptr; p = p->parent) {
    if (p->kind == Mounted::Kind::element) return p->id;
  }
  return 0;
}

// The page node right after `m`'s nodes in their parent element; 0 when they end the list.
std::uint32_t next_anchor(const Mounted& node) {
  // Looks through the later siblings and climbs a level while they hold no page node. With element
  // 3 holding a fragment [text 5, empty fragment] and then text 9, the anchor after text 5 is 9:
  // the empty fragment gives 0, so the search goes on behind the outer fragment. The node must
  // still be in its parent's `children`, and the siblings must be in page order.
  const Mounted* m = &node;
  for (const Mounted* p = m->parent; p != nullptr; m = p, p = p->parent) {
    auto it = std::find_if(p->children.begin(), p->children.end(), [m](const auto& c) { return c.get() == m; });
    for (++it; it != p->children.end(); ++it) {
      if (auto id = first_dom_id(**it)) return id;
    }
    // An element bounds the search: nodes beyond it belong to another child list and cannot serve
    // as anchors.
    if (p->kind == Mounted::Kind::element) return 0;
  }
  return 0;
}

// Where new nodes go at the end of `parent`'s child list.
std::pair<std::uint32_t, std::uint32_t> end_of_children(const Mounted& parent) {
  // Anchor 0 appends to an element's own list. A fragment or component shares its list with
  // outside siblings, so its end is the node that follows it.
  if (parent.kind == Mounted::Kind::element) return {parent.id, 0};
  return {parent_element_id(parent), next_anchor(parent)};
}

bool same_identity(const Mounted& m, const Node& n) {
  // Relies on `Mounted::Kind` listing its values in the same order as the alternatives of the
  // node's variant; `create` casts the index the same way.
  if (static_cast<std::size_t>(m.kind) != n.data().index() || m.key != n.key()) return false;
  if (auto* e = std::get_if<ElementData>(&n.data())) return e->tag == m.tag;
  if (auto* c = std::get_if<ComponentData>(&n.data())) {
    return c->component->identity() == m.scope->component().identity();
  }
  return true;
}

// The common case of a keyed list that kept its order: reconciled pairwise, without a key map.
bool same_keys_in_order(const std::vector<std::unique_ptr<Mounted>>& old, const std::vector<Node>& next) {
  if (old.size() != next.size()) return false;
  for (std::size_t i = 0; i < old.size(); ++i) {
    // An unkeyed child gives false even when the positions agree. `diff_children` then tests for
    // unique keys, fails there too and still ends up pairing by position.
    if (!old[i]->key || old[i]->key != next[i].key()) return false;
  }
  return true;
}

// A missing or repeated key on either side gives false, so `diff_keyed` can dereference keys
// freely and map each one to a single old child. The set is cleared in between because the two
// lists normally share keys.
bool keyed_and_unique(const std::vector<std::unique_ptr<Mounted>>& old, const std::vector<Node>& next) {
  std::unordered_set<std::string_view> seen;
  for (const auto& n : next) {
    if (!n.key() || !seen.insert(*n.key()).second) return false;
  }
  seen.clear();
  for (const auto& m : old) {
    if (!m->key || !seen.insert(*m->key).second) return false;
  }
  return true;
}

// Indices into `seq` (ignoring negative entries) of one longest strictly increasing subsequence.
std::vector<bool> longest_increasing(const std::vector<int>& seq) {
  std::vector<std::size_t> tails;  // index into seq of the smallest tail of each length
  std::vector<std::size_t> prev(seq.size(), SIZE_MAX);
  for (std::size_t i = 0; i < seq.size(); ++i) {
    if (seq[i] < 0) continue;
    // `tails` stays sorted by value, so a binary search finds the first tail not smaller than this
    // entry. For [2, 0, -1, 1], 0 replaces 2 as the best tail of length one, -1 is skipped, and 1
    // extends the run with 0 as its predecessor. Indices 1 and 3 end up marked.
    auto it = std::lower_bound(tails.begin(), tails.end(), seq[i], [&](std::size_t t, int v) { return seq[t] < v; });
    if (it != tails.begin()) prev[i] = *(it - 1);
    if (it == tails.end()) {
      tails.push_back(i);
    } else {
      *it = i;
    }
  }
  std::vector<bool> in(seq.size(), false);
  // Walks the predecessor links back from the end of the longest run. SIZE_MAX marks the start of
  // a run, and also covers input with no usable entry.
  for (std::size_t i = tails.empty() ? SIZE_MAX : tails.back(); i != SIZE_MAX; i = prev[i])
    in[i] = true;
  return in;
}

}  // namespace

// The bridge is built from the member `executor_`, since the parameter has been moved from by
// then. Members are initialized in declaration order, so `executor_` has to be declared before
// `bridge_`.
VirtualDom::VirtualDom(boost::asio::any_io_executor executor, Host& host, Node root)
    : executor_(std::move(executor)),
      host_(host),
      bridge_(std::make_shared<detail::Bridge>(executor_, host)),
      edits_(std::make_unique<detail::EditWriter>()),
      root_node_(std::move(root)) {}

// Unmounts while the other members still exist, because `unmount` updates the element, scope and
// dirty tables. No edits are sent.
VirtualDom::~VirtualDom() {
  if (root_) unmount(*root_);
}

void VirtualDom::rebuild() {
  // Consumes `root_node_`, so this is meant to run once. The new nodes stay detached until the
  // insert below puts them in the page's root element, and the direct `render_frame` call sends
  // them without waiting for the executor.
  root_ = create(std::move(root_node_), nullptr, nullptr);
  std::vector<std::uint32_t> roots;
  collect_roots(*root_, roots);
  if (!roots.empty()) edits_->insert(0, 0, roots);
  render_frame();
}

void VirtualDom::schedule_frame() {
  // Many changes before the posted callback runs share one frame.
  if (frame_scheduled_) return;
  frame_scheduled_ = true;
  boost::asio::post(executor_, [this, token = lifetime_.token()] {
    // The token must be checked before any member is touched, as the callback can outlive this
    // object. The flag is reset before rendering so that changes made during the frame can post
    // the next one.
    if (!token.alive()) return;
    frame_scheduled_ = false;
    render_frame();
  });
}

void VirtualDom::render_frame() {
  // Components made dirty while this pass renders wait for the next frame, so that one reading and writing the
  // same signal cannot hold the main thread.
  auto pass = std::move(dirty_);
  // A moved-from container has no guaranteed content, so it is emptied explicitly before renders
  // add to it.
  dirty_.clear();
  rendered_.clear();
  for (const auto& [depth, id] : pass) {
    // Looked up by id rather than held by pointer, because an earlier render in this pass may have
    // unmounted the scope.
    auto it = scopes_.find(id);
    // A parent's render may already have rendered this scope for new properties.
    if (it == scopes_.end() || rendered_.contains(id)) continue;
    rerender(*it->second);
  }
  if (!edits_->empty()) host_.apply_edits(edits_->take());

  // Taken after rendering and after the edits went out, so effects queued by this pass run in this
  // frame, with its edits already handed to the host. Effects queued while these run wait for the
  // next frame. An effect queued twice runs once, and one that has been destroyed fails to lock
  // and is skipped.
  auto effects = std::move(effects_);
  effects_.clear();
  std::unordered_set<const detail::Effect*> ran;
  for (auto& weak : effects) {
    auto effect = weak.lock();
    if (effect && ran.insert(effect.get()).second) effect->run();
  }
}

void VirtualDom::mark_dirty(Scope& scope) {
  dirty_.insert({scope.depth_, scope.id_});
  schedule_frame();
}

void VirtualDom::queue_effect(std::weak_ptr<detail::Effect> effect) {
  effects_.push_back(std::move(effect));
  schedule_frame();
}

void VirtualDom::add_request_handler(std::string name, std::uint64_t scope_id, RequestHandler handler) {
  // A later registration under the same name wins and takes over the scope id as well, so removing
  // the earlier scope's handlers leaves the new one in place.
  request_handlers_.insert_or_assign(std::move(name), NamedHandler{scope_id, std::move(handler)});
}

void VirtualDom::remove_request_handlers(std::uint64_t scope_id) {
  std::erase_if(request_handlers_, [&](const auto& entry) { return entry.second.scope_id == scope_id; });
}

void VirtualDom::handle_request(const Request& request, Responder responder) {
  auto it = request_handlers_.find(std::string(first_path_segment(request.uri)));
  if (it == request_handlers_.end()) {
    responder.respond({404, {}, {}});
    return;
  }
  // Copied so that the function being called stays alive if the handler replaces or removes its
  // own registration.
  auto handler = it->second.handler;
  handler(request, std::move(responder));
}

// Malformed messages are dropped without an answer. An id too large for a signed 64-bit integer is
// not parsed as int64 and is dropped too.
void VirtualDom::handle_message(std::string_view text) {
  boost::system::error_code ec;
  auto parsed = boost::json::parse(text, ec);
  if (ec || !parsed.is_object()) return;
  const auto& message = parsed.get_object();
  auto* type = message.if_contains("t");
  auto* id = message.if_contains("id");
  if (type == nullptr || !type->is_string() || id == nullptr || !id->is_int64() || id->get_int64() < 0) return;
  if (type->get_string() == "event") {
    auto* name = message.if_contains("name");
    auto* data = message.if_contains("data");
    // Element ids have 32 bits. Without this bound the cast below would wrap, turning 4294967297
    // into element 1.
    if (name == nullptr || !name->is_string() || id->get_int64() > UINT32_MAX) return;
    static const boost::json::object no_data;
    auto event =
        event_from_json(name->get_string(), data != nullptr && data->is_object() ? data->get_object() : no_data);
    dispatch_event(static_cast<std::uint32_t>(id->get_int64()), event);
  } else if (type->get_string() == "eval") {
    auto* ok = message.if_contains("ok");
    auto eval_id = static_cast<std::uint64_t>(id->get_int64());
    // Anything but a boolean true counts as failure. A success without a value is answered with
    // JSON null, so the evaluation still gets its answer.
    if (ok != nullptr && ok->is_bool() && ok->get_bool()) {
      auto* value = message.if_contains("value");
      bridge_->answer(eval_id, value != nullptr ? *value : boost::json::value());
    } else {
      auto* error = message.if_contains("error");
      std::string why = error != nullptr && error->is_string() ? std::string(error->get_string()) : "unknown error";
      bridge_->answer(eval_id, Error(std::move(why)).context("evaluating a script in the page"));
    }
  }
}

void VirtualDom::dispatch_event(std::uint32_t element, const Event& event) {
  auto it = elements_.find(element);
  // The element may have been unmounted while its event was on the way; such events are dropped.
  if (it == elements_.end()) return;
  for (const auto& listener : it->second->listeners) {
    if (listener.name == event.name) {
      // The handler is copied in case it causes the listener list to be replaced. Returning right
      // after the call avoids touching the iterators again, and means that the first listener with
      // a matching name is the one that runs.
      auto handler = listener.handler;
      if (handler) handler(event);
      return;
    }
  }
}

void VirtualDom::emit_listen(std::uint32_t id, const Listener& listener) {
  // The page gets the name and options, while the handler stays in the mounted node. That is why a
  // changed handler alone needs no edit.
  edits_->listen(id, listener.name, listener.options);
}

// Mounts `node` and records the edits that build its page nodes, but leaves its topmost nodes
// detached: the caller collects them and inserts them where they belong. `owner` is the nearest
// enclosing component's scope, null at the root.
std::unique_ptr<Mounted> VirtualDom::create(Node&& node, Mounted* parent, Scope* owner) {
  auto m = std::make_unique<Mounted>();
  m->parent = parent;
  m->key = node.key();
  m->kind = static_cast<Mounted::Kind>(node.data().index());
  switch (m->kind) {
    case Mounted::Kind::fragment:
      for (auto& child : std::get<FragmentData>(node.data()).children) {
        m->children.push_back(create(std::move(child), m.get(), owner));
      }
      break;
    case Mounted::Kind::element: {
      auto& e = std::get<ElementData>(node.data());
      m->id = next_element_id_++;
      elements_.emplace(m->id, m.get());
      m->tag = std::move(e.tag);
      edits_->create_element(m->id, m->tag);
      for (const auto& a : e.attributes)
        edits_->set_attribute(m->id, a.name, a.value);
      m->attributes = std::move(e.attributes);
      for (const auto& l : e.listeners)
        emit_listen(m->id, l);
      m->listeners = std::move(e.listeners);
      // Markup and child nodes exclude each other; when both are given, the children are ignored.
      // `diff_element` depends on a mounted element never having both.
      if (e.inner_html) {
        edits_->set_inner_html(m->id, *e.inner_html);
        m->inner_html = std::move(e.inner_html);
      } else if (!e.children.empty()) {
        std::vector<std::uint32_t> roots;
        for (auto& child : e.children) {
          m->children.push_back(create(std::move(child), m.get(), owner));
          collect_roots(*m->children.back(), roots);
        }
        // The children are attached in one edit while this element is itself still detached.
        if (!roots.empty()) edits_->insert(m->id, 0, roots);
      }
      break;
    }
    case Mounted::Kind::text:
      m->id = next_element_id_++;
      m->text = std::move(std::get<TextData>(node.data()).text);
      edits_->create_text(m->id, m->text);
      break;
    case Mounted::Kind::component: {
      m->scope = std::make_unique<Scope>(static_cast<detail::ScopeHost&>(*this), owner,
                                         std::get<ComponentData>(node.data()).component);
      Scope& scope = *m->scope;
      // The id must be set before `render`, since a signal written during the first render can
      // mark the scope dirty, which records this id.
      scope.id_ = next_scope_id_++;
      scope.vnode_ = m.get();
      scopes_.emplace(scope.id_, &scope);
      m->children.push_back(create(scope.render(), m.get(), &scope));
      break;
    }
  }
  return m;
}

// Takes the owning slot because a change of identity swaps the whole mounted node. After
// `replace`, `m` refers to a destroyed node, hence the immediate return.
void VirtualDom::diff(std::unique_ptr<Mounted>& slot, Node&& node, Scope* owner) {
  Mounted& m = *slot;
  if (!same_identity(m, node)) {
    replace(slot, std::move(node), owner);
    return;
  }
  switch (m.kind) {
    case Mounted::Kind::fragment:
      diff_children(m, std::move(std::get<FragmentData>(node.data()).children), owner);
      break;
    case Mounted::Kind::element:
      diff_element(m, std::move(std::get<ElementData>(node.data())), owner);
      break;
    case Mounted::Kind::text: {
      auto& t = std::get<TextData>(node.data()).text;
      if (t != m.text) {
        edits_->set_text(m.id, t);
        m.text = std::move(t);
      }
      break;
    }
    case Mounted::Kind::component: {
      auto& next = std::get<ComponentData>(node.data()).component;
      // A parent that kept the node it rendered last time hands back the very same properties.
      if (m.scope->component_ == next || m.scope->component_->same_props(*next)) break;
      m.scope->component_ = std::move(next);
      rerender(*m.scope);
      break;
    }
  }
}

void VirtualDom::replace(std::unique_ptr<Mounted>& slot, Node&& node, Scope* owner) {
  auto parent_element = parent_element_id(*slot);
  // New nodes go in front of the old ones, which must therefore stay in the page until after the
  // insert. If the old subtree has no page node, the node following it serves as the anchor.
  auto before = first_dom_id(*slot);
  if (before == 0) before = next_anchor(*slot);
  auto fresh = create(std::move(node), slot->parent, owner);
  std::vector<std::uint32_t> roots;
  collect_roots(*fresh, roots);
  if (!roots.empty()) edits_->insert(parent_element, before, roots);
  remove(*slot);
  slot = std::move(fresh);
}

void VirtualDom::diff_element(Mounted& m, ElementData&& next, Scope* owner) {
  // Matches attributes by name and emits just the differences. Going from class=a, id=x to class=b
  // sets class and removes id.
  for (const auto& a : next.attributes) {
    auto old = std::find_if(m.attributes.begin(), m.attributes.end(), [&](const auto& o) { return o.name == a.name; });
    if (old == m.attributes.end() || old->value != a.value) edits_->set_attribute(m.id, a.name, a.value);
  }
  for (const auto& o : m.attributes) {
    if (std::none_of(next.attributes.begin(), next.attributes.end(), [&](const auto& a) { return a.name == o.name; })) {
      edits_->remove_attribute(m.id, o.name);
    }
  }
  m.attributes = std::move(next.attributes);

  for (const auto& l : next.listeners) {
    auto old = std::find_if(m.listeners.begin(), m.listeners.end(), [&](const auto& o) { return o.name == l.name; });
    // Handlers are not compared. The list is replaced as a whole below, so `dispatch_event` picks
    // up the new handler without an edit.
    if (old == m.listeners.end() || old->options != l.options) emit_listen(m.id, l);
  }
  for (const auto& o : m.listeners) {
    if (std::none_of(next.listeners.begin(), next.listeners.end(), [&](const auto& l) { return l.name == o.name; })) {
      edits_->unlisten(m.id, o.name);
    }
  }
  m.listeners = std::move(next.listeners);

  if (next.inner_html) {
    // The old children need no remove edits because setting the markup replaces the element's
    // content. An element with children has no stored markup, so the comparison below is sure to
    // differ and emit that edit.
    if (!m.children.empty()) {
      for (auto& c : m.children)
        unmount(*c);
      m.children.clear();
    }
    if (m.inner_html != next.inner_html) edits_->set_inner_html(m.id, *next.inner_html);
    m.inner_html = std::move(next.inner_html);
    return;
  }
  if (m.inner_html) {
    // Clears the old markup first; otherwise the new children would be added next to it.
    edits_->set_inner_html(m.id, "");
    m.inner_html.reset();
  }
  diff_children(m, std::move(next.children), owner);
}

void VirtualDom::diff_children(Mounted& parent, std::vector<Node>&& next, Scope* owner) {
  auto& old = parent.children;
  if (old.empty() && next.empty()) return;
  // Matching by key is used when the order or set of keys changed and both sides are fully keyed
  // without duplicates. Otherwise children pair up by position and the tail is created or removed:
  // three old and five new give three diffs and two creations.
  if (!old.empty() && !next.empty() && !same_keys_in_order(old, next) && keyed_and_unique(old, next)) {
    diff_keyed(parent, std::move(next), owner);
    return;
  }
  auto common = std::min(old.size(), next.size());
  for (std::size_t i = 0; i < common; ++i)
    diff(old[i], std::move(next[i]), owner);
  if (next.size() > common) {
    auto [element, before] = end_of_children(parent);
    std::vector<std::uint32_t> roots;
    for (std::size_t i = common; i < next.size(); ++i) {
      old.push_back(create(std::move(next[i]), &parent, owner));
      collect_roots(*old.back(), roots);
    }
    if (!roots.empty()) edits_->insert(element, before, roots);
  }
  if (old.size() > next.size()) {
    std::vector<std::uint32_t> roots;
    for (std::size_t i = next.size(); i < old.size(); ++i)
      collect_roots(*old[i], roots);
    if (!roots.empty()) edits_->remove(roots);
    for (std::size_t i = next.size(); i < old.size(); ++i)
      unmount(*old[i]);
    old.resize(next.size());
  }
}

// Traced example: old keys a b c d, new keys d a x c. `source` starts as [3, 0, -1, 2]; b leaves,
// and renumbering against the remaining a c d gives [2, 0, -1, 1]. The longest run keeps a and c
// in place. Walking back, c stays, x is created before c, a stays, and d moves before a.
void VirtualDom::diff_keyed(Mounted& parent, std::vector<Node>&& next, Scope* owner) {
  auto& old = parent.children;
  auto [element, after] = end_of_children(parent);

  std::unordered_map<std::string_view, std::size_t> old_index;
  old_index.reserve(old.size());
  for (std::size_t i = 0; i < old.size(); ++i)
    old_index.emplace(*old[i]->key, i);
  std::vector<int> source(next.size(), -1);
  std::vector<bool> kept(old.size(), false);
  for (std::size_t j = 0; j < next.size(); ++j) {
    auto it = old_index.find(*next[j].key());
    // The same key with another tag, kind or component does not count as a match: the old child is
    // removed and a new one created.
    if (it != old_index.end() && same_identity(*old[it->second], next[j])) {
      source[j] = static_cast<int>(it->second);
      kept[it->second] = true;
    }
  }

  // Children whose key is gone leave first, so that anchors below only name nodes that stay.
  std::vector<std::uint32_t> gone;
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (!kept[i]) collect_roots(*old[i], gone);
  }
  if (!gone.empty()) edits_->remove(gone);
  std::vector<int> new_position(old.size(), -1);
  std::vector<std::unique_ptr<Mounted>> staying;
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (kept[i]) {
      new_position[i] = static_cast<int>(staying.size());
      staying.push_back(std::move(old[i]));
    } else {
      unmount(*old[i]);
    }
  }
  old = std::move(staying);
  for (auto& s : source) {
    if (s >= 0) s = new_position[s];
  }

  for (std::size_t j = 0; j < next.size(); ++j) {
    // Diffs run before any move, while `old` still matches the page order. Nested updates that
    // look for an anchor among siblings depend on this.
    if (source[j] >= 0) diff(old[source[j]], std::move(next[j]), owner);
  }

  // Nodes on a longest run already in order stay put; the others move, walking back from the end.
  auto in_order = longest_increasing(source);
  std::vector<std::unique_ptr<Mounted>> result(next.size());
  auto anchor = after;
  std::vector<std::uint32_t> roots;
  // Going backwards means that the node to insert before is already in its final place. During
  // this loop `parent.children` contains emptied slots, so nothing called here may search it for
  // anchors; `create` does not.
  for (std::size_t j = next.size(); j-- > 0;) {
    roots.clear();
    if (source[j] < 0) {
      result[j] = create(std::move(next[j]), &parent, owner);
      collect_roots(*result[j], roots);
      if (!roots.empty()) edits_->insert(element, anchor, roots);
    } else {
      result[j] = std::move(old[source[j]]);
      if (!in_order[j]) {
        collect_roots(*result[j], roots);
        if (!roots.empty()) edits_->move(element, anchor, roots);
      }
    }
    // A child without page nodes leaves the anchor as it was. The id is read only now because the
    // diff above may have changed a child's first node.
    if (auto first = first_dom_id(*result[j])) anchor = first;
  }
  old = std::move(result);
}

void VirtualDom::rerender(Scope& scope) {
  // Cleared before `render`, so that a signal written during this render marks the scope again for
  // the next frame. The entry in `rendered_` keeps the current pass from rendering it a second
  // time.
  dirty_.erase({scope.depth_, scope.id_});
  rendered_.insert(scope.id_);
  // A component has exactly one child, the root of its rendered output, which `create` put there.
  diff(scope.vnode_->children.front(), scope.render(), &scope);
}

void VirtualDom::remove(Mounted& m) {
  std::vector<std::uint32_t> roots;
  collect_roots(m, roots);
  if (!roots.empty()) edits_->remove(roots);
  unmount(m);
}

// Drops the bookkeeping for a subtree without recording edits, so the caller must see to the page
// nodes. Children go first, in reverse order, so that inner scopes are destroyed before the scope
// that owns them. The table entries are erased before the scope itself, as they hold its address
// and id.
void VirtualDom::unmount(Mounted& m) {
  for (auto it = m.children.rbegin(); it != m.children.rend(); ++it)
    unmount(**it);
  if (m.kind == Mounted::Kind::element) elements_.erase(m.id);
  if (m.scope) {
    scopes_.erase(m.scope->id_);
    dirty_.erase({m.scope->depth_, m.scope->id_});
    m.scope.reset();
  }
}

}  // namespace zirk::reactive
