// A program that updates itself: it checks the manifest at argv[1] (signed with the tests' key), stages the package
// under argv[2], installs it over its own executable and starts again with the same arguments.

#include <cstdio>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"
#include "signing.hpp"
#include "updater/install.hpp"

int main(int argc, char** argv) {
  using namespace zirk::updater;
  if (argc < 3) return 2;
  zirk::log::install();
  std::string arguments;
  for (int i = 1; i < argc; ++i)
    arguments += std::string(" ") + argv[i];
  std::printf("running %s with%s\n", ZIRK_PROBE_VERSION, arguments.c_str());
  std::fflush(stdout);

  std::optional<ReadyUpdate> staged;
  {
    boost::asio::io_context io;
    UpdateEnvironment environment;
    environment.config = UpdaterConfig{argv[1], std::string(testing::test_public_key)};
    environment.current_version = ZIRK_PROBE_VERSION;
    environment.network = io.get_executor();
    environment.temp_root = argv[2];
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          staged = co_await run_update_cycle(environment, [] { return std::optional<ReadyUpdate>(); });
        },
        boost::asio::detached);
    io.run();
  }
  if (!staged) return 0;

  auto executable = install_update(*staged);
  if (!executable) {
    std::printf("Update failed: %s\n", executable.error().chain_text().c_str());
    return 1;
  }
  std::fflush(stdout);
  const zirk::Error failure = relaunch(*executable, argv);
  std::printf("relaunch failed: %s\n", failure.chain_text().c_str());
  return 1;
}
