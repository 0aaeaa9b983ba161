/*
 * Turns timeline entries into nodes: day and read dividers, messages, state notices, folded notice
 * groups and the welcome block. map_timeline_entries picks a component for each entry and gives it
 * a key; Row then chooses by the row's type. Notice sentences arrive in English and are rewritten
 * by phrase tables when the interface is in Italian, for single notices as well as groups.
 */
#include "app/chat/rows.hpp"

#include <array>
#include <utility>

#include "app/avatar/avatar.hpp"
#include "app/avatar/icon.hpp"
#include "app/chat/message.hpp"
#include "app/chat/time_labels.hpp"
#include "app/i18n/dates.hpp"
#include "app/i18n/translate.hpp"

namespace zirk::app::chat {

using avatar::icon;
using avatar::IconKind;
using core::timeline::DayDividerRow;
using core::timeline::MessageRow;
using core::timeline::ReadMarkerRow;
using core::timeline::StateNoticeRow;
using core::timeline::TimelineRow;
using reactive::el;
using reactive::Node;
using reactive::Scope;
using reactive::text;

namespace {

// One English fragment and its Italian counterpart. The spaces at the edges are part of the match,
// so a fragment cannot begin in the middle of a word.
struct Replacement {
  std::string_view english;
  std::string_view italian;
};

// Matched only at the end of the sentence, and tried before notice_phrases. That order matters for
// " removed their display name": the phrase " removed " would otherwise match first and leave half
// the sentence in English.
constexpr std::array<Replacement, 7> notice_endings = {{
    {" created the room", " ha creato la stanza"},
    {" turned on end-to-end encryption", " ha attivato la crittografia end-to-end"},
    {" joined", " ha raggiunto la stanza"},
    {" left", " ha lasciato la stanza"},
    {" declined the invite", " ha rifiutato l'invito"},
    {" asked to join", " ha chiesto di entrare"},
    {" removed their display name", " ha rimosso il nome visualizzato"},
}};

// Matched anywhere, with the text on both sides kept. The first entry in table order that occurs
// wins, not the one that stands earliest in the sentence.
constexpr std::array<Replacement, 9> notice_phrases = {{
    {" renamed the channel to ", " ha rinominato il canale in "},
    {" changed the topic: ", " ha cambiato l'argomento: "},
    {" revoked the invite for ", " ha revocato l'invito a "},
    {" is now known as ", " ora si chiama "},
    {" set their name to ", " ha impostato il nome "},
    {" invited ", " ha invitato "},
    {" unbanned ", " ha riammesso "},
    {" banned ", " ha bannato "},
    {" removed ", " ha rimosso "},
}};

Node notice_line(const StateNoticeRow& notice) {
  return el("div")
      .attr("class", "notice")
      .attr("title", day_time_label(notice.timestamp_ms))
      .child(el("span").attr("class", "notice-dot"))
      .child(el("span").child(text(localize_notice(notice.text))))
      .child(el("span").attr("class", "time").child(text(format_full_time(notice.timestamp_ms))));
}

Node day_divider(const DayDividerRow& divider) {
  std::string label;
  // A timestamp outside the calendar's reach leaves the label empty, but the divider is still
  // drawn.
  if (const auto local = local_date_time(divider.timestamp_ms)) {
    label = i18n::format_long_date(
        i18n::OffsetDateTime{.unix_seconds = local->unix_seconds, .utc_offset_seconds = local->utc_offset_seconds});
  }
  return el("div").attr("class", "day-divider").child(el("span").child(text(std::move(label))));
}

}  // namespace

// Languages other than Italian get the sentence unchanged, and so does a sentence that no table
// entry matches.
std::string localize_notice(i18n::Language language, std::string_view sentence) {
  if (language != i18n::Language::It) return std::string(sentence);
  for (const auto& ending : notice_endings) {
    if (sentence.ends_with(ending.english)) {
      // "Ann joined" has 10 bytes and the ending 7, so the first 3 are kept: "Ann ha raggiunto la
      // stanza".
      return std::string(sentence.substr(0, sentence.size() - ending.english.size())) + std::string(ending.italian);
    }
  }
  for (const auto& phrase : notice_phrases) {
    // In "Ann invited Bob" the phrase is found at 3, which gives "Ann ha invitato Bob".
    if (const auto at = sentence.find(phrase.english); at != std::string_view::npos) {
      return std::string(sentence.substr(0, at)) + std::string(phrase.italian) +
             std::string(sentence.substr(at + phrase.english.size()));
    }
  }
  return std::string(sentence);
}

std::string localize_notice(std::string_view sentence) {
  return localize_notice(i18n::ui_language(), sentence);
}

// Gives an empty node for a row that is not a state notice, so Row can use it as its last case.
Node render_notice_line(const TimelineRow& row) {
  if (const auto* notice = std::get_if<StateNoticeRow>(&row)) return notice_line(*notice);
  return Node();
}

Node Row(Scope&, const RowProps& props) {
  const TimelineRow& row = *props.row;
  if (const auto* divider = std::get_if<DayDividerRow>(&row)) return day_divider(*divider);
  if (std::holds_alternative<ReadMarkerRow>(row)) {
    return el("div").attr("class", "new-divider").child(el("span").child(text(i18n::tr_string("NEW"))));
  }
  if (const auto* message = std::get_if<MessageRow>(&row)) {
    return reactive::component(Message, MessageProps{.session = props.session, .row = *message, .head = props.head});
  }
  // Reached by state notices and by rows without a look of their own, such as the timeline start,
  // which draw nothing.
  return render_notice_line(row);
}

// Starts folded as one button and, once clicked, shows the rows as separate lines. Nothing here
// folds it again.
Node NoticeGroup(Scope& scope, const NoticeGroupProps& props) {
  auto expanded = scope.use_signal([] { return false; });
  if (expanded()) {
    std::vector<Node> lines;
    lines.reserve(props.rows.size());
    // The lines are keyed by row id, as single rows are in map_timeline_entries.
    for (const auto& row : props.rows)
      lines.push_back(render_notice_line(*row).key(core::timeline::row_id(row)));
    return reactive::fragment(std::move(lines));
  }
  std::string first;
  // Needs at least one row: front() is undefined on an empty vector, and size() - 1 would wrap.
  // The groups made in build_timeline_entries come from runs of NOTICE_GROUP_MIN or more.
  if (const auto* notice = std::get_if<StateNoticeRow>(&*props.rows.front())) first = localize_notice(notice->text);
  // The first notice is spelled out, so a group of 5 reads as that notice "and 4 other changes".
  const std::string others = std::to_string(props.rows.size() - 1);
  return el("button")
      .attr("class", "notice notice-group")
      .on("click", [expanded](const reactive::Event&) { expanded.set(true); })
      .child(el("span").attr("class", "notice-dot"))
      .child(el("span").child(text(i18n::tr("{} and {} other changes", {first, others}))))
      .child(icon(IconKind::DownChevron));
}

Node Welcome(Scope&, const WelcomeProps& props) {
  const auto& room = props.summary;
  if (room.is_direct) {
    // The avatar is keyed by the other user's id when it is known, and by the room id otherwise.
    return el("div")
        .attr("class", "welcome")
        .child(avatar::avatar({.key = room.dm_user_id.value_or(room.room_id),
                               .picture = room.avatar_url,
                               .class_name = "xl",
                               .name = {}}))
        .child(el("h1").child(text(room.name)))
        .child(el("p")
                   .child(text(i18n::tr_string("This is the beginning of your direct message history with ")))
                   .child(el("strong").child(text(room.name)))
                   .child(text(".")));
  }
  auto block = el("div")
                   .attr("class", "welcome")
                   .child(el("div").attr("class", "welcome-icon").child(icon(IconKind::Hash)))
                   .child(el("h1").child(text(i18n::tr("Welcome to #{}!", {room.name}))))
                   .child(el("p")
                              .child(text(i18n::tr_string("This is the start of the ")))
                              .child(el("strong").child(text("#" + room.name)))
                              .child(text(i18n::tr_string(" channel."))));
  if (room.topic) std::move(block).child(el("p").attr("class", "welcome-topic").child(text(*room.topic)));
  return block;
}

// Takes the entries by value so that their rows can be moved into the components instead of
// copied.
std::vector<Node> map_timeline_entries(std::vector<TimelineEntry> entries, const SharedSession& session) {
  std::vector<Node> nodes;
  nodes.reserve(entries.size());
  for (auto& entry : entries) {
    if (auto* single = std::get_if<SingleEntry>(&entry)) {
      // Read before the row is moved into the props below; afterwards the pointer would be empty.
      std::string key = core::timeline::row_id(single->row);
      nodes.push_back(
          reactive::component(Row, RowProps{.session = session, .row = std::move(single->row), .head = single->head})
              .key(std::move(key)));
    } else {
      auto& group = std::get<GroupEntry>(entry);
      // The first row names the group, so its key stays the same while further notices join the
      // end of the run.
      std::string key = core::timeline::row_id(group.rows.front());
      nodes.push_back(reactive::component(NoticeGroup, NoticeGroupProps{std::move(group.rows)}).key(std::move(key)));
    }
  }
  return nodes;
}

}  // namespace zirk::app::chat
