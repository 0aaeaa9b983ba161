#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zirk::reactive {

// The HTML document a webview host serves as the app page: the page runtime, then `custom_head`, and the element
// with the id "main" that the components render into.
std::string page_shell(std::string_view title, std::string_view custom_head);

// The script a webview host evaluates to apply one batch of edits.
std::string apply_script(std::string_view batch);

// The script a webview host evaluates to run `script` in the page and post its answer back under `id`.
std::string eval_script(std::uint64_t id, std::string_view script);

}  // namespace zirk::reactive
