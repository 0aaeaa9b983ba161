#pragma once

#include <cstdint>
#include <string>

#include "app/i18n/language.hpp"

// Time labels in the computer's local time zone (the C library's, so `TZ` is honoured).
namespace zirk::app::i18n {

// The compact time of a list row for `unix_ms` (milliseconds since the Unix epoch), seen at `now_unix_ms`: "HH:MM"
// on the same local day, "Yesterday" the day before, the weekday abbreviation two to six days before, else
// "DD/MM/YY" (also for any day after today). Empty when the time is outside the representable dates.
std::string short_day_label(Language language, std::int64_t unix_ms, std::int64_t now_unix_ms);
// As above, in the interface language, seen now.
std::string short_day_label(std::int64_t unix_ms);

// A date and time with the UTC offset it was recorded in.
struct OffsetDateTime {
  std::int64_t unix_seconds = 0;
  std::int32_t utc_offset_seconds = 0;
};

// The full date of a day divider, in the date-time's own offset: "5 March 2024", "5 marzo 2024".
std::string format_long_date(Language language, OffsetDateTime when);
std::string format_long_date(OffsetDateTime when);

}  // namespace zirk::app::i18n
