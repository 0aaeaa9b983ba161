#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "reactive/node.hpp"
#include "reactive/page.hpp"
#include "reactive/request.hpp"
#include "reactive/scope.hpp"
#include "runtime/lifetime.hpp"

namespace zirk::reactive {

namespace detail {
struct Mounted;
class EditWriter;
}  // namespace detail

// Where the page lives: a webview, or a DOM mirror in tests.
class Host {
 public:
  virtual ~Host() = default;
  // One frame's edits as the JSON array the page runtime applies; at most one call per frame.
  virtual void apply_edits(std::string batch) = 0;
  // Evaluates `script` as the body of an async function; the page answers through VirtualDom::handle_message.
  virtual void evaluate(std::uint64_t id, std::string script) = 0;
};

// Renders a component tree into edit batches for a host, and takes the page's events and requests back. It lives
// on the main thread, as does everything it runs; re-renders are batched into one frame posted to the executor.
class VirtualDom final : private detail::ScopeHost {
 public:
  VirtualDom(boost::asio::any_io_executor executor, Host& host, Node root);
  ~VirtualDom();
  VirtualDom(const VirtualDom&) = delete;
  VirtualDom& operator=(const VirtualDom&) = delete;

  // Mounts the root and sends the first batch. Called once.
  void rebuild();
  // Runs the pending frame now: renders dirty components, sends the edits, runs effects.
  void render_frame();
  // A message the page runtime posted: an event or the answer to a script evaluation. Malformed ones are dropped.
  void handle_message(std::string_view json);
  // Hands the request to the handler named by its first path segment; with none, answers 404.
  void handle_request(const Request& request, Responder responder);

  // Evaluates scripts in the page, as components do through their scope.
  Page page() const { return Page(bridge_); }

  std::size_t mounted_components() const { return scopes_.size(); }

 private:
  // ScopeHost
  boost::asio::any_io_executor executor() const override { return executor_; }
  void mark_dirty(Scope& scope) override;
  void queue_effect(std::weak_ptr<detail::Effect> effect) override;
  void add_request_handler(std::string name, std::uint64_t scope_id, RequestHandler handler) override;
  void remove_request_handlers(std::uint64_t scope_id) override;
  std::weak_ptr<detail::Bridge> bridge() const override { return bridge_; }

  void schedule_frame();
  void dispatch_event(std::uint32_t element, const Event& event);

  // Tree building and diffing.
  std::unique_ptr<detail::Mounted> create(Node&& node, detail::Mounted* parent, Scope* owner);
  void diff(std::unique_ptr<detail::Mounted>& slot, Node&& node, Scope* owner);
  void replace(std::unique_ptr<detail::Mounted>& slot, Node&& node, Scope* owner);
  void diff_element(detail::Mounted& m, ElementData&& next, Scope* owner);
  void diff_children(detail::Mounted& parent, std::vector<Node>&& next, Scope* owner);
  void diff_keyed(detail::Mounted& parent, std::vector<Node>&& next, Scope* owner);
  void rerender(Scope& scope);
  void remove(detail::Mounted& m);
  void unmount(detail::Mounted& m);
  void emit_listen(std::uint32_t id, const Listener& listener);

  boost::asio::any_io_executor executor_;
  Host& host_;
  std::shared_ptr<detail::Bridge> bridge_;
  std::unique_ptr<detail::EditWriter> edits_;
  std::unique_ptr<detail::Mounted> root_;
  Node root_node_;
  std::uint32_t next_element_id_ = 1;
  std::uint64_t next_scope_id_ = 1;
  std::unordered_map<std::uint64_t, Scope*> scopes_;
  std::unordered_map<std::uint32_t, detail::Mounted*> elements_;
  std::set<std::pair<std::uint32_t, std::uint64_t>> dirty_;
  std::unordered_set<std::uint64_t> rendered_;
  std::vector<std::weak_ptr<detail::Effect>> effects_;
  struct NamedHandler {
    std::uint64_t scope_id;
    RequestHandler handler;
  };
  std::unordered_map<std::string, NamedHandler> request_handlers_;
  bool frame_scheduled_ = false;
  runtime::Lifetime lifetime_;
};

}  // namespace zirk::reactive
