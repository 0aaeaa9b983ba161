/*
 * Tests reading and writing the JSON description of an encrypted file. One example goes through
 * the parser and back and must come out equal; a second test shows which departures are tolerated.
 * The rest is a table in which each case makes one change to a fresh copy of the example and names
 * the error text it expects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "matrix/media/encrypted_file.hpp"

namespace zirk::matrix::media {
namespace {

namespace bj = boost::json;

// The encrypted image of the Matrix spec's example event.
constexpr const char* spec_example = R"({
  "url": "mxc://example.org/FHyPlCeYUSFFxlgbQYZmoEoe",
  "v": "v2",
  "key": {
    "alg": "A256CTR",
    "ext": true,
    "k": "aWF6-32KGYaC3A_FEUCk1Bt0JA37zP0wrStgmdCaW-0",
    "key_ops": ["encrypt","decrypt"],
    "kty": "oct"
  },
  "iv": "w+sE15fzSc0AAAAAAAAAAA",
  "hashes": {
    "sha256": "fdSLu/YkRx3Wyh3KQabP3rd6+SFiKg5lsJZQHtkSAYA"
  }
})";

// The name "file" becomes the root of the field paths in errors, such as `file.key.alg`, which the
// table below looks for.
Result<EncryptedFile> parse(const bj::object& object) {
  return parse_encrypted_file(json::ObjectRef(object, "file"));
}

TEST(EncryptedFile, ParsesAndWritesTheMatrixExample) {
  const bj::object original = bj::parse(spec_example).as_object();
  auto file = parse(original);
  ASSERT_TRUE(file) << file.error().chain_text();
  EXPECT_EQ(file->url.server_name, "example.org");
  EXPECT_EQ(file->url.media_id, "FHyPlCeYUSFFxlgbQYZmoEoe");
  EXPECT_EQ(file->secrets.key[0], 0x69);  // "aWF6" decodes to "iaz"
  EXPECT_EQ(file->secrets.iv[0], 0xc3);   // "w+sE" decodes to c3 eb 04
  // The second half of the IV is the block counter, which starts at zero in this example.
  for (std::size_t i = 8; i < 16; ++i)
    EXPECT_EQ(file->secrets.iv[i], 0);
  EXPECT_EQ(file->secrets.sha256[0], 0x7d);  // "fdSL" decodes to 7d d4 8b
  // What we write is exactly what peers write: URL-safe key, unpadded base64, the same JWK members.
  EXPECT_EQ(bj::value(to_json(*file)), bj::value(original));
}

// Three departures that must not stop a reader: padding on the IV, a hash of another kind beside
// sha256, and a key_ops list without "encrypt", since reading needs only "decrypt".
TEST(EncryptedFile, AcceptsPaddedBase64AndExtraHashes) {
  bj::object object = bj::parse(spec_example).as_object();
  // Sixteen bytes take 22 base64 characters; the two equals signs fill the last group up to 24.
  object["iv"] = "w+sE15fzSc0AAAAAAAAAAA==";
  object["hashes"].as_object()["sha512"] = "anything";
  object["key"].as_object()["key_ops"] = bj::array{"decrypt"};
  auto file = parse(object);
  ASSERT_TRUE(file) << file.error().chain_text();
  EXPECT_EQ(file->secrets.iv[1], 0xeb);
}

// Each message must name the field at fault, so that a bad event can be traced to one member.
TEST(EncryptedFile, RefusesMalformedDescriptions) {
  struct Case {
    const char* name;
    std::function<void(bj::object&)> change;
    const char* expected;  // a part of the error chain
  };
  // The written return type matters: without it the lambda would return a copy of the key object,
  // and the edits would not reach the description being tested.
  auto key = [](bj::object& o) -> bj::object& { return o["key"].as_object(); };
  // The length cases are valid base64 of the wrong size: 40 characters of k give 30 bytes, 11 of
  // iv give 8, and 16 of sha256 give 12. The "standard alphabet" case is the example's own key
  // with + and / for - and _; the key takes only the URL-safe alphabet, while the IV and hash use
  // the standard one.
  const Case cases[] = {
      {"wrong alg", [&](bj::object& o) { key(o)["alg"] = "A128CTR"; }, "field `file.key.alg`: expected \"A256CTR\""},
      {"wrong kty", [&](bj::object& o) { key(o)["kty"] = "RSA"; }, "field `file.key.kty`"},
      {"no decrypt op", [&](bj::object& o) { key(o)["key_ops"] = bj::array{"encrypt"}; }, "does not allow \"decrypt\""},
      {"key_ops not array", [&](bj::object& o) { key(o)["key_ops"] = "decrypt"; }, "field `file.key.key_ops`"},
      {"key_ops item", [&](bj::object& o) { key(o)["key_ops"] = bj::array{1}; }, "field `file.key.key_ops[0]`"},
      {"ext false", [&](bj::object& o) { key(o)["ext"] = false; }, "field `file.key.ext`: expected true"},
      {"ext missing", [&](bj::object& o) { key(o).erase("ext"); }, "field `file.key.ext`"},
      {"missing k", [&](bj::object& o) { key(o).erase("k"); }, "field `file.key.k`"},
      {"k too short", [&](bj::object& o) { key(o)["k"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd"; },
       "expected 32 bytes, found 30"},
      {"k standard alphabet", [&](bj::object& o) { key(o)["k"] = "aWF6+32KGYaC3A/FEUCk1Bt0JA37zP0wrStgmdCaW+0"; },
       "field `file.key.k`"},
      {"key not object", [&](bj::object& o) { o["key"] = "secret"; }, "field `file.key`"},
      {"short iv", [&](bj::object& o) { o["iv"] = "w+sE15fzSc0"; }, "field `file.iv`: expected 16 bytes, found 8"},
      {"bad iv base64", [&](bj::object& o) { o["iv"] = "w+sE15fzSc0AAAAAAAAAA!"; }, "field `file.iv`"},
      {"missing iv", [&](bj::object& o) { o.erase("iv"); }, "field `file.iv`"},
      {"missing hashes", [&](bj::object& o) { o.erase("hashes"); }, "field `file.hashes`"},
      {"missing sha256",
       [&](bj::object& o) {
         // Another hash may stand beside sha256, as tested above, but cannot take its place.
         o["hashes"] = bj::object{{"sha512", "x"}};
       },
       "field `file.hashes.sha256`"},
      {"short sha256", [&](bj::object& o) { o["hashes"].as_object()["sha256"] = "fdSLu/YkRx3Wyh3K"; },
       "expected 32 bytes, found 12"},
      {"v1", [&](bj::object& o) { o["v"] = "v1"; }, "field `file.v`: expected \"v2\""},
      {"missing v", [&](bj::object& o) { o.erase("v"); }, "field `file.v`"},
      {"not mxc", [&](bj::object& o) { o["url"] = "https://example.org/media"; }, "field `file.url`: invalid mxc URI"},
      {"traversal", [&](bj::object& o) { o["url"] = "mxc://example.org/../../x"; }, "invalid media id"},
      {"url not string", [&](bj::object& o) { o["url"] = 5; }, "field `file.url`"},
  };
  for (const auto& c : cases) {
    // Parsed anew for each case, so an edit does not carry over into the next one.
    bj::object object = bj::parse(spec_example).as_object();
    c.change(object);
    auto file = parse(object);
    ASSERT_FALSE(file) << c.name;
    // The front of the chain is the outermost context, which must be there whichever field failed.
    EXPECT_EQ(file.error().chain().front(), "reading an encrypted file") << c.name;
    EXPECT_THAT(file.error().chain_text(), ::testing::HasSubstr(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace zirk::matrix::media
