/*
 * Expands one table of SVG markup into two arrays: the bare elements, published as ICON_SVG, and
 * the same elements inside a complete svg tag, kept private for Icon. Both come from ZIRK_ICONS,
 * so they cannot drift apart, and both are indexed by the numeric value of IconKind. The function
 * icon builds the component node, and Icon, when it is drawn, looks up the wrapped string and sets
 * it as the inner HTML of a span. The markup is fixed at build time; only the class name varies at
 * run time.
 */
#include "app/avatar/icon.hpp"

#include <utility>

#include "base/sanitized_html.hpp"

namespace zirk::app::avatar {

namespace {

// One line per icon, in IconKind order: rounded 2-unit strokes, shapes kept inside 2..22 of the view box.
#define ZIRK_ICONS(X)                                                                                                      \
  X(R"(<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/>)")                            \
  X(R"(<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V8a4 4 0 0 1 7.75-1.4"/>)")                         \
  X(R"(<circle cx="9" cy="8" r="3.5"/><path d="M3 20v-1.5A4.5 4.5 0 0 1 7.5 14h3a4.5 4.5 0 0 1 4.5 4.5V20"/>)"             \
    R"(<path d="M16 4.5a3.5 3.5 0 0 1 0 7"/><path d="M18.5 14a4.5 4.5 0 0 1 2.5 4v2"/>)")                                  \
  X(R"(<path d="M10 20H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2h4"/><path d="M15 16l4-4-4-4"/><path d="M19 12H9"/>)")               \
  X(R"(<path d="M4 6a2 2 0 0 1 2-2h12a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H9l-5 4z"/>)")                                          \
  X(R"(<rect x="4" y="4" width="6" height="6" rx="1"/><rect x="14" y="4" width="6" height="6" rx="1"/>)"                   \
    R"(<rect x="14" y="14" width="6" height="6" rx="1"/><rect x="4" y="14" width="6" height="6" rx="1"/>)")                \
  X(R"(<circle cx="12" cy="12" r="9"/><path d="M8.5 12h7"/><path d="M12 8.5v7"/>)")                                        \
  X(R"(<circle cx="12" cy="12" r="9"/><circle cx="12" cy="10" r="3"/><path d="M6.5 18.5a6 6 0 0 1 11 0"/>)")               \
  X(R"(<rect x="3" y="6" width="12" height="12" rx="2"/><path d="M15 10.5l6-3.5v10l-6-3.5"/>)")                            \
  X(R"(<path d="M4 8h3l2-3h6l2 3h3a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1V9a1 1 0 0 1 1-1z"/>)"                     \
    R"(<circle cx="12" cy="13" r="3.5"/>)")                                                                                \
  X(R"(<rect x="6" y="2" width="12" height="20" rx="2"/><path d="M11 18h2"/>)")                                            \
  X(R"(<path d="M9 6h4a2 2 0 0 1 2 2v4"/><path d="M15 16a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2"/>)"                \
    R"(<path d="M15 10.5l6-3.5v10"/><path d="M3 3l18 18"/>)")                                                              \
  X(R"(<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8"/><path d="M12 16v4"/>)")                         \
  X(R"(<path d="M5 12h14"/><path d="M12 5v14"/>)")                                                                         \
  X(R"(<path d="M5 9h15"/><path d="M4 15h15"/><path d="M10 4 8 20"/><path d="M16 4l-2 16"/>)")                             \
  X(R"(<circle cx="12" cy="12" r="4"/><path d="M16 8v5a2.5 2.5 0 0 0 5 0v-1a9 9 0 1 0-3.5 7.1"/>)")                        \
  X(R"(<path d="M6 9l6 6 6-6"/>)")                                                                                         \
  X(R"(<path d="M15 6l-6 6 6 6"/>)")                                                                                       \
  X(R"(<path d="M9 6l6 6-6 6"/>)")                                                                                         \
  X(R"(<path d="M21 3 3 10.5l7.5 3 3 7.5z"/><path d="M21 3 10.5 13.5"/>)")                                                 \
  X(R"(<path d="M12 3l7 3v5c0 4.5-3 8-7 10-4-2-7-5.5-7-10V6z"/><path d="M9 12l2 2 4-4"/>)")                                \
  X(R"(<path d="M12 3l7 3v5c0 4.5-3 8-7 10-4-2-7-5.5-7-10V6z"/><path d="M12 8v4"/><path d="M12 16h.01"/>)")                \
  X(R"(<path d="M6 6l12 12"/><path d="M18 6 6 18"/>)")                                                                     \
  X(R"(<circle cx="12" cy="12" r="9"/><path d="M12 8v4"/><path d="M12 16h.01"/>)")                                         \
  X(R"(<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>)")                                                           \
  X(R"(<circle cx="12" cy="12" r="6"/><circle cx="12" cy="12" r="2.5"/>)"                                                  \
    R"(<path d="M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1"/>)")   \
  X(R"(<path d="M4 15v4a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-4"/><path d="M8 11l4 4 4-4"/><path d="M12 15V4"/>)")               \
  X(R"(<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>)")                      \
  X(R"(<circle cx="9" cy="8" r="3.5"/><path d="M3 20v-1.5A4.5 4.5 0 0 1 7.5 14h3a4.5 4.5 0 0 1 4.5 4.5V20"/>)"             \
    R"(<path d="M19 8v6"/><path d="M16 11h6"/>)")                                                                          \
  X(R"(<rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h8a2 2 0 0 1 2 2"/>)") \
  X(R"(<path d="M5 12l5 5L20 7"/>)")                                                                                       \
  X(R"(<path d="M20 11.5l-8.5 8.5a5 5 0 0 1-7-7L13 4.5a3.5 3.5 0 0 1 5 5l-8.5 8.5a2 2 0 0 1-3-3L14 7.5"/>)")               \
  X(R"(<path d="M5 3h3.5l2 5-2.5 1.5a11 11 0 0 0 6.5 6.5l1.5-2.5 5 2V19a2 2 0 0 1-2 2A17 17 0 0 1 3 5a2 2 0 0 1 2-2z"/>)") \
  X(R"(<path d="M5 3h3.5l2 5-2.5 1.5a11 11 0 0 0 6.5 6.5l1.5-2.5 5 2V19a2 2 0 0 1-2 2A17 17 0 0 1 3 5a2 2 0 0 1 2-2z"/>)"  \
    R"(<path d="M21 3 3 21"/>)")                                                                                           \
  X(R"(<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0"/><path d="M12 18v3"/>)")             \
  X(R"(<path d="M15 10V6a3 3 0 0 0-5.7-1.3"/><path d="M9 9v2a3 3 0 0 0 5 2.2"/><path d="M19 11a7 7 0 0 1-1 3.6"/>)"        \
    R"(<path d="M5 11a7 7 0 0 0 10.6 6"/><path d="M12 18v3"/><path d="M3 3l18 18"/>)")                                     \
  X(R"(<path d="M4 9h3l5-4v14l-5-4H4z"/><path d="M16 9.5a3.5 3.5 0 0 1 0 5"/><path d="M18.5 6.5a7.5 7.5 0 0 1 0 11"/>)")   \
  X(R"(<path d="M4 7h16"/><path d="M18 7v12a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V7"/><path d="M9 7V4h6v3"/>)")

// The shapes inherit these attributes, which is why the table gives them no colour or width. With
// fill off they are outlines only. The round caps also draw the dots: "M12 16h.01" in the two
// alert icons is a stroke 0.01 long, which the caps turn into a dot 2 units wide. The second
// literal begins with a space because the two are joined with nothing between them.
#define ZIRK_SVG_OPEN                                                                                                 \
  R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2")" \
  R"( stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">)"

// The comma ends each element, so the expanded table is a ready initialiser list; the one left
// after the last entry is allowed. An entry written as two literals is still one argument, and the
// compiler joins them.
#define ZIRK_INNER(markup) std::string_view(markup),
// Joins the opening tag, the markup and the closing tag as adjacent literals, so the argument must
// be a literal and not a variable.
#define ZIRK_WRAPPED(markup) html::SanitizedHtml::Constant(ZIRK_SVG_OPEN markup "</svg>"),

// IconKind::Plus has the value 13 and so finds the fourteenth entry, the two crossing lines. A new
// kind therefore needs its entry at the same place in the table, and icon_count must grow with it.
const std::array<html::SanitizedHtml::Constant, icon_count> wrapped_icons{ZIRK_ICONS(ZIRK_WRAPPED)};

}  // namespace

// The views point into string literals and stay valid for the whole run. Too many entries do not
// compile, but one too few would leave an empty view at the end. The extern declaration in the
// header gives this const array external linkage.
const std::array<std::string_view, icon_count> ICON_SVG{ZIRK_ICONS(ZIRK_INNER)};

// Needs nothing from the scope: the node depends on the props alone.
reactive::Node Icon(reactive::Scope&, const IconProps& props) {
  // An empty class_name leaves "icon " with its trailing space. The at() call throws
  // std::out_of_range for a value cast to IconKind from outside the table, such as 38.
  return reactive::el("span")
      .attr("class", "icon " + props.class_name)
      .inner_html(html::SanitizedHtml::from_constant(wrapped_icons.at(static_cast<std::size_t>(props.icon))));
}

reactive::Node icon(IconKind kind, std::string class_name) {
  // Fills the aggregate by position, so the kind must stay the first member of IconProps and the
  // class name the second.
  return reactive::component(Icon, IconProps{kind, std::move(class_name)});
}

}  // namespace zirk::app::avatar
