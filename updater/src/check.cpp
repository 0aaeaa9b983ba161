/*
 * Carries an update from the signed manifest to a package file on disk. `update_task` loops over
 * `run_update_cycle`, which calls `check_for_update` and, if a version not yet staged is offered,
 * `download_update`. Both get their bytes through `fetch`, and the package is written only after
 * its checksum matches. Errors travel up as results until the cycle logs them and returns nullopt,
 * so the loop goes on to its next round.
 */
#include "updater/check.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "checksum.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace zirk::updater {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// The check runs among the interface's tasks.
constexpr std::string_view log_target = "zirk::ui";

// Other 3xx statuses, such as 304, aren't followed; `fetch` takes them as final answers.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Names the whole budget, even when the last hop had only a part of it left.
Error timed_out(milliseconds budget) {
  Error error(fmt::format("timed out after {} ms", budget.count()));
  error.transport = TransportKind::timeout;
  return error;
}

// The location may be relative: "b.json" against a base with the path "/x/a.json" gives
// "/x/b.json". The base itself must be an absolute URL.
Result<std::string> resolve_location(const std::string& base, std::string_view location) {
  auto base_url = boost::urls::parse_uri(base);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base_url || !reference) return Error(fmt::format("invalid redirect location \"{}\"", location));
  boost::urls::url target;
  if (auto resolved = boost::urls::resolve(*base_url, *reference, target); !resolved) {
    return Error(fmt::format("invalid redirect location \"{}\"", location));
  }
  return std::string(target.buffer());
}

// The URL for error texts, which reach the log: a query may carry a download token.
std::string_view without_query(std::string_view url) {
  // Without a "?", `find` returns `npos` and the whole URL is kept.
  return url.substr(0, url.find('?'));
}

// GETs `url`, following redirects, within one time budget for all hops. A status from 400 to 599 is an error;
// any other final status is taken with its body.
asio::awaitable<Result<std::string>> fetch(const matrix::http::Client& client, std::string url, milliseconds budget,
                                           std::size_t max_bytes, int max_redirects) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (int redirects = 0;; ++redirects) {
    // Each hop gets what the earlier ones left: of 20 s, a first hop of 5 s leaves 15 s. The cast
    // drops fractions, so less than a millisecond counts as used up.
    const auto remaining = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining <= milliseconds::zero()) co_return timed_out(budget);
    matrix::http::Request request;
    request.url = url;
    request.timeout = remaining;
    request.max_body_bytes = max_bytes;
    ZIRK_CO_TRY(auto response, co_await client.send(std::move(request)));
    const auto location = response.header("Location");
    // A redirect status without a Location header is treated as a final answer.
    if (is_redirect(response.status) && location) {
      // With a limit of 10, ten redirects are followed and the eleventh fails, after eleven
      // requests.
      if (redirects == max_redirects) {
        co_return Error(fmt::format("too many redirects (more than {}) from {}", max_redirects, without_query(url)));
      }
      ZIRK_CO_TRY(auto next, resolve_location(url, *location));
      url = std::move(next);
      continue;
    }
    if (response.status >= 400 && response.status <= 599) {
      Error error(fmt::format("HTTP status {} for {}", response.status, without_query(url)));
      error.http_status = response.status;
      co_return error;
    }
    co_return std::move(response.body);
  }
}

Result<matrix::http::Client> make_client(const UpdateEnvironment& environment) {
  return matrix::http::Client::create(environment.network ? environment.network : runtime::executor());
}

// The text after the URL's last "/", as written. Anything that is not a plain file name falls back to a fixed one.
std::string staged_file_name(std::string_view url) {
  // Without a "/", `rfind` gives `npos`, and adding 1 wraps to 0, so the whole text is the name.
  const std::string_view name = url.substr(url.rfind('/') + 1);
  // The length 3 is needed because the set ends in a NUL character, where a plain literal would be
  // cut off.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("\\:\0", 3)) != name.npos) {
    return "zirk-update";
  }
  return std::string(name);
}

// Writes the package into a new folder that only this user can open (mkdtemp makes it 0700): in a shared folder,
// another user could replace the file between the checksum and the installation.
Result<std::filesystem::path> stage(std::filesystem::path temp_root, const std::string& name, const std::string& body) {
  std::error_code ec;
  if (temp_root.empty()) {
    temp_root = std::filesystem::temp_directory_path(ec);
    if (ec) return os_error(ec.value()).context("finding the temporary folder");
  }
  std::filesystem::create_directories(temp_root, ec);
  if (ec) return os_error(ec.value()).context(fmt::format("creating {}", temp_root.string()));
  std::string folder = (temp_root / "zirk-update-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    return os_error(errno).context(fmt::format("creating a staging folder in {}", temp_root.string()));
  }
  const std::filesystem::path path = std::filesystem::path(folder) / name;
  // `O_EXCL` makes the call fail if the name already exists, so the file is always a new one.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno).context(fmt::format("creating {}", path.string()));
  std::string_view rest = body;
  // `write` may take only part of the data: if it takes 4 of 10 bytes, the next round offers the
  // other 6. An interrupted call is repeated with the same bytes.
  while (!rest.empty()) {
    const ssize_t written = write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // Built before `close`, which may overwrite `errno`.
      Error error = os_error(errno).context(fmt::format("writing {}", path.string()));
      close(fd);
      return error;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some write errors are first reported on closing, so the path is returned only when this
  // succeeds too.
  if (close(fd) != 0) return os_error(errno).context(fmt::format("writing {}", path.string()));
  return path;
}

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<Result<std::optional<Update>>> check_for_update(const UpdateEnvironment& environment) {
  // Decoded first, so that an unusable key ends the check before any request is sent.
  ZIRK_CO_TRY(auto key, decode_public_key(environment.config.public_key));
  ZIRK_CO_TRY(auto client, make_client(environment));
  const FetchLimits& limits = environment.limits;
  ZIRK_CO_TRY(auto manifest, co_await fetch(client, environment.config.manifest_url, limits.check_timeout,
                                            limits.max_manifest_bytes, limits.max_redirects));
  // Has a time budget of its own, so with the default limits both fetches together may take 40 s.
  ZIRK_CO_TRY(auto signature, co_await fetch(client, environment.config.manifest_url + ".sig", limits.check_timeout,
                                             limits.max_signature_bytes, limits.max_redirects));
  // The manifest is passed on unchanged because the signature covers its exact bytes; only the
  // signature is converted to text.
  ZIRK_CO_TRY(auto verified, verify_manifest(manifest, unicode::to_utf8_lossy(signature), key));
  co_return select_update(std::move(verified), environment.current_version);
}

asio::awaitable<Result<ReadyUpdate>> download_update(const UpdateEnvironment& environment, const Update& update) {
  ZIRK_CO_TRY(auto client, make_client(environment));
  const FetchLimits& limits = environment.limits;
  ZIRK_CO_TRY(auto body, co_await fetch(client, update.package.url, limits.download_timeout, limits.max_package_bytes,
                                        limits.max_redirects));
  Sha256 digest;
  digest.update(body);
  if (!matches_signed_checksum(digest.finish_hex(), update.package.sha256)) {
    co_return Error("downloaded package doesn't match the signed checksum");
  }
  const std::string name = staged_file_name(update.package.url);
  // File work blocks, so it is handed to `spawn_blocking`. The lambda may capture by reference
  // because this coroutine waits for it, which keeps `name` and `body` alive.
  ZIRK_CO_TRY(auto path, co_await runtime::spawn_blocking([&] { return stage(environment.temp_root, name, body); }));
  co_return ReadyUpdate{update.version, std::move(path), update.package.sha256};
}

asio::awaitable<std::optional<ReadyUpdate>> run_update_cycle(const UpdateEnvironment& environment,
                                                             const ReadyUpdateReader& ready) {
  auto update = co_await check_for_update(environment);
  // A cancelled task ends quietly: its request failed only because it was stopped.
  if (co_await cancelled()) co_return std::nullopt;
  if (!update) {
    log::warn(log_target, "update check failed", {{"error", update.error().chain().front()}});
    co_return std::nullopt;
  }
  if (!*update) co_return std::nullopt;
  // Read after the check, so it reflects what is staged by then. The versions are compared as
  // text: any difference leads to a download.
  if (const auto staged = ready(); staged && staged->version == (*update)->version) co_return std::nullopt;
  auto downloaded = co_await download_update(environment, **update);
  if (co_await cancelled()) co_return std::nullopt;
  if (!downloaded) {
    log::warn(log_target, "update download failed", {{"error", downloaded.error().chain().front()}});
    co_return std::nullopt;
  }
  co_return std::move(*downloaded);
}

// The parameters are taken by value because the coroutine outlives the call that creates it; each
// cycle refers to these copies.
asio::awaitable<void> update_task(UpdateEnvironment environment, ReadyUpdateReader ready,
                                  std::function<void(ReadyUpdate)> publish,
                                  std::chrono::steady_clock::duration interval) {
  for (;;) {
    if (auto staged = co_await run_update_cycle(environment, ready)) publish(std::move(*staged));
    co_await runtime::sleep(interval);
  }
}

}  // namespace zirk::updater
