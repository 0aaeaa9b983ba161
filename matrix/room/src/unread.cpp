#include "matrix/room/unread.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>

#include "base/json.hpp"
#include "base/try.hpp"

namespace zirk::matrix::room {
namespace {

const boost::json::object* object_at(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value == nullptr ? nullptr : value->if_object();
}

bool is_redacted(const boost::json::object& event) {
  const auto* unsigned_ = object_at(event, "unsigned");
  return unsigned_ != nullptr && unsigned_->contains("redacted_because");
}

bool is_edit(const boost::json::object& content) {
  const auto* relation = object_at(content, "m.relates_to");
  const auto* rel_type = relation == nullptr ? nullptr : relation->if_contains("rel_type");
  return rel_type != nullptr && rel_type->is_string() && rel_type->get_string() == "m.replace";
}

void add_marks(UnreadCounts& counts, const UnreadMarks& marks) {
  counts.messages += marks.message ? 1 : 0;
  counts.notifications += marks.notify ? 1 : 0;
  counts.mentions += marks.highlight ? 1 : 0;
}

// Saturating: a count read from an older store may not hold every mark it should.
void remove_marks(UnreadCounts& counts, const UnreadMarks& marks) {
  auto take = [](std::uint64_t& count, bool mark) {
    if (mark && count > 0) --count;
  };
  take(counts.messages, marks.message);
  take(counts.notifications, marks.notify);
  take(counts.mentions, marks.highlight);
}

Result<std::uint64_t> read_count(const json::ObjectRef& object, std::string_view key) {
  auto count = ZIRK_TRY(json::get_int64(object, key));
  if (count < 0) return Error("field `" + object.path_of(key) + "`: negative");
  return static_cast<std::uint64_t>(count);
}

constexpr int message_bit = 1;
constexpr int notify_bit = 2;
constexpr int highlight_bit = 4;

}  // namespace

UnreadMarks unread_marks(const boost::json::value& clear, const push::Actions& actions) {
  const auto* event = clear.if_object();
  const auto* content = event == nullptr ? nullptr : object_at(*event, "content");
  // An edit brings nothing new to read; a mention it adds was the original's to count.
  if (content == nullptr || is_redacted(*event) || is_edit(*content)) return {};
  const auto* type = event->if_contains("type");
  const bool message = type != nullptr && type->is_string() && !event->contains("state_key") &&
                       (type->get_string() == "m.room.message" || type->get_string() == "m.sticker");
  return UnreadMarks{.message = message, .notify = actions.notify(), .highlight = actions.highlight()};
}

void UnreadTracker::push(Entry entry) {
  const std::string event_id = entry.event_id;
  window_.push_back(std::move(entry));
  while (window_.size() > window_size) {
    window_.pop_front();
    ++first_seq_;
  }
  // A receipt that arrived before its event applies now.
  if (const auto it = std::find(waiting_.begin(), waiting_.end(), event_id); it != waiting_.end()) {
    waiting_.erase(it);
    read_up_to(event_id);
  }
}

std::optional<std::int64_t> UnreadTracker::seq_of(std::string_view event_id) const {
  // Receipts name recent events: search from the newest.
  for (std::size_t i = window_.size(); i-- > 0;)
    if (window_[i].event_id == event_id) return first_seq_ + static_cast<std::int64_t>(i);
  return std::nullopt;
}

void UnreadTracker::add_own(std::string_view event_id) {
  if (seq_of(event_id)) return;
  read_seq_ = first_seq_ + static_cast<std::int64_t>(window_.size());
  counts_ = {};
  push(Entry{std::string(event_id), {}, std::nullopt});
  for (Entry& entry : window_)
    entry.encrypted.reset();
}

void UnreadTracker::add(std::string_view event_id, UnreadMarks marks) {
  if (seq_of(event_id)) return;
  add_marks(counts_, marks);
  push(Entry{std::string(event_id), marks, std::nullopt});
}

void UnreadTracker::add_encrypted(std::string_view event_id, const boost::json::value& event) {
  if (seq_of(event_id)) return;
  push(Entry{std::string(event_id), {}, event});
}

void UnreadTracker::read_up_to(std::string_view event_id) {
  const auto seq = seq_of(event_id);
  if (!seq) {
    if (std::find(waiting_.begin(), waiting_.end(), event_id) != waiting_.end()) return;
    waiting_.emplace_back(event_id);
    if (waiting_.size() > waiting_receipts) waiting_.pop_front();
    return;
  }
  if (!is_unread(*seq)) return;
  read_seq_ = *seq;
  recount();
}

void UnreadTracker::recount() {
  counts_ = {};
  for (std::size_t i = 0; i < window_.size(); ++i) {
    Entry& entry = window_[i];
    if (is_unread(first_seq_ + static_cast<std::int64_t>(i)))
      add_marks(counts_, entry.marks);
    else
      entry.encrypted.reset();  // read already: nothing left to learn from its clear form
  }
}

void UnreadTracker::redact(std::string_view event_id) {
  const auto seq = seq_of(event_id);
  if (!seq) return;
  Entry& entry = window_[static_cast<std::size_t>(*seq - first_seq_)];
  if (is_unread(*seq)) remove_marks(counts_, entry.marks);
  entry.marks = {};
  entry.encrypted.reset();
}

bool UnreadTracker::reveal(std::string_view event_id, UnreadMarks marks) {
  const auto seq = seq_of(event_id);
  if (!seq) return false;
  Entry& entry = window_[static_cast<std::size_t>(*seq - first_seq_)];
  if (!entry.encrypted) return false;
  entry.encrypted.reset();
  entry.marks = marks;
  if (is_unread(*seq)) add_marks(counts_, marks);
  return true;
}

std::vector<const boost::json::value*> UnreadTracker::awaiting_decryption() const {
  std::vector<const boost::json::value*> events;
  for (std::size_t i = 0; i < window_.size(); ++i)
    if (window_[i].encrypted && is_unread(first_seq_ + static_cast<std::int64_t>(i)))
      events.push_back(&*window_[i].encrypted);
  return events;
}

// Stored compactly, since a room is written with every sync that touches it: the window's event IDs in one array,
// their marks as one digit each in one text, and the encrypted events still waiting in another array.
boost::json::value UnreadTracker::to_json() const {
  boost::json::array events;
  std::string marks;
  boost::json::array encrypted;
  events.reserve(window_.size());
  marks.reserve(window_.size());
  for (const Entry& entry : window_) {
    events.emplace_back(entry.event_id);
    marks.push_back(static_cast<char>('0' + (entry.marks.message ? message_bit : 0) +
                                      (entry.marks.notify ? notify_bit : 0) +
                                      (entry.marks.highlight ? highlight_bit : 0)));
    if (entry.encrypted) encrypted.push_back(*entry.encrypted);
  }
  boost::json::array waiting;
  for (const std::string& event_id : waiting_)
    waiting.emplace_back(event_id);
  return boost::json::object{
      {"messages", static_cast<std::int64_t>(counts_.messages)},
      {"notifications", static_cast<std::int64_t>(counts_.notifications)},
      {"mentions", static_cast<std::int64_t>(counts_.mentions)},
      {"first_seq", first_seq_},
      {"read_seq", read_seq_},
      {"events", std::move(events)},
      {"marks", std::move(marks)},
      {"encrypted", std::move(encrypted)},
      {"waiting_receipts", std::move(waiting)},
  };
}

Result<UnreadTracker> UnreadTracker::from_json(const boost::json::value& value) {
  UnreadTracker tracker;
  auto status = [&]() -> Status {
    auto object = ZIRK_TRY(json::as_object(value, "unread"));
    for (auto [key, count] :
         {std::pair{"messages", &tracker.counts_.messages}, std::pair{"notifications", &tracker.counts_.notifications},
          std::pair{"mentions", &tracker.counts_.mentions}}) {
      auto read = ZIRK_TRY(read_count(object, key));
      *count = read;
    }
    auto first_seq = ZIRK_TRY(json::get_int64(object, "first_seq"));
    auto read_seq = ZIRK_TRY(json::get_int64(object, "read_seq"));
    if (first_seq < 1 || read_seq < 0) return Error("field `" + object.path_of("first_seq") + "`: out of range");
    tracker.first_seq_ = first_seq;
    tracker.read_seq_ = read_seq;
    auto events = ZIRK_TRY(json::get_array(object, "events"));
    auto marks = ZIRK_TRY(json::get_string(object, "marks"));
    if (events.array().size() > window_size || marks.size() != events.array().size())
      return Error("field `" + object.path_of("marks") + "`: does not match the events");
    for (std::size_t i = 0; i < events.array().size(); ++i) {
      const auto* event_id = events.array()[i].if_string();
      const char mark = (marks)[i];
      if (event_id == nullptr) return Error("field `" + events.path_of(i) + "`: not a string");
      if (mark < '0' || mark > '7') return Error("field `" + object.path_of("marks") + "`: not a mark");
      const int bits = mark - '0';
      tracker.window_.push_back(Entry{std::string(*event_id),
                                      {.message = (bits & message_bit) != 0,
                                       .notify = (bits & notify_bit) != 0,
                                       .highlight = (bits & highlight_bit) != 0},
                                      std::nullopt});
    }
    auto encrypted = ZIRK_TRY(json::get_array(object, "encrypted"));
    for (std::size_t i = 0; i < encrypted.array().size(); ++i) {
      const boost::json::value& event = encrypted.array()[i];
      const auto* fields = event.if_object();
      const auto* event_id = fields == nullptr ? nullptr : fields->if_contains("event_id");
      const auto seq =
          event_id != nullptr && event_id->is_string() ? tracker.seq_of(event_id->get_string()) : std::nullopt;
      if (!seq) return Error("field `" + encrypted.path_of(i) + "`: not an event of the window");
      tracker.window_[static_cast<std::size_t>(*seq - tracker.first_seq_)].encrypted = event;
    }
    auto waiting = ZIRK_TRY(json::get_array(object, "waiting_receipts"));
    for (std::size_t i = 0; i < waiting.array().size() && i < waiting_receipts; ++i) {
      auto event_id = ZIRK_TRY(json::as_string(waiting.array()[i], waiting.path_of(i)));
      tracker.waiting_.emplace_back(event_id);
    }
    return {};
  }();
  if (!status) return std::move(status).error().context("reading the stored unread counts");
  return tracker;
}

}  // namespace zirk::matrix::room
