/*
 * Runs one table of paths through `guess_mime_type`, expecting `application/octet-stream` wherever
 * the final component has no known extension.
 */
#include "base/mime.hpp"

#include <gtest/gtest.h>

namespace zirk {
namespace {

TEST(GuessMimeType, ReadsTheFinalComponentsExtensionWithoutRegardToCase) {
  struct Case {
    const char* path;
    const char* type;
  };
  // A dot that opens the final component starts no extension, so ".png" has none, while "a/..png"
  // has the stem "." and the extension "png".
  for (const Case& c : {
           Case{"photo.png", "image/png"},
           Case{"/home/a/Photo.JPG", "image/jpeg"},
           Case{"archive.tar.gz", "application/gzip"},
           Case{"dir.png/notes", "application/octet-stream"},
           Case{".png", "application/octet-stream"},
           Case{"..", "application/octet-stream"},
           Case{"trailing.", "application/octet-stream"},
           Case{"unknown.zzz", "application/octet-stream"},
           Case{"", "application/octet-stream"},
           Case{"a/..png", "image/png"},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(guess_mime_type(c.path), c.type);
  }
}

}  // namespace
}  // namespace zirk
