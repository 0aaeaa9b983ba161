/*
 * Joins the viewport tag, the style sheet and the video script into one string, built on the first
 * call and shared by reference from then on.
 */
#include "app/main/head.hpp"

#include <string_view>

namespace zirk::app {

namespace assets {
extern const std::string_view stylesheet;
extern const std::string_view video_script;
}  // namespace assets

namespace {

constexpr std::string_view viewport =
    R"(<meta name="viewport" content="width=device-width, initial-scale=1, maximum-scale=1, viewport-fit=cover">)";

std::string compose() {
  std::string head;
  // The tags added below take 49 characters, so 64 spare ones avoid a second allocation.
  head.reserve(viewport.size() + assets::stylesheet.size() + assets::video_script.size() + 64);
  head += viewport;
  head += "<style>";
  head += assets::stylesheet;
  head += "</style>";
  head += "<script></script>";
  head += "<script>";
  head += assets::video_script;
  head += "</script>";
  return head;
}

}  // namespace

const std::string& custom_head() {
  static const std::string head = compose();
  return head;
}

}  // namespace zirk::app
