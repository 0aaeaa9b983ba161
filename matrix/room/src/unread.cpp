#include "matrix/room/unread.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/object.hpp>

#include "base/json.hpp"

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
  auto count = json::get_int64(object, key);
  if (!count) return std::move(count).error();
  if (*count < 0) return Error("field `" + object.path_of(key) + "`: negative");
  return static_cast<std::uint64_t>(*count);
}

Result<bool> read_flag(const json::ObjectRef& object, std::string_view key) {
  auto flag = json::get_optional_bool(object, key);
  if (!flag) return std::move(flag).error();
  return flag->value_or(false);
}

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
  read_seq_ = first_seq_ + static_cast<std::int64_t>(window_.size());
  counts_ = {};
  push(Entry{std::string(event_id), {}, std::nullopt});
  for (Entry& entry : window_)
    entry.encrypted.reset();
}

void UnreadTracker::add(std::string_view event_id, UnreadMarks marks) {
  add_marks(counts_, marks);
  push(Entry{std::string(event_id), marks, std::nullopt});
}

void UnreadTracker::add_encrypted(std::string_view event_id, const boost::json::value& event) {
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

boost::json::value UnreadTracker::to_json() const {
  boost::json::array window;
  for (const Entry& entry : window_) {
    boost::json::object stored{{"event_id", entry.event_id}};
    if (entry.marks.message) stored["message"] = true;
    if (entry.marks.notify) stored["notify"] = true;
    if (entry.marks.highlight) stored["highlight"] = true;
    if (entry.encrypted) stored["encrypted"] = *entry.encrypted;
    window.push_back(std::move(stored));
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
      {"window", std::move(window)},
      {"waiting_receipts", std::move(waiting)},
  };
}

Result<UnreadTracker> UnreadTracker::from_json(const boost::json::value& value) {
  UnreadTracker tracker;
  auto status = [&]() -> Status {
    auto object = json::as_object(value, "unread");
    if (!object) return std::move(object).error();
    for (auto [key, count] :
         {std::pair{"messages", &tracker.counts_.messages}, std::pair{"notifications", &tracker.counts_.notifications},
          std::pair{"mentions", &tracker.counts_.mentions}}) {
      auto read = read_count(*object, key);
      if (!read) return std::move(read).error();
      *count = *read;
    }
    auto first_seq = json::get_int64(*object, "first_seq");
    if (!first_seq) return std::move(first_seq).error();
    auto read_seq = json::get_int64(*object, "read_seq");
    if (!read_seq) return std::move(read_seq).error();
    if (*first_seq < 1 || *read_seq < 0) return Error("field `" + object->path_of("first_seq") + "`: out of range");
    tracker.first_seq_ = *first_seq;
    tracker.read_seq_ = *read_seq;
    auto window = json::get_array(*object, "window");
    if (!window) return std::move(window).error();
    if (window->array().size() > window_size) return Error("field `" + object->path_of("window") + "`: too long");
    for (std::size_t i = 0; i < window->array().size(); ++i) {
      auto stored = json::as_object(window->array()[i], window->path_of(i));
      if (!stored) return std::move(stored).error();
      auto event_id = json::get_string(*stored, "event_id");
      if (!event_id) return std::move(event_id).error();
      Entry entry{std::string(*event_id), {}, std::nullopt};
      for (auto [key, mark] : {std::pair{"message", &entry.marks.message}, std::pair{"notify", &entry.marks.notify},
                               std::pair{"highlight", &entry.marks.highlight}}) {
        auto flag = read_flag(*stored, key);
        if (!flag) return std::move(flag).error();
        *mark = *flag;
      }
      if (const auto* encrypted = stored->object().if_contains("encrypted")) entry.encrypted = *encrypted;
      tracker.window_.push_back(std::move(entry));
    }
    auto waiting = json::get_array(*object, "waiting_receipts");
    if (!waiting) return std::move(waiting).error();
    for (std::size_t i = 0; i < waiting->array().size() && i < waiting_receipts; ++i) {
      auto event_id = json::as_string(waiting->array()[i], waiting->path_of(i));
      if (!event_id) return std::move(event_id).error();
      tracker.waiting_.emplace_back(*event_id);
    }
    return {};
  }();
  if (!status) return std::move(status).error().context("reading the stored unread counts");
  return tracker;
}

}  // namespace zirk::matrix::room
