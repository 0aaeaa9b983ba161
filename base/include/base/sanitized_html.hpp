#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zirk::html {
class SanitizedHtml;
}  // namespace zirk::html

// The message sanitiser, named here so that it alone can turn outside markup into SanitizedHtml.
namespace zirk::matrix::format {
std::optional<html::SanitizedHtml> sanitize_html(std::string_view fragment);
}  // namespace zirk::matrix::format

namespace zirk::html {

// Markup that may be set as an element's inner HTML. Two things make one, and nothing else can: the message
// sanitiser, from outside markup, and `from_constant`, from markup written into the program's source, which no
// outside input reaches. Reading the markup as text is always allowed.
class SanitizedHtml {
 public:
  // A compile-time constant of the program's own, such as an icon's SVG; anything else does not compile.
  class Constant {
   public:
    template <std::size_t N>
    consteval Constant(const char (&markup)[N]) : markup_(markup, N - 1) {}
    consteval Constant(std::string_view markup) : markup_(markup) {}

   private:
    friend class SanitizedHtml;
    std::string_view markup_;
  };

  static SanitizedHtml from_constant(Constant markup) { return SanitizedHtml(std::string(markup.markup_)); }

  const std::string& str() const { return markup_; }
  operator std::string_view() const { return markup_; }

  friend bool operator==(const SanitizedHtml&, const SanitizedHtml&) = default;
  friend bool operator==(const SanitizedHtml& a, std::string_view b) { return a.markup_ == b; }
  friend std::ostream& operator<<(std::ostream& out, const SanitizedHtml& html) { return out << html.markup_; }

 private:
  friend std::optional<SanitizedHtml> matrix::format::sanitize_html(std::string_view fragment);
  explicit SanitizedHtml(std::string markup) : markup_(std::move(markup)) {}

  std::string markup_;
};

}  // namespace zirk::html
