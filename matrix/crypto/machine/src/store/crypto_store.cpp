/*
 * Moves JSON values in and out of the client store. put_json writes through a writer the caller
 * already holds, while get_json opens its own read and hands the text to parse_stored.
 */
#include "crypto_store.hpp"

#include <string>
#include <utility>

#include <boost/json/serialize.hpp>

#include "base/json.hpp"
#include "base/try.hpp"

namespace zirk::matrix::crypto::crypto_store {

Status put_json(store::Writer& writer, std::string_view ns, std::string_view group, std::string_view key,
                const boost::json::value& value) {
  return writer.put(ns, group, key, boost::json::serialize(value));
}

Result<boost::json::value> parse_stored(std::string_view text, std::string_view what) {
  return json::parse(text).context("reading the stored " + std::string(what));
}

// An absent key is a success holding an empty optional; a failed read or unparsable text is an
// error, and the namespace names the value there.
Result<std::optional<boost::json::value>> get_json(store::Store& store, std::string_view ns, std::string_view group,
                                                   std::string_view key) {
  auto text = ZIRK_TRY(store.read([&](const store::Reader& reader) { return reader.get(ns, group, key); }));
  if (!text) return std::optional<boost::json::value>();
  auto value = ZIRK_TRY(parse_stored(*text, ns));
  return std::optional<boost::json::value>(std::move(value));
}

}  // namespace zirk::matrix::crypto::crypto_store
