#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "matrix/store/store.hpp"

namespace zirk::matrix::client::testing {

// The cheapest Argon2id cost libsodium allows, so tests do not spend their time in the KDF.
inline store::OpenOptions cheap_store() {
  return store::OpenOptions{.kdf = {.opslimit = 1, .memlimit = 8192}};
}

inline constexpr const char* store_passphrase = "a test store passphrase";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zirk-client-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a coroutine to completion on `io` and returns its value (co_spawn needs a default-constructible result, which
// Result is not, so the value goes through an optional).
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
      });
  io.restart();
  io.run();
  return std::move(*out);
}

}  // namespace zirk::matrix::client::testing
