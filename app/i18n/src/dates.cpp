/*
 * Turns instants into compact list labels and full dates. A list label converts both the instant
 * and the current moment to local time through the C library, then compares their calendar days as
 * day numbers, so elapsed hours and clock changes do not distort the count. A full date does not
 * use the local zone: it applies the recorded offset and converts the day number back to a date
 * with integer arithmetic. The shorter overloads supply the interface language and, for the label,
 * the system clock.
 */
#include "app/i18n/dates.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app/i18n/translate.hpp"

namespace zirk::app::i18n {

namespace {

// Indexed from Monday = 0, unlike tm_wday, which starts at Sunday; both languages must keep this
// order.
constexpr std::array<std::string_view, 7> weekdays_en = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> weekdays_it = {"lun", "mar", "mer", "gio", "ven", "sab", "dom"};
constexpr std::array<std::string_view, 12> months_en = {"January",   "February", "March",    "April",
                                                        "May",       "June",     "July",     "August",
                                                        "September", "October",  "November", "December"};
constexpr std::array<std::string_view, 12> months_it = {"gennaio",   "febbraio", "marzo",    "aprile",
                                                        "maggio",    "giugno",   "luglio",   "agosto",
                                                        "settembre", "ottobre",  "novembre", "dicembre"};

// Division rounding towards negative infinity, where plain division rounds towards zero:
// floor_div(-1, 1000) is -1, not 0. Times before 1970 depend on it.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The remainder matching floor_div, with the sign of b: floor_mod(-1, 86400) is 86399, the last
// second of the day before.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm), exact over the whole int64 range
// that a local time can reach.
std::int64_t days_from_civil(CivilDate date) {
  // Years are counted from March, so a leap day comes last and January and February belong to the
  // year before.
  const std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (date.month + 9) % 12;
  // March is month 0 here. For 5 March 2024, mp is 0, doy 4, yoe 24 and doe 8770, so the result is
  // 5 * 146097 + 8770 - 719468 = 19787.
  const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same March-based years and 400-year eras of 146097
// days.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const std::int64_t doe = days - era * 146097;
  // Takes the leap days out of the day count before dividing by 365, which keeps yoe within
  // 0..399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{era * 400 + yoe + (month <= 2 ? 1 : 0), month, day};
}

// The local date and time of an instant under the C library's time zone rules for that instant; nothing when the
// local year does not fit the C library's calendar.
std::optional<std::tm> local_time(std::int64_t unix_ms) {
  static_assert(sizeof(std::time_t) >= sizeof(std::int64_t), "every second of an int64 count must fit a time_t");
  // Rounds down, so -1 ms is second -1, still on 31 December 1969 in UTC.
  const auto as_time_t = static_cast<std::time_t>(floor_div(unix_ms, 1000));
  std::tm local{};
  if (localtime_r(&as_time_t, &local) == nullptr) return std::nullopt;
  return local;
}

// The same number for every time on one local day, so a difference of two counts midnights rather
// than spans of 24 hours.
std::int64_t day_number(const std::tm& local) {
  return days_from_civil(CivilDate{std::int64_t{local.tm_year} + 1900, static_cast<unsigned>(local.tm_mon) + 1,
                                   static_cast<unsigned>(local.tm_mday)});
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string short_day_label(Language language, std::int64_t unix_ms, std::int64_t now_ms) {
  const auto then = local_time(unix_ms);
  const auto now = local_time(now_ms);
  if (!then || !now) return {};
  const std::int64_t days_ago = day_number(*now) - day_number(*then);
  if (days_ago == 0) return fmt::format("{:02}:{:02}", then->tm_hour, then->tm_min);
  if (days_ago == 1) return tr_string(language, "Yesterday");
  if (days_ago >= 2 && days_ago <= 6) {
    // Moves Sunday from 0 to 6: a Tuesday has tm_wday 2 and becomes index 1.
    const auto monday_first = static_cast<std::size_t>((then->tm_wday + 6) % 7);
    return std::string(language == Language::It ? weekdays_it[monday_first] : weekdays_en[monday_first]);
  }
  // Later days arrive here too, as negative days_ago. floor_mod keeps the two digits non-negative
  // even for years before 0.
  return fmt::format("{:02}/{:02}/{:02}", then->tm_mday, then->tm_mon + 1,
                     floor_mod(std::int64_t{then->tm_year} + 1900, 100));
}

std::string short_day_label(std::int64_t unix_ms) {
  return short_day_label(ui_language(), unix_ms, now_unix_ms());
}

std::string format_long_date(Language language, OffsetDateTime when) {
  // Split before adding the offset, so that no instant overflows.
  constexpr std::int64_t day = 86400;
  // 23:30 with an offset of 3600 gives 84600 + 3600 = 88200 seconds, which carries one day over; a
  // negative sum borrows one.
  const std::int64_t days =
      floor_div(when.unix_seconds, day) + floor_div(floor_mod(when.unix_seconds, day) + when.utc_offset_seconds, day);
  const CivilDate date = civil_from_days(days);
  const auto& months = language == Language::It ? months_it : months_en;
  return fmt::format("{} {} {}", date.day, months[date.month - 1], date.year);
}

std::string format_long_date(OffsetDateTime when) {
  return format_long_date(ui_language(), when);
}

}  // namespace zirk::app::i18n
