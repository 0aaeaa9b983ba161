/*
 * Tests avatar lookups, avatar changes and attachment downloads against the test server, with real
 * sign-ins. Besides results, the tests look at the caches and at the server's request count, which
 * shows whether an answer came from memory or from the network. Faults injected into the server
 * produce the refused requests and are cleared before the next normal step.
 */
#include "core/profile/profile.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/base64.hpp"
#include "signed_in.hpp"

namespace zirk::core::profile {
namespace {

using testing::SignedInTest;

Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Begins with the PNG signature but is no complete picture. The tests expect these same bytes back
// from a thumbnail request, so they depend on the test server not scaling them.
const Bytes png_picture{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x01};

// Three signature bytes are one too few, and a GIF has no type of its own here, so both are
// expected as JPEG.
TEST(AvatarDataUrl, IsTypedByThePngSignatureAlone) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* type;
  };
  for (const Case& c : {
           Case{"png", png_picture, "image/png"},
           Case{"four signature bytes", {0x89, 0x50, 0x4E, 0x47}, "image/png"},
           Case{"three signature bytes", {0x89, 0x50, 0x4E}, "image/jpeg"},
           Case{"jpeg", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, "image/jpeg"},
           Case{"gif", bytes_of("GIF89a"), "image/jpeg"},
           Case{"empty", {}, "image/jpeg"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(avatar_data_url(c.bytes), std::string("data:") + c.type + ";base64," + base64::encode(c.bytes));
  }
}

class ProfileTest : public SignedInTest {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the file is fully
  // written before its path is returned.
  std::filesystem::path write_file(const std::string& name, const Bytes& bytes) {
    const auto path = profiles.path() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  // Uploads without touching any profile, which gives a picture URL that no user's profile points
  // to. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string upload_plain(session::Session& session, const Bytes& bytes) {
    auto media = run(session.client.media());
    EXPECT_TRUE(media) << media.error().chain_text();
    auto uri = run(media->upload(bytes, "image/png", ""));
    EXPECT_TRUE(uri) << uri.error().chain_text();
    return uri->to_string();
  }
};

// The upper-case extension also checks that the type lookup accepts "me.PNG".
TEST_F(ProfileTest, OwnPictureAppearsOnceItIsSet) {
  auto alice = sign_in("alice");
  EXPECT_EQ(run(load_profile(alice)), std::nullopt);

  auto status = run(set_avatar(alice, write_file("me.PNG", png_picture)));
  ASSERT_TRUE(status) << status.error().chain_text();
  auto url = run(load_profile(alice));
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("mxc://localhost/"));
  EXPECT_TRUE(std::filesystem::exists(profiles.path() / "me.PNG"));

  // Bob starts with empty caches, so this runs the whole path: alice's profile, then the
  // thumbnail. Afterwards her URL must be remembered.
  AvatarCaches caches;
  auto bob = sign_in("bob");
  EXPECT_EQ(run(load_avatar(caches, "@alice:localhost", std::nullopt, bob)), avatar_data_url(png_picture));
  EXPECT_EQ(caches.url("@alice:localhost"), KnownAvatarUrl{url});
}

TEST_F(ProfileTest, SetAvatarFailuresNameTheirStep) {
  auto alice = sign_in("alice");
  // The files all hold the same PNG bytes, so the extension alone decides which are refused.
  // "picture.webp" passes the type check and gets as far as the upload.
  const auto text_file = write_file("notes.txt", png_picture);
  const auto no_extension = write_file("picture", png_picture);
  const auto picture = write_file("picture.webp", png_picture);
  struct Case {
    const char* name;
    std::filesystem::path path;
    bool upload_fails;
    const char* error;
  };
  for (const Case& c : {
           Case{"missing file", profiles.path() / "gone.png", false, "reading the image: No such file or directory"},
           Case{"a folder", profiles.path(), false, "reading the image: Is a directory"},
           Case{"not an image type", text_file, false, "choose an image file"},
           Case{"no extension", no_extension, false, "choose an image file"},
           Case{"upload refused", picture, true, "uploading the avatar: "},
       }) {
    SCOPED_TRACE(c.name);
    if (c.upload_fails)
      server.inject_fault({.path_prefix = "/_matrix/media/v3/upload", .status = 403, .errcode = "M_FORBIDDEN"});
    auto status = run(set_avatar(alice, c.path));
    // Cleared before the assertions, so the refusal cannot reach the next case or the profile
    // request at the end.
    server.clear_faults();
    ASSERT_FALSE(status);
    // Only the start is compared, because the refused upload continues with an error text from
    // below.
    EXPECT_TRUE(status.error().chain_text().starts_with(c.error)) << status.error().chain_text();
  }
  // None of the failures may have changed the profile.
  EXPECT_EQ(run(load_profile(alice)), std::nullopt);
}

TEST_F(ProfileTest, AvatarLookupsAskTheServerOncePerUserAndPicture) {
  auto alice = sign_in("alice");
  auto bob = sign_in("bob");
  AvatarCaches caches;
  std::size_t served = server.requests_served();
  // Returns the requests since the previous call and moves the baseline: with `served` at 5 and
  // the server now at 7 it gives 2 and stores 7. Calling it and ignoring the result just resets
  // the count.
  auto requests = [&] {
    const std::size_t now = server.requests_served();
    return now - std::exchange(served, now);
  };

  EXPECT_EQ(run(load_avatar(caches, "!room:localhost", std::nullopt, alice)), std::nullopt);
  EXPECT_EQ(run(load_avatar(caches, "", std::nullopt, alice)), std::nullopt);
  EXPECT_EQ(requests(), 0u) << "a key that is not a user ID needs no request";

  EXPECT_EQ(run(load_avatar(caches, "@bob:localhost", std::nullopt, alice)), std::nullopt);
  EXPECT_EQ(requests(), 1u);
  // An entry without a URL, which is not the same as no entry: it is what makes the repeated
  // lookup below free.
  EXPECT_EQ(caches.url("@bob:localhost"), KnownAvatarUrl{});
  EXPECT_EQ(run(load_avatar(caches, "@bob:localhost", std::nullopt, alice)), std::nullopt);
  EXPECT_EQ(requests(), 0u) << "a user without a picture is remembered";

  EXPECT_EQ(run(load_avatar(caches, "@nobody:localhost", std::nullopt, alice)), std::nullopt);
  EXPECT_EQ(caches.url("@nobody:localhost"), KnownAvatarUrl{}) << "a failed lookup counts as no picture";
  // Drops the requests of the lookup above, so that the next check counts the malformed ID alone.
  requests();
  EXPECT_EQ(run(load_avatar(caches, "@no server part", std::nullopt, alice)), std::nullopt);
  EXPECT_EQ(caches.url("@no server part"), KnownAvatarUrl{});
  EXPECT_EQ(requests(), 0u) << "a key that is not a user ID is not asked for";

  const std::string url = upload_plain(bob, png_picture);
  // Leaves the upload's own requests out of the next count.
  requests();
  EXPECT_EQ(run(load_avatar(caches, "@bob:localhost", url, alice)), avatar_data_url(png_picture));
  // A lower bound, because one picture may take more than a single request.
  EXPECT_GE(requests(), 1u);
  EXPECT_EQ(caches.url("@bob:localhost"), KnownAvatarUrl{}) << "a URL the caller gives is not the user's";
  // The key differs but the URL is the same, and images are cached by URL, so no request is
  // needed.
  EXPECT_EQ(run(load_avatar(caches, "!room:localhost", url, alice)), avatar_data_url(png_picture));
  EXPECT_EQ(requests(), 0u) << "each picture is downloaded once";

  // Without a session the cached image is still returned, while the unknown user on the next line
  // gives none and leaves no entry.
  EXPECT_EQ(run(load_avatar(caches, "!room:localhost", url, std::nullopt)), avatar_data_url(png_picture));
  EXPECT_EQ(run(load_avatar(caches, "@carol:localhost", std::nullopt, std::nullopt)), std::nullopt);
  EXPECT_EQ(caches.url("@carol:localhost"), std::nullopt) << "nothing is remembered without a session";
  EXPECT_EQ(requests(), 0u);
}

TEST_F(ProfileTest, AFailedPictureDownloadIsTriedAgain) {
  auto alice = sign_in("alice");
  const std::string url = upload_plain(alice, png_picture);
  AvatarCaches caches;
  // The count is far above what one lookup should need, so further attempts within the same call
  // fail as well.
  server.inject_fault(
      {.path_prefix = "/_matrix/", .method = "GET", .count = 100, .status = 404, .errcode = "M_NOT_FOUND"});
  EXPECT_EQ(run(load_avatar(caches, "!room:localhost", url, alice)), std::nullopt);
  server.clear_faults();
  // The same caches are used again: had the failure been stored, this call would return none.
  EXPECT_EQ(run(load_avatar(caches, "!room:localhost", url, alice)), avatar_data_url(png_picture));
  // The server works again here, so the result is none because the URL is not an mxc URI.
  EXPECT_EQ(run(load_avatar(caches, "!room:localhost", "https://example.org/a.png", alice)), std::nullopt);
}

// The same bytes are uploaded encrypted and plain, and both sources must give them back unchanged.
TEST_F(ProfileTest, DownloadMediaDecryptsEncryptedAttachments) {
  auto alice = sign_in("alice");
  const Bytes secret = bytes_of("the attachment's plaintext");
  auto media = run(alice.client.media());
  ASSERT_TRUE(media);
  auto encrypted = run(media->upload_encrypted(secret));
  ASSERT_TRUE(encrypted) << encrypted.error().chain_text();
  auto plain = run(media->upload(secret, "text/plain", "a.txt"));
  ASSERT_TRUE(plain);

  auto decrypted = run(download_media(alice, {.file = matrix::media::to_json(*encrypted)}));
  ASSERT_TRUE(decrypted) << decrypted.error().chain_text();
  EXPECT_EQ(*decrypted, secret);
  auto downloaded = run(download_media(alice, {.url = plain->to_string()}));
  ASSERT_TRUE(downloaded) << downloaded.error().chain_text();
  EXPECT_EQ(*downloaded, secret);

  auto tampered = matrix::media::to_json(*encrypted);
  // The replacement has the length of a SHA-256 digest, so the field keeps its proper form and the
  // failure comes from the hash not matching the file.
  tampered["hashes"].as_object()["sha256"] = base64::encode_unpadded(Bytes(32, 0));
  // One source names a file the server does not have, one carries the wrong hash, and one has
  // neither file nor URL.
  for (const matrix::timeline::MediaSource& source : {
           matrix::timeline::MediaSource{.url = "mxc://localhost/missing"},
           matrix::timeline::MediaSource{.file = tampered},
           matrix::timeline::MediaSource{},
       }) {
    auto failed = run(download_media(alice, source));
    ASSERT_FALSE(failed);
    // The front of the chain is the outermost context, so this holds whichever step failed below
    // it.
    EXPECT_EQ(failed.error().chain().front(), "downloading media") << failed.error().chain_text();
  }
}

}  // namespace
}  // namespace zirk::core::profile
