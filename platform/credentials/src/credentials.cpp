#include "platform/credentials.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/file.hpp"
#include "base/unicode.hpp"

namespace zirk::platform {

namespace {

Status check_text(std::string_view what, std::string_view text) {
  if (auto valid = unicode::validate_utf8(text); !valid) return std::move(valid).context(std::string(what));
  if (text.find('\0') != std::string_view::npos) return Error(std::string(what) + " contains a NUL character");
  return {};
}

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"org.zirk.app.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &schema;
}

// The GLib error as an Error; the Secret Service's absence gets a phrase of its own, since the D-Bus text alone does
// not tell a user what is missing.
Error secret_service_error(GError* error) {
  std::unique_ptr<GError, decltype(&g_error_free)> owned(error, &g_error_free);
  if (error == nullptr) return Error("the Secret Service gave no reason");
  Error out(error->message);
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    out.context("no Secret Service (such as gnome-keyring) runs on the session bus");
  }
  return out;
}

// Every call below waits on D-Bus, and on a user who is asked to unlock the keyring: the thread that runs the main
// loop (and so the interface) must never make one.
void assert_off_main_loop() {
  assert(!g_main_context_is_owner(g_main_context_default()) && "credential store used from the main loop's thread");
}

struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The items that hold `entry`, unlocked. libsecret's own lookup and clear report a locked item as no item at all
// when the unlock prompt cannot be shown or is dismissed: a secret that exists would pass for missing, and a removal
// that removed nothing for done.
Status find_items(const CredentialEntry& entry, SecretSearchFlags flags, ItemList& found) {
  assert_off_main_loop();
  GError* error = nullptr;
  std::unique_ptr<SecretService, decltype(&g_object_unref)> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error), &g_object_unref);
  if (service == nullptr) return secret_service_error(error);
  std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
      secret_attributes_build(credential_schema(), "service", entry.service().c_str(), "account",
                              entry.account().c_str(), nullptr),
      &g_hash_table_unref);
  found.items =
      secret_service_search_sync(service.get(), credential_schema(), attributes.get(),
                                 SecretSearchFlags(flags | SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &error);
  if (error != nullptr) return secret_service_error(error);
  for (GList* item = found.items; item != nullptr; item = item->next) {
    if (secret_item_get_locked(SECRET_ITEM(item->data))) {
      return Error("the keyring that holds it is locked, and unlocking it failed or was dismissed");
    }
  }
  return {};
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const CredentialEntry& entry) override {
    ItemList found;
    if (auto searched = find_items(entry, SECRET_SEARCH_LOAD_SECRETS, found); !searched) {
      return std::move(searched).error().context("reading a credential from the Secret Service");
    }
    if (found.items == nullptr) return std::optional<std::string>();
    std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
        secret_item_get_secret(SECRET_ITEM(found.items->data)), &secret_value_unref);
    const gchar* text = value != nullptr ? secret_value_get_text(value.get()) : nullptr;
    if (text == nullptr) {
      return Error("the stored secret is not text").context("reading a credential from the Secret Service");
    }
    return std::optional<std::string>(text);
  }

  Status write(const CredentialEntry& entry, std::string_view secret) override {
    if (auto valid = check_text("the secret", secret); !valid) {
      return std::move(valid).context("writing a credential to the Secret Service");
    }
    assert_off_main_loop();
    const std::string text(secret);
    GError* error = nullptr;
    // An item with the same attributes is replaced, not duplicated.
    const gboolean stored = secret_password_store_sync(
        credential_schema(), SECRET_COLLECTION_DEFAULT, entry.label().c_str(), text.c_str(), nullptr, &error, "service",
        entry.service().c_str(), "account", entry.account().c_str(), nullptr);
    if (!stored) return secret_service_error(error).context("writing a credential to the Secret Service");
    return {};
  }

  Result<CredentialRemoval> remove(const CredentialEntry& entry) override {
    ItemList found;
    if (auto searched = find_items(entry, SECRET_SEARCH_NONE, found); !searched) {
      return std::move(searched).error().context("removing a credential from the Secret Service");
    }
    for (GList* item = found.items; item != nullptr; item = item->next) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(item->data), nullptr, &error)) {
        return secret_service_error(error).context("removing a credential from the Secret Service");
      }
    }
    return found.items != nullptr ? CredentialRemoval::removed : CredentialRemoval::missing;
  }
};

}  // namespace

Result<CredentialEntry> CredentialEntry::open(std::string_view service, std::string_view account) {
  if (service.empty()) return Error("the service is empty").context("opening a credential entry");
  if (account.empty()) return Error("the account is empty").context("opening a credential entry");
  if (auto valid = check_text("the service", service); !valid) {
    return std::move(valid).error().context("opening a credential entry");
  }
  if (auto valid = check_text("the account", account); !valid) {
    return std::move(valid).error().context("opening a credential entry");
  }
  return CredentialEntry(std::string(service), std::string(account));
}

std::string CredentialEntry::label() const {
  return account_ + "." + service_;
}

CredentialStore& secret_service() {
  static SecretServiceStore store;
  return store;
}

Status write_owner_only_file(const std::filesystem::path& path, std::string_view contents) {
  const std::string opening = "opening " + path.string();
  // A link planted at this name is refused, though the rename below would only replace the link itself.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) return os_error(ELOOP).context(opening);

  // The new contents go to a file beside it that then replaces it whole: a crash or a full disk mid-write leaves
  // the old file as it was, never an empty or cut one. mkostemp creates it exclusively, for its owner alone.
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return os_error(errno).context(opening);
  Status status;
  // The umask may have narrowed the mode, but never widened it; the mode is set whole all the same.
  if (::fchmod(fd, 0600) != 0) status = os_error(errno).context("restricting " + path.string() + " to its owner");
  while (status && !contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      status = os_error(errno).context("writing " + temporary);
      break;
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  if (status && ::fsync(fd) != 0) status = os_error(errno).context("writing " + temporary);
  if (::close(fd) != 0 && status) status = os_error(errno).context("writing " + temporary);
  if (status && ::rename(temporary.c_str(), path.c_str()) != 0)
    status = os_error(errno).context("replacing " + path.string());
  if (!status) {
    ::unlink(temporary.c_str());
    return status;
  }
  // Makes the rename itself durable, so that a crash of the machine cannot bring the old contents back.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return os_error(errno).context("opening " + folder.string());
  if (::fsync(folder_fd) != 0) status = os_error(errno).context("syncing " + folder.string());
  ::close(folder_fd);
  return status;
}

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
  auto bytes = file::read_file(path, file::LastLink::refuse);
  if (!bytes && bytes.error().os_errno == ENOENT) return std::optional<std::string>();
  if (!bytes) return std::move(bytes).error();
  return std::optional<std::string>(std::in_place, bytes->begin(), bytes->end());
}

}  // namespace zirk::platform
