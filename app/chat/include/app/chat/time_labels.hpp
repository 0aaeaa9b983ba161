#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/i18n/language.hpp"

// The time labels of the conversation view, in the machine's local time zone (the C library's, so `TZ` is honoured)
// and the interface language.
namespace zirk::app::chat {

// An instant as the local zone sees it.
struct LocalDateTime {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0 = Monday
  // Whole days since 1970-01-01 of the local date.
  std::int64_t day_number = 0;
  std::int32_t utc_offset_seconds = 0;
  std::int64_t unix_seconds = 0;
};

// None when the local date cannot be represented (beyond some 262,000 years either side of year 0).
std::optional<LocalDateTime> local_date_time(std::int64_t unix_ms);

// "HH:MM"; empty when the time has no local date.
std::string format_message_time(std::int64_t unix_ms);
// "Today at HH:MM", "Yesterday at HH:MM" or "DD/MM/YYYY HH:MM", by local calendar date seen at `now_ms`.
std::string format_full_time(i18n::Language language, std::int64_t unix_ms, std::int64_t now_ms);
std::string format_full_time(std::int64_t unix_ms);
// "Monday, 3 March 2025 14:05" or "lunedì 3 marzo 2025, 14:05".
std::string format_day_time(i18n::Language language, const LocalDateTime& when);
std::string format_day_time(const LocalDateTime& when);
// format_day_time of the timestamp, or the empty text when it has no local date.
std::string day_time_label(std::int64_t unix_ms);

}  // namespace zirk::app::chat
