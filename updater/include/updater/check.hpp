#pragma once

// The update check: fetch and verify the signed manifest, choose an update, download the package, check it against
// the signed checksum and stage it in a folder of its own that only this user can open. One cycle runs at once when
// the task starts and then every four hours; a failure only writes a warning and waits for the next cycle.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "matrix/http/client.hpp"
#include "updater/manifest.hpp"

namespace zirk::updater {

// The update that has been downloaded and staged.
struct ReadyUpdate {
  // As the manifest wrote it.
  std::string version;
  // The staged package file.
  std::filesystem::path path;
  // The signed checksum, checked again as the package is installed: the staged file may change after the download.
  std::string sha256;

  friend bool operator==(const ReadyUpdate&, const ReadyUpdate&) = default;
};

// Bounds on what the servers may make the check wait for or hold in memory.
struct FetchLimits {
  // For each of the manifest and its signature, redirects included.
  std::chrono::milliseconds check_timeout{std::chrono::seconds(20)};
  std::size_t max_manifest_bytes = 1024 * 1024;
  std::size_t max_signature_bytes = 4 * 1024;
  // For the package, which is held in memory whole until it is checked and written. A release build is a small
  // fraction of the size limit; a build with the sanitizers takes some 400 MB.
  std::chrono::milliseconds download_timeout{std::chrono::hours(1)};
  std::size_t max_package_bytes = std::size_t{1024} * 1024 * 1024;
  // Hops followed before a request fails.
  int max_redirects = 10;
};

// Where a cycle does its work; the defaults are the program's own.
struct UpdateEnvironment {
  UpdaterConfig config = updater_config();
  std::string current_version{updater::current_version()};
  // Runs the HTTP clients' connections.
  boost::asio::any_io_executor network;
  // Holds each download's private staging folder; empty: the system's temporary folder.
  std::filesystem::path temp_root;
  FetchLimits limits;
};

// Fetches and verifies the manifest and chooses an update: nullopt when none is offered.
boost::asio::awaitable<Result<std::optional<Update>>> check_for_update(const UpdateEnvironment& environment);

// Downloads the package, checks it against the signed checksum and writes it into a new folder under `temp_root`
// that only this user can open. The file is named after the URL's last segment.
boost::asio::awaitable<Result<ReadyUpdate>> download_update(const UpdateEnvironment& environment, const Update& update);

// Reads the update staged so far, if any.
using ReadyUpdateReader = std::function<std::optional<ReadyUpdate>()>;

// One cycle: check, then download unless the staged update `ready` reads is already the offered version. Returns
// the newly staged update, or nullopt when nothing new was staged; failures are logged as warnings.
boost::asio::awaitable<std::optional<ReadyUpdate>> run_update_cycle(const UpdateEnvironment& environment,
                                                                    const ReadyUpdateReader& ready);

// Runs a cycle at once and then `interval` after each cycle ended, until cancelled. `ready` reads the staged update
// at each cycle that chose one; `publish` receives each newly staged update.
boost::asio::awaitable<void> update_task(UpdateEnvironment environment, ReadyUpdateReader ready,
                                         std::function<void(ReadyUpdate)> publish,
                                         std::chrono::steady_clock::duration interval = std::chrono::hours(4));

}  // namespace zirk::updater
