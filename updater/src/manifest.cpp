/*
 * Turns a published manifest into an update to offer. A public key is decoded and checked to be a
 * curve point; with it the Ed25519 signature is verified over the raw manifest bytes, and only
 * after that is the text parsed as JSON, with records given either as objects or as arrays. The
 * manifest is then compared with the running version, and this platform's package is picked if the
 * offered version is newer. Failures travel as error results that gain context on the way up.
 */
#include "updater/manifest.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/url/parse.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "base/url.hpp"
#include "updater/version.hpp"

namespace zirk::updater {
namespace {

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

BigNum bignum() {
  return BigNum(BN_new(), BN_free);
}

// Standard base64 of exactly `size` bytes, with the padding an encoder writes: the shared decoder also takes
// unpadded text, which a key or signature published by our release tooling never is.
Result<Bytes> decode_padded_base64(std::string_view text) {
  // Trimming comes first, so that a line break after the text doesn't upset the length test. A
  // 32-byte key takes 44 characters with its padding; without it 43 are left, and 43 % 4 = 3 is
  // refused.
  auto trimmed = ZIRK_TRY(unicode::trim(text));
  if (trimmed.size() % 4 != 0) return Error("base64 text without its padding");
  return base64::decode(trimmed);
}

// RFC 8032, 5.1.3: the 32 bytes are the y coordinate (little-endian, below p) with the sign of x in the top bit; a
// point exists when (y^2 - 1) / (d y^2 + 1) has a square root, and x = 0 cannot carry a negative sign.
Status check_curve_point(const std::array<std::uint8_t, 32>& encoded) {
  // BN_bin2bn reads the most significant byte first, so the order is reversed: byte 31, which
  // holds the sign bit, lands at index 0.
  std::array<std::uint8_t, 32> big_endian{};
  for (std::size_t i = 0; i < 32; ++i)
    big_endian[i] = encoded[31 - i];
  const bool x_negative = (big_endian[0] & 0x80) != 0;
  // The sign is not part of y. Left in, it would add 2^255 and push every such y over the limit
  // checked below.
  big_endian[0] &= 0x7f;

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BigNum p = bignum(), y = bignum(), d = bignum(), t = bignum(), u = bignum(), v = bignum(), w = bignum();
  if (!ctx || !p || !y || !d || !t || !u || !v || !w) return Error("out of memory");
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  bool ok = BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) &&
            BN_bin2bn(big_endian.data(), big_endian.size(), y.get()) != nullptr;
  if (!ok) return Error("big number arithmetic failed");
  // Without this, some points would have two encodings: y = p would stand for the same coordinate
  // as y = 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return Error("y coordinate is not below the field prime");
  // Step by step: d becomes 121665 times the inverse of 121666, reduced because BN_mul_word
  // doesn't do so, and is then negated as p - d. Next t = y^2, u = y^2 - 1 and v = d y^2 + 1.
  // Finally v is replaced by its inverse and w, which held the constant 1 until then, by u / v,
  // that is x^2. The chain stops at the first call that fails.
  ok = BN_set_word(t.get(), 121666) && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) != nullptr &&
       BN_mul_word(d.get(), 121665) && BN_nnmod(d.get(), d.get(), p.get(), ctx.get()) &&
       BN_sub(d.get(), p.get(), d.get()) && BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) && BN_one(w.get()) &&
       BN_mod_sub(u.get(), t.get(), w.get(), p.get(), ctx.get()) &&
       BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_add(v.get(), v.get(), w.get(), p.get(), ctx.get()) &&
       BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
       BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
  if (!ok) return Error("big number arithmetic failed");
  // This is the case for y = 1 and y = p - 1, where y^2 - 1 is zero.
  if (BN_is_zero(w.get())) {
    if (x_negative) return Error("x is zero but its sign bit is set");
    return {};
  }
  // Only the existence of a root matters. The roots x and p - x differ in parity, so one of them
  // fits whichever sign bit was given, and the value is dropped.
  BigNum root(BN_mod_sqrt(nullptr, w.get(), p.get(), ctx.get()), BN_free);
  if (!root) {
    // OpenSSL queues an error for a missing root; left there, it would be read as the cause of a later failure.
    ERR_clear_error();
    return Error("no curve point has this y coordinate");
  }
  return {};
}

// Ed25519 does its own hashing, so no digest is named and the whole message goes in with one call.
// EVP_DigestVerify returns 0 for a mismatch and may return a negative number for other errors,
// hence the comparison with 1.
bool ed25519_verify(const VerifyingKey& key, ByteView signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  const bool valid = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                      reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return valid;
}

// Finds a key given twice in one record (the manifest, or a package). The document model keeps only the last of
// equal keys, so the records' rule is checked on the parser's events; a platform named twice is allowed.
class DuplicateRecordKeys {
 public:
  // basic_parser takes its size limits from the handler; these are the limits of the document
  // model's own types.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  const std::optional<std::string>& duplicate() const { return duplicate_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) {
    // The role is worked out while the parent is still the last frame; after the push it would be
    // taken from the new frame itself.
    frames_.push_back(Frame{role_of_next_value(), true});
    return true;
  }
  bool on_array_begin(boost::json::error_code&) {
    frames_.push_back(Frame{role_of_next_value(), false});
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return end_container(); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return end_container(); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    key_.append(s.data(), s.size());
    Frame& frame = frames_.back();
    if ((frame.role == Role::manifest || frame.role == Role::package) && !frame.keys.insert(key_).second) {
      duplicate_ = key_;
      // Setting the error and returning false stops the parser. The caller looks at duplicate_,
      // not at this code.
      ec = boost::json::error::syntax;
      return false;
    }
    frame.key = std::move(key_);
    // A moved-from string has no specified content, and the next key is appended to whatever is
    // here.
    key_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return end_value(); }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) { return end_value(); }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) { return end_value(); }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return end_value(); }
  bool on_bool(bool, boost::json::error_code&) { return end_value(); }
  bool on_null(boost::json::error_code&) { return end_value(); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  // The manifest is the outermost value and a package is a value inside the platforms object. Keys
  // may repeat in the other two roles.
  enum class Role { manifest, platforms, package, other };
  struct Frame {
    Role role;
    bool object;
    std::size_t index = 0;  // of the next element, in an array
    std::string key;        // of the next value, in an object
    // Filled for manifest and package objects only.
    std::set<std::string> keys;
  };

  // The platforms are the manifest's "platforms" value, or its fourth element in the array form.
  Role role_of_next_value() const {
    if (frames_.empty()) return Role::manifest;
    const Frame& parent = frames_.back();
    // In the array form, the three strings before the platforms each advance the index, from 0 to
    // 3, so the fourth value gets the role.
    if (parent.role == Role::manifest && (parent.object ? parent.key == "platforms" : parent.index == 3)) {
      return Role::platforms;
    }
    if (parent.role == Role::platforms && parent.object) return Role::package;
    return Role::other;
  }
  // A scalar and a closed container each count as one element of the array around them. In an
  // object nothing is counted, as the next key names the next value.
  bool end_value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    return true;
  }
  bool end_container() {
    // The pop must come first, so that the element is counted in the enclosing array and not in
    // the one just closed.
    frames_.pop_back();
    return end_value();
  }

  std::vector<Frame> frames_;
  std::string key_;
  std::optional<std::string> duplicate_;
};

Status check_record_keys(std::string_view text) {
  boost::json::basic_parser<DuplicateRecordKeys> parser{boost::json::parse_options{}};
  boost::json::error_code ec;
  // The false says that no more text follows. A syntax error in ec is passed over, because
  // read_manifest has already run the same text through json::parse.
  parser.write_some(false, text.data(), text.size(), ec);
  if (parser.handler().duplicate()) return Error(fmt::format("duplicate field `{}`", *parser.handler().duplicate()));
  return {};
}

// A record given as an array holds exactly its fields' values, in declaration order.
Result<json::ArrayRef> record_array(const boost::json::value& value, std::string path, std::size_t fields) {
  auto array = json::as_array(value, std::move(path));
  if (!array) return array;
  if (array->array().size() != fields) {
    Error error(fmt::format("expected an array of {} values, found {}", fields, array->array().size()));
    // The document itself has an empty path, so its error names no field.
    if (!array->path().empty()) error.context(fmt::format("field `{}`", array->path()));
    return error;
  }
  return array;
}

// The index is not checked here: callers pass the array through record_array first, which fixes
// its size.
Result<std::string> string_at(const json::ArrayRef& array, std::size_t index) {
  auto text = ZIRK_TRY(json::as_string(array.array()[index], array.path_of(index)));
  return std::string(text);
}

Result<std::string> required_string(const json::ObjectRef& object, std::string_view key) {
  auto text = ZIRK_TRY(json::get_string(object, key));
  return std::string(text);
}

// A missing key gives an empty string, but a value that is present must still convert, and its
// error is passed on.
Result<std::string> optional_string(const json::ObjectRef& object, std::string_view key) {
  auto found = object.object().find(key);
  if (found == object.object().end()) return std::string();
  auto text = ZIRK_TRY(json::as_string(found->value(), object.path_of(key)));
  return std::string(text);
}

// Extra keys in an object are ignored, whereas an array with a third element is an error. The
// URL's scheme is not looked at until select_update.
Result<Package> read_package(const boost::json::value& value, std::string path) {
  Package package;
  if (value.is_array()) {
    auto array = ZIRK_TRY(record_array(value, std::move(path), 2));
    auto url = ZIRK_TRY(string_at(array, 0));
    auto sha256 = ZIRK_TRY(string_at(array, 1));
    return Package{std::move(url), std::move(sha256)};
  }
  auto object = ZIRK_TRY(json::as_object(value, std::move(path)));
  auto url = ZIRK_TRY(required_string(object, "url"));
  auto sha256 = ZIRK_TRY(required_string(object, "sha256"));
  return Package{std::move(url), std::move(sha256)};
}

// Each entry is read, whichever platform it is for, so one malformed package rejects the whole
// manifest.
Result<std::map<std::string, Package>> read_platforms(const boost::json::value& value, std::string path) {
  auto object = ZIRK_TRY(json::as_object(value, std::move(path)));
  std::map<std::string, Package> platforms;
  for (const auto& entry : object.object()) {
    auto package = ZIRK_TRY(read_package(entry.value(), object.path_of(entry.key())));
    platforms.insert_or_assign(std::string(entry.key()), std::move(package));
  }
  return platforms;
}

Result<Manifest> read_manifest(std::string_view text) {
  auto document = ZIRK_TRY(json::parse(text));
  ZIRK_TRY(check_record_keys(text));
  Manifest manifest;
  if (document.is_array()) {
    auto array = ZIRK_TRY(record_array(document, "", 4));
    auto version = ZIRK_TRY(string_at(array, 0));
    auto notes = ZIRK_TRY(string_at(array, 1));
    auto pub_date = ZIRK_TRY(string_at(array, 2));
    auto platforms = ZIRK_TRY(read_platforms(array.array()[3], array.path_of(3)));
    return Manifest{std::move(version), std::move(notes), std::move(pub_date), std::move(platforms)};
  }
  auto object = ZIRK_TRY(json::as_object(document, ""));
  auto version = ZIRK_TRY(required_string(object, "version"));
  // Notes and date may be left out of an object. The array form has no such choice: all four
  // values must be there, if only as empty strings.
  auto notes = ZIRK_TRY(optional_string(object, "notes"));
  auto pub_date = ZIRK_TRY(optional_string(object, "pub_date"));
  auto platforms_value = object.object().find("platforms");
  if (platforms_value == object.object().end()) return Error("missing field `platforms`");
  auto platforms = ZIRK_TRY(read_platforms(platforms_value->value(), "platforms"));
  return Manifest{std::move(version), std::move(notes), std::move(pub_date), std::move(platforms)};
}

// Plain HTTP is for a package served from this machine, when testing an update locally.
bool is_loopback_http(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  auto parsed = boost::urls::parse_absolute_uri(url);
  // A URL that doesn't parse counts as not local and is then refused by select_update.
  return parsed && zirk::url::has_loopback_host(*parsed);
}

}  // namespace

Result<VerifyingKey> decode_public_key(std::string_view text) {
  auto bytes = ZIRK_TRY_CONTEXT("public key isn't base64", decode_padded_base64(text));
  // Checked before the copy, which would run past the 32-byte array if given more.
  if (bytes.size() != 32) return Error("public key must be 32 bytes");
  VerifyingKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  // A mistyped key can thus be reported as such, instead of surfacing later as a signature that
  // doesn't verify.
  ZIRK_TRY_CONTEXT("invalid public key", check_curve_point(key.bytes));
  return key;
}

// The signature covers the exact bytes, so the manifest must arrive here as it was published: even
// an added line break makes it invalid.
Result<Manifest> verify_manifest(std::string_view manifest_bytes, std::string_view signature_text,
                                 const VerifyingKey& key) {
  auto signature = ZIRK_TRY_CONTEXT("signature isn't base64", decode_padded_base64(signature_text));
  if (signature.size() != 64) return Error("signature must be 64 bytes");
  if (!ed25519_verify(key, signature, manifest_bytes)) return Error("update manifest signature is invalid");
  auto manifest = read_manifest(manifest_bytes);
  if (!manifest) return std::move(manifest).error().context("malformed update manifest");
  return manifest;
}

// An empty optional means there is nothing to offer: the version isn't newer, or there is no
// package for this platform. Unreadable versions and a refused URL are errors instead.
Result<std::optional<Update>> select_update(Manifest manifest, std::string_view current) {
  auto offered = ZIRK_TRY_CONTEXT("manifest version", parse_version(manifest.version));
  auto running = ZIRK_TRY_CONTEXT("current version", parse_version(current));
  // Equal versions stop here too. Build metadata takes part in the comparison, so 1.4.0+2 is
  // offered to a running 1.4.0+1.
  if (offered <= running) return std::optional<Update>();
  auto entry = manifest.platforms.find(std::string(platform_key));
  if (entry == manifest.platforms.end()) return std::optional<Update>();
  // Only the chosen package is checked, so another platform's URL can't block this update. The
  // scheme must be in lower case.
  if (!entry->second.url.starts_with("https://") && !is_loopback_http(entry->second.url)) {
    return Error("refusing a non-HTTPS package URL");
  }
  return std::optional<Update>(Update{std::move(manifest.version), std::move(entry->second)});
}

}  // namespace zirk::updater
