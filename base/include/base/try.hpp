#pragma once

#include <utility>

#include "base/result.hpp"

// Propagation of a failed Result to the caller, so a function states only its happy path.
//
//   auto keys = ZIRK_TRY(load_keys(path));                       // the value, or return the error
//   ZIRK_TRY(save(keys));                                        // a Status, or any value left unused
//   auto room = ZIRK_TRY_CONTEXT("reading room " + id, read_room(id));  // adds the phrase to a failure only
//
// ZIRK_TRY is a GNU statement expression (GCC and Clang), marked __extension__ so that -pedantic stays quiet.
// Coroutines use the statement forms, which declare the value instead of yielding it (runtime/COROUTINES.md, rule 5):
//
//   ZIRK_CO_TRY(auto response, co_await client.send(request));
//   ZIRK_CO_TRY_CONTEXT(auto key, "reading the key", co_await load_key());
//   ZIRK_CO_TRY_STATUS(co_await store.save(record));
//
// The expression is the last argument, so commas inside it need no extra parentheses.

#define ZIRK_TRY(...) ZIRK_TRY_ADDING_(, __VA_ARGS__)
#define ZIRK_TRY_CONTEXT(phrase, ...) ZIRK_TRY_ADDING_(.context(phrase), __VA_ARGS__)

#define ZIRK_CO_TRY(declaration, ...) ZIRK_CO_TRY_ADDING_(ZIRK_TRY_NAME_(__COUNTER__), , declaration, __VA_ARGS__)
#define ZIRK_CO_TRY_CONTEXT(declaration, phrase, ...) \
  ZIRK_CO_TRY_ADDING_(ZIRK_TRY_NAME_(__COUNTER__), .context(phrase), declaration, __VA_ARGS__)
#define ZIRK_CO_TRY_STATUS(...)                                           \
  do {                                                                    \
    auto zirk_try_result_ = (__VA_ARGS__);                                \
    if (!zirk_try_result_) co_return std::move(zirk_try_result_).error(); \
  } while (false)

// `add_context` is empty or `.context(phrase)`: the phrase is evaluated only on failure, as in a hand-written
// `std::move(x).error().context(phrase)`.
#define ZIRK_TRY_ADDING_(add_context, ...)                                         \
  __extension__({                                                                  \
    auto zirk_try_result_ = (__VA_ARGS__);                                         \
    if (!zirk_try_result_) return std::move(zirk_try_result_).error() add_context; \
    std::move(zirk_try_result_).value();                                           \
  })

#define ZIRK_CO_TRY_ADDING_(name, add_context, declaration, ...) \
  auto name = (__VA_ARGS__);                                     \
  if (!name) co_return std::move(name).error() add_context;      \
  declaration = std::move(name).value()

#define ZIRK_TRY_JOIN_(a, b) a##b
#define ZIRK_TRY_NAME_(counter) ZIRK_TRY_JOIN_(zirk_try_result_, counter)
