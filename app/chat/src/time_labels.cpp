/*
 * Converts millisecond timestamps to local calendar fields and formats them as the labels shown
 * beside messages, notices and dividers. local_date_time does the conversion and its range checks;
 * the formatters build on it and return an empty string when it has no result. The overloads
 * without a language use the interface language, and the short format_full_time also supplies the
 * current time.
 */
#include "app/chat/time_labels.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "app/i18n/dates.hpp"
#include "app/i18n/translate.hpp"

namespace zirk::app::chat {

namespace {

// Indexed by LocalDateTime::weekday, so both tables must start on Monday.
constexpr std::array<std::string_view, 7> weekdays_en = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                         "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 7> weekdays_it = {"lunedì",  "martedì", "mercoledì", "giovedì",
                                                         "venerdì", "sabato",  "domenica"};
// The calendar's reach: dates further from year 0 than this are not shown.
constexpr std::int64_t max_year = 262142;

// Rounds down where plain division rounds toward zero. One millisecond before 1970 is then second
// -1, not 0, and falls on the previous day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before.
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string clock_text(const LocalDateTime& t) {
  return fmt::format("{:02}:{:02}", t.hour, t.minute);
}

}  // namespace

std::optional<LocalDateTime> local_date_time(std::int64_t unix_ms) {
  const std::int64_t seconds = floor_div(unix_ms, 1000);
  const std::int64_t days = floor_div(seconds, 86400);
  // The day count from 1 January of year 1 must fit 32 bits.
  if (days + 719163 > std::numeric_limits<std::int32_t>::max() ||
      days + 719163 < std::numeric_limits<std::int32_t>::min()) {
    return std::nullopt;
  }
  const auto as_time_t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r applies the system time zone and fails when the year does not fit its field.
  if (localtime_r(&as_time_t, &local) == nullptr) return std::nullopt;
  const std::int64_t year = std::int64_t{local.tm_year} + 1900;
  if (year > max_year || year < -max_year) return std::nullopt;
  LocalDateTime out;
  out.year = year;
  out.month = local.tm_mon + 1;
  out.day = local.tm_mday;
  out.hour = local.tm_hour;
  out.minute = local.tm_min;
  out.second = local.tm_sec;
  // tm_wday counts from Sunday as 0: Sunday becomes 6 and Monday 0.
  out.weekday = (local.tm_wday + 6) % 7;
  // Built from the local date, so consecutive local days differ by exactly 1 whatever the offset
  // or clock change.
  out.day_number = days_from_civil(year, static_cast<unsigned>(out.month), static_cast<unsigned>(out.day));
  out.utc_offset_seconds = static_cast<std::int32_t>(local.tm_gmtoff);
  out.unix_seconds = seconds;
  return out;
}

std::string format_message_time(std::int64_t unix_ms) {
  const auto local = local_date_time(unix_ms);
  return local ? clock_text(*local) : std::string();
}

std::string format_full_time(i18n::Language language, std::int64_t unix_ms, std::int64_t now) {
  const auto then = local_date_time(unix_ms);
  if (!then) return {};
  const std::string time = clock_text(*then);
  // Compares calendar days, not elapsed hours: at 00:01 a message from 23:59 already reads
  // "Yesterday". Future days, and a `now` that cannot be converted, fall through to the numeric
  // date.
  if (const auto today = local_date_time(now)) {
    if (then->day_number == today->day_number) return i18n::tr(language, "Today at {}", {time});
    if (then->day_number + 1 == today->day_number) return i18n::tr(language, "Yesterday at {}", {time});
  }
  // Day first, as in "05/03/2024 09:07", in both languages.
  return fmt::format("{:02}/{:02}/{:04} {}", then->day, then->month, then->year, time);
}

std::string format_full_time(std::int64_t unix_ms) {
  return format_full_time(i18n::ui_language(), unix_ms, now_ms());
}

std::string format_day_time(i18n::Language language, const LocalDateTime& when) {
  const std::string date = i18n::format_long_date(
      language, i18n::OffsetDateTime{.unix_seconds = when.unix_seconds, .utc_offset_seconds = when.utc_offset_seconds});
  const auto index = static_cast<std::size_t>(when.weekday);
  // The comma moves with the language: Italian puts it after the date, English after the weekday.
  if (language == i18n::Language::It) return fmt::format("{} {}, {}", weekdays_it[index], date, clock_text(when));
  return fmt::format("{}, {} {}", weekdays_en[index], date, clock_text(when));
}

std::string format_day_time(const LocalDateTime& when) {
  return format_day_time(i18n::ui_language(), when);
}

std::string day_time_label(std::int64_t unix_ms) {
  const auto local = local_date_time(unix_ms);
  return local ? format_day_time(*local) : std::string();
}

}  // namespace zirk::app::chat
