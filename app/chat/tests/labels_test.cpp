/*
 * Checks the pure functions that turn times, notices, authors and attachments into what the chat
 * shows. Most tests are tables of input and expected text, with SCOPED_TRACE naming the failing
 * row. The time tests share a fixture that fixes the local zone, since the labels depend on it;
 * they build their instants in UTC, so an expected hour differs from the written one by the zone's
 * offset.
 */
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/attachment.hpp"
#include "app/chat/message.hpp"
#include "app/chat/rows.hpp"
#include "app/chat/time_labels.hpp"

namespace zirk::app::chat {
namespace {

using i18n::Language;

// Milliseconds of a UTC wall-clock time.
std::int64_t utc_ms(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  // tm counts years from 1900 and months from 0. timegm reads the fields as UTC whatever TZ says,
  // so the fixture's zone does not shift the inputs.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return std::int64_t{timegm(&t)} * 1000;
}

// The rule means UTC+1, and UTC+2 from the last Sunday of March to the last Sunday of October. TZ
// belongs to the whole process, so TearDown sets UTC for the tests that follow.
class LocalZone : public ::testing::Test {
 protected:
  // Central Europe with its summer time, written as a POSIX rule so that no zone database is needed.
  void SetUp() override { use_zone("CET-1CEST,M3.5.0,M10.5.0/3"); }
  void TearDown() override { use_zone("UTC0"); }
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ value; setenv alone need not reach later conversions.
    tzset();
  }
};

TEST_F(LocalZone, FullTimeComparesLocalCalendarDates) {
  // 10:00 local on 2 March 2025 (winter time, UTC+1).
  const std::int64_t now = utc_ms(2025, 3, 2, 9, 0);
  struct Case {
    const char* name;
    std::int64_t at;
    Language language;
    std::string expected;
  };
  // Calendar days decide, not elapsed hours: 22:59 UTC on 1 March is 23:59 local and "Yesterday",
  // though just ten hours and a minute before now. One minute later it is midnight and "Today".
  // The extreme timestamps have no usable date and give an empty label.
  const std::vector<Case> cases = {
      {"midnight today", utc_ms(2025, 3, 1, 23, 0), Language::En, "Today at 00:00"},
      {"UTC yesterday, local today", utc_ms(2025, 3, 1, 23, 30), Language::En, "Today at 00:30"},
      {"last minute of yesterday", utc_ms(2025, 3, 1, 22, 59), Language::En, "Yesterday at 23:59"},
      {"two days ago", utc_ms(2025, 2, 28, 17, 30), Language::En, "28/02/2025 18:30"},
      {"two days ago in Italian", utc_ms(2025, 2, 28, 17, 30), Language::It, "28/02/2025 18:30"},
      {"today in Italian", utc_ms(2025, 3, 2, 8, 5), Language::It, "Oggi alle 09:05"},
      {"yesterday in Italian", utc_ms(2025, 3, 1, 8, 5), Language::It, "Ieri alle 09:05"},
      {"largest timestamp", std::numeric_limits<std::int64_t>::max(), Language::En, ""},
      {"smallest timestamp", std::numeric_limits<std::int64_t>::min(), Language::En, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_full_time(c.language, c.at, now), c.expected);
  }
}

TEST_F(LocalZone, DayTimeOrdersWeekdayDateAndTimeByLanguage) {
  const auto sunday = local_date_time(utc_ms(2025, 3, 2, 8, 7));
  ASSERT_TRUE(sunday);
  EXPECT_EQ(format_day_time(Language::En, *sunday), "Sunday, 2 March 2025 09:07");
  EXPECT_EQ(format_day_time(Language::It, *sunday), "domenica 2 marzo 2025, 09:07");
  // Summer time is applied to its own dates: UTC+2 in July.
  const auto summer = local_date_time(utc_ms(2025, 7, 14, 22, 30));
  ASSERT_TRUE(summer);
  EXPECT_EQ(format_day_time(Language::En, *summer), "Tuesday, 15 July 2025 00:30");
}

TEST_F(LocalZone, MessageTimePadsAndNegativeTimesGoToThePast) {
  EXPECT_EQ(format_message_time(utc_ms(2025, 3, 2, 8, 5)), "09:05");
  // In the fixture's zone the next instant would still fall on 1 January 1970, at 00:59:59.
  use_zone("UTC0");
  // One millisecond before the epoch must round down to second -1, which is 23:59:59 on 31
  // December 1969. Rounding towards zero would give 1970.
  const auto before_epoch = local_date_time(-1);
  ASSERT_TRUE(before_epoch);
  EXPECT_EQ(before_epoch->year, 1969);
  EXPECT_EQ(before_epoch->month, 12);
  EXPECT_EQ(before_epoch->day, 31);
  EXPECT_EQ(before_epoch->second, 59);
  EXPECT_EQ(format_message_time(std::numeric_limits<std::int64_t>::max()), "");
  EXPECT_FALSE(local_date_time(std::numeric_limits<std::int64_t>::max()));
}

TEST(NoticeLocalisation, EndingsBeforePhrasesFirstOccurrenceOnly) {
  struct Case {
    const char* english;
    const char* italian;
  };
  // "Bob left the building" stays because the words do not end the notice there. "removed their
  // display name" must win over the plain "removed" used for Carol. In the row with two "invited",
  // the first alone is translated. Unknown and empty notices come back unchanged.
  const std::vector<Case> cases = {
      {"Bob joined", "Bob ha raggiunto la stanza"},
      {"Bob invited Carol", "Bob ha invitato Carol"},
      {"Bob changed the topic: fun", "Bob ha cambiato l'argomento: fun"},
      {"Bob removed their display name", "Bob ha rimosso il nome visualizzato"},
      {"Bob left the building", "Bob left the building"},
      {"Ann invited Bob invited Carol", "Ann ha invitato Bob invited Carol"},
      {"Bob renamed the channel to Lounge", "Bob ha rinominato il canale in Lounge"},
      {"Bob removed Carol", "Bob ha rimosso Carol"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.english);
    EXPECT_EQ(localize_notice(Language::It, c.english), c.italian);
    EXPECT_EQ(localize_notice(Language::En, c.english), c.english);
  }
}

TEST(AuthorHue, FollowsTheByteHash) {
  EXPECT_EQ(author_hue(""), 7u);
  // Agrees with starting at 7 and taking h * 31 + byte: 314, 9832, 304891, and 304891 % 360 is
  // 331. The empty name leaves the 7.
  EXPECT_EQ(author_hue("abc"), 331u);
  // Wraps modulo 2^32 on long IDs instead of overflowing.
  const std::string long_id(4096, 'z');
  EXPECT_LT(author_hue(long_id), 360u);
}

TEST(SizeLabels, UnitsStepsAndRounding) {
  struct Case {
    std::optional<std::uint64_t> size;
    Language language;
    const char* expected;
  };
  // An unknown size gives no label, while 0 gives "0 B". The unit is chosen before rounding, so
  // 1048575, one byte short of a megabyte, reads "1024.0 KB". GB is the last step: 2 << 40 bytes
  // reads "2048.0 GB". Italian uses a decimal comma.
  const std::vector<Case> cases = {
      {std::nullopt, Language::En, ""},     {0, Language::En, "0 B"},
      {1023, Language::En, "1023 B"},       {1024, Language::En, "1.0 KB"},
      {1280, Language::En, "1.2 KB"},  // 1.25, a tie, goes to the even digit
      {1536, Language::En, "1.5 KB"},       {1536, Language::It, "1,5 KB"},
      {1048575, Language::En, "1024.0 KB"}, {1048576, Language::En, "1.0 MB"},
      {26214401, Language::En, "25.0 MB"},  {2ull << 40, Language::En, "2048.0 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_size(c.language, c.size), c.expected);
  }
}

TEST(AttachmentRules, PreviewBoundAndPdfDetection) {
  // The bound itself is still allowed and one byte more is not. An unknown size does not rule out
  // a preview.
  MediaInfo image{.size = PREVIEW_MAX_BYTES, .name = "a.png", .kind = core::timeline::MediaKind::image};
  EXPECT_TRUE(preview_enabled(image));
  image.size = PREVIEW_MAX_BYTES + 1;
  EXPECT_FALSE(preview_enabled(image));
  image.size.reset();
  EXPECT_TRUE(preview_enabled(image));
  // The file name decides, whatever its case: "Report.PDF" opens despite a general type, while
  // "notes.txt" does not open despite a PDF type.
  MediaInfo file{.size = 10, .name = "Report.PDF", .mimetype = "application/octet-stream"};
  EXPECT_FALSE(preview_enabled(file));
  EXPECT_TRUE(openable(file));
  MediaInfo notes{.name = "notes.txt", .mimetype = "Application/PDF"};
  EXPECT_FALSE(openable(notes));
  // The 10 is the length of "report.pdf", followed by the second argument.
  EXPECT_EQ(media_key("report.pdf", 1700000000000), "10-1700000000000");
}

}  // namespace
}  // namespace zirk::app::chat
