/*
 * Turns a request kind into a short readable name; a value that matches no case falls past the
 * switch and yields "unknown".
 */
#include "matrix/crypto/machine/requests.hpp"

namespace zirk::matrix::crypto {

std::string_view request_kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::keys_upload:
      return "keys upload";
    case RequestKind::keys_query:
      return "keys query";
    case RequestKind::keys_claim:
      return "keys claim";
    case RequestKind::to_device:
      return "to-device";
  }
  return "unknown";
}

}  // namespace zirk::matrix::crypto
