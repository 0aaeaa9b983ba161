/*
 * Plays the part of the page within the process. Edit batches enter through apply_edits as JSON
 * text and change a map of nodes by id, where each node holds its parent's id and an ordered list
 * of child ids; the query methods read that map. Events run the other way: fire walks up from the
 * target, and deliver sends each listener it meets as a JSON message to dom_. A parent link and
 * the matching child list entry must change together, which is why detach, place and forget do the
 * linking.
 */
#include "reactive/headless_host.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "base/log.hpp"

namespace zirk::reactive {

namespace {

// Aborts instead of returning an error, so the readers below can use a value directly after their
// check. The selector parser ends here too.
[[noreturn]] void bad_batch(std::string_view why) {
  log::error("zirk::reactive", "the headless host got a malformed edit batch", {{"why", why}});
  std::abort();
}

std::uint32_t id_at(const boost::json::array& a, std::size_t i) {
  if (i >= a.size() || !a[i].is_int64() || a[i].get_int64() < 0) bad_batch("id expected");
  return static_cast<std::uint32_t>(a[i].get_int64());
}

std::string string_at(const boost::json::array& a, std::size_t i) {
  if (i >= a.size() || !a[i].is_string()) bad_batch("string expected");
  return std::string(a[i].get_string());
}

std::vector<std::uint32_t> ids_at(const boost::json::array& a, std::size_t i) {
  if (i >= a.size() || !a[i].is_array()) bad_batch("id list expected");
  std::vector<std::uint32_t> ids;
  for (std::size_t k = 0; k < a[i].get_array().size(); ++k)
    ids.push_back(id_at(a[i].get_array(), k));
  return ids;
}

// One compound selector: tag, ids, classes and attribute tests that one element must all pass.
struct Compound {
  std::string tag;
  std::vector<std::string> ids;
  std::vector<std::string> classes;
  std::vector<std::pair<std::string, std::optional<std::string>>> attributes;
};

std::vector<Compound> parse_selector(std::string_view s) {
  std::vector<Compound> out;
  std::size_t i = 0;
  auto ident = [&] {
    auto start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '_'))
      ++i;
    return std::string(s.substr(start, i - start));
  };
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ')
      ++i;
    if (i == s.size()) break;
    Compound c;
    c.tag = ident();
    while (i < s.size() && s[i] != ' ') {
      char kind = s[i++];
      if (kind == '#') {
        c.ids.push_back(ident());
      } else if (kind == '.') {
        c.classes.push_back(ident());
      } else if (kind == '[') {
        auto close = s.find(']', i);
        if (close == std::string_view::npos) bad_batch("selector without ]");
        auto inside = s.substr(i, close - i);
        // Continues after the bracket, so spaces inside an attribute test do not end the compound.
        i = close + 1;
        auto eq = inside.find('=');
        if (eq == std::string_view::npos) {
          c.attributes.emplace_back(std::string(inside), std::nullopt);
        } else {
          auto value = inside.substr(eq + 1);
          if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
            value = value.substr(1, value.size() - 2);
          }
          c.attributes.emplace_back(std::string(inside.substr(0, eq)), std::string(value));
        }
      } else {
        bad_batch("unsupported selector");
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

HeadlessHost::HeadlessHost(boost::asio::any_io_executor executor, Node root_node)
    : executor_(executor), dom_(executor, *this, std::move(root_node)) {
  // No edit creates the root, so it has to exist before the first insert names it as parent. It
  // mirrors the div with id main that page_shell puts in the body.
  MirrorNode main;
  main.tag = "div";
  main.attributes.push_back({"id", "main"});
  nodes_.emplace(root, std::move(main));
}

HeadlessHost::~HeadlessHost() = default;

const HeadlessHost::MirrorNode* HeadlessHost::node(NodeId id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second;
}

void HeadlessHost::apply_edits(std::string batch) {
  ++batches_;
  last_batch_ = batch;
  boost::system::error_code ec;
  auto parsed = boost::json::parse(batch, ec);
  if (ec || !parsed.is_array()) bad_batch("not a JSON array");
  // Collected during the batch and reported after it, because a listener may be registered before
  // its element is inserted.
  std::vector<NodeId> mounted;
  for (const auto& edit : parsed.get_array()) {
    if (!edit.is_array() || edit.get_array().empty()) bad_batch("edit is not an array");
    apply_edit(edit.get_array(), mounted);
  }
  // The page reports "mounted" once the batch is in the document, through its message channel: later.
  for (auto id : mounted) {
    boost::asio::post(executor_, [this, id, token = lifetime_.token()] {
      // The host may be gone by the time this runs, so the token is tested before any member is
      // touched. The node may also have been removed or never attached; then nothing is sent. The
      // event goes to this one node and does not bubble.
      if (token.alive() && connected(id)) deliver(id, "mounted", {});
    });
  }
}

// Applies one edit to the mirror. Apart from the create edits, the node ids an edit names must
// already exist: nodes_.at throws for an unknown one, and an unknown id in an insert list aborts.
void HeadlessHost::apply_edit(const boost::json::array& e, std::vector<NodeId>& mounted) {
  auto op = string_at(e, 0);
  if (op == "ce" || op == "ct") {
    auto id = id_at(e, 1);
    if (nodes_.contains(id)) bad_batch("id created twice");
    MirrorNode n;
    n.is_text = op == "ct";
    (n.is_text ? n.text : n.tag) = string_at(e, 2);
    // The new node has no parent yet, so it stays out of queries that start at the root until an
    // insert places it.
    nodes_.emplace(id, std::move(n));
    ++created_;
  } else if (op == "sa" || op == "ra") {
    auto& n = nodes_.at(id_at(e, 1));
    auto name = string_at(e, 2);
    auto it = std::find_if(n.attributes.begin(), n.attributes.end(), [&](const auto& a) { return a.name == name; });
    if (op == "ra") {
      if (it != n.attributes.end()) n.attributes.erase(it);
    } else if (it != n.attributes.end()) {
      it->value = string_at(e, 3);
    } else {
      n.attributes.push_back({name, string_at(e, 3)});
    }
  } else if (op == "st") {
    nodes_.at(id_at(e, 1)).text = string_at(e, 2);
  } else if (op == "sh") {
    auto id = id_at(e, 1);
    // A copy, because forget detaches each child and so erases it from the list that would
    // otherwise be iterated.
    auto children = nodes_.at(id).children;
    for (auto c : children)
      forget(c);
    auto& n = nodes_.at(id);
    n.children.clear();
    auto html = string_at(e, 2);
    // Empty markup is stored as no markup, so that collect_text goes back to reading the children.
    n.inner_html = html.empty() ? std::nullopt : std::optional(html);
  } else if (op == "in" || op == "mv") {
    auto parent = id_at(e, 1);
    auto before = id_at(e, 2);
    for (auto id : ids_at(e, 3)) {
      if (!nodes_.contains(id)) bad_batch("insert of an unknown id");
      // Counts ids, not edits: one move edit with three ids adds 3. The removal count works alike
      // and leaves out descendants that go with a listed node.
      if (op == "mv") ++moved_;
      place(parent, before, id);
    }
  } else if (op == "rm") {
    for (auto id : ids_at(e, 1)) {
      forget(id);
      ++removed_;
    }
  } else if (op == "ls") {
    auto id = id_at(e, 1);
    auto name = string_at(e, 2);
    if (e.size() < 4 || !e[3].is_int64()) bad_batch("listen flags expected");
    // Registering the same event name again replaces the flags.
    nodes_.at(id).listeners[name] = static_cast<int>(e[3].get_int64());
    if (name == "mounted") mounted.push_back(id);
  } else if (op == "ul") {
    nodes_.at(id_at(e, 1)).listeners.erase(string_at(e, 2));
  } else {
    bad_batch("unknown edit");
  }
}

void HeadlessHost::detach(NodeId id) {
  auto& n = nodes_.at(id);
  // Covers nodes that were created but not yet placed, and the root.
  if (!n.parent) return;
  auto& siblings = nodes_.at(*n.parent).children;
  std::erase(siblings, id);
  n.parent.reset();
}

void HeadlessHost::place(NodeId parent, NodeId before, NodeId id) {
  // Detaching comes first, since it can shift the same sibling list and would invalidate a
  // position found earlier. Moving 3 before 1 in [1, 2, 3] goes through [1, 2] to [3, 1, 2].
  // Placing a list one by one before the same node keeps the list's order.
  detach(id);
  auto& siblings = nodes_.at(parent).children;
  auto at = before == 0 ? siblings.end() : std::find(siblings.begin(), siblings.end(), before);
  if (before != 0 && at == siblings.end()) bad_batch("insert before a node that is not a child");
  siblings.insert(at, id);
  nodes_.at(id).parent = parent;
}

// Removes the node and its whole subtree from the map. Children are forgotten from a copy of the
// list, because each one erases itself from the real list, and the node's own entry must last
// until they have done so.
void HeadlessHost::forget(NodeId id) {
  detach(id);
  auto children = nodes_.at(id).children;
  for (auto c : children)
    forget(c);
  nodes_.erase(id);
}

// Follows parent links until the root is reached. An unknown id and a subtree that was never
// attached both give false.
bool HeadlessHost::connected(NodeId id) const {
  for (auto* n = node(id); n != nullptr; n = n->parent ? node(*n->parent) : nullptr) {
    if (id == root) return true;
    if (!n->parent) return false;
    id = *n->parent;
  }
  return false;
}

std::string HeadlessHost::tag(NodeId id) const {
  auto* n = node(id);
  return n == nullptr ? std::string() : n->tag;
}

void HeadlessHost::collect_text(NodeId id, std::string& out) const {
  auto* n = node(id);
  if (n == nullptr) return;
  if (n->is_text) {
    out += n->text;
    return;
  }
  // Markup takes the place of children here: when it is set, the children are not visited.
  if (n->inner_html) {
    // Markup without its tags, which is what textContent gives for simple markup.
    bool in_tag = false;
    for (char c : *n->inner_html) {
      if (c == '<') in_tag = true;
      if (!in_tag) out.push_back(c);
      if (c == '>') in_tag = false;
    }
    return;
  }
  for (auto c : n->children)
    collect_text(c, out);
}

std::string HeadlessHost::text(NodeId id) const {
  std::string out;
  collect_text(id, out);
  return out;
}

std::optional<std::string> HeadlessHost::attribute(NodeId id, std::string_view name) const {
  auto* n = node(id);
  if (n == nullptr) return std::nullopt;
  for (const auto& a : n->attributes) {
    if (a.name == name) return a.value;
  }
  return std::nullopt;
}

std::optional<std::string> HeadlessHost::inner_html(NodeId id) const {
  auto* n = node(id);
  return n == nullptr ? std::nullopt : n->inner_html;
}

std::vector<HeadlessHost::NodeId> HeadlessHost::children(NodeId id) const {
  auto* n = node(id);
  return n == nullptr ? std::vector<NodeId>() : n->children;
}

// Returns matches in document order, parents before their children. The root takes no part, either
// as a result or as an ancestor.
std::vector<HeadlessHost::NodeId> HeadlessHost::find_all(std::string_view selector) const {
  auto compounds = parse_selector(selector);
  auto matches = [&](NodeId id, const Compound& c) {
    auto* n = node(id);
    if (n == nullptr || n->is_text) return false;
    if (!c.tag.empty() && c.tag != n->tag) return false;
    for (const auto& want : c.ids) {
      if (attribute(id, "id") != want) return false;
    }
    auto classes = attribute(id, "class").value_or("");
    for (const auto& want : c.classes) {
      bool found = false;
      std::size_t start = 0;
      // Compares whole words of the class attribute. With "a b" the words start at 0 and 2, and
      // the next start, 4, is past the size 3 and ends the loop. A test for a does not match the
      // class ab.
      while (start <= classes.size()) {
        auto end = classes.find(' ', start);
        if (end == std::string::npos) end = classes.size();
        if (classes.compare(start, end - start, want) == 0 && end - start == want.size()) found = true;
        start = end + 1;
      }
      if (!found) return false;
    }
    for (const auto& [name, value] : c.attributes) {
      auto have = attribute(id, name);
      if (!have || (value && *have != *value)) return false;
    }
    return true;
  };
  std::vector<NodeId> out;
  if (compounds.empty()) return out;
  std::function<void(NodeId)> walk = [&](NodeId id) {
    for (auto child : node(id)->children) {
      if (matches(child, compounds.back())) {
        // The remaining compounds must match ancestors, nearest first.
        auto want = compounds.size() - 1;
        for (auto a = node(child)->parent; want > 0 && a && *a != root; a = node(*a)->parent) {
          // Each ancestor can satisfy at most one compound. For "form div input" want starts at 2,
          // drops to 1 at the nearest div and to 0 at a form above it; ancestors that do not match
          // are passed over.
          if (matches(*a, compounds[want - 1])) --want;
        }
        if (want == 0) out.push_back(child);
      }
      walk(child);
    }
  };
  walk(root);
  return out;
}

std::optional<HeadlessHost::NodeId> HeadlessHost::find(std::string_view selector) const {
  auto all = find_all(selector);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Bubbles an event from the target to the top. The path is fixed before the first delivery, and
// each node is looked up again on its turn, so a removal during delivery ends the walk. Returns
// whether a listener that was reached asks to prevent the default; that comes from its flags, not
// from what the handler does.
bool HeadlessHost::fire(NodeId target, std::string_view type, boost::json::object data) {
  bool prevented = false;
  std::vector<NodeId> path;
  for (std::optional<NodeId> at = target; at && node(*at) != nullptr; at = node(*at)->parent)
    path.push_back(*at);
  for (auto id : path) {
    auto* n = node(id);
    if (n == nullptr) break;
    auto it = n->listeners.find(type);
    if (it == n->listeners.end()) continue;
    // Copied before delivery, because a handler may lead to edits that remove this listener.
    auto flags = it->second;
    if (flags & 1) prevented = true;
    deliver(id, type, data);
    if (flags & 2) break;
  }
  return prevented;
}

void HeadlessHost::deliver(NodeId id, std::string_view type, const boost::json::object& data) {
  boost::json::object message{{"t", "event"}, {"id", id}, {"name", type}, {"data", data}};
  dom_.handle_message(boost::json::serialize(message));
}

bool HeadlessHost::click(NodeId target, int button) {
  return fire(target, "click", {{"button", button}});
}

bool HeadlessHost::input(NodeId target, std::string value) {
  // Remembers the typed value so that a later submit sends it in preference to the value
  // attribute.
  nodes_.at(target).value = value;
  return fire(target, "input", {{"value", value}});
}

bool HeadlessHost::keydown(NodeId target, std::string key) {
  return fire(target, "keydown", {{"key", key}});
}

// Walks the subtree in document order and takes named input, textarea and select elements. Typed
// input wins, then the value attribute, then an empty string.
void HeadlessHost::collect_form(NodeId id, std::vector<std::pair<std::string, std::string>>& out) const {
  auto* n = node(id);
  if (n == nullptr || n->is_text) return;
  auto name = attribute(id, "name");
  if (name && (n->tag == "input" || n->tag == "textarea" || n->tag == "select")) {
    out.emplace_back(*name, n->value.value_or(attribute(id, "value").value_or("")));
  }
  for (auto c : n->children)
    collect_form(c, out);
}

bool HeadlessHost::submit(NodeId form) {
  std::vector<std::pair<std::string, std::string>> values;
  collect_form(form, values);
  boost::json::array pairs;
  for (auto& [k, v] : values)
    pairs.push_back(boost::json::array{boost::json::string(k), boost::json::string(v)});
  return fire(form, "submit", {{"form", std::move(pairs)}});
}

bool HeadlessHost::scroll(NodeId target, const ScrollMetrics& m) {
  boost::json::object metrics{{"top", m.top},
                              {"left", m.left},
                              {"height", m.height},
                              {"width", m.width},
                              {"client_height", m.client_height},
                              {"client_width", m.client_width}};
  return fire(target, "scroll", {{"scroll", std::move(metrics)}});
}

std::shared_ptr<std::optional<Response>> HeadlessHost::request(std::string method, std::string uri, Headers headers,
                                                               std::string body) {
  // Shared with the responder so that the answer can arrive after this method returns. The caller
  // sees an empty optional until then.
  auto answer = std::make_shared<std::optional<Response>>();
  dom_.handle_request(Request{std::move(method), std::move(uri), std::move(headers), std::move(body)},
                      Responder([answer](Response r) { *answer = std::move(r); }));
  return answer;
}

void HeadlessHost::evaluate(std::uint64_t id, std::string script) {
  // Scripts are recorded, not run. A caller waiting in Page::eval resumes after answer_evaluation
  // is called with the same id; id 0 comes from Page::run, which waits for no answer.
  evaluations_.push_back({id, std::move(script)});
}

void HeadlessHost::answer_evaluation(std::uint64_t id, const Result<boost::json::value>& result) {
  boost::json::object message{{"t", "eval"}, {"id", id}, {"ok", result.has_value()}};
  if (result) {
    message["value"] = *result;
  } else {
    message["error"] = result.error().chain_text();
  }
  dom_.handle_message(boost::json::serialize(message));
}

}  // namespace zirk::reactive
