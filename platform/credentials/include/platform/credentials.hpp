#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

// The credential store: secret texts kept for the user by the desktop, each addressed by a service and an account.
//
// Reading tells a missing credential apart from a failure by type (an empty optional, `CredentialRemoval::missing`),
// so no caller reads error texts to decide. Secrets never appear in an error or a log record.
//
// Threading: every operation is a blocking D-Bus round trip (and may wait for the desktop to unlock a keyring), so
// it runs on the runtime's blocking pool, never on the main thread. Operations may run on several threads at once.
namespace zirk::platform {

// The address of one credential. Both parts are non-empty, well-formed UTF-8 without NUL (what D-Bus carries).
class CredentialEntry {
 public:
  // Refuses, with an error, a service or account that the store could not address faithfully.
  static Result<CredentialEntry> open(std::string_view service, std::string_view account);

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }
  // The name the desktop's keyring manager shows: the account, ".", the service.
  std::string label() const;

 private:
  CredentialEntry(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  std::string service_;
  std::string account_;
};

enum class CredentialRemoval { removed, missing };

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret held by `entry`; empty when the store holds none.
  virtual Result<std::optional<std::string>> read(const CredentialEntry& entry) = 0;
  // Replaces whatever `entry` held with `secret` (UTF-8 text without NUL).
  virtual Status write(const CredentialEntry& entry, std::string_view secret) = 0;
  virtual Result<CredentialRemoval> remove(const CredentialEntry& entry) = 0;
};

// The process's store: the freedesktop Secret Service on the session bus (gnome-keyring, through libsecret), items
// of the schema "org.zirk.app.Credential" with the attributes "service" and "account", written to the default
// collection. Created on first use; safe when several threads ask at once.
CredentialStore& secret_service();

// Writes `contents` to `path` as a file that only its owner may read or write (mode 0600, whatever the umask and
// whatever mode an existing file had), replacing it whole: a failed write leaves the old file as it was. Refuses a
// symbolic link at `path`.
Status write_owner_only_file(const std::filesystem::path& path, std::string_view contents);

// The whole contents of `path`; none when there is no such file. Refuses a symbolic link at `path`, so that a link
// planted there cannot make another file pass for this one.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

}  // namespace zirk::platform
