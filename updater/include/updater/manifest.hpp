#pragma once

// Whether a newer build is offered, from two documents on the download server: the manifest "latest.json" and its
// detached Ed25519 signature at the same URL with ".sig" appended. Trust rests on the signature alone: the manifest
// bytes must be signed by the key fixed in the build, and the manifest names the package's SHA-256, so a package is
// accepted only when it is what the signer published, whatever server or transport delivered it.
//
// Pure computation over bytes and text: no file, network or interface work; any thread may call these.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace zirk::updater {

// The two settings fixed when the program is built.
struct UpdaterConfig {
  // Absolute URL of "latest.json"; the signature lives at this URL with ".sig" appended.
  std::string manifest_url;
  // The update signer's Ed25519 public key: standard base64 of 32 bytes.
  std::string public_key;
};

// The build's settings.
UpdaterConfig updater_config();

// This program's own version, as the build states it.
std::string_view current_version();

// The manifest's key for this platform's package.
inline constexpr std::string_view platform_key = "linux-x86_64";

// A public key that decodes to a point of the Ed25519 curve.
struct VerifyingKey {
  std::array<std::uint8_t, 32> bytes{};
};

struct Package {
  std::string url;
  // SHA-256 of the package bytes as hexadecimal text, as the manifest wrote it.
  std::string sha256;

  friend bool operator==(const Package&, const Package&) = default;
};

struct Manifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, Package> platforms;
};

struct Update {
  std::string version;
  Package package;
};

// Takes standard base64 with canonical padding, white space around it allowed.
Result<VerifyingKey> decode_public_key(std::string_view text);

// Checks the signature over the exact manifest bytes, and only then reads them. Both records (the manifest and each
// package) are JSON objects, or arrays of their field values in order; unknown keys are skipped, a key given twice
// in a record is an error, and a platform named twice keeps its later entry.
Result<Manifest> verify_manifest(std::string_view manifest_bytes, std::string_view signature_text,
                                 const VerifyingKey& key);

// The update for this platform when the manifest offers a version above `current`; nullopt otherwise. A chosen
// package must come over HTTPS, or plain HTTP from this machine itself (for local testing).
Result<std::optional<Update>> select_update(Manifest manifest, std::string_view current);

}  // namespace zirk::updater
