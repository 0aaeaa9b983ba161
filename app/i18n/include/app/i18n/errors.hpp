#pragma once

#include <string>
#include <string_view>

#include "app/i18n/language.hpp"
#include "base/error.hpp"

// Errors as the user reads them: a known situation becomes one short sentence, anything else is the error's chain
// of phrases with the phrases we know translated.
namespace zirk::app::i18n {

std::string friendly_error(Language language, const Error& error);
std::string friendly_error(const Error& error);

// One phrase of an error chain in `language`: a table text, "<who> doesn't exist on this server" or
// "inviting <who>" translated, else the phrase unchanged.
std::string localize_error_part(Language language, std::string_view part);

}  // namespace zirk::app::i18n
