/*
 * Measures the time RuleSet::actions_for takes per event on a synthetic timeline. Each benchmark
 * builds a rule set and hands it to evaluate, which prepares events, room IDs and context before
 * the timed loop so that their construction is not measured. The two benchmarks differ only in the
 * rules: the server defaults alone, or the defaults merged with an account's keyword and room
 * rules.
 */
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "matrix/push/rule_set.hpp"

namespace zirk::matrix::push {
namespace {

// Events as sync delivers them (no room_id), mixed like a busy account's timeline: mostly messages, some
// mentions, notices, reactions and encrypted events.
std::vector<boost::json::value> make_events(std::size_t count) {
  const char* bodies[] = {
      "ok",
      "Did anyone look at the build failure from last night? It seems to be the linker again.",
      "Ça marche, on se retrouve à la réunion de quatorze heures dans la grande salle.",
      "see https://example.org/some/long/path?with=query&and=more#fragment for the details",
      "lol 😂😂😂",
  };
  std::vector<boost::json::value> events;
  events.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // None of the 40 senders is @alice:example.org, the user the rule sets are built for; the
    // user's own events match no rule and would shorten the measured work.
    const std::string sender = "@user" + std::to_string(i % 40) + ":example.org";
    boost::json::object content;
    std::string type = "m.room.message";
    // In each run of ten events, seven are plain messages and one each is a reaction, an encrypted
    // event and a mention.
    switch (i % 10) {
      case 7:
        type = "m.reaction";
        content["m.relates_to"] = {{"rel_type", "m.annotation"}, {"event_id", "$x"}, {"key", "👍"}};
        break;
      case 8:
        type = "m.room.encrypted";
        content["algorithm"] = "m.megolm.v1.aes-sha2";
        break;
      case 9:
        content = {{"msgtype", "m.text"},
                   {"body", "hey @alice:example.org"},
                   {"m.mentions", {{"user_ids", boost::json::array{"@alice:example.org"}}}}};
        break;
      default:
        // For example, i = 13 gives a notice with bodies[3], while i = 39 is also a multiple of 13
        // but ends in 9 and becomes a mention above.
        content = {{"msgtype", i % 13 == 0 ? "m.notice" : "m.text"},
                   {"body", bodies[i % 5]},
                   {"m.mentions", boost::json::object{}}};
        // An empty "m.mentions" is enough to make the legacy mention rules stand down, so the key
        // is removed from some messages to make those rules search the body too.
        if (i % 3 == 0) content.erase("m.mentions");
    }
    events.push_back(boost::json::object{{"type", type},
                                         {"sender", sender},
                                         {"event_id", "$event" + std::to_string(i)},
                                         {"origin_server_ts", 1700000000000 + static_cast<std::int64_t>(i)},
                                         {"content", std::move(content)}});
  }
  return events;
}

RuleSet account_rules() {
  // "linker" and "réunion" each occur in one of the sample bodies, while "deploy*" matches none of
  // them and costs a full search. The room rule has no actions, so it silences what reaches it in
  // !room3.
  return RuleSet::from_account_data(boost::json::parse(R"({"global":{
      "content":[{"rule_id":"deploy","pattern":"deploy*","enabled":true,"actions":["notify",{"set_tweak":"highlight"}]},
                 {"rule_id":"linker","pattern":"linker","enabled":true,"actions":["notify"]},
                 {"rule_id":"réunion","pattern":"réunion","enabled":true,"actions":["notify"]}],
      "room":[{"rule_id":"!room3:example.org","enabled":true,"actions":[]}]}})"),
                                    "@alice:example.org");
}

void evaluate(benchmark::State& state, const RuleSet& rules) {
  const auto events = make_events(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> rooms;
  // Built ahead so that string concatenation stays out of the timing. One event in 25 falls in
  // !room3, the room with its own rule.
  for (std::size_t i = 0; i < events.size(); ++i)
    rooms.push_back("!room" + std::to_string(i % 25) + ":example.org");
  PushContext context;
  context.display_name = "Alice Liddell";
  context.member_count = 12;
  // Level 0 with no "notifications" entry is below the default of 50 for "room", so room mentions
  // lack permission here. Likewise 12 members keep the one-to-one rules from matching.
  context.power_levels = PowerLevelsContext{0, {}};
  std::size_t notified = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      context.room_id = rooms[i];
      notified += rules.actions_for(events[i], context).notify() ? 1 : 0;
    }
  }
  // Uses the count, so the compiler cannot discard the evaluation as dead code.
  benchmark::DoNotOptimize(notified);
  // Reports throughput per event rather than per pass over the whole timeline.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DefaultRules(benchmark::State& state) {
  // The temporary rule set lives until evaluate returns, and it is built once, before timing
  // starts.
  evaluate(state, RuleSet::server_default("@alice:example.org"));
}
void BM_AccountRulesWithKeywords(benchmark::State& state) {
  evaluate(state, account_rules());
}

BENCHMARK(BM_DefaultRules)->Arg(10000);
BENCHMARK(BM_AccountRulesWithKeywords)->Arg(10000);

}  // namespace
}  // namespace zirk::matrix::push
