/*
 * Parses JSON text into Boost values, reads typed fields from them, and writes canonical JSON.
 * parse runs Boost's basic_parser over Handler, which builds the value on a stack and can stop the
 * parse with its own message. The as_ functions check the type of one value; the get_ functions
 * look up a key in an ObjectRef and pass the value to them with a dotted path, so that errors name
 * the field. canonical goes the other way, recursing through write_canonical, which refuses
 * numbers and text it cannot represent.
 */
#include "base/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.hpp"

namespace zirk::json {
namespace {

// Builds the value like Boost's own parser does, and applies the checks Boost leaves to us.
class Handler {
 public:
  // basic_parser requires these four limits from its handler and fails the parse when an object,
  // array, key or string exceeds one. They match what Boost's own containers can hold.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  // A value_stack has to be reset before the first push.
  explicit Handler(const ReadOptions& options) : options_(options) { stack_.reset(); }

  // Only meaningful after a complete document, when a single value is left on the stack. parse
  // calls it after its last error check.
  boost::json::value release() { return stack_.release(); }
  // Why the handler stopped the parse, when it did.
  const std::optional<std::string>& problem() const { return problem_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) {
    // Each open object has its own key set, so {"a":{"a":1}} passes while {"a":1,"a":2} is
    // refused.
    if (options_.reject_duplicate_keys) keys_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    if (options_.reject_duplicate_keys) keys_.pop_back();
    // The stack replaces its top n pairs of key and value with one object.
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  // Boost may deliver a long or escaped key in pieces, with the last one going to on_key. key_
  // joins them for the duplicate check, while the stack joins its own copy for the value.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (options_.reject_duplicate_keys) key_.append(s.data(), s.size());
    stack_.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (options_.reject_duplicate_keys) {
      key_.append(s.data(), s.size());
      if (!keys_.back().insert(key_).second) return fail(ec, fmt::format("duplicate key \"{}\"", key_));
      // Without this the next key would be appended to the current one and duplicates would go
      // unnoticed.
      key_.clear();
    }
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code& ec) {
    // 2^53-1 is 9007199254740991. Up to there every integer has a double of its own, but
    // 9007199254740993 would be rounded by a reader that keeps numbers as doubles.
    if (options_.canonical_numbers && (i > max_safe_integer || i < -max_safe_integer)) {
      return fail(ec, fmt::format("integer {} outside the range +-(2^53-1)", i));
    }
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code& ec) {
    // The parser only reports unsigned numbers above the int64 range.
    if (options_.canonical_numbers) return fail(ec, fmt::format("integer {} outside the range +-(2^53-1)", u));
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view text, boost::json::error_code& ec) {
    // Boost turns numbers beyond a double's range into infinities, which no JSON writer can give back.
    if (!std::isfinite(d)) return fail(ec, fmt::format("number {} out of range", std::string_view(text)));
    // Refuses whole numbers too when they are written with a fraction or exponent, such as 1.0 or
    // 1e3, because Boost reports those as doubles. The infinity check comes first, so 1e999 is
    // called out of range in both modes.
    if (options_.canonical_numbers) {
      return fail(ec, fmt::format("number {} is not an integer within +-(2^53-1)", std::string_view(text)));
    }
    stack_.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // Boost stops when a handler returns false with ec set. The syntax code only marks the failure;
  // parse looks at problem_ first and reports that text instead.
  bool fail(boost::json::error_code& ec, std::string problem) {
    problem_ = std::move(problem);
    ec = boost::json::error::syntax;
    return false;
  }

  // Held by reference, so the options must outlive the parser, as they do within parse.
  const ReadOptions& options_;
  boost::json::value_stack stack_;
  std::optional<std::string> problem_;
  // The keys seen in each object being read, innermost last, when duplicates are refused.
  std::vector<std::unordered_set<std::string>> keys_;
  std::string key_;
};

// Puts the field's name before the message, as in "field `a.b`: missing". An empty path means the
// top-level value, which has no name to show.
Error field_error(std::string_view path, std::string message) {
  Error error(std::move(message));
  if (!path.empty()) error.context(fmt::format("field `{}`", path));
  return error;
}

// Appends the value to out, calling itself for elements and members. path serves only the error
// messages. After an error out still holds what was written so far, so the caller must discard it,
// as canonical does.
Status write_canonical(std::string& out, const boost::json::value& value, const std::string& path) {
  const auto at = [&](Error error) -> Status {
    if (!path.empty()) error.context(fmt::format("at `{}`", path));
    return error;
  };
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return {};
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return {};
    case boost::json::kind::int64: {
      const std::int64_t i = value.get_int64();
      if (i > max_safe_integer || i < -max_safe_integer) {
        return at(Error(fmt::format("integer {} outside the range +-(2^53-1)", i)));
      }
      fmt::format_to(std::back_inserter(out), "{}", i);
      return {};
    }
    case boost::json::kind::uint64: {
      const std::uint64_t u = value.get_uint64();
      // Code that builds values itself can store small numbers as uint64; those are written like
      // any other integer. The cast keeps the comparison between two unsigned numbers.
      if (u > static_cast<std::uint64_t>(max_safe_integer)) {
        return at(Error(fmt::format("integer {} outside the range +-(2^53-1)", u)));
      }
      fmt::format_to(std::back_inserter(out), "{}", u);
      return {};
    }
    case boost::json::kind::double_: {
      const double d = value.get_double();
      // Has to come before the cast to int64 below, which is undefined for infinities, NaN and
      // values too large for the type. 3.0 is written as 3, while 2.5 differs from its truncated
      // value and is refused.
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > static_cast<double>(max_safe_integer)) {
        return at(Error(fmt::format("number {} is not an integer within +-(2^53-1)", d)));
      }
      // As an integer, which has no negative zero.
      fmt::format_to(std::back_inserter(out), "{}", static_cast<std::int64_t>(d));
      return {};
    }
    case boost::json::kind::string: {
      const std::string_view text = value.get_string();
      // append_quoted copies bytes outside ASCII unchanged, so invalid UTF-8 must be stopped here
      // or it would end up in the output.
      if (auto status = unicode::validate_utf8(text); !status) return at(std::move(status).error());
      append_quoted(out, text);
      return {};
    }
    case boost::json::kind::array: {
      out += '[';
      const auto& array = value.get_array();
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i != 0) out += ',';
        if (auto status = write_canonical(out, array[i], fmt::format("{}[{}]", path, i)); !status) return status;
      }
      out += ']';
      return {};
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      // Sorting pointers leaves the object in its own order and copies no members. "B" comes
      // before "a", since 0x42 is less than 0x61.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object)
        members.push_back(&member);
      // Byte order of UTF-8 is code point order.
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string_view key = members[i]->key();
        const std::string member_path = path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
        if (auto status = unicode::validate_utf8(key); !status) {
          // The error carries the path of the enclosing object; member_path would put the invalid
          // bytes into the message.
          return at(std::move(status).error().context("in an object key"));
        }
        if (i != 0) out += ',';
        append_quoted(out, key);
        out += ':';
        if (auto status = write_canonical(out, members[i]->value(), member_path); !status) return status;
      }
      out += '}';
      return {};
    }
  }
  return at(Error("unknown JSON value kind"));
}

// Finds the key and hands its value to convert together with the full path. A null counts as
// present here, so convert refuses it by type, for instance with "expected a string".
template <class Convert>
auto get_required(const ObjectRef& object, std::string_view key, Convert convert)
    -> decltype(convert(std::declval<const boost::json::value&>(), std::string())) {
  std::string path = object.path_of(key);
  const auto* value = object.object().if_contains(key);
  if (value == nullptr) return field_error(path, "missing");
  return convert(*value, std::move(path));
}

// A missing key and a null both give an empty optional. A value of the wrong type is still an
// error, so a badly typed field is not mistaken for an absent one.
template <class T, class Convert>
Result<std::optional<T>> get_optional(const ObjectRef& object, std::string_view key, Convert convert) {
  const auto* value = object.object().if_contains(key);
  if (value == nullptr || value->is_null()) return std::optional<T>();
  auto converted = convert(*value, object.path_of(key));
  if (!converted) return std::move(converted).error();
  return std::optional<T>(std::move(*converted));
}

// These adapters give the as_ functions one common signature, which lets get_required and
// get_optional take any of them.
const auto string_of = [](const boost::json::value& value, std::string path) { return as_string(value, path); };
const auto int64_of = [](const boost::json::value& value, std::string path) { return as_int64(value, path); };
const auto bool_of = [](const boost::json::value& value, std::string path) { return as_bool(value, path); };
const auto object_of = [](const boost::json::value& value, std::string path) {
  return as_object(value, std::move(path));
};
const auto array_of = [](const boost::json::value& value, std::string path) {
  return as_array(value, std::move(path));
};

}  // namespace

Result<boost::json::value> parse(std::string_view text, const ReadOptions& options) {
  boost::json::parse_options parse_options;
  parse_options.max_depth = options.max_depth;
  // The second argument goes on to Handler's constructor.
  boost::json::basic_parser<Handler> parser(parse_options, options);
  boost::json::error_code ec;
  // The false says that no more text will follow, so a value cut short is an error. consumed
  // counts the bytes taken before the parser stopped and serves as the position in the messages.
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (auto& problem = parser.handler().problem()) {
      return Error(fmt::format("{} at byte {}", *problem, consumed)).context("malformed JSON");
    }
    // Boost reports bad UTF-8 as a plain syntax error; name it when it is what stopped the parse.
    if (const std::size_t valid = unicode::valid_utf8_prefix(text); valid < text.size() && valid <= consumed + 3) {
      // valid is the offset of the first bad byte, and the limit of consumed + 3 ties it to this
      // failure. With consumed at 10, a bad byte at 12 gets the blame, while one at 400 leaves the
      // syntax error as the message.
      return Error(fmt::format("invalid UTF-8 at byte {}", valid)).context("malformed JSON");
    }
    return Error(fmt::format("{} at byte {}", ec.message(), consumed)).context("malformed JSON");
  }
  // The parser stops after one complete value without setting ec, so for "{} 1" only the count
  // shows that something is left.
  if (consumed != text.size()) {
    return Error(fmt::format("unexpected text after the value at byte {}", consumed)).context("malformed JSON");
  }
  return parser.handler().release();
}

Result<std::string> canonical(const boost::json::value& value) {
  std::string out;
  if (auto status = write_canonical(out, value, ""); !status) {
    return std::move(status).error().context("writing canonical JSON");
  }
  return out;
}

// Key "b" in the object at "a" gives "a.b", and at the top level just "b". ArrayRef adds an index,
// as in "a.b[0]".
std::string ObjectRef::path_of(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

std::string ArrayRef::path_of(std::size_t index) const {
  return fmt::format("{}[{}]", path_, index);
}

// The result is a view into the value's own text, so it must not be used after the value is
// changed or destroyed.
Result<std::string_view> as_string(const boost::json::value& value, std::string_view path) {
  if (!value.is_string()) return field_error(path, "expected a string");
  return std::string_view(value.get_string());
}

Result<std::int64_t> as_int64(const boost::json::value& value, std::string_view path) {
  std::int64_t i = 0;
  if (value.is_int64()) {
    i = value.get_int64();
  } else if (value.is_uint64()) {
    return field_error(path, fmt::format("integer {} outside the range +-(2^53-1)", value.get_uint64()));
  } else {
    return field_error(path, "expected an integer");
  }
  // Checked here as well because parse lets larger integers through unless canonical_numbers is
  // set.
  if (i > max_safe_integer || i < -max_safe_integer) {
    return field_error(path, fmt::format("integer {} outside the range +-(2^53-1)", i));
  }
  return i;
}

Result<bool> as_bool(const boost::json::value& value, std::string_view path) {
  if (!value.is_bool()) return field_error(path, "expected a boolean");
  return value.get_bool();
}

Result<ObjectRef> as_object(const boost::json::value& value, std::string path) {
  if (!value.is_object()) return field_error(path, "expected an object");
  return ObjectRef(value.get_object(), std::move(path));
}

Result<ArrayRef> as_array(const boost::json::value& value, std::string path) {
  if (!value.is_array()) return field_error(path, "expected an array");
  return ArrayRef(value.get_array(), std::move(path));
}

Result<std::string_view> get_string(const ObjectRef& object, std::string_view key) {
  return get_required(object, key, string_of);
}
Result<std::optional<std::string_view>> get_optional_string(const ObjectRef& object, std::string_view key) {
  // The type has to be spelled out because it cannot be deduced from the adapter.
  return get_optional<std::string_view>(object, key, string_of);
}
Result<std::int64_t> get_int64(const ObjectRef& object, std::string_view key) {
  return get_required(object, key, int64_of);
}
Result<std::optional<std::int64_t>> get_optional_int64(const ObjectRef& object, std::string_view key) {
  return get_optional<std::int64_t>(object, key, int64_of);
}
Result<bool> get_bool(const ObjectRef& object, std::string_view key) {
  return get_required(object, key, bool_of);
}
Result<std::optional<bool>> get_optional_bool(const ObjectRef& object, std::string_view key) {
  return get_optional<bool>(object, key, bool_of);
}
Result<ObjectRef> get_object(const ObjectRef& object, std::string_view key) {
  return get_required(object, key, object_of);
}
Result<std::optional<ObjectRef>> get_optional_object(const ObjectRef& object, std::string_view key) {
  return get_optional<ObjectRef>(object, key, object_of);
}
Result<ArrayRef> get_array(const ObjectRef& object, std::string_view key) {
  return get_required(object, key, array_of);
}
Result<std::optional<ArrayRef>> get_optional_array(const ObjectRef& object, std::string_view key) {
  return get_optional<ArrayRef>(object, key, array_of);
}

// Writes text as a JSON string, copying runs of plain characters in one go; start marks where the
// current run begins. For a"b the quote at index 1 makes it copy a, set start to 2 and write \",
// and the append after the loop copies b. It does not check that the text is valid UTF-8.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
    // would be taken for control characters.
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) continue;
    out.append(text, start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    }
  }
  out.append(text, start, text.size() - start);
  out += '"';
}

}  // namespace zirk::json
