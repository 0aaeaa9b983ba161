#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "signing.hpp"
#include "updater/version.hpp"

namespace zirk::updater {
namespace {

using testing::from_hex;
using testing::signature_text;

VerifyingKey test_key() {
  auto key = decode_public_key(testing::test_public_key);
  EXPECT_TRUE(key) << key.error().chain_text();
  return *key;
}

std::string base64_of_hex(std::string_view hex) {
  return base64::encode(from_hex(hex));
}

const std::string manifest_text = R"({"version":"0.1.3","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",)"
                                  R"("platforms":{"linux-x86_64":{"url":"https://dl.example/zirk","sha256":"ab"}}})";

// RFC 8032, section 7.1, tests 1 to 3. A signature that verifies lets the reader go on to the (non-JSON) message,
// so it ends as a malformed manifest rather than as an invalid signature.
TEST(ManifestTest, AcceptsTheEd25519TestVectorsOfRfc8032) {
  struct Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.public_key);
    const Bytes message_bytes = from_hex(v.message);
    const std::string message(message_bytes.begin(), message_bytes.end());
    // The tests' own signer agrees with the RFC, so the manifests it signs below are real Ed25519 signatures.
    EXPECT_EQ(testing::sign(message, v.seed), from_hex(v.signature));
    EXPECT_EQ(testing::public_key_text(v.seed), base64_of_hex(v.public_key));
    auto key = decode_public_key(base64_of_hex(v.public_key));
    ASSERT_TRUE(key) << key.error().chain_text();

    auto good = verify_manifest(message, base64_of_hex(v.signature), *key);
    ASSERT_FALSE(good);
    EXPECT_EQ(good.error().chain().front(), "malformed update manifest");

    Bytes tampered = from_hex(v.signature);
    tampered[10] ^= 1;
    auto bad = verify_manifest(message, base64::encode(tampered), *key);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(), "update manifest signature is invalid");
  }
}

TEST(ManifestTest, DecodesOnlyCanonicalKeysOfCurvePoints) {
  std::string y_equal_to_p = "ed" + std::string(60, 'f') + "7f";
  std::string zero_x_with_sign = "01" + std::string(60, '0') + "80";
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"the test key", std::string(testing::test_public_key), ""},
      {"blanks and a line break around it", " \t" + std::string(testing::test_public_key) + "\r\n", ""},
      {"without its padding", std::string(testing::test_public_key.substr(0, 43)), "public key isn't base64"},
      {"a line break inside", "klfMkrhq+oPTkQu66LCv6rqU+uUJ\ndKLoJSJexELe+XY=", "public key isn't base64"},
      {"31 bytes", base64::encode(Bytes(31, 1)), "public key must be 32 bytes"},
      {"33 bytes", base64::encode(Bytes(33, 1)), "public key must be 32 bytes"},
      {"no point with y = 2", base64_of_hex("02" + std::string(62, '0')), "invalid public key"},
      {"y not below p", base64_of_hex(y_equal_to_p), "invalid public key"},
      {"x = 0 with a negative sign", base64_of_hex(zero_x_with_sign), "invalid public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = decode_public_key(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(key) << key.error().chain_text();
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().chain().front(), c.error);
    }
  }
}

TEST(ManifestTest, ChecksTheSignatureOverTheExactBytes) {
  const std::string signature = signature_text(manifest_text);
  // S + L, the group order: the same point equation holds, but S is no longer canonical.
  Bytes non_canonical = testing::sign(manifest_text);
  const Bytes order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = non_canonical[32 + i] + order[i] + carry;
    non_canonical[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  const std::string respaced = R"({ "version": "0.1.3", "notes": "Fixes", "pub_date": "2026-12-01T00:00:00Z", )"
                               R"("platforms": {"linux-x86_64": {"url": "https://dl.example/zirk", "sha256": "ab"}}})";
  struct Case {
    std::string name;
    std::string manifest;
    std::string signature;
    std::string error;  // outermost message; empty: verifies
  };
  const Case cases[] = {
      {"as signed", manifest_text, signature, ""},
      {"signature ending in a line break", manifest_text, signature + "\n", ""},
      {"signature between blanks", manifest_text, "  " + signature + " ", ""},
      {"line break inside the signature", manifest_text, signature.substr(0, 40) + "\n" + signature.substr(40),
       "signature isn't base64"},
      {"signature without padding", manifest_text, signature.substr(0, 86), "signature isn't base64"},
      {"63 bytes", manifest_text, base64::encode(Bytes(63, 7)), "signature must be 64 bytes"},
      {"65 bytes", manifest_text, base64::encode(Bytes(65, 7)), "signature must be 64 bytes"},
      {"same JSON, other spacing", respaced, signature, "update manifest signature is invalid"},
      {"a trailing line break added", manifest_text + "\n", signature, "update manifest signature is invalid"},
      {"signed by another key", manifest_text, signature_text(manifest_text, testing::other_seed_hex),
       "update manifest signature is invalid"},
      {"non-canonical S", manifest_text, base64::encode(non_canonical), "update manifest signature is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = verify_manifest(c.manifest, c.signature, test_key());
    if (c.error.empty()) {
      ASSERT_TRUE(manifest) << manifest.error().chain_text();
      EXPECT_EQ(manifest->version, "0.1.3");
      EXPECT_EQ(manifest->notes, "Fixes");
      EXPECT_EQ(manifest->platforms.at("linux-x86_64"), (Package{"https://dl.example/zirk", "ab"}));
    } else {
      ASSERT_FALSE(manifest);
      EXPECT_EQ(manifest.error().chain().front(), c.error);
    }
  }
}

Result<Manifest> read_signed(const std::string& text) {
  return verify_manifest(text, signature_text(text), test_key());
}

TEST(ManifestTest, ReadsBothRecordFormsAndSkipsUnknownKeys) {
  auto manifest = read_signed(
      R"( {"platforms":{"windows-x86_64":{"url":"https://dl.example/z.msi","sha256":"01","size":3},)"
      R"("linux-x86_64":["https://dl.example/old","02"],"linux-x86_64":{"sha256":"03","url":"https://dl.example/z"}},)"
      R"("extra":{"version":1,"version":2},"version":"0.2.0"} )"
      "\r\n\t");
  ASSERT_TRUE(manifest) << manifest.error().chain_text();
  EXPECT_EQ(manifest->version, "0.2.0");
  EXPECT_EQ(manifest->notes, "");
  EXPECT_EQ(manifest->pub_date, "");
  EXPECT_EQ(manifest->platforms.size(), 2u);
  // A platform named twice keeps its later entry.
  EXPECT_EQ(manifest->platforms.at("linux-x86_64"), (Package{"https://dl.example/z", "03"}));

  auto as_array = read_signed(R"(["0.2.0","Notes","today",{"linux-x86_64":["https://dl.example/z","04"]}])");
  ASSERT_TRUE(as_array) << as_array.error().chain_text();
  EXPECT_EQ(as_array->notes, "Notes");
  EXPECT_EQ(as_array->platforms.at("linux-x86_64"), (Package{"https://dl.example/z", "04"}));
}

TEST(ManifestTest, RefusesMalformedManifestsWithTheReadersErrorBeneath) {
  struct Case {
    std::string name;
    std::string text;
    std::string cause;  // a phrase of the reader's error
  };
  const Case cases[] = {
      {"not JSON", "version 0.1.3", ""},
      {"trailing data", manifest_text + " {}", ""},
      {"no platforms", R"({"version":"0.1.3"})", "platforms"},
      {"version twice", R"({"version":"0.1.3","version":"9.0.0","platforms":{}})", "duplicate field `version`"},
      {"a package key twice",
       R"({"version":"0.1.3","platforms":{"linux-x86_64":{"url":"https://a/b","url":"https://c/d","sha256":""}}})",
       "duplicate field `url`"},
      {"a package key twice, in the array form",
       R"(["0.1.3","","",{"linux-x86_64":{"url":"https://a/b","sha256":"","sha256":""}}])", "duplicate field"},
      {"version not a string", R"({"version":13,"platforms":{}})", "version"},
      {"notes not a string", R"({"version":"0.1.3","notes":null,"platforms":{}})", "notes"},
      {"package without sha256", R"({"version":"0.1.3","platforms":{"linux-x86_64":{"url":"https://a/b"}}})", "sha256"},
      {"array ending early", R"(["0.1.3","","",])", ""},
      {"array of three", R"(["0.1.3","",""])", "4 values"},
      {"array of five", R"(["0.1.3","","",{},1])", "4 values"},
      {"package array of one", R"(["0.1.3","","",{"linux-x86_64":["https://a/b"]}])", "2 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = read_signed(c.text);
    ASSERT_FALSE(manifest);
    const auto& chain = manifest.error().chain();
    EXPECT_EQ(chain.front(), "malformed update manifest");
    ASSERT_GE(chain.size(), 2u);
    EXPECT_NE(manifest.error().chain_text().find(c.cause), std::string::npos) << manifest.error().chain_text();
  }
}

Manifest offering(std::string version, std::string url = "https://dl.example/zirk") {
  Manifest manifest;
  manifest.version = std::move(version);
  manifest.platforms.emplace("linux-x86_64", Package{std::move(url), "ab"});
  return manifest;
}

TEST(ManifestTest, SelectsOnlyANewerVersionForThisPlatform) {
  struct Case {
    std::string version;
    bool offered;
  };
  const Case cases[] = {
      {"0.1.2", false}, {"0.1.2-rc.1", false}, {"0.1.1", false},  {"0.0.9", false},     {"0.1.3", true},
      {"0.2.0", true},  {"1.0.0", true},       {"0.1.2+7", true}, {"0.1.3-rc.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto update = select_update(offering(c.version), "0.1.2");
    ASSERT_TRUE(update) << update.error().chain_text();
    ASSERT_EQ(update->has_value(), c.offered);
    if (c.offered) {
      EXPECT_EQ((*update)->version, c.version);
      EXPECT_EQ((*update)->package.url, "https://dl.example/zirk");
    }
  }

  Manifest other_platform = offering("0.2.0");
  other_platform.platforms = {{"windows-x86_64", Package{"https://dl.example/z.msi", "ab"}}};
  auto none = select_update(other_platform, "0.1.2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ManifestTest, RefusesVersionsItCannotRead) {
  for (const char* version : {"v0.1.3", "0.2", "0.1.3 "}) {
    SCOPED_TRACE(version);
    auto update = select_update(offering(version), "0.1.2");
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().chain().front(), "manifest version");
    EXPECT_GE(update.error().chain().size(), 2u);
  }
  auto update = select_update(offering("0.1.3"), "0.1");
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().chain().front(), "current version");
}

TEST(ManifestTest, TakesPlainHttpPackagesOnlyFromThisMachine) {
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://dl.example/zirk", true},
      {"http://localhost:8080/zirk", true},
      {"http://localhost/zirk", true},
      {"http://127.0.0.1:41234/pkg?x=1", true},
      {"http://[::1]:8080/zirk", true},
      {"http://localhost.evil.example/zirk", false},
      {"http://localhost@evil.example/zirk", false},
      {"http://localhost:8080@evil.example/zirk", false},
      {"http://127.0.0.1.evil.example/zirk", false},
      {"http://LOCALHOST/zirk", false},
      {"http://dl.example/zirk", false},
      {"HTTPS://dl.example/zirk", false},
      {"ftp://localhost/zirk", false},
      {"file:///tmp/zirk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto update = select_update(offering("0.1.3", c.url), "0.1.2");
    if (c.accepted) {
      ASSERT_TRUE(update) << update.error().chain_text();
      EXPECT_TRUE(update->has_value());
    } else {
      ASSERT_FALSE(update);
      EXPECT_EQ(update.error().chain_text(), "refusing a non-HTTPS package URL");
    }
  }
  // The URL is checked only for a chosen update.
  auto older = select_update(offering("0.1.0", "http://dl.example/zirk"), "0.1.2");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->has_value());
}

TEST(ManifestTest, BuildSettingsAreWellFormed) {
  const UpdaterConfig config = updater_config();
  EXPECT_TRUE(config.manifest_url.starts_with("https://"));
  EXPECT_TRUE(config.manifest_url.ends_with("/latest.json"));
  auto key = decode_public_key(config.public_key);
  EXPECT_TRUE(key) << key.error().chain_text();
  EXPECT_NE(config.public_key, testing::test_public_key);
  EXPECT_TRUE(parse_version(current_version()));
}

}  // namespace
}  // namespace zirk::updater
