#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.hpp"

// Strict reading of JSON from servers and peers, and the Matrix canonical writer. Everything read from outside
// is untrusted: malformed text, wrong types and out-of-range numbers end in an Error that names where the problem
// is, never in an exception or a crash.
namespace zirk::json {

// The largest magnitude of an integer in Matrix JSON: 2^53 - 1, the integers a double holds exactly.
inline constexpr std::int64_t max_safe_integer = (std::int64_t{1} << 53) - 1;

struct ReadOptions {
  // Objects and arrays nested deeper than this are refused, so hostile input cannot exhaust the stack.
  std::size_t max_depth = 64;
  // Numbers must be integers written without fraction or exponent, within +-max_safe_integer, as in canonical
  // JSON. Use for documents whose signatures or hashes are checked.
  bool canonical_numbers = false;
  // An object that names a key twice is an error instead of keeping the last value: two readers could otherwise
  // disagree about what a signed document says.
  bool reject_duplicate_keys = false;
};

// Parses one complete JSON text (white space around it allowed, nothing else). Errors name the byte offset.
Result<boost::json::value> parse(std::string_view text, const ReadOptions& options = {});

// Matrix canonical JSON: object keys sorted by code point, no insignificant white space, UTF-8 written as-is and
// only the escapes Matrix allows. Numbers must be integers within +-max_safe_integer; a double is accepted only
// when it holds such an integer exactly (as "1e10" and "-0" parse) and is written as that integer. Strings and keys
// that are not valid UTF-8 are errors.
Result<std::string> canonical(const boost::json::value& value);

// Appends `text` as a JSON string: quotes, backslash and control characters escaped, everything else as it is.
void append_quoted(std::string& out, std::string_view text);

// An object found inside a document, with the path that leads to it ("" for the top, "content", "content.info"),
// so that field errors name the whole path: "field `content.body`: expected a string". Refers to the object, which
// must outlive it, as must every string_view read through it.
class ObjectRef {
 public:
  ObjectRef(const boost::json::object& object) : object_(&object) {}
  ObjectRef(const boost::json::object& object, std::string path) : object_(&object), path_(std::move(path)) {}

  const boost::json::object& object() const { return *object_; }
  const std::string& path() const { return path_; }
  std::string path_of(std::string_view key) const;

 private:
  const boost::json::object* object_;
  std::string path_;
};

// An array found inside a document, with its path; elements are named "path[index]".
class ArrayRef {
 public:
  ArrayRef(const boost::json::array& array, std::string path) : array_(&array), path_(std::move(path)) {}

  const boost::json::array& array() const { return *array_; }
  const std::string& path() const { return path_; }
  std::string path_of(std::size_t index) const;

 private:
  const boost::json::array* array_;
  std::string path_;
};

// Type-checked conversions of a value found at `path`.
Result<std::string_view> as_string(const boost::json::value& value, std::string_view path);
// An integer within +-max_safe_integer; numbers with a fraction or exponent are not integers here.
Result<std::int64_t> as_int64(const boost::json::value& value, std::string_view path);
Result<bool> as_bool(const boost::json::value& value, std::string_view path);
Result<ObjectRef> as_object(const boost::json::value& value, std::string path);
Result<ArrayRef> as_array(const boost::json::value& value, std::string path);

// Fields of an object. The plain forms require the field; the optional forms give nullopt when it is absent or
// null (servers write either for "not set") and an error when it holds another type.
Result<std::string_view> get_string(const ObjectRef& object, std::string_view key);
Result<std::optional<std::string_view>> get_optional_string(const ObjectRef& object, std::string_view key);
Result<std::int64_t> get_int64(const ObjectRef& object, std::string_view key);
Result<std::optional<std::int64_t>> get_optional_int64(const ObjectRef& object, std::string_view key);
Result<bool> get_bool(const ObjectRef& object, std::string_view key);
Result<std::optional<bool>> get_optional_bool(const ObjectRef& object, std::string_view key);
Result<ObjectRef> get_object(const ObjectRef& object, std::string_view key);
Result<std::optional<ObjectRef>> get_optional_object(const ObjectRef& object, std::string_view key);
Result<ArrayRef> get_array(const ObjectRef& object, std::string_view key);
Result<std::optional<ArrayRef>> get_optional_array(const ObjectRef& object, std::string_view key);

}  // namespace zirk::json
