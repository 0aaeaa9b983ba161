/*
 * Writes log records as single lines to standard output through spdlog, filtered by level and
 * target. install builds a Logger from the environment and publishes it in an atomic pointer; the
 * free functions enabled and write load that pointer and drop everything until it is set, so
 * install has to run first. The filter comes from comma-separated directives. Logger::write checks
 * the level, escapes target, message and fields, and passes spdlog the finished line.
 */
#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "base/unicode.hpp"

namespace zirk::log {
namespace {

std::optional<LevelFilter> parse_level(std::string_view text) {
  constexpr std::pair<std::string_view, LevelFilter> names[] = {
      {"trace", LevelFilter::trace}, {"debug", LevelFilter::debug}, {"info", LevelFilter::info},
      {"warn", LevelFilter::warn},   {"error", LevelFilter::error}, {"off", LevelFilter::off},
  };
  for (const auto& [name, level] : names) {
    // Only the input is lowered, so "WARN" matches but the names in the table must stay lowercase.
    // The sizes are compared first because std::equal reads as many characters from the name as
    // the input has.
    if (text.size() == name.size() && std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return level;
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    // The two range tests also refuse bytes outside ASCII, whether char is signed or not.
    if (c <= ' ' || c > '~' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' || c == '=') return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Writes `text` keeping the record on one line and the terminal safe from escape sequences in outside text.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 readable. The escape character is
        // written as \x1b.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
}

void append_value(std::string& out, std::string_view text) {
  // Quotes mark values that would otherwise be ambiguous: a b becomes "a b", and an empty value
  // becomes "". A backslash forces them too, so a real line break shows as \n but a backslash
  // followed by n as "\\n".
  const bool quote = text.empty() || text.find_first_of(" \"=\\") != std::string_view::npos;
  if (!quote) {
    append_escaped(out, text);
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    append_escaped(out, std::string_view(&c, 1));
  }
  out += '"';
}

struct LevelStyle {
  std::string_view name;
  std::string_view colour;
  spdlog::level::level_enum spdlog_level;
};

LevelStyle style_of(Level level) {
  switch (level) {
    case Level::trace:
      return {"TRACE", "\x1b[35m", spdlog::level::trace};
    case Level::debug:
      return {"DEBUG", "\x1b[34m", spdlog::level::debug};
    case Level::info:
      return {" INFO", "\x1b[32m", spdlog::level::info};
    case Level::warn:
      return {" WARN", "\x1b[33m", spdlog::level::warn};
    case Level::error:
      return {"ERROR", "\x1b[31m", spdlog::level::err};
  }
  return {"?????", "", spdlog::level::info};
}

// The installed logger. Never destroyed, so that threads still running while the process exits can log.
std::atomic<const Logger*> installed{nullptr};

}  // namespace

Result<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without another comma the part runs to the end and start becomes size + 1, which ends the
    // loop. Empty parts are skipped, so "info,,net=debug," is accepted.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view part = trim_ascii(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    // There are three forms: "net=debug" sets the level of one target, "debug" alone applies to
    // every target, and "net" alone turns on everything for that target.
    Directive directive;
    if (const auto equals = part.find('='); equals != std::string_view::npos) {
      directive.target = std::string(part.substr(0, equals));
      const auto level = parse_level(part.substr(equals + 1));
      if (!level) return Error(fmt::format("invalid level in log directive \"{}\"", part));
      directive.level = *level;
    } else if (const auto level = parse_level(part)) {
      directive.level = *level;
    } else {
      directive.target = std::string(part);
      directive.level = LevelFilter::trace;
    }
    // An empty target is fine for a bare level but not after an equals sign, so "=info" is
    // refused.
    if (directive.target.empty() && part.find('=') != std::string_view::npos) {
      return Error(fmt::format("missing target in log directive \"{}\"", part));
    }
    if (!directive.target.empty() && !valid_target(directive.target)) {
      return Error(fmt::format("invalid target in log directive \"{}\"", part));
    }
    // Remembers the lowest level in use, which lets enabled turn down a record without going
    // through the directives.
    filter.most_verbose_ = std::min(filter.most_verbose_, directive.level);
    filter.directives_.push_back(std::move(directive));
  }
  if (filter.directives_.empty()) return Error("log filter has no directives");
  return filter;
}

Filter Filter::default_filter() {
  // Dereferenced without a check, so default_directives must stay a text that parse accepts.
  return *parse(default_directives);
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (static_cast<int>(level) < static_cast<int>(most_verbose_)) return false;
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // The longest matching prefix wins, and >= lets a later directive replace an equally long
    // earlier one. With "info,net=debug" the target "net.http" matches both and gets debug. The
    // prefix is compared by characters, so "net" covers "network" too.
    if (target.starts_with(directive.target) && (best == nullptr || directive.target.size() >= best->target.size())) {
      best = &directive;
    }
  }
  return best != nullptr && static_cast<int>(level) >= static_cast<int>(best->level);
}

Filter filter_from_env(std::optional<std::string_view> zirk_log) {
  // An unset, badly encoded or unparsable setting falls back to the default, so a typing mistake
  // does not turn logging off.
  if (!zirk_log || !unicode::validate_utf8(*zirk_log)) return Filter::default_filter();
  auto parsed = Filter::parse(*zirk_log);
  return parsed ? std::move(*parsed) : Filter::default_filter();
}

bool colour_from_env(std::optional<std::string_view> no_color) {
  // A variable that is set but empty keeps colour on; any other value, even "0", turns it off.
  return !no_color || no_color->empty();
}

Logger::Logger(Filter filter, bool colour, spdlog::sink_ptr sink)
    : filter_(std::move(filter)), colour_(colour), logger_(std::make_unique<spdlog::logger>("zirk", std::move(sink))) {
  // spdlog's own level lets everything through, leaving the decision to the filter.
  logger_->set_level(spdlog::level::trace);
  logger_->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc));
  // Every line reaches the output at once: the lines that matter most come just before a crash.
  logger_->flush_on(spdlog::level::trace);
}

Logger::~Logger() = default;

void Logger::write(Level level, std::string_view target, std::string_view message, Fields fields) const {
  // Comes before any formatting, so a filtered record costs no string building.
  if (!enabled(level, target)) return;
  const LevelStyle style = style_of(level);
  std::string line;
  if (colour_) {
    fmt::format_to(std::back_inserter(line), "{}{}\x1b[0m \x1b[2m", style.colour, style.name);
    append_escaped(line, target);
    line += ":\x1b[0m ";
  } else {
    fmt::format_to(std::back_inserter(line), "{} ", style.name);
    append_escaped(line, target);
    line += ": ";
  }
  append_escaped(line, message);
  for (const auto& field : fields) {
    line += ' ';
    append_escaped(line, field.name);
    line += '=';
    std::visit(
        [&](const auto& value) {
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string_view>) {
            append_value(line, value);
          } else {
            fmt::format_to(std::back_inserter(line), "{}", value);
          }
        },
        field.value);
  }
  // Passed as a plain message and not as a format string, so braces in it are printed as they are.
  logger_->log(style.spdlog_level, std::string_view(line));
}

void install() {
  const char* zirk_log = std::getenv("ZIRK_LOG");
  const char* no_color = std::getenv("NO_COLOR");
  auto* logger = new Logger(filter_from_env(zirk_log ? std::optional<std::string_view>(zirk_log) : std::nullopt),
                            colour_from_env(no_color ? std::optional<std::string_view>(no_color) : std::nullopt),
                            std::make_shared<spdlog::sinks::stdout_sink_mt>());
  const Logger* expected = nullptr;
  // Succeeds only while the pointer is still null, so a second call ends the process.
  if (!installed.compare_exchange_strong(expected, logger)) {
    std::fputs("logging installed twice\n", stderr);
    std::abort();
  }
}

bool enabled(Level level, std::string_view target) {
  // Pairs with the exchange in install: a thread that sees the pointer also sees the fully built
  // Logger.
  const Logger* logger = installed.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (const Logger* logger = installed.load(std::memory_order_acquire)) logger->write(level, target, message, fields);
}

}  // namespace zirk::log
