/*
 * Keeps a recovery key in the credential store and turns every failure into a plain answer: none,
 * false or nothing. Each operation opens its entry through recovery_key_entry inside the blocking
 * task, so a change of mode counts from the next call.
 */
#include "core/secrets/recovery_key.hpp"

#include "base/log.hpp"
#include "core/secrets/store_passphrase.hpp"
#include "runtime/runtime.hpp"

namespace zirk::core::secrets {

// The mode is checked first, so in file mode no entry is even opened. An account that can't be
// addressed gives none without a log record.
std::optional<platform::CredentialEntry> recovery_key_entry(std::string_view account) {
  if (passphrase_file_mode()) return std::nullopt;
  auto entry = platform::CredentialEntry::open(recovery_key_service, account);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

boost::asio::awaitable<std::optional<std::string>> read_recovery_key(platform::CredentialStore& store,
                                                                     std::string account) {
  // Capturing by reference works because the coroutine's frame, which holds `account`, lives until
  // the awaited task is done.
  co_return co_await runtime::spawn_blocking([&]() -> std::optional<std::string> {
    const auto entry = recovery_key_entry(account);
    if (!entry) return std::nullopt;
    auto key = store.read(*entry);
    if (!key) {
      log::debug(log_target, "reading recovery key failed", {{"error", key.error().chain_text()}});
      return std::nullopt;
    }
    // A missing key arrives here as a successful but empty result, so it is not logged.
    return std::move(*key);
  });
}

boost::asio::awaitable<bool> save_recovery_key(platform::CredentialStore& store, std::string account, std::string key) {
  co_return co_await runtime::spawn_blocking([&] {
    const auto entry = recovery_key_entry(account);
    if (!entry) return false;
    // False covers both a missing slot and a failed write; only the latter leaves a record.
    auto saved = store.write(*entry, key);
    if (!saved) log::debug(log_target, "saving recovery key failed", {{"error", saved.error().chain_text()}});
    return saved.has_value();
  });
}

boost::asio::awaitable<void> remove_recovery_key(platform::CredentialStore& store, std::string account) {
  co_await runtime::spawn_blocking([&] {
    const auto entry = recovery_key_entry(account);
    if (!entry) return;
    if (auto removed = store.remove(*entry); !removed) {
      log::debug(log_target, "removing recovery key failed", {{"error", removed.error().chain_text()}});
    }
  });
}

}  // namespace zirk::core::secrets
