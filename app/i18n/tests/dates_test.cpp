/*
 * Checks labels and full dates in both languages at fixed instants written as UTC times. Label
 * tests set TZ for the length of a scope, and each row gives an instant, the moment it is seen
 * from and the expected texts. TZ belongs to the whole process, so tests needing two zones open
 * them one after the other. Full dates carry their own offset and need no zone.
 */
#include "app/i18n/dates.hpp"

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zirk::app::i18n {
namespace {

// Time zones as POSIX rules, so the tests need no time zone database: the current rules of Europe/Rome and
// America/New_York.
constexpr const char* rome = "CET-1CEST,M3.5.0,M10.5.0/3";
// POSIX offsets count westwards, so "CET-1" is UTC+1 and "EST5" is UTC-5. "M3.2.0" is the second
// Sunday of March, and week 5, as in "M3.5.0", means the last one.
constexpr const char* new_york = "EST5EDT,M3.2.0,M11.1.0";

// Sets the process's time zone while it lives and puts the former TZ back on destruction. Scopes
// must nest or follow one another, and no other thread may use the environment meanwhile.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied before setenv, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so the C library is told of the change here
    // and again on restoring.
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A variable that was absent is removed again, which brings back the system's default zone.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Milliseconds since the epoch of a UTC date and time.
std::int64_t utc_ms(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  // std::tm counts years from 1900 and, on the next line, months from 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever TZ says, so these instants do not move inside a
  // ScopedTimeZone.
  return std::int64_t{timegm(&tm)} * 1000;
}

// One row: the label of instant `at` as seen at `now`, both in milliseconds since the epoch.
struct LabelCase {
  const char* name;
  std::int64_t at;
  std::int64_t now;
  std::string english;
  std::string italian;
};

void check(const LabelCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(short_day_label(Language::En, c.at, c.now), c.english);
  EXPECT_EQ(short_day_label(Language::It, c.at, c.now), c.italian);
}

TEST(ShortDayLabelTest, DaysBackFromTodayInRome) {
  ScopedTimeZone tz(rome);
  // Thursday 7 March 2024, 10:00 in Rome (UTC+1).
  const std::int64_t now = utc_ms(2024, 3, 7, 9, 0);
  // Midnight in Rome is 23:00 UTC here, so the rows around that hour fix the day boundary. The
  // pair one minute apart still reads "Yesterday", since calendar days count and not elapsed time.
  // Six days back is the last weekday name; seven gives a date.
  const LabelCase cases[] = {
      {"this morning", utc_ms(2024, 3, 7, 8, 5), now, "09:05", "09:05"},
      {"local midnight starts the day", utc_ms(2024, 3, 6, 23, 0), now, "00:00", "00:00"},
      {"just before local midnight", utc_ms(2024, 3, 6, 23, 0) - 1, now, "Yesterday", "Ieri"},
      {"late yesterday", utc_ms(2024, 3, 6, 22, 59), now, "Yesterday", "Ieri"},
      {"one minute old, yesterday", utc_ms(2024, 3, 6, 22, 59), utc_ms(2024, 3, 6, 23, 0), "Yesterday", "Ieri"},
      {"two days ago, a Tuesday", utc_ms(2024, 3, 5, 12, 0), now, "Tue", "mar"},
      {"Monday", utc_ms(2024, 3, 4, 12, 0), now, "Mon", "lun"},
      {"six days ago", utc_ms(2024, 3, 1, 0, 0), now, "Fri", "ven"},
      {"seven days ago", utc_ms(2024, 2, 29, 12, 0), now, "29/02/24", "29/02/24"},
      {"later today", utc_ms(2024, 3, 7, 22, 0), now, "23:00", "23:00"},
      {"tomorrow", utc_ms(2024, 3, 7, 23, 0), now, "08/03/24", "08/03/24"},
      {"years ahead", utc_ms(2031, 3, 7, 12, 0), now, "07/03/31", "07/03/31"},
  };
  for (const auto& c : cases)
    check(c);
}

TEST(ShortDayLabelTest, EachInstantUsesItsOwnOffsetAcrossDaylightSaving) {
  {
    ScopedTimeZone tz(rome);
    // Summer time starts 31 March 2024 at 01:00 UTC; ends 27 October 2024 at 01:00 UTC.
    const std::int64_t spring_noon = utc_ms(2024, 3, 31, 10, 0);
    const std::int64_t autumn_noon = utc_ms(2024, 10, 27, 11, 0);
    // Each row goes wrong if one offset serves both instants. 26 October 22:30 UTC is 00:30 on the
    // 27th at summer's UTC+2, but the winter offset of `now` would make it 23:30 on the 26th,
    // "Yesterday". The repeated hour gives 02:30 twice: 00:30 UTC plus two hours and 01:30 UTC
    // plus one.
    const LabelCase cases[] = {
        {"before the change, same day", utc_ms(2024, 3, 30, 23, 30), spring_noon, "00:30", "00:30"},
        {"just before the gap", utc_ms(2024, 3, 31, 0, 59), spring_noon, "01:59", "01:59"},
        {"just after the gap", utc_ms(2024, 3, 31, 1, 0), spring_noon, "03:00", "03:00"},
        {"the evening before", utc_ms(2024, 3, 30, 22, 59), spring_noon, "Yesterday", "Ieri"},
        {"summer time instant, winter now", utc_ms(2024, 10, 26, 22, 30), autumn_noon, "00:30", "00:30"},
        {"the repeated hour, first time", utc_ms(2024, 10, 27, 0, 30), autumn_noon, "02:30", "02:30"},
        {"the repeated hour, second time", utc_ms(2024, 10, 27, 1, 30), autumn_noon, "02:30", "02:30"},
        {"now just after midnight in winter time", utc_ms(2024, 10, 26, 22, 30), utc_ms(2024, 10, 27, 23, 30),
         "Yesterday", "Ieri"},
    };
    for (const auto& c : cases)
      check(c);
  }
  {
    ScopedTimeZone tz(new_york);
    // Daylight time starts 10 March 2024 at 07:00 UTC; ends 3 November 2024 at 06:00 UTC.
    const std::int64_t spring_noon = utc_ms(2024, 3, 10, 16, 0);
    // In the row with a standard-time now, the instants are 25 hours apart, yet both fall at 00:30
    // local time on neighbouring days. Using UTC-5 for the first would put it on 2 November, two
    // days back.
    const LabelCase cases[] = {
        {"eve in standard time", utc_ms(2024, 3, 10, 4, 30), spring_noon, "Yesterday", "Ieri"},
        {"after midnight in standard time", utc_ms(2024, 3, 10, 5, 30), spring_noon, "00:30", "00:30"},
        {"after the gap", utc_ms(2024, 3, 10, 7, 0), spring_noon, "03:00", "03:00"},
        {"daylight instant, standard now", utc_ms(2024, 11, 3, 4, 30), utc_ms(2024, 11, 4, 5, 30), "Yesterday", "Ieri"},
        {"repeated hour", utc_ms(2024, 11, 3, 6, 30), utc_ms(2024, 11, 3, 17, 0), "01:30", "01:30"},
    };
    for (const auto& c : cases)
      check(c);
  }
}

TEST(ShortDayLabelTest, YearEnds) {
  {
    ScopedTimeZone tz(rome);
    // New Year's Day 2025, ten minutes past midnight in Rome.
    const std::int64_t now = utc_ms(2024, 12, 31, 23, 10);
    // The day count has to run across the change of year: 27 December is five days before 1
    // January and still gets a weekday name.
    const LabelCase cases[] = {
        {"New Year's Eve", utc_ms(2024, 12, 31, 22, 59), now, "Yesterday", "Ieri"},
        {"the first minute", utc_ms(2024, 12, 31, 23, 0), now, "00:00", "00:00"},
        {"Friday before", utc_ms(2024, 12, 27, 12, 0), now, "Fri", "ven"},
        {"a week before", utc_ms(2024, 12, 25, 12, 0), now, "25/12/24", "25/12/24"},
        {"next year", utc_ms(2025, 1, 1, 23, 0), now, "02/01/25", "02/01/25"},
    };
    for (const auto& c : cases)
      check(c);
  }
  {
    ScopedTimeZone tz(new_york);
    // New Year's Day 2025, 00:30 in New York: still 31 December before 05:00 UTC.
    const std::int64_t now = utc_ms(2025, 1, 1, 5, 30);
    // 31 December 04:30 UTC is 23:30 on the 30th in New York, two local days before `now`, hence
    // "Mon".
    const LabelCase cases[] = {
        {"evening of the 31st", utc_ms(2025, 1, 1, 4, 0), now, "Yesterday", "Ieri"},
        {"Monday 30 December", utc_ms(2024, 12, 31, 4, 30), now, "Mon", "lun"},
        {"a week before, the year before", utc_ms(2024, 12, 25, 4, 0), now, "24/12/24", "24/12/24"},
    };
    for (const auto& c : cases)
      check(c);
  }
}

TEST(ShortDayLabelTest, NegativeAndExtremeTimes) {
  ScopedTimeZone tz("UTC0");
  const LabelCase cases[] = {
      // Milliseconds before the epoch round down to the second before.
      {"a millisecond before 1970", -1, 0, "Yesterday", "Ieri"},
      {"the epoch", 0, 0, "00:00", "00:00"},
      {"1969", utc_ms(1969, 7, 20, 20, 17), 0, "20/07/69", "20/07/69"},
  };
  for (const auto& c : cases)
    check(c);
  // Far beyond any real clock the label is still a date, never a crash.
  EXPECT_FALSE(short_day_label(Language::En, std::numeric_limits<std::int64_t>::max(), 0).empty());
  // An int64 of milliseconds reaches about 292 million years either way, which a 32-bit tm_year
  // can hold, so local_time still succeeds.
  EXPECT_FALSE(short_day_label(Language::En, std::numeric_limits<std::int64_t>::min(), 0).empty());
  // Here `now` is the distant one: the epoch lies in its future, so the label is a date.
  EXPECT_FALSE(short_day_label(Language::En, 0, std::numeric_limits<std::int64_t>::min()).empty());
}

TEST(FormatLongDateTest, DatesInTheirOwnOffset) {
  struct Case {
    OffsetDateTime when;
    std::string english;
    std::string italian;
  };
  // The offset decides the day: 23:30 UTC at +3600 is 00:30 on the 6th, and 02:00 UTC at minus
  // five hours is 21:00 on the previous 31 December. The rows before 1970 need division that
  // rounds down.
  const Case cases[] = {
      {{utc_ms(2024, 3, 5, 12, 0) / 1000, 0}, "5 March 2024", "5 marzo 2024"},
      {{utc_ms(2024, 3, 5, 23, 30) / 1000, 3600}, "6 March 2024", "6 marzo 2024"},
      {{utc_ms(2024, 3, 5, 23, 30) / 1000, 0}, "5 March 2024", "5 marzo 2024"},
      {{utc_ms(2025, 1, 1, 2, 0) / 1000, -5 * 3600}, "31 December 2024", "31 dicembre 2024"},
      {{utc_ms(2024, 2, 29, 0, 0) / 1000, 0}, "29 February 2024", "29 febbraio 2024"},
      {{utc_ms(2023, 8, 15, 10, 0) / 1000, 7200}, "15 August 2023", "15 agosto 2023"},
      {{-1, 0}, "31 December 1969", "31 dicembre 1969"},
      {{utc_ms(1600, 1, 1, 0, 0) / 1000, 0}, "1 January 1600", "1 gennaio 1600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_long_date(Language::En, c.when), c.english);
    EXPECT_EQ(format_long_date(Language::It, c.when), c.italian);
  }
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  // Adding the offset directly to these seconds would overflow; both calls push the extreme value
  // further outwards.
  EXPECT_FALSE(format_long_date(Language::En, {max, 14 * 3600}).empty());
  EXPECT_FALSE(format_long_date(Language::En, {min, -14 * 3600}).empty());
}

}  // namespace
}  // namespace zirk::app::i18n
