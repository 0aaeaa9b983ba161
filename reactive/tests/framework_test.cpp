/*
 * Drives components through a headless host on one event loop and checks what they render, how
 * often, and which elements survive. A typical case mounts a root, acts through clicks, signal
 * writes or channel sends, and then calls settle() or run_until(), because the page follows a
 * write only once the queued handlers have run. Namespace-level counters and signal handles let a
 * case look inside a component function; they outlive the host, so cases reset the counters they
 * compare.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "reactive/headless_host.hpp"
#include "reactive/tasks.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace zirk::reactive {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Framework : public ::testing::Test {
 protected:
  // Runs every ready handler, frames included, until nothing is left to do now.
  void settle() {
    // An io_context that ran out of work stays stopped, and poll() would then return 0 without
    // running a handler queued since.
    io.restart();
    // A timer that has not expired is not ready, so this returns while it still waits; work behind
    // a timer needs run_until().
    while (io.poll() > 0) {
    }
  }
  // Runs handlers until `done` holds; gives up after 20 s so that a broken case fails instead of hanging.
  template <class Done>
  bool run_until(Done done) {
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The wait is capped at 100 ms so that the deadline is looked at even while no handler is due.
    while (!done() && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(100ms);
    return done();
  }
  // The returned reference holds until the next mount or a reset of `host`. Work that start()
  // queued has already run when the test gets it.
  HeadlessHost& mount(Node root) {
    host = std::make_unique<HeadlessHost>(io.get_executor(), std::move(root));
    host->start();
    settle();
    return *host;
  }
  // A missing element is recorded as a failure and the root is returned in its place, so the case
  // goes on instead of reading an empty optional.
  HeadlessHost::NodeId find(std::string_view selector) {
    auto id = host->find(selector);
    EXPECT_TRUE(id.has_value()) << selector;
    return id.value_or(HeadlessHost::root);
  }

  // Declared before `host` because members are destroyed in reverse order: the host must go while
  // the context behind its executor still exists.
  asio::io_context io;
  std::unique_ptr<HeadlessHost> host;
};

// --- hooks keep their order and state across renders ---

int counter_renders = 0;
int counter_effect_runs = 0;

// The hook calls carry no name or key, so a mix-up of their state between renders would show in
// the text. The render reads all three values and thereby subscribes to them, while the click
// handler peeks.
Node Counter(Scope& s, const NoProps&) {
  ++counter_renders;
  auto count = s.use_signal([] { return 0; });
  auto label = s.use_signal([] { return std::string("clicks"); });
  auto doubled = s.use_memo([count] { return count() * 2; });
  s.use_effect([count] {
    // The value is not used; the read alone subscribes the effect to `count`.
    count.read();
    ++counter_effect_runs;
  });
  return el("div").children({
      el("button").attr("id", "inc").on("click", [count](const Event&) { count.set(count.peek() + 1); }),
      el("span").attr("id", "out").child(text(label() + "=" + std::to_string(count()))),
      el("span").attr("id", "twice").child(text(std::to_string(doubled()))),
  });
}

TEST_F(Framework, HookStateSurvivesRerendersAndWritesBatchIntoOneFrame) {
  counter_renders = counter_effect_runs = 0;
  auto& h = mount(component(Counter, NoProps{}));
  EXPECT_EQ(h.text(find("#out")), "clicks=0");
  EXPECT_EQ(counter_effect_runs, 1);
  auto out = find("#out");
  // Taken after the mount, so that the comparison below counts just the batch caused by the
  // clicks.
  auto batches = h.batches();

  // No handler of the loop runs between the two clicks. The second one still peeks the 1 that the
  // first wrote and stores 2, so the memo gives 4 and a single frame shows both writes.
  h.click(find("#inc"));
  h.click(find("#inc"));
  settle();
  EXPECT_EQ(h.text(find("#out")), "clicks=2");
  EXPECT_EQ(h.text(find("#twice")), "4");
  EXPECT_EQ(counter_renders, 2) << "two writes in one frame give one render";
  EXPECT_EQ(h.batches(), batches + 1);
  EXPECT_EQ(counter_effect_runs, 2);
  EXPECT_EQ(find("#out"), out) << "the span is updated, not recreated";
}

// The first run calls one hook. After the click `flip` is true and the next run calls two, which
// breaks the rule that a component calls the same hooks in the same order on every render.
Node Fickle(Scope& s, const NoProps&) {
  auto flip = s.use_signal([] { return false; });
  if (flip()) s.use_signal([] { return 1; });
  return el("button").attr("id", "flip").on("click", [flip](const Event&) { flip.set(true); });
}

// The statement runs in a child process that has to die with the given text on stderr. The host
// mounted there does not exist in this process, so nothing after the macro may use it.
TEST_F(Framework, HooksCalledInAnotherNumberStopTheProgram) {
  EXPECT_DEATH(
      {
        auto& h = mount(component(Fickle, NoProps{}));
        h.click(find("#flip"));
        settle();
      },
      "another order or number");
}

// --- properties compared with ==, children as properties, peek does not subscribe ---

struct LabelProps {
  std::string label;
  // The defaulted comparison includes this node. Parent builds a new one on each render, so Label
  // can be skipped only because two separately built nodes with the same content compare equal.
  Node children;
  friend bool operator==(const LabelProps&, const LabelProps&) = default;
};

int label_renders = 0;

Node Label(Scope&, const LabelProps& p) {
  ++label_renders;
  return el("p").attr("class", "label").children({text(p.label), p.children});
}

// The render subscribes to `tick` and `label` but peeks `quiet`. A write to `quiet` alone
// therefore leaves the old number on the page until something else causes a render.
Node Parent(Scope& s, const NoProps&) {
  auto tick = s.use_signal([] { return 0; });
  auto label = s.use_signal([] { return std::string("a"); });
  auto quiet = s.use_signal([] { return 0; });
  return fragment({
      el("button").attr("id", "tick").on("click", [tick](const Event&) { tick.set(tick.peek() + 1); }),
      el("button").attr("id", "relabel").on("click", [label](const Event&) { label.set("b"); }),
      el("button").attr("id", "quiet").on("click", [quiet](const Event&) { quiet.set(quiet.peek() + 1); }),
      el("i").child(text(std::to_string(tick()) + "/" + std::to_string(quiet.peek()))),
      component(Label, LabelProps{label(), el("b").child(text("!"))}),
  });
}

TEST_F(Framework, ChildRendersOnlyWhenItsPropsDifferAndPeekDoesNotSubscribe) {
  label_renders = 0;
  auto& h = mount(component(Parent, NoProps{}));
  EXPECT_EQ(h.text(find("p.label")), "a!");
  h.click(find("#tick"));
  settle();
  // The changed text proves that Parent ran again. It built LabelProps equal to the previous ones,
  // label "a" and the same child, so Label kept its count of 1.
  EXPECT_EQ(h.text(find("i")), "1/0");
  EXPECT_EQ(label_renders, 1);
  h.click(find("#relabel"));
  settle();
  EXPECT_EQ(h.text(find("p.label")), "b!");
  EXPECT_EQ(label_renders, 2);
  auto batches = h.batches();
  h.click(find("#quiet"));
  settle();
  // `quiet` now holds 1, but no batch was sent and the page goes on showing 0.
  EXPECT_EQ(h.batches(), batches) << "a peeked signal does not re-render";
}

// --- a memo kept in place, and nodes a parent keeps between renders ---

std::optional<Signal<std::vector<int>>> evens_source;
int evens_updates = 0;
int evens_renders = 0;

// The component reads `evens` and not `source`, so a write to the source reaches it through the
// memo alone. That separates the two counters: updates count the memo's runs, renders count the
// times its value really changed.
Node EvenEntries(Scope& s, const NoProps&) {
  ++evens_renders;
  auto source = s.use_signal([] { return std::vector<int>{1, 2, 3}; });
  evens_source = source;
  // The even entries of the source; the update reports a change only when they differ.
  auto evens = s.use_memo_in_place(std::vector<int>{-1}, [source](std::vector<int>& kept) {
    ++evens_updates;
    std::vector<int> fresh;
    for (int v : source())
      if (v % 2 == 0) fresh.push_back(v);
    // Traced through the test: {1, 2, 3} gives {2}, which differs from the initial {-1}, so it is
    // stored. Adding 5 gives {2} again and returns false. Adding 8 gives {2, 8} and returns true.
    if (fresh == kept) return false;
    kept = std::move(fresh);
    return true;
  });
  std::string shown;
  for (int v : evens())
    shown += std::to_string(v) + " ";
  // The attribute holds the address of the vector object itself, not of its elements, so it stays
  // the same when the elements are reallocated and changes if the memo swaps in another object.
  return el("p")
      .attr("id", "evens")
      .attr("data-at", std::to_string(reinterpret_cast<std::uintptr_t>(&evens.peek())))
      .child(text(shown));
}

TEST_F(Framework, InPlaceMemoUpdatesItsOwnValueAndWakesReadersOnlyWhenItChanged) {
  evens_updates = evens_renders = 0;
  auto& h = mount(component(EvenEntries, NoProps{}));
  EXPECT_EQ(h.text(find("#evens")), "2 ") << "the first update runs on the initial value at mount";
  EXPECT_EQ(evens_updates, 1);
  auto at = h.attribute(find("#evens"), "data-at");

  // The handle was stored by the component's render, so it can be used only after the mount. This
  // write runs the memo a second time, while the render count stays at 1.
  evens_source->update([](std::vector<int>& v) { v.push_back(5); });
  settle();
  EXPECT_EQ(evens_updates, 2);
  EXPECT_EQ(evens_renders, 1) << "an update that changed nothing wakes no reader";

  evens_source->update([](std::vector<int>& v) { v.push_back(8); });
  settle();
  EXPECT_EQ(h.text(find("#evens")), "2 8 ");
  EXPECT_EQ(evens_renders, 2);
  EXPECT_EQ(h.attribute(find("#evens"), "data-at"), at) << "the value is kept in place, not replaced";
}

int compared_props = 0;

struct CountedProps {
  std::string label;
  // Counting inside the comparison makes visible whether the framework compared properties at all,
  // which the render count cannot tell: a child is skipped both when its properties are equal and
  // when they were not looked at.
  friend bool operator==(const CountedProps& a, const CountedProps& b) {
    ++compared_props;
    return a.label == b.label;
  }
};

int counted_renders = 0;

Node Counted(Scope&, const CountedProps& p) {
  ++counted_renders;
  return el("span").attr("class", "counted").child(text(p.label));
}

std::optional<Signal<int>> keeper_tick;

// Keeps the node it built for its child and hands the same one back while the label is the same.
Node Keeper(Scope& s, const NoProps&) {
  auto tick = s.use_signal([] { return 0; });
  keeper_tick = tick;
  // The initializer runs on the first render only, so later renders peek the same node. The last
  // child below is built anew each time from equal properties, which gives the test one child of
  // either kind.
  auto kept = s.use_signal([] { return component(Counted, CountedProps{"kept"}); });
  return el("div")
      .child(text(std::to_string(tick())))
      .child(kept.peek())
      .child(component(Counted, CountedProps{"new"}));
}

// Needs no host, since a node carries its component and properties before it is mounted. Label
// takes another properties type than Counted, so a non-null answer for it would point at a struct
// of the wrong type.
TEST(PropsOf, GivesTheMadeOfPropertiesOnlyForTheComponentAsked) {
  auto node = component(Counted, CountedProps{"kept"});
  ASSERT_NE(props_of(node, Counted), nullptr);
  EXPECT_EQ(props_of(node, Counted)->label, "kept");
  EXPECT_EQ(props_of(node, Label), nullptr) << "another component";
  EXPECT_EQ(props_of(el("span"), Counted), nullptr) << "an element";
  EXPECT_EQ(props_of(Node(), Counted), nullptr) << "an empty node";
}

TEST_F(Framework, ANodeHandedBackUnchangedIsKeptWithoutComparingItsProperties) {
  counted_renders = 0;
  mount(component(Keeper, NoProps{}));
  EXPECT_EQ(counted_renders, 2);
  // Cleared after the mount, so that only comparisons made by the coming render are counted: none
  // for the node handed back, one for "new" against "new".
  compared_props = 0;
  keeper_tick->set(1);
  settle();
  EXPECT_EQ(counted_renders, 2) << "neither child renders again";
  EXPECT_EQ(compared_props, 1) << "only the freshly built node's properties are compared";
}

// --- keyed lists ---

std::optional<Signal<std::vector<int>>> rows_signal;

// Both the key and the data-row attribute come from the row's number. The key ties an element to
// its row across renders, and the attribute lets the test recognise a row it has no id for.
Node Rows(Scope& s, const NoProps&) {
  auto rows = s.use_signal([] { return std::vector<int>{1, 2, 3, 4, 5}; });
  rows_signal = rows;
  std::vector<Node> items;
  for (int r : rows()) {
    items.push_back(
        el("li").attr("data-row", std::to_string(r)).child(text("row " + std::to_string(r))).key(std::to_string(r)));
  }
  return el("ul").children(std::move(items));
}

TEST_F(Framework, KeyedReorderMovesElementsInsteadOfRecreatingThem) {
  auto& h = mount(component(Rows, NoProps{}));
  auto ids = h.find_all("li");
  ASSERT_EQ(ids.size(), 5u);
  // The host's count of created elements so far; a reorder has to leave it unchanged.
  auto created = h.created();

  auto rows = *rows_signal;
  rows.set({5, 3, 1, 2, 4});
  settle();
  auto after = h.find_all("li");
  ASSERT_EQ(after.size(), 5u);
  // Row r began at ids[r - 1], so the new order 5, 3, 1, 2, 4 reads as old positions 4, 2, 0, 1,
  // 3. The longest run already in order is 0, 1, 3, and the other two elements have to move.
  EXPECT_EQ(after, (std::vector<HeadlessHost::NodeId>{ids[4], ids[2], ids[0], ids[1], ids[3]}));
  EXPECT_EQ(h.created(), created) << "no element was created for a reorder";
  EXPECT_EQ(h.moved(), 2u) << "1, 2, 4 stay in order; 5 and 3 move";

  // Mixes the three kinds of change in one update: 3 and 1 keep their elements, 6 gets a new one
  // between them, and 5, 2 and 4 go away.
  rows.set({3, 6, 1});
  settle();
  after = h.find_all("li");
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], ids[2]);
  EXPECT_EQ(after[2], ids[0]);
  EXPECT_EQ(h.attribute(after[1], "data-row"), "6");
  EXPECT_EQ(h.text(find("ul")), "row 3row 6row 1");
}

// --- nodes inside fragments and components land between their siblings ---

struct Middle {
  std::vector<std::string> items;
  friend bool operator==(const Middle&, const Middle&) = default;
};

// Returns a fragment, so its items become direct children of the div in Sandwich, with no element
// of their own to hold the place.
Node MiddleList(Scope&, const Middle& p) {
  std::vector<Node> nodes;
  for (const auto& i : p.items)
    nodes.push_back(el("b").child(text(i)).key(i));
  return fragment(std::move(nodes));
}

// Between "<" and ">" stand a component that may render nothing and an empty fragment. With
// neither leaving an element behind, new items must still be put before ">" and not at the end of
// the div.
Node Sandwich(Scope& s, const NoProps&) {
  auto items = s.use_signal([] { return std::vector<std::string>{}; });
  auto step = s.use_signal([] { return 0; });
  return el("div")
      .attr("id", "sandwich")
      .children({
          el("i").child(text("<")).on(
              "click",
              [items, step](const Event&) {
                // The four lists cover filling an empty place, a reorder with an insertion in the
                // middle, emptying, and filling again. The index is taken modulo 4, so a fifth
                // click would start over with {"x", "y"}.
                static const std::vector<std::vector<std::string>> steps{{"x", "y"}, {"y", "w", "x"}, {}, {"q"}};
                items.set(steps[step.peek() % steps.size()]);
                step.set(step.peek() + 1);
              }),
          component(MiddleList, Middle{items()}),
          fragment({}),
          el("i").child(text(">")),
      });
}

TEST_F(Framework, NodesOfFragmentsAndComponentsKeepTheirPlaceAmongSiblings) {
  auto& h = mount(component(Sandwich, NoProps{}));
  auto sandwich = find("#sandwich");
  EXPECT_EQ(h.text(sandwich), "<>");
  // find("i") gives the "<" element, which has the click handler. Its step signal starts at 0, so
  // the texts must be listed in the order of `steps`.
  for (const char* want : {"<xy>", "<ywx>", "<>", "<q>"}) {
    h.click(find("i"));
    settle();
    EXPECT_EQ(h.text(sandwich), want);
  }
}

// --- a keyed wrapper remounts when its key changes ---

Node Tally(Scope& s, const NoProps&) {
  auto n = s.use_signal([] { return 0; });
  return el("button")
      .attr("id", "tally")
      .on("click", [n](const Event&) { n.set(n.peek() + 1); })
      .child(text(std::to_string(n())));
}

// The key is the text of `generation`. "next" turns "0" into "1" and so asks for another Tally,
// while "same" writes back the value it peeked and leaves the key as it was.
Node Keyed(Scope& s, const NoProps&) {
  auto generation = s.use_signal([] { return 0; });
  return fragment({
      el("a").attr("id", "next").on("click", [generation](const Event&) { generation.set(generation.peek() + 1); }),
      el("a").attr("id", "same").on("click", [generation](const Event&) { generation.set(generation.peek()); }),
      component(Tally, NoProps{}).key(std::to_string(generation())),
  });
}

TEST_F(Framework, KeyedWrapperRemountsWithFreshStateWhenItsKeyChanges) {
  auto& h = mount(component(Keyed, NoProps{}));
  h.click(find("#tally"));
  h.click(find("#tally"));
  settle();
  EXPECT_EQ(h.text(find("#tally")), "2");
  h.click(find("#same"));
  settle();
  EXPECT_EQ(h.text(find("#tally")), "2") << "same key keeps the state";
  // Kept to show below that the count went back to 0 in a new element, not in the old one with its
  // state cleared.
  auto before = find("#tally");
  h.click(find("#next"));
  settle();
  EXPECT_EQ(h.text(find("#tally")), "0");
  EXPECT_NE(find("#tally"), before);
  EXPECT_EQ(h.children(HeadlessHost::root).back(), find("#tally")) << "the new element takes the old one's place";
}

// --- tasks end with their component ---

struct TaskProbe {
  bool started = false;
  bool finished = false;
  bool cancelled = false;
};
TaskProbe probe;

// The timer is set to an hour, far beyond the test's run, so the coroutine can leave its wait only
// by being cancelled. The probe is global because it has to outlive the component that writes to
// it.
Node Sleeper(Scope& s, const NoProps&) {
  s.use_future([]() -> asio::awaitable<void> {
    probe.started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    try {
      co_await timer.async_wait(asio::use_awaitable);
      probe.finished = true;
    } catch (const boost::system::system_error& e) {
      // Another error code leaves the flag false. The rethrow lets the task end by the abort
      // instead of finishing as if it had completed.
      probe.cancelled = e.code() == asio::error::operation_aborted;
      throw;
    }
  });
  return el("span").attr("id", "sleeper");
}

// After the click the conditional gives an empty node in place of Sleeper, which unmounts it while
// Toggle itself stays.
Node Toggle(Scope& s, const NoProps&) {
  auto shown = s.use_signal([] { return true; });
  return el("div").children({
      el("button").attr("id", "hide").on("click", [shown](const Event&) { shown.set(false); }),
      shown() ? component(Sleeper, NoProps{}) : Node(),
  });
}

TEST_F(Framework, UnmountCancelsTheComponentsTasksAtTheirNextAwait) {
  probe = {};
  auto& h = mount(component(Toggle, NoProps{}));
  EXPECT_TRUE(probe.started);
  // Toggle and Sleeper; the empty node that later replaces Sleeper does not count as a component.
  EXPECT_EQ(h.dom().mounted_components(), 2u);
  h.click(find("#hide"));
  // This one call covers the whole chain: the render caused by the click, the unmount of Sleeper,
  // and the resumption of its coroutine with the abort.
  settle();
  EXPECT_FALSE(h.find("#sleeper").has_value());
  EXPECT_EQ(h.dom().mounted_components(), 1u);
  EXPECT_TRUE(probe.cancelled);
  EXPECT_FALSE(probe.finished);
}

// --- context ---

struct Session {
  std::string user;
};
std::vector<std::optional<std::string>> seen_users;

// Adds one entry per render and shows nothing, so the order of `seen_users` is the order in which
// the readers rendered.
Node Reader(Scope& s, const NoProps&) {
  auto session = s.use_context<Session>();
  seen_users.push_back(session ? std::optional(session->user) : std::nullopt);
  return Node();
}

Node Provider(Scope& s, const NoProps&) {
  s.provide_context(Session{"@alice:example.org"});
  return el("section").child(component(Reader, NoProps{}));
}

TEST_F(Framework, ContextComesFromTheNearestProviderAndIsNoneWithout) {
  seen_users.clear();
  // The first Reader is a sibling of Provider, not a descendant, so it gets no session even though
  // both share a fragment. The second is rendered inside Provider and sees its value.
  mount(fragment({component(Reader, NoProps{}), component(Provider, NoProps{})}));
  ASSERT_EQ(seen_users.size(), 2u);
  EXPECT_EQ(seen_users[0], std::nullopt);
  EXPECT_EQ(seen_users[1], "@alice:example.org");
}

// --- request handlers ---

Node Server(Scope& s, const NoProps&) {
  // Taken during the render and copied into the handler, which is called later, when `s` is no
  // longer at hand.
  auto spawner = s.spawner();
  s.use_request_handler("zirk-later", [spawner](const Request& request, Responder responder) {
    // The body and the responder are passed as parameters because those are kept in the
    // coroutine's frame. Captures would live in the lambda object, a temporary that is gone when
    // the timer expires, and `request` is a reference that need not outlast this call.
    spawner.spawn([](std::string body, Responder responder) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
      responder.respond({200, {{"Content-Type", "text/plain"}}, "got " + body});
    }(request.body, std::move(responder)));
  });
  s.use_request_handler("zirk-now", [](const Request& request, Responder responder) {
    responder.respond({200, {}, request.method + " " + request.uri});
  });
  return Node();
}

Node ServerToggle(Scope& s, const NoProps&) {
  auto on = s.use_signal([] { return true; });
  return fragment({el("button").attr("id", "off").on("click", [on](const Event&) { on.set(false); }),
                   on() ? component(Server, NoProps{}) : Node()});
}

TEST_F(Framework, RequestHandlersAnswerNowOrLaterAndGoAwayWithTheirComponent) {
  auto& h = mount(component(ServerToggle, NoProps{}));
  // No handler of the loop runs before the check, so the answer must have been given within the
  // call itself. The escaped slash and the query reach the handler undecoded.
  auto now = h.request("GET", "/zirk-now/a%2Fb?x=1");
  ASSERT_TRUE(now->has_value());
  EXPECT_EQ((*now)->body, "GET /zirk-now/a%2Fb?x=1");

  auto later = h.request("POST", "/zirk-later/x", {}, "bytes");
  EXPECT_FALSE(later->has_value());
  // settle() is not enough here, since the handler's coroutine waits on a timer that may not have
  // expired yet.
  ASSERT_TRUE(run_until([&] { return later->has_value(); }));
  EXPECT_EQ((*later)->status, 200);
  EXPECT_EQ((*later)->body, "got bytes");

  // The first path segment must equal the handler's name in full and in case: "zirk-nowhere"
  // merely begins with a registered name, and "zirk-no" is merely the beginning of one. Unmatched
  // requests are answered with 404 at once.
  for (const char* uri : {"/zirk-nowhere/x", "/ZIRK-NOW/x", "/zirk-no", "/"}) {
    auto missing = h.request("GET", uri);
    ASSERT_TRUE(missing->has_value()) << uri;
    EXPECT_EQ((*missing)->status, 404) << uri;
  }

  h.click(find("#off"));
  settle();
  auto gone = h.request("GET", "/zirk-now/a");
  EXPECT_EQ((*gone)->status, 404);
}

// --- events and their flags ---

std::vector<std::string> heard;

// The outer div listens for clicks too, so `heard` shows which ones bubbled. The text typed in the
// form reaches the page through `name`, which the submit handler fills.
Node Form(Scope& s, const NoProps&) {
  auto name = s.use_signal([] { return std::string(); });
  return el("div")
      .attr("id", "outer")
      .on("click", [](const Event&) { heard.push_back("outer"); })
      .children({
          el("form")
              .attr("id", "f")
              .on("submit",
                  [name](const Event& e) {
                    name.set(e.form_value("who"));
                    // No field is called "missing", and the lookup gives an empty string, so the
                    // entry reads "submit " with nothing after the space.
                    heard.push_back("submit " + e.form_value("missing"));
                  },
                  {.prevent_default = true})
              .children({
                  el("input")
                      .attr("name", "who")
                      .attr("id", "who")
                      .on("keydown", [](const Event& e) { heard.push_back("key " + e.key); }),
                  el("input").attr("name", "kind").attr("value", "fixed"),
              }),
          el("button")
              .attr("id", "inner")
              .on("click", [](const Event& e) { heard.push_back("inner " + std::to_string(e.button.value_or(-1))); },
                  {.stop_propagation = true}),
          el("button")
              .attr("id", "plain")
              .flag("disabled", name().empty())
              .on("click", [](const Event&) { heard.push_back("plain"); }),
          el("p").attr("id", "hello").child(text("hello " + name())),
      });
}

TEST_F(Framework, EventsBubbleWithThePageFlagsAndCarryTheirData) {
  heard.clear();
  auto& h = mount(component(Form, NoProps{}));
  // A flag that is on appears as an attribute with an empty value; one that is off is absent
  // altogether, as checked at the end.
  EXPECT_EQ(h.attribute(find("#plain"), "disabled"), "");
  EXPECT_FALSE(h.click(find("#inner"), 2));
  // The button is disabled at this point and still hears the click: the headless host delivers
  // events without looking at that attribute. The false result means that the default action was
  // not prevented.
  EXPECT_FALSE(h.click(find("#plain")));
  EXPECT_EQ(heard, (std::vector<std::string>{"inner 2", "plain", "outer"}));

  heard.clear();
  // Quotes and angle brackets are typed on purpose: they must come back as plain text in the
  // paragraph, neither escaped nor taken for markup.
  h.input(find("#who"), "Bob \"<b>\"");
  h.keydown(find("#who"), "Enter");
  EXPECT_TRUE(h.submit(find("#f"))) << "submit prevents the default";
  settle();
  EXPECT_EQ(heard, (std::vector<std::string>{"key Enter", "submit "}));
  EXPECT_EQ(h.text(find("#hello")), "hello Bob \"<b>\"");
  EXPECT_FALSE(h.attribute(find("#plain"), "disabled").has_value());
}

// --- raw inner HTML, styles, mounted ---

int mounted_events = 0;

Node Markup(Scope& s, const NoProps&) {
  auto plus = s.use_signal([] { return true; });
  auto base = el("span").attr("class", "icon").style("color", "red").style("opacity", "0.5");
  // Only one branch runs, so `base` is moved from once. Both give a span with the same class and
  // styles, which lets the framework keep the element and change just its content.
  Node icon = plus()
                  ? std::move(base).inner_html(html::SanitizedHtml::from_constant("<svg><path d=\"M5 12h14\"/></svg>"))
                  : std::move(base).child(text("x"));
  return el("div")
      .on("mounted", [](const Event&) { ++mounted_events; })
      .children({
          std::move(icon),
          el("button").attr("id", "swap").on("click", [plus](const Event&) { plus.set(!plus.peek()); }),
          el("textarea").attr("id", "box").on("mounted", [](const Event&) { ++mounted_events; }),
      });
}

TEST_F(Framework, InnerHtmlStyleAndMountedEvent) {
  mounted_events = 0;
  auto& h = mount(component(Markup, NoProps{}));
  auto icon = find("span.icon");
  EXPECT_EQ(h.inner_html(icon), "<svg><path d=\"M5 12h14\"/></svg>");
  EXPECT_EQ(h.attribute(icon, "style"), "color: red; opacity: 0.5;");
  EXPECT_EQ(mounted_events, 2) << "the div and the textarea, each once";
  h.click(find("#swap"));
  settle();
  // `icon` was found before the swap, so this also shows that the span is still the same element.
  EXPECT_EQ(h.text(icon), "x");
  h.click(find("#swap"));
  settle();
  EXPECT_EQ(h.text(icon), "");
  // The text node from the other branch has to be gone. The raw HTML is held as a string in the
  // headless host and yields no child nodes or text.
  EXPECT_TRUE(h.children(icon).empty());
  EXPECT_EQ(mounted_events, 2) << "mounted fires once per element";
}

// --- channels followed as signals ---

// A status published on a watch channel, and a log published as a broadcast of the lines appended to it, as a
// timeline publishes its batches. The publisher keeps its own copy of the log, which a subscriber starts from.
using Lines = std::vector<std::string>;
struct Publisher {
  std::optional<runtime::WatchSender<std::string>> status;
  std::optional<runtime::WatchReceiver<std::string>> status_receiver;
  std::optional<runtime::BroadcastSender<Lines>> log;
  Lines lines;
  int resyncs = 0;

  // The publisher's copy is extended before the batch is moved into the channel; the other way
  // round it would read from a moved-from vector.
  void append(Lines batch) {
    lines.insert(lines.end(), batch.begin(), batch.end());
    (void)log->send(std::move(batch));
  }
  // The copy and the receiver are taken together with no await between them, so a batch is either
  // in the copy or still to come from the receiver, and not in both.
  ChangeFeed<Lines, Lines> subscribe() { return {lines, log->subscribe()}; }
};
Publisher publisher;

Node Follower(Scope& s, const NoProps&) {
  // Moves the receiver out of the publisher, so one SetUp serves a single mount of Follower.
  auto status = s.use_watch([] { return std::move(*publisher.status_receiver); });
  auto lines = s.use_broadcast([] { return publisher.subscribe(); },
                               [](Lines& lines, Lines batch) { lines.insert(lines.end(), batch.begin(), batch.end()); },
                               [] {
                                 // Called when the follower has lagged. The feed returned here
                                 // replaces the value with a full copy and the old receiver with a
                                 // new one.
                                 ++publisher.resyncs;
                                 return publisher.subscribe();
                               });
  std::string joined;
  for (const auto& line : lines())
    joined += line + ";";
  return fragment({
      el("p").attr("id", "status").child(text(status())),
      el("p").attr("id", "lines").child(text(joined)),
  });
}

Node FollowerToggle(Scope& s, const NoProps&) {
  auto shown = s.use_signal([] { return true; });
  return el("div").children({
      el("button").attr("id", "hide").on("click", [shown](const Event&) { shown.set(false); }),
      shown() ? component(Follower, NoProps{}) : Node(),
  });
}

class Follow : public Framework {
 protected:
  // The receiver made along with the broadcast channel is dropped at once, so receiver_count()
  // later counts only followers.
  void SetUp() override {
    auto [status, status_receiver] = runtime::watch_channel<std::string>("idle");
    publisher.status.emplace(std::move(status));
    publisher.status_receiver.emplace(std::move(status_receiver));
    // Room for two batches: a third sent before the follower reads makes it lag.
    publisher.log.emplace(runtime::broadcast_channel<Lines>(2).first);
    publisher.lines.clear();
    publisher.resyncs = 0;
  }
  void TearDown() override {
    // The host goes first, so that no component is still following a channel when its sender is
    // destroyed. The publisher is global, and without the resets its channels would outlive the
    // case's io_context.
    host.reset();
    publisher.status.reset();
    publisher.status_receiver.reset();
    publisher.log.reset();
  }
  // With no task waiting on a channel, the io_context runs out of work and stops.
  bool tasks_waiting() const { return !io.stopped(); }
};

TEST_F(Follow, SignalsTakeEveryValueAndBatchTheChannelsSend) {
  auto& h = mount(component(FollowerToggle, NoProps{}));
  EXPECT_EQ(h.text(find("#status")), "idle");
  EXPECT_EQ(h.text(find("#lines")), "");
  ASSERT_TRUE(publisher.status->send("syncing"));
  // Two batches wait unread, exactly as many as the channel holds, so no resync is needed. One
  // settle() delivers both in the order they were sent.
  publisher.append({"a"});
  publisher.append({"b", "c"});
  settle();
  EXPECT_EQ(h.text(find("#status")), "syncing");
  EXPECT_EQ(h.text(find("#lines")), "a;b;c;");
  ASSERT_TRUE(publisher.status->send("online"));
  publisher.append({"d"});
  settle();
  EXPECT_EQ(h.text(find("#status")), "online");
  EXPECT_EQ(h.text(find("#lines")), "a;b;c;d;");
  EXPECT_EQ(publisher.resyncs, 0);
}

TEST_F(Follow, AFollowerThatLaggedResyncsAndGoesOnFromTheFreshValue) {
  auto& h = mount(component(FollowerToggle, NoProps{}));
  publisher.append({"a"});
  publisher.append({"b"});
  // The third batch pushes "a" out of the channel before the follower reads. The resync then
  // starts from the copy {a, b, c}; if "b" and "c" were also taken from the old receiver, the text
  // would be "a;b;c;b;c;".
  publisher.append({"c"});
  settle();
  EXPECT_EQ(publisher.resyncs, 1);
  EXPECT_EQ(h.text(find("#lines")), "a;b;c;");
  publisher.append({"d"});
  settle();
  EXPECT_EQ(h.text(find("#lines")), "a;b;c;d;") << "batches kept before the resync are not applied twice";
  EXPECT_EQ(publisher.resyncs, 1);
}

TEST_F(Follow, ClosedChannelsEndTheirTasksAndLeaveTheLastValues) {
  auto& h = mount(component(FollowerToggle, NoProps{}));
  // The settle() in mount() left the context with two suspended tasks, which count as work and
  // keep it from stopping.
  EXPECT_TRUE(tasks_waiting());
  ASSERT_TRUE(publisher.status->send("signed out"));
  publisher.append({"bye"});
  // Both senders are destroyed before the follower has read, so what was sent just before must
  // still arrive ahead of the end of the channel.
  publisher.status.reset();
  publisher.log.reset();
  settle();
  EXPECT_FALSE(tasks_waiting());
  EXPECT_EQ(h.text(find("#status")), "signed out");
  EXPECT_EQ(h.text(find("#lines")), "bye;");
  EXPECT_EQ(h.dom().mounted_components(), 2u);
}

TEST_F(Follow, UnmountEndsTheTasksAndReleasesTheReceivers) {
  auto& h = mount(component(FollowerToggle, NoProps{}));
  EXPECT_EQ(publisher.log->receiver_count(), 1u);
  h.click(find("#hide"));
  settle();
  EXPECT_EQ(h.dom().mounted_components(), 1u);
  EXPECT_FALSE(tasks_waiting());
  // The sender sees its channel closed once the follower's receiver is gone. The receiver still
  // stored in the publisher was moved from and keeps nothing open.
  EXPECT_TRUE(publisher.status->is_closed());
  EXPECT_EQ(publisher.log->receiver_count(), 0u);
}

// --- resources, global signals, script evaluation ---

GlobalSignal<std::uint32_t> REVISION{0};
int resource_runs = 0;

asio::awaitable<std::string> load(std::uint32_t revision) {
  ++resource_runs;
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return "revision " + std::to_string(revision);
}

// A free coroutine that takes its arguments by value: `page` and `answer` live in its frame
// through the wait for the page, independent of the click handler that started it.
asio::awaitable<void> ask_page(Page page, Signal<std::string> answer) {
  auto result = co_await page.eval("return 1 + 1");
  answer.set(result ? boost::json::serialize(*result) : result.error().chain_text());
}

Node Profile(Scope& s, const NoProps&) {
  // REVISION is read while this function runs, before the coroutine it returns has begun, so the
  // resource is subscribed to it. A read after an await inside load() would come too late to be
  // tracked.
  auto profile = s.use_resource([] { return load(REVISION()); });
  auto answer = s.use_signal([] { return std::string("none"); });
  auto page = s.page();
  return fragment({
      el("p").attr("id", "profile").child(text(profile().value_or("loading"))),
      el("p").attr("id", "answer").child(text(answer())),
      el("button")
          .attr("id", "ask")
          .on("click", [page, answer, spawner = s.spawner()](const Event&) { spawner.spawn(ask_page(page, answer)); }),
  });
}

TEST_F(Framework, ResourceIsNoneWhileRunningAndRerunsWhenAGlobalSignalItReadChanges) {
  resource_runs = 0;
  auto& h = mount(component(Profile, NoProps{}));
  EXPECT_EQ(h.text(find("#profile")), "loading");
  EXPECT_TRUE(run_until([&] { return h.text(find("#profile")) != "loading"; }));
  // Expects REVISION at its initial 0. A global signal keeps its value from one case to the next,
  // so another case writing it earlier would break this text.
  EXPECT_EQ(h.text(find("#profile")), "revision 0");
  REVISION.set(REVISION.peek() + 1);
  settle();
  // The old value is not kept on show during the new run: the resource goes back to none as soon
  // as it restarts.
  EXPECT_EQ(h.text(find("#profile")), "loading");
  EXPECT_TRUE(run_until([&] { return h.text(find("#profile")) != "loading"; }));
  EXPECT_EQ(h.text(find("#profile")), "revision 1");
  EXPECT_EQ(resource_runs, 2);
}

// A run's answer can be on its way when the run is replaced: the new run's value is the only one shown.
GlobalSignal<int> QUERY{0};
std::vector<runtime::OneshotSender<std::string>> pending_answers;

asio::awaitable<std::string> answer_of(runtime::OneshotReceiver<std::string> answer) {
  auto received = co_await answer.recv();
  co_return received ? *received : "no answer";
}

Node Search(Scope& s, const NoProps&) {
  // Every run opens its own channel and files the sender, so pending_answers[0] belongs to the
  // first run and [1] to the run after the write to QUERY.
  auto result = s.use_resource([] {
    QUERY.read();
    auto [sender, receiver] = runtime::oneshot_channel<std::string>();
    pending_answers.push_back(std::move(sender));
    return answer_of(std::move(receiver));
  });
  return el("p").attr("id", "result").child(text(result().value_or("searching")));
}

TEST_F(Framework, ResourceRestartedWhileTheOldAnswerIsOnItsWayShowsOnlyTheNewRun) {
  pending_answers.clear();
  auto& h = mount(component(Search, NoProps{}));
  ASSERT_EQ(pending_answers.size(), 1u);
  // The answer is sent and QUERY changed before the loop runs again, so the finished old run and
  // its replacement meet in the same settle(). "old" must not appear even though it was delivered
  // first.
  ASSERT_TRUE(std::move(pending_answers[0]).send("old"));
  QUERY.set(QUERY.peek() + 1);
  settle();
  EXPECT_EQ(h.text(find("#result")), "searching");
  ASSERT_EQ(pending_answers.size(), 2u);
  ASSERT_TRUE(std::move(pending_answers[1]).send("new"));
  settle();
  EXPECT_EQ(h.text(find("#result")), "new");
}

TEST_F(Framework, ScriptEvaluationReturnsTheJsonValueOrAnError) {
  auto& h = mount(component(Profile, NoProps{}));
  h.click(find("#ask"));
  settle();
  // The script is only recorded. The coroutine stays suspended in eval() until the test answers
  // under the recorded id.
  ASSERT_EQ(h.evaluations().size(), 1u);
  EXPECT_EQ(h.evaluations()[0].script, "return 1 + 1");
  h.answer_evaluation(h.evaluations()[0].id, boost::json::value(2));
  settle();
  EXPECT_EQ(h.text(find("#answer")), "2");
  h.click(find("#ask"));
  settle();
  ASSERT_EQ(h.evaluations().size(), 2u);
  // Answered evaluations stay in the list, so the second one has index 1. The text before the
  // colon in the result is added on the way through eval(), and chain_text() joins it with the
  // page's error.
  h.answer_evaluation(h.evaluations()[1].id, Error("ReferenceError: x is not defined"));
  settle();
  EXPECT_EQ(h.text(find("#answer")), "evaluating a script in the page: ReferenceError: x is not defined");
}

TEST_F(Framework, MalformedPageMessagesAreDropped) {
  auto& h = mount(component(Counter, NoProps{}));
  // Covers text that is not JSON, a value that is not an object, missing or mistyped fields, an id
  // too large for 32 bits, event data of the wrong types, and an answer to an evaluation nobody
  // asked for. An exception from handle_message() would fail the case too.
  for (const char* message : {"", "[]", "{\"t\":\"event\"}", "{\"t\":\"event\",\"id\":\"1\",\"name\":\"click\"}",
                              "{\"t\":\"event\",\"id\":99999999999,\"name\":\"click\"}",
                              "{\"t\":\"event\",\"id\":1,\"name\":\"click\",\"data\":{\"button\":\"x\",\"form\":[1]}}",
                              "{\"t\":\"eval\",\"id\":77,\"ok\":true}"}) {
    h.dom().handle_message(message);
  }
  settle();
  EXPECT_EQ(h.text(find("#out")), "clicks=0");
}

TEST_F(Framework, ATaskThatThrowsAnythingIsLoggedAndLeavesTheLoopRunning) {
  TaskGroup tasks(io.get_executor());
  bool after = false;
  tasks.spawn([]() -> asio::awaitable<void> {
    // An int is not a std::exception, so it reaches the last handler in logged(). The co_return
    // after it makes the lambda a coroutine; without it the throw would happen at the call, before
    // spawn() is entered.
    throw 42;
    co_return;
  }());
  tasks.spawn([](bool& after) -> asio::awaitable<void> {
    after = true;
    co_return;
  }(after));
  EXPECT_NO_THROW(settle());
  EXPECT_TRUE(after);
  // The failed task has to take its handle out of the group just like the one that finished.
  EXPECT_EQ(tasks.running(), 0u);
}

}  // namespace
}  // namespace zirk::reactive
