/*
 * Keeps an error as a list of phrases, outermost context first, and joins them with colons for
 * display.
 */
#include "base/error.hpp"

#include <system_error>

namespace zirk {

Error::Error(std::string message) {
  chain_.push_back(std::move(message));
}

Error& Error::context(std::string phrase) & {
  // New context goes in front, so "missing" given the context "reading x" reads "reading x:
  // missing".
  chain_.insert(chain_.begin(), std::move(phrase));
  return *this;
}

Error&& Error::context(std::string phrase) && {
  return std::move(context(std::move(phrase)));
}

std::string Error::chain_text() const {
  std::string text;
  for (const auto& phrase : chain_) {
    if (!text.empty()) text += ": ";
    text += phrase;
  }
  return text;
}

Error os_error(int code) {
  Error error(std::error_code(code, std::generic_category()).message());
  error.os_errno = code;
  return error;
}

}  // namespace zirk
