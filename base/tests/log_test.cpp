/*
 * Checks log filtering, the reading of environment values, and the exact lines a logger writes.
 * Filter tests parse directives and then ask whether a level and target are enabled. Logger tests
 * send records through a real sink into a string stream and examine the text. The last test deals
 * with the process-wide logger, which can be installed once, and so does its installing in a child
 * process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "base/log.hpp"

namespace zirk::log {
namespace {

TEST(LogFilterTest, ParsesDirectives) {
  // A lone word is taken as a level if it names one, otherwise as a target enabled down to trace:
  // "warn" has no target, "zirk::ui" has no level. Spaces around directives and the trailing comma
  // are ignored, and levels may be in upper case.
  auto filter = Filter::parse(" warn, zirk=INFO ,zirk_core::sync=trace,zirk::ui,");
  ASSERT_TRUE(filter) << filter.error().chain_text();
  const auto& directives = filter->directives();
  ASSERT_EQ(directives.size(), 4u);
  EXPECT_EQ(directives[0].target, "");
  EXPECT_EQ(directives[0].level, LevelFilter::warn);
  EXPECT_EQ(directives[1].target, "zirk");
  EXPECT_EQ(directives[1].level, LevelFilter::info);
  EXPECT_EQ(directives[2].target, "zirk_core::sync");
  EXPECT_EQ(directives[2].level, LevelFilter::trace);
  EXPECT_EQ(directives[3].target, "zirk::ui");
  EXPECT_EQ(directives[3].level, LevelFilter::trace);
}

TEST(LogFilterTest, RefusesMalformedFilters) {
  // One bad directive refuses the whole filter, and the message quotes that directive without its
  // neighbours. In "zirk=info=debug" what follows the first "=" is taken as the level, so
  // "info=debug" is what fails.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "log filter has no directives"},
      {" , ", "log filter has no directives"},
      {"zirk=loud", "invalid level in log directive \"zirk=loud\""},
      {"zirk=", "invalid level in log directive \"zirk=\""},
      {"=info", "missing target in log directive \"=info\""},
      {"zirk=info=debug", "invalid level in log directive \"zirk=info=debug\""},
      {"zirk[span]=info", "invalid target in log directive \"zirk[span]=info\""},
      {"warn,zi rk=info", "invalid target in log directive \"zi rk=info\""},
  };
  for (const auto& [text, message] : cases) {
    auto filter = Filter::parse(text);
    ASSERT_FALSE(filter) << text;
    EXPECT_EQ(filter.error().chain_text(), message);
  }
}

TEST(LogFilterTest, MatchesTargetsByPrefixWithTheLongestDirectiveWinning) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // The longest matching target decides, whatever the order of the directives. "zirk::update"
  // isn't covered by "zirk::ui", so it falls back to "zirk=info" and debug stays off. With
  // "trace,zirk=off" even errors from zirk are dropped, while other targets keep the general
  // level.
  const Case cases[] = {
      {default_directives, Level::info, "zirk", true},
      {default_directives, Level::info, "zirk::ui", true},
      {default_directives, Level::info, "zirk_core::sync", true},
      {default_directives, Level::debug, "zirk_core::sync", false},
      {default_directives, Level::info, "hyper::client", false},
      {default_directives, Level::warn, "hyper::client", true},
      {"debug", Level::debug, "anything", true},
      {"debug", Level::trace, "anything", false},
      {"zirk=info,zirk::ui=debug", Level::debug, "zirk::ui", true},
      {"zirk=info,zirk::ui=debug", Level::debug, "zirk::update", false},
      {"zirk::ui=debug,zirk=info", Level::debug, "zirk::ui::chat", true},
      {"trace,zirk=off", Level::error, "zirk::ui", false},
      {"trace,zirk=off", Level::error, "other", true},
      {"zirk=info", Level::error, "other", false},           // no directive matches: off
      {"zirk=warn,zirk=debug", Level::debug, "zirk", true},  // the later of equals wins
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << c.filter << " level " << static_cast<int>(c.level) << " target " << c.target;
  }
}

TEST(LogFilterTest, EnvironmentValueReplacesTheDefaultOnlyWhenValid) {
  const auto debug_everywhere = filter_from_env("debug");
  EXPECT_TRUE(debug_everywhere.enabled(Level::debug, "zirk_core::sync"));
  EXPECT_TRUE(debug_everywhere.enabled(Level::debug, "other"));

  // Unset, malformed, empty and non-UTF-8 values all lead to the default. In the last one the
  // valid "zirk=debug" part is not applied on its own, as the debug check below shows.
  for (auto fallback : {std::optional<std::string_view>(), std::optional<std::string_view>("zirk=loud"),
                        std::optional<std::string_view>(""), std::optional<std::string_view>("zirk=debug,\xff")}) {
    const auto filter = filter_from_env(fallback);
    EXPECT_TRUE(filter.enabled(Level::info, "zirk::ui"));
    EXPECT_FALSE(filter.enabled(Level::debug, "zirk::ui"));
    EXPECT_FALSE(filter.enabled(Level::info, "other"));
    EXPECT_TRUE(filter.enabled(Level::warn, "other"));
  }
}

TEST(LogFilterTest, NoColorTurnsColourOffOnlyWhenNonEmpty) {
  EXPECT_TRUE(colour_from_env(std::nullopt));
  EXPECT_TRUE(colour_from_env(""));
  EXPECT_FALSE(colour_from_env("1"));
  // What counts is that the variable has some text, so "0" turns colour off as well.
  EXPECT_FALSE(colour_from_env("0"));
}

// Gives each test a fresh stream for its loggers to write to. The sink refers to that stream, so a
// logger must not outlive the fixture; the tests hold theirs in local variables.
class LoggerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Logger> make_logger(std::string_view filter, bool colour) {
    return std::make_unique<Logger>(*Filter::parse(filter), colour,
                                    std::make_shared<spdlog::sinks::ostream_sink_mt>(output_));
  }
  std::ostringstream output_;
};

TEST_F(LoggerTest, WritesOneLinePerRecordWithTimeLevelTargetMessageAndFields) {
  auto logger = make_logger(default_directives, false);
  logger->write(Level::info, "zirk", "starting Zirk", {{"profile", "/home/a b/zirk"}, {"rooms", 3}});
  logger->write(Level::warn, "zirk_core::sync", "sync failed", {{"error", std::string("timed out")}, {"ok", false}});
  logger->write(Level::debug, "zirk::ui", "filtered out", {});
  logger->write(Level::info, "other", "filtered out", {});
  // The pattern has to match the entire output, which also proves that the two filtered records
  // wrote nothing. Levels are padded to five characters, hence the two spaces before INFO. Strings
  // are quoted, numbers and booleans are not.
  EXPECT_THAT(output_.str(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO zirk: "
                                      "starting Zirk profile=\"/home/a b/zirk\" rooms=3\n"
                                      "[0-9-]+T[0-9:.]+Z  WARN zirk_core::sync: sync failed error=\"timed out\" "
                                      "ok=false\n"));
}

TEST_F(LoggerTest, KeepsOutsideTextOnOneLine) {
  auto logger = make_logger("info", false);
  // Line breaks and terminal escapes in a message or field could forge records or recolour the
  // terminal, so they must come out as visible escapes.
  logger->write(Level::error, "zirk::ui", "bad\nname \x1b[31m", {{"reason", "say \"hi\"\r\nnext=1"}, {"empty", ""}});
  const std::string line = output_.str();
  // Starts at the level to skip the changing timestamp. The sole real line break is the one ending
  // the record.
  EXPECT_EQ(line.substr(line.find("ERROR")),
            "ERROR zirk::ui: bad\\nname \\x1b[31m reason=\"say \\\"hi\\\"\\r\\nnext=1\" empty=\"\"\n");
}

TEST_F(LoggerTest, ColourEscapesOnlyWhenAskedFor) {
  auto plain = make_logger("info", false);
  plain->write(Level::warn, "zirk", "plain", {});
  EXPECT_EQ(output_.str().find('\x1b'), std::string::npos);

  auto coloured = make_logger("info", true);
  coloured->write(Level::warn, "zirk", "coloured", {});
  const std::string text = output_.str();
  // Both loggers share the stream, so the text also holds the plain line; the search looks for the
  // coloured level anywhere in it. The colour covers the padded level alone.
  EXPECT_NE(text.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << text;
}

TEST(LogInstallTest, RecordsBeforeInstallAreDroppedAndASecondInstallStopsTheProgram) {
  // Holds only while no logger is installed in this process, so another test here must not call
  // install directly.
  EXPECT_FALSE(enabled(Level::error, "zirk"));
  info("zirk", "dropped", {{"n", 1}});
  // The death test runs its block in a child process, so the first install there leaves this
  // process without a logger.
  EXPECT_DEATH(
      {
        install();
        install();
      },
      "logging installed twice");
}

}  // namespace
}  // namespace zirk::log
