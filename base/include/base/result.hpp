/*
 * Carries either a value or an Error back from a fallible call without exceptions as the normal
 * path. The general form keeps both in one variant whose index tells which is held, while the void
 * form keeps only an optional Error, where empty means success. Callers test the result first,
 * then read the matching side; on a temporary, the accessors move the content out.
 */
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace zirk {

// The outcome of a fallible operation: a value or an Error.
template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "a Result cannot hold an Error as its value");

 public:
  // Lets a function return anything T can be built from. Error and Result are excluded so that
  // they reach the Error constructor and the copy or move constructors instead, even when T could
  // be built from them.
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::remove_cvref_t<U>, Error>)&&(!std::is_same_v<std::remove_cvref_t<U>, Result>)
          Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  // The reference points into this Result, so binding it to a name does not extend a temporary's
  // life; store the value instead.
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return checked_error(); }
  const Error& error() const& { return const_cast<Result*>(this)->checked_error(); }
  Error&& error() && { return std::move(checked_error()); }

  // Adds an outer context phrase to the error, if there is one.
  Result context(std::string phrase) && {
    if (!has_value()) checked_error().context(std::move(phrase));
    return std::move(*this);
  }

 private:
  // The assert vanishes under NDEBUG, where std::get still throws std::bad_variant_access on the
  // wrong side.
  T& checked_value() {
    assert(has_value() && "Result::value() on an error");
    return std::get<0>(state_);
  }
  Error& checked_error() {
    assert(!has_value() && "Result::error() on a value");
    return std::get<1>(state_);
  }

  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  // Yields nothing, but lets ZIRK_TRY end in `.value()` for a Status too.
  void value() const { assert(has_value() && "Result::value() on an error"); }

  // Requires a failed result: dereferencing an empty optional is undefined.
  Error& error() & { return *error_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  Result context(std::string phrase) && {
    if (error_) error_->context(std::move(phrase));
    return std::move(*this);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace zirk
