/*
 * Mounts avatars and icons in a headless host, without providing a session, and checks the
 * resulting attributes and markup, along with the icon table itself. Mounted starts the host and
 * runs the tasks that are ready, so the tests can read the tree right after constructing it.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/avatar/avatar.hpp"
#include "app/avatar/icon.hpp"
#include "reactive/headless_host.hpp"

namespace zirk::app::avatar {
namespace {

using reactive::el;

struct Mounted {
  explicit Mounted(reactive::Node root) : host(io.get_executor(), std::move(root)) {
    host.start();
    io.poll();
  }
  // Declared before the host, which takes its executor: members are built in this order and
  // destroyed in reverse, so the context outlives the host.
  boost::asio::io_context io;
  reactive::HeadlessHost host;
};

// The first two share a key and differ in class, name and children, which must not affect the
// picture; the third has another key.
reactive::Node TwoAvatars(reactive::Scope&, const reactive::NoProps&) {
  return el("div").children({
      avatar({.key = "!room:localhost", .class_name = ""}),
      avatar({.key = "!room:localhost",
              .class_name = "md",
              .name = "Room",
              .children = el("span").attr("class", "badge").child(reactive::text("3"))}),
      avatar({.key = "@other:localhost", .class_name = "sm"}),
  });
}

TEST(Avatar, DrawsTheGeneratedPictureOfItsKeyWithItsClassesAndChildren) {
  Mounted m(reactive::component(TwoAvatars, {}));
  const auto avatars = m.host.find_all(".avatar");
  ASSERT_EQ(avatars.size(), 3u);
  EXPECT_EQ(m.host.attribute(avatars[0], "class"), "avatar pic ");
  EXPECT_EQ(m.host.attribute(avatars[1], "class"), "avatar pic md");
  EXPECT_EQ(m.host.attribute(avatars[1], "title"), "Room");
  EXPECT_TRUE(m.host.find(".avatar.md .badge").has_value());

  const auto images = m.host.find_all(".avatar-img");
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(m.host.attribute(images[0], "alt"), "");
  const auto src = m.host.attribute(images[0], "src");
  ASSERT_TRUE(src.has_value());
  EXPECT_TRUE(src->starts_with("data:image/png;base64,iVBORw0KGgo"));
  EXPECT_EQ(m.host.attribute(images[1], "src"), src) << "the same key gives the same picture, byte for byte";
  EXPECT_NE(m.host.attribute(images[2], "src"), src);
  // Reads the map without filling it, so a match shows that drawing stored the picture. The host
  // must draw on this thread, as the map is per thread.
  EXPECT_EQ(generated_picture_get("!room:localhost"), src);
}

reactive::Node Icons(reactive::Scope&, const reactive::NoProps&) {
  return el("div").children({icon(IconKind::Plus), icon(IconKind::Lock, "big-icon")});
}

TEST(Icon, WrapsTheEntryInAStrokedHiddenSvg) {
  Mounted m(reactive::component(Icons, {}));
  const auto icons = m.host.find_all("span");
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(m.host.attribute(icons[0], "class"), "icon ");
  EXPECT_EQ(m.host.attribute(icons[1], "class"), "icon big-icon");
  // Compared as a whole string, so a change to the svg tag or to the Plus entry must be repeated
  // here.
  EXPECT_EQ(m.host.inner_html(icons[0]),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" "
            "stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\">"
            "<path d=\"M5 12h14\"/><path d=\"M12 5v14\"/></svg>");
}

TEST(Icon, EveryEntryIsDistinctSelfClosingMarkup) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < icon_count; ++i) {
    SCOPED_TRACE(i);
    const std::string_view svg = ICON_SVG[i];
    // Also fails for an empty view, which a missing table entry would leave.
    EXPECT_TRUE(svg.starts_with("<")) << svg;
    EXPECT_TRUE(svg.ends_with("/>")) << svg;
    EXPECT_EQ(svg.find("  "), std::string_view::npos);
    EXPECT_TRUE(seen.insert(svg).second) << "drawn twice";
  }
  // Ties the count to the enum as long as Trash stays the last kind: its value 37 plus 1 is 38.
  EXPECT_EQ(static_cast<std::size_t>(IconKind::Trash) + 1, icon_count);
}

}  // namespace
}  // namespace zirk::app::avatar
