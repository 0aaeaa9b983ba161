#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <spdlog/common.h>

#include "base/result.hpp"

namespace spdlog {
class logger;
}

// Structured logging: each record has a target named after its module (`zirk`, `zirk::ui`, `zirk_core::sync`), a
// level, a message and fields name=value, written as one line to standard output.
//
// Secrets never go into a record: no access or refresh tokens, passwords, passphrases, keys, recovery keys or
// message plaintext, in messages or fields. Log what happened and whose (user id, room id, device id), never the
// secret itself. Nothing enforces this; every caller must.
namespace zirk::log {

enum class Level { trace, debug, info, warn, error };

// The least severe level a directive lets through, or off.
enum class LevelFilter { trace, debug, info, warn, error, off };

inline constexpr std::string_view default_directives = "warn,zirk=info,zirk_core=info";

// Which records are written. Directives are separated by commas: "level" applies to every target, "target=level"
// to every target that begins with `target` (so "zirk" covers `zirk::ui` and `zirk_core::sync` alike), and a bare
// "target" lets through every level of it. The longest matching target wins; a target no directive matches is off.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    LevelFilter level;
  };

  // Parses the whole text; any malformed directive makes it an error.
  static Result<Filter> parse(std::string_view text);
  // The filter of `default_directives`.
  static Filter default_filter();

  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
  // Lets records below every directive's level go without looking at targets.
  LevelFilter most_verbose_ = LevelFilter::off;
};

// The filter from the value of `ZIRK_LOG`: the parsed value when it is present, valid UTF-8 and a valid filter,
// else silently the default.
Filter filter_from_env(std::optional<std::string_view> zirk_log);
// Colour escapes are used unless `NO_COLOR` is present with a non-empty value.
bool colour_from_env(std::optional<std::string_view> no_color);

// A field value; strings are copied only when the record is written.
using FieldValue = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  template <class T>
  requires std::is_convertible_v<T, std::string_view> Field(std::string_view name, const T& value)
      : name(name), value(std::string_view(value)) {}
  template <class T>
  requires std::is_integral_v<T> Field(std::string_view name, T value) : name(name), value(make_integer(value)) {}
  Field(std::string_view name, double value) : name(name), value(value) {}

  std::string_view name;
  FieldValue value;

 private:
  template <class T>
  static FieldValue make_integer(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      return value;
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<std::int64_t>(value);
    } else {
      return static_cast<std::uint64_t>(value);
    }
  }
};

using Fields = std::initializer_list<Field>;

// Filters records and writes each as one line to its sink: UTC time (RFC 3339, microseconds), level, target,
// message, fields. Messages and values are written on one line whatever they hold: control characters are escaped,
// and a value with white space, quotes or "=" is quoted.
class Logger {
 public:
  Logger(Filter filter, bool colour, spdlog::sink_ptr sink);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }
  void write(Level level, std::string_view target, std::string_view message, Fields fields) const;

 private:
  Filter filter_;
  bool colour_;
  std::unique_ptr<spdlog::logger> logger_;
};

// Installs the process's logger, writing to standard output with the filter of `ZIRK_LOG` and the colour choice of
// `NO_COLOR`. Called once, first thing in main; a second call is a programming error and stops the program.
void install();

// Whether a record would be written; false before install.
bool enabled(Level level, std::string_view target);
// Writes a record through the installed logger; does nothing before install or when the filter drops it.
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::error, target, message, fields);
}

}  // namespace zirk::log
