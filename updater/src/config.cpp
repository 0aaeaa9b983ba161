/*
 * Supplies the manifest URL, public key and running version fixed at build time.
 */
#include "updater/manifest.hpp"

namespace zirk::updater {

UpdaterConfig updater_config() {
  return UpdaterConfig{ZIRK_UPDATE_MANIFEST_URL, ZIRK_UPDATE_PUBLIC_KEY};
}

std::string_view current_version() {
  return ZIRK_VERSION;
}

}  // namespace zirk::updater
