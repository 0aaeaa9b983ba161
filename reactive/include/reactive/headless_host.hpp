#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"
#include "reactive/dom.hpp"
#include "runtime/lifetime.hpp"

namespace zirk::reactive {

// A host without a webview: it keeps a mirror of the page's DOM built from the same edit batches the page runtime
// applies, and delivers events and requests the way the page runtime does. For tests and benchmarks.
class HeadlessHost final : public Host {
 public:
  using NodeId = std::uint32_t;
  static constexpr NodeId root = 0;

  HeadlessHost(boost::asio::any_io_executor executor, Node root_node);
  ~HeadlessHost() override;

  VirtualDom& dom() { return dom_; }
  // Mounts the root component and applies the first batch.
  void start() { dom_.rebuild(); }

  // Host
  void apply_edits(std::string batch) override;
  void evaluate(std::uint64_t id, std::string script) override;

  // The mirror. Selectors: a tag, #id, .class, [attr] and [attr=value], compounded, with descendant combinators.
  std::optional<NodeId> find(std::string_view selector) const;
  std::vector<NodeId> find_all(std::string_view selector) const;
  bool exists(NodeId id) const { return nodes_.contains(id); }
  std::string tag(NodeId id) const;
  // The text content, as the page's textContent gives it.
  std::string text(NodeId id) const;
  std::optional<std::string> attribute(NodeId id, std::string_view name) const;
  std::optional<std::string> inner_html(NodeId id) const;
  std::vector<NodeId> children(NodeId id) const;

  // Delivers an event at `target` the way the page's delegation does: up the ancestors, to every listener of the
  // type, until one stops propagation. Returns whether a listener prevented the default action.
  bool fire(NodeId target, std::string_view type, boost::json::object data = {});
  bool click(NodeId target, int button = 0);
  // Sets the field's value, as typing does, and fires "input".
  bool input(NodeId target, std::string value);
  bool keydown(NodeId target, std::string key);
  // Fires "submit" on the form with the values of its named fields, in document order.
  bool submit(NodeId form);
  bool scroll(NodeId target, const ScrollMetrics& metrics);

  // Issues a request as the page would under its own origin; the response appears when the handler answers.
  std::shared_ptr<std::optional<Response>> request(std::string method, std::string uri, Headers headers = {},
                                                   std::string body = {});

  struct Evaluation {
    std::uint64_t id;  // 0: nobody waits for the result
    std::string script;
  };
  const std::vector<Evaluation>& evaluations() const { return evaluations_; }
  void answer_evaluation(std::uint64_t id, const Result<boost::json::value>& result);

  // Counts over every batch applied so far.
  std::size_t batches() const { return batches_; }
  std::size_t created() const { return created_; }
  std::size_t moved() const { return moved_; }
  std::size_t removed() const { return removed_; }
  const std::string& last_batch() const { return last_batch_; }

 private:
  struct MirrorNode {
    bool is_text = false;
    std::string tag;
    std::string text;
    std::vector<Attribute> attributes;
    std::optional<std::string> inner_html;
    std::optional<std::string> value;
    std::optional<NodeId> parent;
    std::vector<NodeId> children;
    std::map<std::string, int, std::less<>> listeners;
  };

  void apply_edit(const boost::json::array& edit, std::vector<NodeId>& mounted);
  // Posts one event to the element's listener, as the page does.
  void deliver(NodeId id, std::string_view type, const boost::json::object& data);
  void detach(NodeId id);
  void forget(NodeId id);
  void place(NodeId parent, NodeId before, NodeId id);
  bool connected(NodeId id) const;
  void collect_text(NodeId id, std::string& out) const;
  void collect_form(NodeId id, std::vector<std::pair<std::string, std::string>>& out) const;
  const MirrorNode* node(NodeId id) const;

  boost::asio::any_io_executor executor_;
  std::unordered_map<NodeId, MirrorNode> nodes_;
  std::vector<Evaluation> evaluations_;
  std::size_t batches_ = 0;
  std::size_t created_ = 0;
  std::size_t moved_ = 0;
  std::size_t removed_ = 0;
  std::string last_batch_;
  VirtualDom dom_;
  runtime::Lifetime lifetime_;
};

}  // namespace zirk::reactive
