// zirk-test-sfu: the loopback call server as a program, for running the client by hand beside zirk-test-homeserver.
//
//   zirk-test-sfu [--port 7880] [--homeserver http://127.0.0.1:8008] [--server-name localhost]
//
// It listens on 127.0.0.1 only and runs until SIGINT or SIGTERM. Its token service accepts OpenID tokens of the
// named homeserver only.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sfu/test_sfu.hpp"

namespace {

int usage() {
  std::fprintf(stderr, "usage: zirk-test-sfu [--port PORT] [--homeserver URL] [--server-name NAME]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = 7880;
  zirk::sfu::SfuOptions options;
  options.homeserver_url = "http://127.0.0.1:8008";
  options.homeserver_name = "localhost";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
    } else if (arg == "--homeserver") {
      options.homeserver_url = value;
    } else if (arg == "--server-name") {
      options.homeserver_name = value;
    } else {
      return usage();
    }
  }

  // Block the stop signals before any thread starts so that only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zirk::sfu::TestSfu server(options);
  auto started = server.start(static_cast<std::uint16_t>(port));
  if (!started) {
    std::fprintf(stderr, "zirk-test-sfu: %s\n", started.error().chain_text().c_str());
    return 1;
  }
  std::printf("zirk-test-sfu: serving %s (token service %s/sfu/get)\n", server.ws_url().c_str(),
              server.http_url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
