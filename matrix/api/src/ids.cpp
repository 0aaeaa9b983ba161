#include "matrix/api/ids.hpp"

#include <algorithm>

namespace zirk::matrix::api {

bool is_valid_user_id(std::string_view text) {
  constexpr std::size_t max_length = 255;
  if (text.size() > max_length || !text.starts_with('@')) return false;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view localpart = text.substr(1, colon - 1);
  const std::string_view server = text.substr(colon + 1);
  const bool localpart_ok = !localpart.empty() && std::all_of(localpart.begin(), localpart.end(), [](char c) {
    return c >= 0x21 && c <= 0x7E && c != ':';
  });
  const bool server_ok = !server.empty() && std::all_of(server.begin(), server.end(),
                                                        [](char c) { return c > 0x20 && c != 0x7F && c != '/'; });
  return localpart_ok && server_ok;
}

}  // namespace zirk::matrix::api
